// Simulated full-speed host controller with one port and a UsbStick behind it.
//
// Time is the board's one virtual clock (sim::now_ns). Every transaction (a SETUP,
// one IN or OUT packet, a NAK) takes one packet slot of 62.5 us, 16 slots to the
// 1 ms frame, so bulk payload moves at 64 bytes per slot, about 1 MB/s. The model
// moves the clock when the host polls an armed transfer (one slot per poll) or,
// while no transfer is armed, when it looks at the frame counter (idle_step per
// look); the owner may also advance it here. Each move goes through sim::advance_ns,
// so what the board has scheduled (the SysTick tick, inputs) runs on the way, then
// the due plug events, then a step hook, at a deterministic virtual instant, so the
// player's simulator can raise its audio interrupt in the middle of a read. Plug,
// unplug and replug happen now or at a scheduled virtual time. sim::reset() sets the
// clock to 0; reset() here leaves it alone.
//
// The port as the host sees it: the stick is seen only while it is in the socket and
// the port is powered; the port is enabled when a reset ends with a device there. An
// over-current (set_overcurrent) is reported until the host powers the port off. The
// last reset's hold and the time from its end to the first SETUP are kept for tests.
//
// usbh::board_controller() of the simulator returns sim::usb() (or the controller set
// with set_board_controller). Not thread-safe:
// set it up before the firmware runs, then use it from the firmware's thread only
// (the step hook runs there too).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb_stick.h"
#include "usbh/host_controller.h"

namespace sim {

class SimUsb final : public usbh::HostController {
public:
    static constexpr uint64_t kSlotNs = 62'500;
    static constexpr uint64_t kFrameNs = 1'000'000;
    using StepHook = void (*)(void* context, uint64_t now_ns);

    // Back to power-on: no stick, nothing scheduled, default idle step.
    void reset();

    // Puts a stick behind the port (not yet plugged in).
    void insert(std::vector<uint8_t> image, const StickQuirks& quirks);
    bool insert_file(const std::string& path, const StickQuirks& quirks, std::string& error);
    UsbStick* stick() { return stick_.get(); }

    void plug();
    void unplug();
    void schedule_plug(uint64_t at_ns);    // a replug is a plug after an unplug
    void schedule_unplug(uint64_t at_ns);
    bool plugged() const { return connected_; }
    bool powered() const { return powered_; }
    void set_overcurrent(bool on);
    uint64_t last_reset_hold_ns() const { return reset_hold_ns_; }
    // From the end of the last reset to the SETUP after it (0 before one went out).
    uint64_t reset_to_setup_ns() const { return reset_to_setup_ns_; }
    bool events_pending() const { return !events_.empty(); }

    uint64_t now_ns() const;
    uint64_t transfer_ns() const { return transfer_ns_; }  // time spent in transactions
    void advance_ns(uint64_t ns);
    void set_idle_step_ns(uint64_t ns) { idle_step_ns_ = ns; }
    void set_step_hook(StepHook hook, void* context) {
        hook_ = hook;
        hook_context_ = context;
    }

    // usbh::HostController
    bool port_connected() override;
    bool port_take_disconnect() override;
    void port_reset(bool drive) override;
    bool port_enabled() override { return enabled_; }
    void port_power(bool on) override;
    bool port_overcurrent() override { return overcurrent_ || overcurrent_latched_; }
    usbh::Speed port_speed() override { return usbh::Speed::kFull; }
    uint32_t frame_ms() override;
    bool open_pipe(uint8_t pipe, const usbh::PipeConfig& config) override;
    void reset_toggle(uint8_t pipe) override;
    bool submit(uint8_t pipe, usbh::Token token, uint8_t* buffer, uint32_t length) override;
    usbh::XferResult poll(uint8_t pipe, uint32_t& actual) override;
    void cancel(uint8_t pipe) override;

private:
    struct Pipe {
        bool open = false;
        usbh::PipeConfig config{};
        bool toggle_in = false;
        bool toggle_out = false;
        bool armed = false;
        usbh::Token token = usbh::Token::kIn;
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        uint32_t done = 0;
        usbh::XferResult last = usbh::XferResult::kError;
    };
    struct Event {
        uint64_t at_ns;
        bool plug;
    };

    void tick(uint64_t ns);
    bool any_armed() const;
    usbh::XferResult end(Pipe& p, usbh::XferResult r);

    std::unique_ptr<UsbStick> stick_;
    bool seen() const { return connected_ && powered_; }
    void lose_device();

    bool connected_ = false;  // in the socket
    bool powered_ = true;
    bool enabled_ = false;
    bool overcurrent_ = false;
    bool overcurrent_latched_ = false;
    bool disconnect_latched_ = false;
    uint64_t reset_start_ns_ = 0;
    uint64_t reset_end_ns_ = 0;
    uint64_t reset_hold_ns_ = 0;
    uint64_t reset_to_setup_ns_ = 0;
    bool setup_since_reset_ = false;
    uint64_t transfer_ns_ = 0;
    uint64_t idle_step_ns_ = kSlotNs;
    StepHook hook_ = nullptr;
    void* hook_context_ = nullptr;
    std::vector<Event> events_;
    Pipe pipes_[usbh::kPipeCount];
};

// The simulator's one transfer-level controller.
SimUsb& usb();

// The controller usbh::board_controller() hands the host stack: sim::usb() unless
// another is set (the board's own OTG FS driver over the register model); nullptr
// sets sim::usb() again. Before USBH_Init.
void set_board_controller(usbh::HostController* controller);

}  // namespace sim
