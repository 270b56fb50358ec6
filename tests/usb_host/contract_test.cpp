// What the host owes the controller and the controller the host: reset timing, the enabled port,
// over-current.
#include "ff.h"
#include "harness.h"
#include "usbh/msc_disk.h"

using namespace usbtest;

namespace {

// Both times are lower bounds in the simulator's virtual time, so a host that waits longer also
// passes. The mount is asserted first because without it there may be no reset or SETUP to
// measure.
TEST(UsbContract, PortResetIsHeldFiftyMsThenTenMsRecovery) {
    start({});
    ASSERT_TRUE(process_until_mounted().reached);
    EXPECT_GE(sim::usb().last_reset_hold_ns(), 50'000'000u) << "TDRSTR of a root port";
    EXPECT_GE(sim::usb().reset_to_setup_ns(), 10'000'000u) << "TRSTRCY before the first SETUP";
}

// The stick's port, but enabled only `delay_ms` after a reset ends (never, for
// UINT32_MAX); counts the SETUPs the host sends to a port that is not enabled.
class LateEnable final : public usbh::HostController {
  public:
    explicit LateEnable(uint32_t delay_ms, usbh::Speed speed = usbh::Speed::kFull)
        : delay_ms_(delay_ms), speed_(speed) {}
    uint32_t early_setups = 0;
    uint32_t setups = 0;

    bool port_connected() override { return inner().port_connected(); }
    bool port_take_disconnect() override { return inner().port_take_disconnect(); }
    // The release time is taken when the reset ends. While reset is driven, and before the first
    // one, it holds UINT32_MAX, which port_enabled() reads as not enabled.
    void port_reset(bool drive) override {
        inner().port_reset(drive);
        released_at_ = drive ? UINT32_MAX : inner().frame_ms();
    }
    // Reports the speed the test chose instead of asking the simulated port, so the ordinary stick
    // can pose as a low-speed device.
    usbh::Speed port_speed() override { return speed_; }
    bool port_enabled() override {
        if (delay_ms_ == UINT32_MAX || released_at_ == UINT32_MAX)
            return false;
        // With a release at 120 ms and a delay of 40, the port is enabled from 160 on. The
        // unsigned difference stays right when the millisecond counter wraps.
        return inner().port_enabled() && inner().frame_ms() - released_at_ >= delay_ms_;
    }
    void port_power(bool on) override { inner().port_power(on); }
    bool port_overcurrent() override { return inner().port_overcurrent(); }
    uint32_t frame_ms() override { return inner().frame_ms(); }
    bool open_pipe(uint8_t pipe, const usbh::PipeConfig& config) override {
        return inner().open_pipe(pipe, config);
    }
    void reset_toggle(uint8_t pipe) override { inner().reset_toggle(pipe); }
    bool submit(uint8_t pipe, usbh::Token token, uint8_t* buffer, uint32_t length) override {
        if (token == usbh::Token::kSetup)
            ++setups;
        // An early SETUP is counted but still passed on, so the host's behaviour is not changed by
        // being watched.
        if (token == usbh::Token::kSetup && !port_enabled())
            ++early_setups;
        return inner().submit(pipe, token, buffer, length);
    }
    usbh::XferResult poll(uint8_t pipe, uint32_t& actual) override {
        return inner().poll(pipe, actual);
    }
    void cancel(uint8_t pipe) override { inner().cancel(pipe); }

  private:
    static sim::SimUsb& inner() { return sim::usb(); }
    uint32_t delay_ms_;
    usbh::Speed speed_;
    uint32_t released_at_ = UINT32_MAX;
};

// The delays cover a port enabled at once, one that is late but within the host's patience, and
// one that never comes up.
TEST(UsbContract, EnumerationWaitsForTheEnabledPortWithABound) {
    struct Case {
        uint32_t delay_ms;
        bool mounts;
    };
    for (const Case c : {Case{0, true}, Case{40, true}, Case{UINT32_MAX, false}}) {
        start({});
        LateEnable port(c.delay_ms);
        // Swapped in after start() has set up the host, so the stepping below goes through the
        // wrapper.
        USB_OTG_Core.controller = &port;
        const Steps r = process_until_mounted();
        EXPECT_EQ(r.reached, c.mounts) << c.delay_ms;
        EXPECT_EQ(port.early_setups, 0u) << c.delay_ms;
        if (!c.mounts) {
            EXPECT_EQ(USB_Host.state, usbh::HostState::kStopped) << "given up after its attempts";
            // Well under the 10 s at which process_until gives up, so the end comes from the
            // host's own decision and not from the harness.
            EXPECT_LT(r.elapsed_ns, 2'000'000'000ull);
            // One bus reset for each attempt: the host starts over with a reset and does not just
            // wait longer.
            EXPECT_EQ(sim::usb().stick()->counters().bus_resets, usbh::kEnumAttempts);
        }
    }
}

TEST(UsbContract, ALowSpeedDeviceIsRefusedBeforeAnyRequest) {
    start({});
    // A delay of 0 leaves the speed as the only reason to refuse.
    LateEnable port(0, usbh::Speed::kLow);
    USB_OTG_Core.controller = &port;
    const Steps r = process_until_mounted();
    EXPECT_FALSE(r.reached);
    EXPECT_EQ(USB_Host.state, usbh::HostState::kStopped);
    // Moved on from the 0 that start() sets, but short of the 2 that process_until_mounted takes
    // as mounted.
    EXPECT_EQ(enum_done, 1);
    EXPECT_EQ(port.setups, 0u);
}

TEST(UsbContract, OverCurrentPowersThePortOffUntilTheFaultHasGone) {
    start({});
    ASSERT_TRUE(process_until_mounted().reached);
    sim::usb().set_overcurrent(true);

    // A read in progress ends at once; the main loop then cuts the power and unmounts.
    uint8_t sector[512];
    EXPECT_FALSE(usbh::msc_disk().read_sectors(100, 1, sector));
    // A single step has to be enough to cut the power, unmount and clear enum_done.
    USBH_Process(&USB_OTG_Core, &USB_Host);
    EXPECT_EQ(USB_Host.state, usbh::HostState::kPortOff);
    EXPECT_FALSE(sim::usb().powered());
    EXPECT_EQ(enum_done, 0);
    FIL f{};
    EXPECT_NE(f_open(&f, "/SMALL.TXT", FA_READ), FR_OK) << "volume still mounted";

    // Off for as long as the fault lasts...
    const Steps off = process_until([] { return sim::usb().powered(); });
    // The condition never holds, so this runs until the harness bounds end it, with the fault
    // present throughout.
    EXPECT_FALSE(off.reached);
    // ...and a while after it has gone; then the stick is a new device.
    sim::usb().set_overcurrent(false);
    const uint64_t cleared = sim::usb().now_ns();
    ASSERT_TRUE(process_until_mounted().reached);
    // Counted from the moment the fault was cleared, not from the power cut, so the long wait
    // above does not use up the off time.
    EXPECT_GE(sim::usb().now_ns() - cleared, usbh::kPowerOffMs * 1'000'000ull);
    EXPECT_TRUE(sim::usb().powered());
    uint8_t again[512];
    // The same sector that failed under the fault is readable again after the new enumeration.
    EXPECT_TRUE(usbh::msc_disk().read_sectors(100, 1, again));
}

TEST(UsbContract, OverCurrentWithoutADeviceAlsoCutsThePower) {
    start({});
    sim::usb().unplug();
    // Lets the host notice the empty port first. The fault is then met with no device and no read
    // in progress, and one more step must cut the power.
    USBH_Process(&USB_OTG_Core, &USB_Host);
    sim::usb().set_overcurrent(true);
    USBH_Process(&USB_OTG_Core, &USB_Host);
    EXPECT_EQ(USB_Host.state, usbh::HostState::kPortOff);
    EXPECT_FALSE(sim::usb().powered());
}

}  // namespace
