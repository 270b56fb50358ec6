// Encoding and checking of descriptors, bulk-only wrappers and SCSI answers.
#include "usbh/wire.h"

#include <cstring>

namespace usbh {

// Each field goes to its fixed offset in little-endian order, so neither struct padding nor the
// CPU's byte order reaches the wire: a length of 18 becomes 12 00 (hex) in bytes 6 and 7.
void encode_setup(const SetupPacket& s, uint8_t out[8]) {
    out[0] = s.request_type;
    out[1] = s.request;
    put_le16(out + 2, s.value);
    put_le16(out + 4, s.index);
    put_le16(out + 6, s.length);
}

static bool valid_max_packet0(uint8_t mps) { return mps == 8 || mps == 16 || mps == 32 || mps == 64; }

// Needs just the first 8 bytes, so it also works on a short first read. p[0] is the length the
// descriptor claims, n the bytes held; the two are checked apart.
bool parse_device_descriptor_head(const uint8_t* p, size_t n, uint8_t& max_packet0) {
    if (n < 8 || p[0] < 18 || p[1] != kDescDevice || !valid_max_packet0(p[7])) return false;
    max_packet0 = p[7];
    return true;
}

bool parse_device_descriptor(const uint8_t* p, size_t n, DeviceDescriptor& out) {
    uint8_t mps = 0;
    if (n < 18 || !parse_device_descriptor_head(p, n, mps)) return false;
    out.max_packet0 = mps;
    out.vendor_id = get_le16(p + 8);
    out.product_id = get_le16(p + 10);
    out.num_configurations = p[17];
    // With zero configurations this returns false although out is already filled, so the result
    // decides, not the contents.
    return out.num_configurations != 0;
}

bool parse_config_head(const uint8_t* p, size_t n, uint16_t& total_length, uint8_t& config_value) {
    if (n < 9 || p[0] < 9 || p[1] != kDescConfiguration) return false;
    total_length = get_le16(p + 2);
    config_value = p[5];
    return total_length >= 9;
}

bool find_msc_interface(const uint8_t* p, size_t n, MscInterface& out) {
    uint16_t total = 0;
    uint8_t value = 0;
    if (!parse_config_head(p, n, total, value)) return false;
    // The walk is bounded by the smaller of the bytes held and the claimed total; a truncated set
    // is searched as far as it goes.
    if (total < n) n = total;

    bool in_msc = false;
    MscInterface cur{};
    bool have_in = false;
    bool have_out = false;
    // Starts at the header's own length, not at 9, so a longer header is stepped over whole.
    size_t off = p[0];
    // Every step advances by at least 2 bytes and stays inside n, so the walk ends.
    while (off + 2 <= n) {
        const uint8_t len = p[off];
        const uint8_t type = p[off + 1];
        if (len < 2 || off + len > n) break;
        if (type == kDescInterface && len >= 9) {
            // The first complete interface wins: stopping here keeps the reset below from wiping
            // it.
            if (in_msc && have_in && have_out) break;
            // Mass storage class, SCSI transparent command set, bulk-only transport.
            in_msc = p[off + 5] == 0x08 && p[off + 6] == 0x06 && p[off + 7] == 0x50;
            cur = MscInterface{};
            cur.interface_number = p[off + 2];
            have_in = have_out = false;
        } else if (type == kDescEndpoint && len >= 7 && in_msc) {
            const uint8_t addr = p[off + 2];
            const uint8_t attributes = p[off + 3];
            const uint16_t mps = get_le16(p + off + 4) & 0x7FF;
            const uint8_t num = addr & 0x0F;
            // Bulk endpoints only, never number 0, with packets of 8 to 64 bytes; one of 512 is
            // passed over.
            if ((attributes & 0x03) == 0x02 && num != 0 && mps >= 8 && mps <= 64) {
                if ((addr & 0x80) != 0 && !have_in) {
                    cur.bulk_in_ep = num;
                    cur.bulk_in_mps = mps;
                    have_in = true;
                } else if ((addr & 0x80) == 0 && !have_out) {
                    cur.bulk_out_ep = num;
                    cur.bulk_out_mps = mps;
                    have_out = true;
                }
            }
        }
        off += len;
    }
    // The loop can end with a half-described interface, so completeness is tested again before out
    // is touched.
    if (!(in_msc && have_in && have_out)) return false;
    out = cur;
    return true;
}

void encode_cbw(const Cbw& cbw, uint8_t out[kCbwSize]) {
    std::memset(out, 0, kCbwSize);
    put_le32(out, kCbwSignature);
    put_le32(out + 4, cbw.tag);
    put_le32(out + 8, cbw.data_length);
    out[12] = cbw.data_in ? 0x80 : 0x00;
    out[13] = cbw.lun & 0x0F;
    // Clamped to the 16 bytes the wrapper has room for; after a 10-byte command the last six stay
    // zero from the memset.
    const uint8_t len = cbw.cb_length > 16 ? 16 : cbw.cb_length;
    out[14] = len & 0x1F;
    std::memcpy(out + 15, cbw.cb, len);
}

// The length test comes first because the later ones read up to p[12]. out is written only for a
// valid wrapper.
CswCheck check_csw(const uint8_t* p, size_t n, uint32_t tag, uint32_t requested, Csw& out) {
    if (n != kCswSize) return CswCheck::kBadLength;
    if (get_le32(p) != kCswSignature) return CswCheck::kBadSignature;
    if (get_le32(p + 4) != tag) return CswCheck::kBadTag;
    if (p[12] > kCswPhaseError) return CswCheck::kBadStatus;
    const uint32_t residue = get_le32(p + 8);
    out.status = p[12];
    // Capped so that requested minus residue cannot wrap: a residue of 1000 on a 512-byte request
    // becomes 512.
    out.residue = residue > requested ? requested : residue;
    return CswCheck::kValid;
}

// Like the other command encoders, clears all 16 bytes and returns the command's real length.
uint8_t encode_test_unit_ready(uint8_t cb[16]) {
    std::memset(cb, 0, 16);
    cb[0] = kScsiTestUnitReady;
    return 6;
}

uint8_t encode_request_sense(uint8_t cb[16]) {
    std::memset(cb, 0, 16);
    cb[0] = kScsiRequestSense;
    cb[4] = kSenseSize;
    return 6;
}

uint8_t encode_inquiry(uint8_t cb[16]) {
    std::memset(cb, 0, 16);
    cb[0] = kScsiInquiry;
    cb[4] = kInquirySize;
    return 6;
}

uint8_t encode_read_capacity10(uint8_t cb[16]) {
    std::memset(cb, 0, 16);
    cb[0] = kScsiReadCapacity10;
    return 10;
}

uint8_t encode_rw10(uint8_t cb[16], bool write, uint32_t lba, uint16_t blocks) {
    std::memset(cb, 0, 16);
    cb[0] = write ? kScsiWrite10 : kScsiRead10;
    put_be32(cb + 2, lba);
    // The block count is big-endian: 0x0102 gives 01, then 02.
    cb[7] = static_cast<uint8_t>(blocks >> 8);
    cb[8] = static_cast<uint8_t>(blocks);
    return 10;
}

bool parse_sense(const uint8_t* p, size_t n, Sense& out) {
    if (n < 1) return false;
    // Bit 7 is not part of the response code: 0xF0 counts as 0x70.
    const uint8_t code = p[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && n >= 14) {
        out = Sense{static_cast<uint8_t>(p[2] & 0x0F), p[12], p[13]};
        return true;
    }
    // Descriptor-format sense keeps key and codes in bytes 1 to 3, so 4 bytes suffice where the
    // fixed format needs 14.
    if ((code == 0x72 || code == 0x73) && n >= 4) {
        out = Sense{static_cast<uint8_t>(p[1] & 0x0F), p[2], p[3]};
        return true;
    }
    return false;
}

bool parse_capacity(const uint8_t* p, size_t n, Capacity& out) {
    if (n < kCapacitySize) return false;
    const uint32_t last = get_be32(p);
    const uint32_t size = get_be32(p + 4);
    // 0xFFFFFFFF asks for READ CAPACITY(16): more than we can address.
    if (size != 512 || last == 0xFFFFFFFF) return false;
    // The device reports its last block's address, so 7 means 8 blocks. The test above keeps the
    // sum from wrapping to 0.
    out = Capacity{last + 1, size};
    return true;
}

}  // namespace usbh
