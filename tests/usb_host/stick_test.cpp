// The whole stack over the simulated stick: quirks that must still mount and read, faults that must end cleanly.
#include <cstring>

#include "ff.h"
#include "harness.h"
#include "stick_cases.h"
#include "usbh/msc_disk.h"

using namespace usbtest;

namespace {

// These files are read back whole in every case that ends in kReadsAll and again after a replug,
// so each needs its reference copy under expect/ in the fixture directory.
const char* const kFiles[] = {"MID.BIN", "SMALL.TXT", "Long file name.dat"};
constexpr uint32_t kMidFirstLba = 100;  // cluster 2 of the 16 MiB FAT16 image

// Reads a file through the FAT reader in the player's 4096-byte pieces.
FRESULT read_file(const std::string& name, std::vector<uint8_t>& out) {
    // A failed open returns before the vector is cleared, so the caller's old bytes stay in it.
    // After a good open it holds what was read up to the end or the failure.
    FIL f{};
    FRESULT r = f_open(&f, ("/" + name).c_str(), FA_READ);
    if (r != FR_OK) return r;
    out.clear();
    uint8_t buf[4096];
    for (;;) {
        UINT got = 0;
        r = f_read(&f, buf, sizeof(buf), &got);
        // The bytes are appended before the result is looked at, so a failing read still hands
        // over what arrived, and callers can check that the file was cut short.
        out.insert(out.end(), buf, buf + got);
        // A short piece marks the end of the file. For example, 307217 bytes come as 75 full
        // pieces and a last one of 17; a length that divides by 4096 takes one more call, which
        // returns 0 bytes.
        if (r != FR_OK || got < sizeof(buf)) break;
    }
    f_close(&f);
    return r;
}

// An ASSERT here leaves only this helper, not the test that called it, so a caller's later checks
// still run. Sizes are compared first, which puts two numbers in the failure message; the contents
// are then compared as a plain bool to keep thousands of bytes out of the log.
void expect_file_matches_mtools(const std::string& name) {
    std::vector<uint8_t> got;
    ASSERT_EQ(read_file(name, got), FR_OK) << name;
    const std::vector<uint8_t> want = slurp(fixture_dir() + "/expect/" + name);
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_TRUE(got == want) << name << " differs from mtype's bytes";
}

// Reads the counters on the stick's side, so it also works once the stick is unplugged. It demands
// zero WRITE(10) commands, which rules it out for tests that write through the driver.
void expect_sound_transport() {
    const sim::StickCounters& c = sim::usb().stick()->counters();
    EXPECT_EQ(c.write10, 0u) << "the read path sent WRITE(10)";
    EXPECT_EQ(c.toggle_errors, 0u);
    EXPECT_EQ(c.invalid_cbws, 0u);
}

using usbtest::Ending;
using Case = usbtest::StickCaseSpec;

class StickCase : public ::testing::TestWithParam<Case> {};

// Each row is brought up with its quirks, then checked by its ending. The limits on mount time and
// calls stand before the branches, so the stick that never turns ready must be given up on within
// them too.
TEST_P(StickCase, EndsAsExpected) {
    const Case& c = GetParam();
    start(c.quirks);
    const Steps mount = process_until_mounted();
    EXPECT_LT(mount.elapsed_ns, 6'000'000'000ull);
    EXPECT_LT(mount.calls, 100'000u);

    // This branch must return early: the mount assertion below would fail for a stick that is
    // meant never to mount. The row's minimum recovery counts are therefore not checked here.
    if (c.ending == Ending::kNeverReady) {
        EXPECT_FALSE(mount.reached);
        EXPECT_EQ(USB_Host.state, usbh::HostState::kStopped) << "gave up cleanly";
        EXPECT_LT(enum_done, 2);
        EXPECT_EQ(usbh::msc_disk().sector_count(), 0u);
        uint8_t sector[512];
        EXPECT_FALSE(usbh::msc_disk().read_sectors(0, 1, sector));
        expect_sound_transport();
        return;
    }
    ASSERT_TRUE(mount.reached) << "not mounted after " << mount.calls << " calls, " << mount.elapsed_ns << " ns";
    ASSERT_EQ(enum_done, 2);

    // The bad block is LBA 300. With MID.BIN laid out in one run from LBA 100, it lies 200 blocks,
    // or 102400 bytes, into the file: 25 pieces of 4096 bytes arrive and the next one fails.
    if (c.ending == Ending::kMidReadFails) {
        std::vector<uint8_t> got;
        EXPECT_NE(read_file("MID.BIN", got), FR_OK);
        EXPECT_LT(got.size(), 307217u);
        // The stick answers on after a medium error: the other files still read.
        expect_file_matches_mtools("SMALL.TXT");
        expect_file_matches_mtools("Long file name.dat");
    } else if (c.ending == Ending::kPulledMidRead) {
        std::vector<uint8_t> got;
        EXPECT_NE(read_file("MID.BIN", got), FR_OK);
        EXPECT_LT(got.size(), 307217u);
        // Taken after the failed read, so any READ(10) sent by the open below would show up as a
        // difference.
        const uint64_t commands = sim::usb().stick()->counters().read10;
        EXPECT_EQ(read_file("SMALL.TXT", got), FR_NOT_READY);
        EXPECT_FALSE(usbh::msc_disk().present());
        EXPECT_EQ(sim::usb().stick()->counters().read10, commands) << "asked a stick that is gone";
    } else {
        for (const char* name : kFiles) expect_file_matches_mtools(name);
    }
    const sim::StickCounters& k = sim::usb().stick()->counters();
    // These are lower bounds, since recovery may take more steps than the least. A reset recovery
    // costs one Bulk-Only reset and two cleared halts, a lone bulk IN stall one cleared halt, so
    // all_quirks expects 1 and 2 + 1 = 3.
    EXPECT_GE(k.boms_resets, c.min_boms_resets);
    EXPECT_GE(k.clear_halts, c.min_clear_halts);
    expect_sound_transport();
}

// The row's name becomes the suffix of the test name, so GoogleTest needs it to be unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Usb, StickCase, ::testing::ValuesIn(usbtest::stick_cases()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(UsbStick, QuirkParsing) {
    sim::StickQuirks q;
    std::string error;
    for (const char* ok : {"tur-not-ready=4", "maxlun-stall", "csw-bad-tag-once", "bogus-residue",
                           "capacity-plus-one", "bulk-in-stall-once", "csw-long-once",
                           "lost-ack-once", "read-error=123", "unplug-after=9"}) {
        // All the accepted strings go into the same quirks object, so parsing one must leave those
        // set before it alone; the checks after the loop see them all together.
        EXPECT_TRUE(sim::parse_quirk(ok, q, error)) << ok << ": " << error;
    }
    EXPECT_EQ(q.tur_not_ready, 4u);
    EXPECT_EQ(q.read_error_lba, 123u);
    EXPECT_EQ(q.unplug_after_blocks, 9u);
    EXPECT_TRUE(q.maxlun_stall && q.csw_bad_tag_once && q.bogus_residue && q.capacity_plus_one &&
                q.bulk_in_stall_once && q.csw_long_once && q.lost_ack_once);
    // The numbers probe the parser's edges: no value, trailing text, a sign, a value on a plain
    // flag, 4294967296 as one more than 32 bits hold, and a number too large for 64 bits.
    for (const char* bad : {"tur-not-ready", "read-error=", "read-error=12x", "read-error=-1", "maxlun-stall=1",
                            "unplug-after=99999999999999999999", "tur-not-ready=4294967296", "no-such-quirk", ""}) {
        // Emptied each time so that a message left by the previous string cannot pass for this
        // one's.
        error.clear();
        EXPECT_FALSE(sim::parse_quirk(bad, q, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(UsbStick, CapacityPlusOneLastBlockFailsCleanly) {
    start({"capacity-plus-one"});
    ASSERT_TRUE(process_until_mounted().reached);
    fat::BlockDevice& disk = usbh::msc_disk();
    // The reported count is one more than the medium holds. A 16 MiB image has 32768 blocks and
    // reports 32769: block 32768 must fail, and block 32767, the real last one, must still read
    // right after that failure.
    const uint32_t reported = disk.sector_count();
    EXPECT_EQ(reported, stick_image().size() / 512 + 1);
    uint8_t sector[512];
    EXPECT_FALSE(disk.read_sectors(reported - 1, 1, sector));
    EXPECT_TRUE(disk.read_sectors(reported - 2, 1, sector));
    EXPECT_EQ(0, std::memcmp(sector, stick_image().data() + (reported - 2) * 512ull, 512));
    EXPECT_FALSE(disk.read_sectors(reported, 1, sector)) << "past the reported end";
    expect_sound_transport();
}

TEST(UsbStick, FourMiBFileMatchesMtools) {
    start({});
    ASSERT_TRUE(process_until_mounted().reached);
    // Counted from after the mount, so the mount's own reads stay out. 4 MiB in 4096-byte pieces
    // makes 1024 commands, and the 16 on top leave room for directory and FAT sectors.
    const uint64_t reads0 = sim::usb().stick()->counters().read10;
    expect_file_matches_mtools("BIG.BIN");
    // One READ(10) per 4096-byte piece, and a few for the FAT.
    EXPECT_LE(sim::usb().stick()->counters().read10 - reads0, 1024u + 16u);
    expect_sound_transport();
}

TEST(UsbStick, MultiSectorReadIsOneRead10) {
    start({});
    ASSERT_TRUE(process_until_mounted().reached);
    const uint64_t before = sim::usb().stick()->counters().read10;
    std::vector<uint8_t> buf(64 * 512);
    // 64 sectors are 32768 bytes. The count must rise by exactly one, so a driver that splits the
    // request fails here even if the data is right.
    ASSERT_TRUE(usbh::msc_disk().read_sectors(kMidFirstLba, 64, buf.data()));
    EXPECT_EQ(sim::usb().stick()->counters().read10, before + 1);
    EXPECT_EQ(0, std::memcmp(buf.data(), stick_image().data() + kMidFirstLba * 512, buf.size()));
}

// Cuts the read either after a number of blocks or at a moment in simulated time, then follows the
// same path for both: failed read, detach seen by the main loop, replug, full read.
void unplugged_mid_read_then_replugged(bool by_time) {
    if (by_time) {
        start({});
    } else {
        start({"unplug-after=200"});
    }
    ASSERT_TRUE(process_until_mounted().reached);
    // Set after the mount, so the delay runs from the start of the read, and before read_file,
    // which does not return until the read has ended.
    if (by_time) sim::usb().schedule_unplug(sim::usb().now_ns() + 50'000'000);  // 50 ms into the file

    std::vector<uint8_t> got;
    const uint64_t t0 = sim::usb().now_ns();
    EXPECT_NE(read_file("MID.BIN", got), FR_OK);
    EXPECT_LT(sim::usb().now_ns() - t0, 2'000'000'000ull) << "the failing read took too long";
    EXPECT_FALSE(sim::usb().plugged());

    // Back in the main loop: the state machine notices, unmounts and lowers the flag.
    const Steps gone = process_until([] { return USB_Host.state == usbh::HostState::kIdle; });
    EXPECT_TRUE(gone.reached);
    // The detach must be handled in at most two passes of the host state machine, not after a
    // timeout.
    EXPECT_LE(gone.calls, 2u);
    EXPECT_EQ(enum_done, 0);
    FIL f{};
    EXPECT_NE(f_open(&f, "/SMALL.TXT", FA_READ), FR_OK) << "volume still mounted";

    // The same stick goes back in, quirk and all. MID.BIN alone covers 601 blocks, so the files
    // below read whole only if the 200-block unplug does not fire a second time.
    sim::usb().plug();
    const Steps again = process_until_mounted();
    ASSERT_TRUE(again.reached);
    EXPECT_EQ(enum_done, 2);
    for (const char* name : kFiles) expect_file_matches_mtools(name);
    expect_sound_transport();
}

TEST(UsbStick, UnplugAfterBlocksMidReadThenReplug) { unplugged_mid_read_then_replugged(false); }
TEST(UsbStick, UnplugAtTimeMidReadThenReplug) { unplugged_mid_read_then_replugged(true); }

TEST(UsbStick, PulledStickFailsWhatTheReaderCachedBeforeTheMainLoopRuns) {
    // The player's walk holds the main loop: the detach callback has not run when the
    // walk makes its next calls, and the root's one directory sector is cached.
    start({});
    ASSERT_TRUE(process_until_mounted().reached);
    DIR dir;
    ASSERT_EQ(f_opendir(&dir, ""), FR_OK);
    char lfn[256];
    FILINFO info{};
    // This FatFs interface takes the long-name buffer from the caller, so pointer and size must be
    // set before f_readdir, and the buffer must outlive each use of info.
    info.lfname = lfn;
    info.lfsize = sizeof lfn;
    ASSERT_EQ(f_readdir(&dir, &info), FR_OK);
    FIL f{};
    ASSERT_EQ(f_open(&f, "/MID.BIN", FA_READ), FR_OK);
    uint8_t buf[16];
    UINT got = 0;
    // Only 16 bytes are taken, so the next 16 lie in a sector that is already loaded. Without a
    // check for the stick's presence, the second f_read could succeed from memory.
    ASSERT_EQ(f_read(&f, buf, sizeof buf, &got), FR_OK);
    sim::usb().unplug();
    // Counts every command, not just reads. The three calls below must fail without a single new
    // one, and before USBH_Process has run.
    const uint64_t commands = sim::usb().stick()->counters().commands;
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_NOT_READY);
    EXPECT_EQ(f_readdir(&dir, &info), FR_NOT_READY);
    EXPECT_EQ(f_open(&f, "/SMALL.TXT", FA_READ), FR_NOT_READY);
    EXPECT_EQ(sim::usb().stick()->counters().commands, commands);
    const Steps gone = process_until([] { return USB_Host.state == usbh::HostState::kIdle; });
    EXPECT_TRUE(gone.reached);
    EXPECT_EQ(enum_done, 0);
}

TEST(UsbStick, UnplugDuringEnumerationAndQuickReplug) {
    start({"tur-not-ready=2"});
    // Pull it during bring-up, put it back before the host looks again.
    const Steps early = process_until([] { return USB_Host.state == usbh::HostState::kClass; });
    ASSERT_TRUE(early.reached);
    // Out and in again with no host pass between, so the port shows a device on both passes. The
    // one USBH_Process call below must still drop to idle, otherwise the host would carry on with
    // the old address and state.
    sim::usb().unplug();
    sim::usb().plug();
    USBH_Process(&USB_OTG_Core, &USB_Host);
    EXPECT_EQ(USB_Host.state, usbh::HostState::kIdle) << "a replug is a new device";
    ASSERT_TRUE(process_until_mounted().reached);
    expect_file_matches_mtools("SMALL.TXT");
}

TEST(UsbStick, SilentStickFailsReadsWithinBounds) {
    start({});
    ASSERT_TRUE(process_until_mounted().reached);
    // The stick stays plugged in but stops answering, so no detach cuts the wait short and only
    // the driver's timeouts can end it.
    sim::usb().stick()->set_silent(true);
    uint8_t sector[512];
    uint64_t t0 = sim::usb().now_ns();
    EXPECT_FALSE(usbh::msc_disk().read_sectors(kMidFirstLba, 1, sector));
    EXPECT_LT(sim::usb().now_ns() - t0, 3'000'000'000ull) << "bulk and control timeouts bound the wait";
    // Given up: the next read fails at once, and the main loop hears of it.
    t0 = sim::usb().now_ns();
    // The first failure may take up to 3 s, but this one gets 1 ms, which leaves no room to wait
    // out the timeouts again.
    EXPECT_FALSE(usbh::msc_disk().read_sectors(kMidFirstLba, 1, sector));
    EXPECT_LT(sim::usb().now_ns() - t0, 1'000'000ull);
    USBH_Process(&USB_OTG_Core, &USB_Host);
    EXPECT_EQ(USB_Host.state, usbh::HostState::kStopped);
    // The flag is 1 here and not 0 because the device is still attached: in these tests 0 follows
    // a detach, 1 means attached but unusable, and 2 means mounted.
    EXPECT_EQ(enum_done, 1);
    // Pulled out and put back (it has recovered): usable again.
    sim::usb().unplug();
    // Lifted while the stick is out, so that it answers from the first request of the new
    // enumeration.
    sim::usb().stick()->set_silent(false);
    sim::usb().plug();
    ASSERT_TRUE(process_until_mounted().reached);
    expect_file_matches_mtools("SMALL.TXT");
}

TEST(UsbStick, WriteGoesOutAsWrite10) {
    start({});
    ASSERT_TRUE(process_until_mounted().reached);
    uint8_t block[512];
    for (int i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(usbh::msc_write(USB_OTG_Core, USB_Host, 2000, 1, block));
    const sim::StickCounters& c = sim::usb().stick()->counters();
    EXPECT_EQ(c.write10, 1u);
    EXPECT_EQ(c.blocks_written, 1u);
    uint8_t medium[512];
    // Looks at the medium directly, past the driver. The read through msc_disk further down then
    // covers the way back, so an error that write and read share cannot cancel itself out.
    ASSERT_TRUE(sim::usb().stick()->read_block(2000, medium));
    EXPECT_EQ(0, std::memcmp(medium, block, 512));
    uint8_t back[512];
    ASSERT_TRUE(usbh::msc_disk().read_sectors(2000, 1, back));
    EXPECT_EQ(0, std::memcmp(back, block, 512));
}

// A user's image file is the medium as it is: read block by block, and never written to.
TEST(UsbStick, ImageFileIsReadOnDemandAndNeverChanged) {
    const std::string path = fixture_dir() + "/stick.img";
    const std::vector<uint8_t> before = slurp(path);
    std::string error;
    sim::usb().reset();
    ASSERT_TRUE(sim::usb().insert_file(path, sim::StickQuirks{}, error)) << error;
    sim::usb().plug();
    // Cleared by hand because a value of 2 left by an earlier test would look like a finished
    // mount.
    enum_done = 0;
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
    ASSERT_TRUE(process_until_mounted().reached);
    // An empty in-memory image shows that the file was not loaded whole; the block count must come
    // from the file's size instead.
    EXPECT_TRUE(sim::usb().stick()->image().empty());
    EXPECT_EQ(sim::usb().stick()->block_count(), before.size() / 512);
    expect_file_matches_mtools("SMALL.TXT");
    uint8_t block[512];
    for (int i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(i * 3 + 1);
    // The write has to succeed and read back, yet the file must keep its bytes, so the simulated
    // stick has to hold written blocks apart from the file.
    ASSERT_TRUE(usbh::msc_write(USB_OTG_Core, USB_Host, 2000, 1, block));
    uint8_t back[512];
    ASSERT_TRUE(usbh::msc_disk().read_sectors(2000, 1, back));
    EXPECT_EQ(0, std::memcmp(back, block, 512));
    EXPECT_TRUE(slurp(path) == before);
}

TEST(UsbStick, DevicesThatAreNoSticksAreRefused) {
    // An empty vector leaves the stick's own descriptor in place. One bus reset means enumeration
    // went through and the device was then turned down; three mean enumeration was tried again.
    struct Refused {
        const char* what;
        std::vector<uint8_t> device;  // empty: the stick's own
        std::vector<uint8_t> config;
        uint64_t bus_resets;
    };
    const std::vector<Refused> cases = {
        {"keyboard", {}, {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0x03, 0x01, 0x01, 0, 7, 5, 0x81, 3, 8, 0, 10},
         1},
        {"CBI storage", {}, {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0x08, 0x04, 0x00, 0,
                             7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0},
         1},
        {"only an IN endpoint", {}, {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0x08, 0x06, 0x50, 0,
                                     7, 5, 0x81, 2, 64, 0, 0},
         1},
        {"zero-length descriptor", {}, {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
                                        7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0},
         1},
        // Enumeration itself fails: tried three times, then given up.
        {"control packet size 63", {18, 1, 0, 2, 0, 0, 0, 63, 9, 0x12, 0x54, 0x53, 0, 1, 1, 2, 3, 1}, {}, 3},
        {"not a configuration", {}, {9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0}, 3},
    };
    for (const Refused& c : cases) {
        // Every case gets a fresh start, and its descriptors are swapped in before the first host
        // pass, so the host sees only the altered ones.
        start({});
        if (!c.device.empty()) sim::usb().stick()->set_device_descriptor(c.device);
        if (!c.config.empty()) sim::usb().stick()->set_config_descriptor(c.config);
        const Steps r = process_until_mounted();
        EXPECT_FALSE(r.reached) << c.what;
        EXPECT_EQ(USB_Host.state, usbh::HostState::kStopped) << c.what;
        EXPECT_EQ(enum_done, 1) << c.what;
        EXPECT_LT(r.elapsed_ns, 2'000'000'000ull) << c.what;
        EXPECT_EQ(sim::usb().stick()->counters().bus_resets, c.bus_resets) << c.what;
        // No command may have been sent: the refusal must rest on the descriptors alone.
        EXPECT_EQ(sim::usb().stick()->counters().commands, 0u) << c.what;
    }
}

TEST(UsbStick, NotAStickIsRefused) {
    // A stick whose image is not FAT enumerates and comes up, but never gets the flag to 2.
    start({}, std::vector<uint8_t>(1024 * 512, 0));
    // Waits for the ready state and not for a mount, since an image of zeros holds no volume to
    // mount and the flag has to stay at 1.
    const Steps r = process_until([] { return USB_Host.state == usbh::HostState::kReady; });
    ASSERT_TRUE(r.reached);
    EXPECT_EQ(enum_done, 1);
}

}  // namespace

// lost-ack-once at the wire: the READ(10)'s second data packet comes again with the PID it had
// (the host's ACK of it lost), then the data goes on from the third packet.
TEST(UsbStick, LostAckSendsThePacketAgainWithItsPid) {
    // The test plays the host itself, with no driver or controller between, so it can see each
    // handshake and choose each expected PID.
    sim::StickQuirks quirks;
    quirks.lost_ack_once = true;
    std::vector<uint8_t> image(8 * 512);
    // The pattern makes neighbouring packets differ: in block 2 the packets at offsets 0, 64 and
    // 128 begin with 2, 194 and 130, so a resent packet cannot be mistaken for the next one.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 512);
    sim::UsbStick stick(image, quirks);
    stick.bus_reset();
    uint8_t buf[64];
    uint16_t n = 0;
    const uint8_t set_address[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
    const uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    // The stick must have an address and a configuration before its bulk endpoints can be used.
    // Each request is closed by an IN status stage, and address 1 holds only from the second
    // request on.
    ASSERT_EQ(stick.setup(0, set_address), sim::Handshake::kAck);
    ASSERT_EQ(stick.in(0, 0, true, buf, 64, n), sim::Handshake::kAck);
    ASSERT_EQ(stick.setup(1, set_configuration), sim::Handshake::kAck);
    ASSERT_EQ(stick.in(1, 0, true, buf, 64, n), sim::Handshake::kAck);
    uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43, 1, 0, 0, 0, 0x00, 0x02, 0, 0, 0x80, 0, 10,
                       0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0};  // READ(10) of LBA 2, one block
    ASSERT_EQ(stick.out(1, sim::UsbStick::kBulkOutEp, false, cbw, sizeof cbw), sim::Handshake::kAck);
    bool toggle = false;
    auto next = [&](sim::Handshake want, uint32_t offset) {
        sim::Handshake hs;
        // A NAK means that the data is not ready yet, so the same packet is asked for again with
        // the toggle unchanged.
        while ((hs = stick.in(1, sim::UsbStick::kBulkInEp, toggle, buf, 64, n)) == sim::Handshake::kNak) {
        }
        ASSERT_EQ(hs, want);
        ASSERT_EQ(n, 64u);
        EXPECT_EQ(std::memcmp(buf, image.data() + 2 * 512 + offset, 64), 0) << offset;
        // Only a new packet moves the toggle. It expects DATA0, then DATA1, then DATA0; the resent
        // packet leaves it at DATA0, which is what the packet at offset 128 then carries.
        if (hs == sim::Handshake::kAck) toggle = !toggle;
    };
    next(sim::Handshake::kAck, 0);
    next(sim::Handshake::kAck, 64);
    next(sim::Handshake::kResent, 64);  // DATA1 where the host now expects DATA0
    next(sim::Handshake::kAck, 128);
    EXPECT_EQ(stick.counters().resends, 1u);
    // The repeat must be counted as a resend and not as a toggle error, because other tests demand
    // zero toggle errors even with this quirk on.
    EXPECT_EQ(stick.counters().toggle_errors, 0u);
}
