// The host stack over the board's own OTG FS driver and the register model of the core: the same
// stick cases and faults as over the transfer-level controller, and no broken rule.
#include <cstring>
#include <functional>
#include <memory>

#include "ff.h"
#include "harness.h"
#include "stick_cases.h"
#include "otg_fs.h"
#include "sim/otgfs.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "usbh/msc_disk.h"

using namespace usbtest;

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kMidFirstLba = 100;  // cluster 2 of the 16 MiB FAT16 image
const char* const kFiles[] = {"MID.BIN", "SMALL.TXT", "Long file name.dat"};

// ---- The board: the register model with a stick, the driver, the host stack on the CPU thread
// ----

std::unique_ptr<sim::UsbStick> g_stick;
std::function<void()> g_body;

volatile uint32_t g_ticks = 0;
void count_tick() {
    g_ticks = g_ticks + 1;
}

int body_main() {
    SystemInit();
    // The player's 1 ms tick: it bounds the host's sleeps while it waits on the bus.
    SysTick_Config(stm32f4::board::kSysclkHz / 1000);
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
    g_body();
    return 0;
}

sim::UsbStick& stick() {
    return *g_stick;
}

// Runs `body` on a fresh board with the test stick (given quirks) plugged in at 0.
void run_board(const std::vector<std::string>& quirks, std::function<void()> body,
               const std::vector<uint8_t>& image = stick_image()) {
    sim::StickQuirks q;
    for (const std::string& text : quirks) {
        std::string error;
        ASSERT_TRUE(sim::parse_quirk(text, q, error)) << error;
    }
    g_stick = std::make_unique<sim::UsbStick>(image, q);
    sim::reset();
    // SystemInit gives the crystal a bounded number of polls; this one starts within them.
    sim::set_crystal_startup_ns(100'000);
    sim::otgfs::reset();
    sim::otgfs::insert(g_stick.get());
    sim::otgfs::plug();
    board::otg_fs_power_on();
    sim::attach_interrupt(OTG_FS_IRQn, &board::otg_fs_interrupt);
    sim::attach_interrupt(SysTick_IRQn, &count_tick);
    sim::set_board_controller(&board::otg_fs());
    enum_done = 0;
    g_body = std::move(body);
    sim::RunOptions options;
    options.run_for_ns = 120'000'000'000ull;
    options.spin_mover = false;
    EXPECT_EQ(sim::run(&body_main, options), sim::RunEnd::MainReturned);
    sim::set_board_controller(nullptr);
}

uint64_t now() {
    return sim::now_ns();
}

// As harness.h's process_until, on the board's clock, sleeping between steps as the player's
// main loop does.
template <typename Done>
Steps step_until(Done done, uint64_t max_ns = 10'000 * kMs) {
    const uint64_t t0 = now();
    Steps r{0, 0, false};
    while (r.calls < kMaxCalls && now() - t0 < max_ns) {
        if (done()) {
            r.reached = true;
            break;
        }
        USBH_Process(&USB_OTG_Core, &USB_Host);
        ++r.calls;
        usbh::wait_for_event(USB_OTG_Core, USB_Host);  // as the player's main loop
        if (USB_Host.state == usbh::HostState::kStopped)
            break;
    }
    r.elapsed_ns = now() - t0;
    return r;
}

Steps step_until_mounted() {
    return step_until([] { return enum_done >= 2; });
}

FRESULT read_file(const std::string& name, std::vector<uint8_t>& out) {
    FIL f{};
    FRESULT r = f_open(&f, ("/" + name).c_str(), FA_READ);
    if (r != FR_OK)
        return r;
    out.clear();
    static uint8_t buf[4096];
    for (;;) {
        UINT got = 0;
        r = f_read(&f, buf, sizeof(buf), &got);
        out.insert(out.end(), buf, buf + got);
        if (r != FR_OK || got < sizeof(buf))
            break;
    }
    f_close(&f);
    return r;
}

bool file_matches(const std::string& name) {
    std::vector<uint8_t> got;
    return read_file(name, got) == FR_OK && got == slurp(fixture_dir() + "/expect/" + name);
}

void expect_clean_run() {
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    const sim::StickCounters& c = stick().counters();
    EXPECT_EQ(c.toggle_errors, 0u);
    EXPECT_EQ(c.invalid_cbws, 0u);
    EXPECT_EQ(c.write10, 0u);
    EXPECT_EQ(board::otg_fs_counters().halt_timeouts, 0u);
}

// ---- The stick's quirk table, as over the transfer-level controller ----

using usbtest::Ending;
using Case = usbtest::StickCaseSpec;

class OtgStickCase : public ::testing::TestWithParam<Case> {};

TEST_P(OtgStickCase, EndsAsOverTheTransferLevelController) {
    const Case& c = GetParam();
    struct {
        Steps mount{};
        bool files_ok = true;
        bool mid_failed = false;
        bool gone = false;  // after the pull: FR_NOT_READY, no longer present, not asked
        bool stopped = false;
        int32_t flag = 0;
        uint32_t sectors = 1;
    } got;
    run_board(c.quirks, [&] {
        got.mount = step_until_mounted();
        got.flag = enum_done;
        if (c.ending == Ending::kNeverReady) {
            got.stopped = USB_Host.state == usbh::HostState::kStopped;
            got.sectors = usbh::msc_disk().sector_count();
            return;
        }
        if (!got.mount.reached)
            return;
        if (c.ending == Ending::kMidReadFails) {
            std::vector<uint8_t> bytes;
            got.mid_failed = read_file("MID.BIN", bytes) != FR_OK;
            got.files_ok = file_matches("SMALL.TXT") && file_matches("Long file name.dat");
        } else if (c.ending == Ending::kPulledMidRead) {
            std::vector<uint8_t> bytes;
            got.mid_failed = read_file("MID.BIN", bytes) != FR_OK;
            const uint64_t commands = stick().counters().read10;
            got.gone = read_file("SMALL.TXT", bytes) == FR_NOT_READY && !usbh::msc_disk().present() &&
                       stick().counters().read10 == commands;
        } else {
            for (const char* name : kFiles)
                got.files_ok = got.files_ok && file_matches(name);
        }
    });
    EXPECT_LT(got.mount.elapsed_ns, 6'000 * kMs);
    if (c.ending == Ending::kNeverReady) {
        EXPECT_FALSE(got.mount.reached);
        EXPECT_TRUE(got.stopped);
        EXPECT_LT(got.flag, 2);
        EXPECT_EQ(got.sectors, 0u);
    } else {
        ASSERT_TRUE(got.mount.reached);
        EXPECT_EQ(got.flag, 2);
        EXPECT_TRUE(got.files_ok);
        if (c.ending == Ending::kMidReadFails || c.ending == Ending::kPulledMidRead)
            EXPECT_TRUE(got.mid_failed);
        if (c.ending == Ending::kPulledMidRead)
            EXPECT_TRUE(got.gone);
        EXPECT_GE(stick().counters().boms_resets, c.min_boms_resets);
        EXPECT_GE(stick().counters().clear_halts, c.min_clear_halts);
    }
    // A packet sent again after a lost ACK (DTERR) is halted and asked again from the
    // saved PID: one retry each, and the stick sees no toggle error of the host's.
    EXPECT_EQ(board::otg_fs_counters().txerr_retries, sim::otgfs::stats().toggle_errors);
    expect_clean_run();
}

INSTANTIATE_TEST_SUITE_P(
    Otg, OtgStickCase, ::testing::ValuesIn(usbtest::stick_cases()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- Faults ----

TEST(OtgFs, UnpluggedMidReadThenReplugged) {
    struct Case {
        const char* what;
        bool by_time;
    };
    for (const Case c : {Case{"unplug-after", false}, Case{"at a time", true}}) {
        bool failed = false, idle = false, remounted = false, all = true;
        uint64_t fail_ns = 0;
        int left_enabled = 0;
        int32_t flag_after = -1;
        run_board(
            c.by_time ? std::vector<std::string>{} : std::vector<std::string>{"unplug-after=200"},
            [&] {
                if (!step_until_mounted().reached)
                    return;
                if (c.by_time) {
                    sim::at_ns(now() + 50 * kMs, [] { sim::otgfs::unplug(); });
                }
                std::vector<uint8_t> bytes;
                const uint64_t t0 = now();
                failed = read_file("MID.BIN", bytes) != FR_OK;
                fail_ns = now() - t0;
                idle = step_until([] { return USB_Host.state == usbh::HostState::kIdle; }).reached;
                flag_after = enum_done;
                // A pull leaves the core's channels enabled with their requests posted; the
                // driver lets them go (CHDIS alone), so the next stick starts clean.
                for (uint8_t n = 0; n < usbh::kPipeCount; ++n)
                    left_enabled += (USB_OTG_FS_HC(n)->HCCHAR & USB_OTG_HCCHAR_CHENA) != 0;
                sim::otgfs::plug();
                remounted = step_until_mounted().reached;
                for (const char* name : kFiles)
                    all = all && file_matches(name);
            });
        EXPECT_TRUE(failed) << c.what;
        EXPECT_LT(fail_ns, 2'000 * kMs) << c.what;
        EXPECT_TRUE(idle) << c.what;
        EXPECT_EQ(flag_after, 0) << c.what;
        EXPECT_EQ(left_enabled, 0) << c.what;
        EXPECT_TRUE(remounted) << c.what;
        EXPECT_TRUE(all) << c.what;
        expect_clean_run();
    }
}

// A channel still enabled when the next stick comes (one the driver could not let go of after
// a pull; here the spare channel, enabled by hand while the port was down): the driver runs
// the core bring-up again before it uses the port, and the stick mounts and reads.
TEST(OtgFs, ChannelStillEnabledAtTheNextConnectBringsTheCoreUpAgain) {
    bool stale = false, remounted = false, cleared = false;
    run_board({}, [&] {
        if (!step_until_mounted().reached)
            return;
        sim::otgfs::unplug();
        step_until([] { return USB_Host.state == usbh::HostState::kIdle; });
        constexpr uint8_t kSpare = usbh::kPipeCount - 1;
        static_assert(kSpare != usbh::kPipeControl && kSpare != usbh::kPipeBulkIn &&
                      kSpare != usbh::kPipeBulkOut);
        USB_OTG_FS_HC(kSpare)->HCTSIZ = 64 | (1u << USB_OTG_HCTSIZ_PKTCNT_Pos);
        USB_OTG_FS_HC(kSpare)->HCCHAR = 64 | USB_OTG_HCCHAR_EPDIR | USB_OTG_HCCHAR_EPTYP_BULK |
                                        USB_OTG_HCCHAR_MCNT_1 | USB_OTG_HCCHAR_CHENA;
        stale = (USB_OTG_FS_HC(kSpare)->HCCHAR & USB_OTG_HCCHAR_CHENA) != 0;
        sim::otgfs::plug();
        remounted = step_until_mounted().reached && file_matches("SMALL.TXT");
        cleared = (USB_OTG_FS_HC(kSpare)->HCCHAR & USB_OTG_HCCHAR_CHENA) == 0;
    });
    EXPECT_TRUE(stale) << "the channel waits, enabled, on a port that is down";
    EXPECT_TRUE(remounted);
    EXPECT_TRUE(cleared);
    expect_clean_run();
}

// A stick that NAKs everything, and one that gives no handshake at all: reads fail
// within the host's bounds, the host gives the stick up, and a replug brings it back.
TEST(OtgFs, NakingAndDeadSticksFailWithinBounds) {
    for (const bool dead : {false, true}) {
        bool first_failed = false, second_failed = false, remounted = false;
        uint64_t first_ns = 0, second_ns = 0, first_writes = 0;
        usbh::HostState state{};
        run_board({}, [&] {
            if (!step_until_mounted().reached)
                return;
            if (dead) {
                stick().set_dead(true);
            } else {
                stick().set_silent(true);
            }
            uint8_t sector[512];
            uint64_t t0 = now();
            const size_t w0 = sim::register_writes().size();
            first_failed = !usbh::msc_disk().read_sectors(kMidFirstLba, 1, sector);
            first_ns = now() - t0;
            first_writes = sim::register_writes().size() - w0;
            t0 = now();
            second_failed = !usbh::msc_disk().read_sectors(kMidFirstLba, 1, sector);
            second_ns = now() - t0;
            USBH_Process(&USB_OTG_Core, &USB_Host);
            state = USB_Host.state;
            sim::otgfs::unplug();
            stick().set_silent(false);
            stick().set_dead(false);
            step_until([] { return USB_Host.state == usbh::HostState::kIdle; });
            sim::otgfs::plug();
            remounted = step_until_mounted().reached && file_matches("SMALL.TXT");
        });
        EXPECT_TRUE(first_failed) << dead;
        EXPECT_LT(first_ns, 3'000 * kMs) << dead;
        // A NAKing stick: paced re-arms (4 a millisecond) and a sleeping host, a few register
        // writes a millisecond, not a spin. (A dead stick's TXERR retries are not paced, but
        // end after three.)
        if (!dead)
            EXPECT_LT(first_writes * kMs / first_ns, 40u);
        EXPECT_TRUE(second_failed) << dead;
        EXPECT_LT(second_ns, 1 * kMs) << dead;
        EXPECT_EQ(state, usbh::HostState::kStopped) << dead;
        EXPECT_TRUE(remounted) << dead;
        expect_clean_run();
    }
}

TEST(OtgFs, OverCurrentCutsVbusUnmountsAndComesBackAfterTheFault) {
    bool read_failed = false, port_off = false, vbus_off = false, remounted = false;
    int32_t flag_off = -1;
    uint64_t back_ns = 0;
    run_board({}, [&] {
        if (!step_until_mounted().reached)
            return;
        sim::otgfs::set_overcurrent(true);
        uint8_t sector[512];
        read_failed = !usbh::msc_disk().read_sectors(kMidFirstLba, 1, sector);
        step_until([] { return USB_Host.state == usbh::HostState::kPortOff; }, 10 * kMs);
        port_off = USB_Host.state == usbh::HostState::kPortOff;
        vbus_off = !sim::otgfs::stick_powered();
        flag_off = enum_done;
        // The fault lasts half a second; the port stays off, then a while longer.
        step_until([] { return false; }, 500 * kMs);
        port_off = port_off && USB_Host.state == usbh::HostState::kPortOff;
        sim::otgfs::set_overcurrent(false);
        const uint64_t cleared = now();
        remounted = step_until_mounted().reached && file_matches("SMALL.TXT");
        back_ns = now() - cleared;
    });
    EXPECT_TRUE(read_failed);
    EXPECT_TRUE(port_off);
    EXPECT_TRUE(vbus_off);
    EXPECT_EQ(flag_off, 0);
    EXPECT_TRUE(remounted);
    EXPECT_GE(back_ns, usbh::kPowerOffMs * kMs);
    expect_clean_run();
}

// ---- Slave mode: a request per IN packet, the waits asleep ----

// Every IN packet of a READ(10) was asked for by its own CHENA write on the bulk IN
// channel (a few more: re-arms after NAKs), as the core in slave mode wants.
TEST(OtgFs, RegisterLogShowsARequestPerInPacket) {
    uint64_t chena = 0, packets = 0, model_requests = 0;
    bool read_ok = false;
    run_board({}, [&] {
        if (!step_until_mounted().reached)
            return;
        const size_t w0 = sim::register_writes().size();
        const sim::otgfs::Stats s0 = sim::otgfs::stats();
        read_ok = file_matches("MID.BIN");
        const sim::otgfs::Stats s1 = sim::otgfs::stats();
        // HCCHAR is the first register of a channel.
        const uint32_t hcchar_in = USB_OTG_FS_BASE + USB_OTG_HOST_CHANNEL_OFFSET +
                                   usbh::kPipeBulkIn * USB_OTG_HOST_CHANNEL_SIZE;
        const std::vector<sim::RegisterWrite> writes = sim::register_writes();
        for (size_t i = w0; i < writes.size(); ++i) {
            const sim::RegisterWrite& w = writes[i];
            if (w.address == hcchar_in && (w.value & USB_OTG_HCCHAR_CHENA) != 0 &&
                (w.value & USB_OTG_HCCHAR_CHDIS) == 0)
                ++chena;
        }
        packets = (s1.bytes_in - s0.bytes_in) / 64;
        model_requests = s1.in_requests - s0.in_requests;
    });
    EXPECT_TRUE(read_ok);
    EXPECT_GT(packets, 1000u);
    EXPECT_GE(chena, packets);
    EXPECT_LT(chena, packets + packets / 4);
    EXPECT_EQ(chena, model_requests);
    expect_clean_run();
}

// The core's interrupt is on, at its priority between the audio DMA's and the decode's, and
// it is what completes the packets.
TEST(OtgFs, InterruptIsOnAtItsPriority) {
    uint32_t priority = 0;
    bool enabled = false;
    uint64_t taken = 0;
    run_board({}, [&] {
        if (!step_until_mounted().reached)
            return;
        priority = NVIC->IP[OTG_FS_IRQn] >> (8u - stm32f4::kNvicPrioBits);
        enabled = sim::interrupt_enabled(OTG_FS_IRQn);
        taken = sim::interrupts_taken(OTG_FS_IRQn);
    });
    EXPECT_EQ(priority, stm32f4::board::kPriorityOtgFs);
    EXPECT_TRUE(enabled);
    EXPECT_GT(taken, 10u);
    expect_clean_run();
}

// With no stick in the socket the main loop sleeps until the tick or the port wakes it:
// a few register accesses a millisecond; a stick plugged in then is seen and mounted.
TEST(OtgFs, WaitForAStickSleeps) {
    uint64_t writes = 0, ticks = 0;
    Steps mount{};
    run_board({}, [&] {
        sim::otgfs::unplug();
        step_until([] { return false; }, 50 * kMs);
        const size_t w0 = sim::register_writes().size();
        const uint32_t t0 = g_ticks;
        step_until([] { return false; }, 500 * kMs);
        writes = sim::register_writes().size() - w0;
        ticks = g_ticks - t0;
        sim::otgfs::plug();
        mount = step_until_mounted();
    });
    EXPECT_GE(ticks, 499u);
    EXPECT_LT(writes, 500u * 8) << "at most a few writes per tick";
    EXPECT_TRUE(mount.reached);
    EXPECT_LT(mount.elapsed_ns, 400 * kMs);
    expect_clean_run();
}

// ---- The contract, at the register level ----

// The host's clock runs while the port is down (the frame counter does not), so the
// host gets from attach through debounce and reset to mounted.
TEST(OtgFs, MillisecondClockRunsBeforeThePortIsEnabled) {
    uint32_t ms_before = 0, ms_after = 0, hfnum_before = 0, hfnum_after = 0;
    Steps mount{};
    run_board({}, [&] {
        sim::otgfs::unplug();
        usbh::HostController& hc = board::otg_fs();
        ms_before = hc.frame_ms();
        hfnum_before = USB_OTG_FS_HOST->HFNUM & USB_OTG_HFNUM_FRNUM;
        sim::advance_ns(200 * kMs);
        ms_after = hc.frame_ms();
        hfnum_after = USB_OTG_FS_HOST->HFNUM & USB_OTG_HFNUM_FRNUM;
        sim::otgfs::plug();
        mount = step_until_mounted();
    });
    EXPECT_EQ(hfnum_after, hfnum_before) << "no SOFs on a disabled port";
    EXPECT_GE(ms_after - ms_before, 199u);
    EXPECT_LE(ms_after - ms_before, 201u);
    EXPECT_TRUE(mount.reached);
    EXPECT_LT(mount.elapsed_ns, 1'000 * kMs);
    expect_clean_run();
}

// cancel() of a NAKed IN returns within its bound; the buffer is not written after it.
TEST(OtgFs, CancelIsBoundedAndLeavesTheBufferAlone) {
    uint64_t cancel_ns = 0;
    bool untouched = true;
    run_board({}, [&] {
        if (!step_until_mounted().reached)
            return;
        stick().set_silent(true);
        usbh::HostController& hc = board::otg_fs();
        static uint8_t buffer[64 + 16];
        std::memset(buffer, 0xA5, sizeof(buffer));
        ASSERT_TRUE(hc.submit(usbh::kPipeBulkIn, usbh::Token::kIn, buffer, 64));
        uint32_t actual = 0;
        for (int i = 0; i < 100; ++i)
            hc.poll(usbh::kPipeBulkIn, actual);
        const uint64_t t0 = now();
        hc.cancel(usbh::kPipeBulkIn);
        cancel_ns = now() - t0;
        stick().set_silent(false);
        sim::advance_ns(5 * kMs);
        for (int i = 0; i < 100; ++i)
            hc.poll(usbh::kPipeBulkIn, actual);
        for (uint8_t b : buffer)
            untouched = untouched && b == 0xA5;
    });
    EXPECT_LT(cancel_ns, 6 * kMs);
    EXPECT_TRUE(untouched);
    expect_clean_run();
}

TEST(OtgFs, WithoutTheUsbClockThePortNeverConnects) {
    bool connected = true;
    uint64_t spent = 0;
    run_board({}, [&] {
        // Back on the internal oscillator: no PLL, no 48 MHz for the core.
        RCC->CFGR = 0;
        RCC->CR &= ~RCC_CR_PLLON;
        board::otg_fs_power_on();
        const uint64_t t0 = now();
        USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
        step_until([] { return false; }, 300 * kMs);
        connected = board::otg_fs().port_connected();
        spent = now() - t0;
    });
    EXPECT_FALSE(connected);
    EXPECT_LT(spent, 400 * kMs) << "no wait hung";
    EXPECT_TRUE(sim::violations().empty());
}

}  // namespace
