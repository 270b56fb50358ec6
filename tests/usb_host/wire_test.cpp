// Wire formats against hand-made bytes: CBW, CSW, descriptors, sense data, capacity.
#include <gtest/gtest.h>

#include <vector>

#include "usbh/wire.h"

using namespace usbh;

// Checks the encoders and parsers of usbh/wire.h against byte arrays written out by hand, so that
// a wrong offset or byte order cannot cancel out between an encoder and its matching parser. The
// encoder tests fill a Cbw, build the command block first, then compare the wrapped bytes. The
// parser tests start from good input and then change or cut one thing at a time, so that a refusal
// has a single cause. The tests share no state, and their order does not matter.
TEST(UsbWire, Read10CbwBytes) {
    Cbw cbw{};
    cbw.tag = 0x01020304;
    cbw.data_length = 8 * 512;
    cbw.data_in = true;
    cbw.lun = 0;
    // The returned length must be in cb_length before encode_cbw runs, because it goes out as byte
    // 14. Two byte orders meet here: the wrapper is little-endian (tag 0x01020304 leaves as 04 03
    // 02 01), the SCSI block inside it big-endian (12 34 56 78).
    cbw.cb_length = encode_rw10(cbw.cb, false, 0x12345678, 8);
    uint8_t out[kCbwSize];
    encode_cbw(cbw, out);
    const uint8_t expect[kCbwSize] = {
        0x55, 0x53, 0x42, 0x43,  // "USBC"
        0x04, 0x03, 0x02, 0x01,  // tag
        0x00, 0x10, 0x00, 0x00,  // 4096 bytes
        0x80, 0x00, 10,          // IN, LUN 0, 10-byte block
        0x28, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(out, out + kCbwSize), std::vector<uint8_t>(expect, expect + kCbwSize));
}

TEST(UsbWire, Write10AndTestUnitReadyCbw) {
    Cbw cbw{};
    cbw.tag = 9;
    cbw.data_length = 0;
    cbw.data_in = false;
    cbw.lun = 3;
    cbw.cb_length = encode_test_unit_ready(cbw.cb);
    uint8_t out[kCbwSize];
    encode_cbw(cbw, out);
    // With data_in false the direction bit of the flags stays clear; the LUN, the length 6 and the
    // opcode 0x00 follow.
    EXPECT_EQ(out[12], 0x00);
    EXPECT_EQ(out[13], 3);
    EXPECT_EQ(out[14], 6);
    EXPECT_EQ(out[15], 0x00);
    uint8_t cb[16];
    // The count 0x0102 has two different bytes on purpose: big-endian puts 1 in cb[7] and 2 in
    // cb[8], and a swap would show.
    ASSERT_EQ(encode_rw10(cb, true, 1, 0x0102), 10);
    EXPECT_EQ(cb[0], 0x2A);
    EXPECT_EQ(cb[5], 1);
    EXPECT_EQ(cb[7], 1);
    EXPECT_EQ(cb[8], 2);
}

TEST(UsbWire, CswChecks) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t tag;
        uint32_t requested;
        CswCheck check;
        // Status and residue are compared only in rows that expect kValid; in the other rows the
        // zeros are fillers.
        uint8_t status;
        uint32_t residue;
    };
    // The residue is the little-endian word at bytes 8 to 11: 0, 2, 0, 0 is 512. It may not exceed
    // the requested length, so 0xFFFFFFFF against 4096 comes back as 4096.
    const std::vector<Case> cases = {
        {"passed", {0x55, 0x53, 0x42, 0x53, 7, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 512, CswCheck::kValid, 0, 0},
        {"failed with residue", {0x55, 0x53, 0x42, 0x53, 7, 0, 0, 0, 0, 2, 0, 0, 1}, 7, 1024, CswCheck::kValid, 1, 512},
        {"residue capped", {0x55, 0x53, 0x42, 0x53, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 7, 4096, CswCheck::kValid, 0,
         4096},
        {"phase error is valid", {0x55, 0x53, 0x42, 0x53, 7, 0, 0, 0, 0, 0, 0, 0, 2}, 7, 0, CswCheck::kValid, 2, 0},
        {"status 3", {0x55, 0x53, 0x42, 0x53, 7, 0, 0, 0, 0, 0, 0, 0, 3}, 7, 0, CswCheck::kBadStatus, 0, 0},
        {"wrong tag", {0x55, 0x53, 0x42, 0x53, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 0, CswCheck::kBadTag, 0, 0},
        {"CBW signature", {0x55, 0x53, 0x42, 0x43, 7, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 0, CswCheck::kBadSignature, 0, 0},
        {"short", {0x55, 0x53, 0x42, 0x53, 7, 0, 0, 0, 0, 0, 0, 0}, 7, 0, CswCheck::kBadLength, 0, 0},
        {"long", {0x55, 0x53, 0x42, 0x53, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 0, CswCheck::kBadLength, 0, 0},
    };
    for (const Case& c : cases) {
        // Filled with values that no row expects, so a kValid answer that leaves the fields
        // unwritten fails.
        Csw csw{0xEE, 0xEEEE};
        EXPECT_EQ(check_csw(c.bytes.data(), c.bytes.size(), c.tag, c.requested, csw), c.check) << c.what;
        if (c.check == CswCheck::kValid) {
            EXPECT_EQ(csw.status, c.status) << c.what;
            EXPECT_EQ(csw.residue, c.residue) << c.what;
        }
    }
}

TEST(UsbWire, DeviceDescriptor) {
    const uint8_t d[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x81, 0x07, 0x58, 0x55, 0, 1, 1, 2, 3, 1};
    uint8_t mps = 0;
    // Eight bytes are enough for the head, since the control packet size is its last byte, at
    // offset 7.
    EXPECT_TRUE(parse_device_descriptor_head(d, 8, mps));
    EXPECT_EQ(mps, 64);
    DeviceDescriptor dd{};
    ASSERT_TRUE(parse_device_descriptor(d, 18, dd));
    EXPECT_EQ(dd.vendor_id, 0x0781);
    EXPECT_EQ(dd.product_id, 0x5558);
    EXPECT_FALSE(parse_device_descriptor(d, 17, dd));
    uint8_t bad[18];
    std::copy(d, d + 18, bad);
    bad[7] = 63;  // not a legal control packet size
    EXPECT_FALSE(parse_device_descriptor_head(bad, 8, mps));
    // The good size goes back first, so that only the wrong descriptor type can cause the next
    // refusal.
    bad[7] = 64;
    bad[1] = 2;
    EXPECT_FALSE(parse_device_descriptor_head(bad, 8, mps));
}

TEST(UsbWire, FindsMassStorageInterfaceAmongOthers) {
    // A composite device: HID first, then the bulk-only interface with IN and OUT.
    const std::vector<uint8_t> config = {
        9, 2, 57, 0, 2, 1, 0, 0x80, 50,
        9, 4, 0, 0, 1, 0x03, 0x01, 0x01, 0,  // HID keyboard
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0,
        7, 5, 0x83, 3, 8, 0, 10,
        9, 4, 1, 0, 2, 0x08, 0x06, 0x50, 0,  // mass storage
        7, 5, 0x02, 2, 64, 0, 0,
        7, 5, 0x81, 2, 64, 0, 0,
    };
    MscInterface m{};
    ASSERT_TRUE(find_msc_interface(config.data(), config.size(), m));
    // The HID interface and its interrupt endpoint 0x83 must be passed over. Endpoint numbers come
    // back without the direction bit: 0x81 gives 1.
    EXPECT_EQ(m.interface_number, 1);
    EXPECT_EQ(m.bulk_in_ep, 1);
    EXPECT_EQ(m.bulk_out_ep, 2);
    EXPECT_EQ(m.bulk_in_mps, 64);

    // Cut before the OUT endpoint, a zero-length descriptor, a CBI (not bulk-only) interface.
    EXPECT_FALSE(find_msc_interface(config.data(), config.size() - 7, m));
    std::vector<uint8_t> zero = config;
    // Offset 34 is the length byte of the mass storage interface descriptor (9 + 9 + 9 + 7 bytes
    // precede it). A walk that steps by this length would never move on from a zero.
    zero[34] = 0;
    EXPECT_FALSE(find_msc_interface(zero.data(), zero.size(), m));
    std::vector<uint8_t> cbi = config;
    // Offset 41 is that interface's protocol byte, 0x50 for bulk-only.
    cbi[41] = 0x00;
    EXPECT_FALSE(find_msc_interface(cbi.data(), cbi.size(), m));
    // wTotalLength shorter than the buffer: only that much counts.
    std::vector<uint8_t> shorter = config;
    // 57 less the last 7-byte descriptor, whose bytes are still in the buffer.
    shorter[2] = 50;
    EXPECT_FALSE(find_msc_interface(shorter.data(), shorter.size(), m));
}

TEST(UsbWire, SenseAndCapacity) {
    const uint8_t fixed[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01, 0, 0, 0, 0};
    Sense s{};
    ASSERT_TRUE(parse_sense(fixed, sizeof(fixed), s));
    EXPECT_EQ(s.key, kSenseNotReady);
    EXPECT_EQ(s.asc, 0x04);
    EXPECT_EQ(s.ascq, 0x01);
    const uint8_t desc[8] = {0x72, 0x06, 0x28, 0x00, 0, 0, 0, 0};
    ASSERT_TRUE(parse_sense(desc, sizeof(desc), s));
    EXPECT_EQ(s.key, kSenseUnitAttention);
    // Thirteen bytes end just before the ASCQ at offset 13. The descriptor format above gets by
    // with 8, as its key, ASC and ASCQ sit in bytes 1 to 3.
    EXPECT_FALSE(parse_sense(fixed, 13, s));
    const uint8_t junk[18] = {0x12};
    EXPECT_FALSE(parse_sense(junk, sizeof(junk), s));

    const uint8_t cap[8] = {0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x02, 0x00};
    Capacity c{};
    ASSERT_TRUE(parse_capacity(cap, 8, c));
    // The device reports its last block address, not a count: 0x7FFF means 0x8000 blocks.
    EXPECT_EQ(c.block_count, 0x8000u);
    const uint8_t big_blocks[8] = {0, 0, 0x7F, 0xFF, 0, 0, 0x10, 0};
    EXPECT_FALSE(parse_capacity(big_blocks, 8, c));
    // One more than this last address does not fit in 32 bits, so it must be refused rather than
    // wrap to 0 blocks.
    const uint8_t huge[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0};
    EXPECT_FALSE(parse_capacity(huge, 8, c));
    EXPECT_FALSE(parse_capacity(cap, 7, c));
}
