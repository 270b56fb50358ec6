// Simulated host controller: pipes, packet slots on the board's clock, plug events.
#include "sim/usb_controller.h"

#include "sim/sim.h"

#include <algorithm>
#include <cstring>

namespace sim {

using usbh::Token;
using usbh::XferResult;

// Plays the host side of one simulated USB port: a stick is inserted and plugged, and the host
// stack submits a transfer on a pipe and polls it until it ends. submit() only arms the pipe; each
// poll() of an armed pipe moves the clock one slot and exchanges at most one packet with the
// stick. Plug events and the hook run from tick(), so the port can change, or the transfer be
// cancelled, in the middle of a poll. A pipe must be opened before submit(), and its data toggles
// carry over from one transfer to the next.
void SimUsb::reset() {
    stick_.reset();
    connected_ = false;
    powered_ = true;
    enabled_ = false;
    overcurrent_ = false;
    overcurrent_latched_ = false;
    disconnect_latched_ = false;
    reset_start_ns_ = reset_end_ns_ = reset_hold_ns_ = reset_to_setup_ns_ = 0;
    setup_since_reset_ = false;
    transfer_ns_ = 0;
    idle_step_ns_ = kSlotNs;
    hook_ = nullptr;
    hook_context_ = nullptr;
    events_.clear();
    for (Pipe& p : pipes_) p = Pipe{};
}

// Only loads the stick; it stays off the port until plug() or a scheduled plug event.
void SimUsb::insert(std::vector<uint8_t> image, const StickQuirks& quirks) {
    if (connected_) unplug();
    stick_ = std::make_unique<UsbStick>(std::move(image), quirks);
}

bool SimUsb::insert_file(const std::string& path, const StickQuirks& quirks, std::string& error) {
    std::unique_ptr<UsbStick> stick = UsbStick::open_file(path, quirks, error);
    if (!stick) return false;
    // The open was tried first, so a failure leaves the present stick plugged in and untouched.
    if (connected_) unplug();
    stick_ = std::move(stick);
    return true;
}

void SimUsb::plug() {
    if (connected_ || !stick_)
        return;
    connected_ = true;
    // Without port power the stick is not started here; port_power(true) does it later.
    if (powered_)
        stick_->power_on();
}

// Both callers run this before they clear their own flag, because seen() has to judge the state
// that is being left. If the port saw no stick, no disconnect is latched.
void SimUsb::lose_device() {
    if (!seen())
        return;
    enabled_ = false;
    disconnect_latched_ = true;
}

void SimUsb::unplug() {
    if (!connected_) return;
    lose_device();
    connected_ = false;
}

void SimUsb::port_power(bool on) {
    // Switching on twice must not restart a running stick, since power_on() wipes its address and
    // configuration.
    if (on == powered_)
        return;
    if (!on) {
        lose_device();
        // Only the latch is cleared; overcurrent_ keeps the present condition.
        overcurrent_latched_ = false;
        powered_ = false;
        return;
    }
    powered_ = true;
    if (connected_)
        stick_->power_on();
}

void SimUsb::set_overcurrent(bool on) {
    overcurrent_ = on;
    if (on)
        overcurrent_latched_ = true;
}

void SimUsb::schedule_plug(uint64_t at_ns) {
    events_.push_back(Event{at_ns, true});
    // The stable sort keeps events with equal times in the order they were scheduled, so a plug
    // and an unplug both set for 5000 ns run in that order.
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.at_ns < b.at_ns; });
}

void SimUsb::schedule_unplug(uint64_t at_ns) {
    events_.push_back(Event{at_ns, false});
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.at_ns < b.at_ns; });
}

uint64_t SimUsb::now_ns() const { return sim::now_ns(); }

void SimUsb::tick(uint64_t ns) {
    sim::advance_ns(ns);
    const uint64_t now = sim::now_ns();
    // Events run at the end of the step that passes them: when the clock goes from 0 to 1000 ns,
    // an event set for 300 fires with the clock already at 1000.
    while (!events_.empty() && events_.front().at_ns <= now) {
        const Event e = events_.front();
        events_.erase(events_.begin());
        if (e.plug) {
            plug();
        } else {
            unplug();
        }
    }
    // The hook comes after the events, so it finds the port as they left it.
    if (hook_ != nullptr) hook_(hook_context_, now);
}

void SimUsb::advance_ns(uint64_t ns) { tick(ns); }

bool SimUsb::any_armed() const {
    return std::any_of(std::begin(pipes_), std::end(pipes_), [](const Pipe& p) { return p.armed; });
}

bool SimUsb::port_connected() {
    return seen();
}

// Reading clears the latch, so a disconnect is reported once, even if the stick is already back
// in.
bool SimUsb::port_take_disconnect() {
    const bool seen = disconnect_latched_;
    disconnect_latched_ = false;
    return seen;
}

// Driving the reset disables the port and puts the stick back to address 0. Releasing it records
// how long it was held and enables the port only if a stick is there.
void SimUsb::port_reset(bool drive) {
    if (drive) {
        enabled_ = false;
        reset_start_ns_ = now_ns();
        if (seen())
            stick_->bus_reset();
        return;
    }
    reset_end_ns_ = now_ns();
    reset_hold_ns_ = reset_end_ns_ - reset_start_ns_;
    reset_to_setup_ns_ = 0;
    setup_since_reset_ = false;
    enabled_ = seen();
}

uint32_t SimUsb::frame_ms() {
    // A caller that waits by reading the frame number would otherwise wait forever, as nothing
    // else moves the clock while no pipe is armed. With a transfer armed, poll() moves it.
    if (!any_armed() && idle_step_ns_ > 0) tick(idle_step_ns_);
    return static_cast<uint32_t>(now_ns() / kFrameNs);
}

bool SimUsb::open_pipe(uint8_t pipe, const usbh::PipeConfig& config) {
    // The limit of 64 matches the packet array in poll(), which a larger packet would overrun.
    if (pipe >= usbh::kPipeCount || config.max_packet == 0 || config.max_packet > 64) return false;
    pipes_[pipe] = Pipe{};
    pipes_[pipe].open = true;
    pipes_[pipe].config = config;
    return true;
}

void SimUsb::reset_toggle(uint8_t pipe) {
    if (pipe >= usbh::kPipeCount) return;
    pipes_[pipe].toggle_in = false;
    pipes_[pipe].toggle_out = false;
}

// The buffer is kept by pointer and used by later polls, so it must stay valid until the transfer
// ends or is cancelled.
bool SimUsb::submit(uint8_t pipe, Token token, uint8_t* buffer, uint32_t length) {
    if (pipe >= usbh::kPipeCount || !pipes_[pipe].open || (length > 0 && buffer == nullptr)) return false;
    if (token == Token::kSetup && length != 8) return false;
    Pipe& p = pipes_[pipe];
    p.armed = true;
    p.token = token;
    p.buffer = buffer;
    p.length = length;
    p.done = 0;
    return true;
}

XferResult SimUsb::end(Pipe& p, XferResult r) {
    p.armed = false;
    p.last = r;
    return r;
}

// kBusy and kNak leave the pipe armed for another poll; other results disarm it and are repeated
// from p.last without moving the clock. A 100 byte IN with 64 byte packets gives kBusy at 64, then
// kAck at 100.
XferResult SimUsb::poll(uint8_t pipe, uint32_t& actual) {
    if (pipe >= usbh::kPipeCount) return XferResult::kError;
    Pipe& p = pipes_[pipe];
    actual = p.done;
    if (!p.armed) return p.last;

    tick(kSlotNs);
    transfer_ns_ += kSlotNs;
    if (!p.armed) return p.last;  // cancelled from the hook
    if (!seen()) return end(p, XferResult::kError);

    const uint8_t addr = p.config.dev_addr;
    const uint8_t ep = p.config.ep_num;
    const uint16_t mps = p.config.max_packet;
    Handshake hs = Handshake::kNone;
    XferResult r = XferResult::kError;
    if (p.token == Token::kSetup) {
        if (!setup_since_reset_) {
            setup_since_reset_ = true;
            reset_to_setup_ns_ = now_ns() - reset_end_ns_;
        }
        hs = stick_->setup(addr, p.buffer);
        if (hs == Handshake::kAck) {
            p.done = 8;
            // The data and status stages after a SETUP start with DATA1, whichever direction they
            // take.
            p.toggle_in = p.toggle_out = true;
            r = end(p, XferResult::kAck);
        }
    } else if (p.token == Token::kIn) {
        // On the wire the device may send up to its packet size, whatever is left.
        uint8_t packet[64];
        uint16_t n = 0;
        const uint16_t room = static_cast<uint16_t>(std::min<uint32_t>(mps, p.length - p.done));
        hs = stick_->in(addr, ep, p.toggle_in, packet, mps, n);
        if (hs == Handshake::kAck) {
            if (n > room) {
                r = end(p, XferResult::kError);  // more than asked: nothing of it is kept
            } else {
                if (n > 0) std::memcpy(p.buffer + p.done, packet, n);
                p.done += n;
                p.toggle_in = !p.toggle_in;
                // A short packet ends the transfer early: of 512 bytes asked for, packets of 64
                // and 13 complete it with actual at 77.
                r = (p.done == p.length || n < mps) ? end(p, XferResult::kAck) : XferResult::kBusy;
            }
        }
    } else {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(mps, p.length - p.done));
        hs = stick_->out(addr, ep, p.toggle_out, p.buffer + p.done, n);
        if (hs == Handshake::kAck) {
            p.done += n;
            p.toggle_out = !p.toggle_out;
            r = p.done == p.length ? end(p, XferResult::kAck) : XferResult::kBusy;
        }
    }
    if (hs == Handshake::kResent) r = XferResult::kBusy;  // the copy is dropped and ACKed
    // Neither p.done nor the toggle has moved, so the next poll repeats the same packet.
    if (hs == Handshake::kNak) r = XferResult::kNak;
    if (hs == Handshake::kStall) r = end(p, XferResult::kStall);
    if (hs == Handshake::kNone) r = end(p, XferResult::kError);
    actual = p.done;

    if (stick_->wants_unplug()) {
        stick_->clear_unplug_request();
        unplug();
        // Whoever watches the port sees the stick go now, as over the register model,
        // not at the next move of the clock.
        if (hook_ != nullptr) hook_(hook_context_, now_ns());
    }
    return r;
}

void SimUsb::cancel(uint8_t pipe) {
    if (pipe >= usbh::kPipeCount) return;
    // p.done and the toggles stay as they are. When the hook calls this during a poll, that poll
    // returns before it sends anything.
    pipes_[pipe].armed = false;
}

SimUsb& usb() {
    static SimUsb controller;
    return controller;
}

namespace {
usbh::HostController* chosen = nullptr;
}

void set_board_controller(usbh::HostController* controller) {
    chosen = controller;
}

}  // namespace sim

usbh::HostController& usbh::board_controller(uint8_t) {
    // The port number is ignored; without a chosen controller the simulated one serves.
    return sim::chosen != nullptr ? *sim::chosen : sim::usb();
}
