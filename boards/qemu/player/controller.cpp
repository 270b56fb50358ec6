// The QEMU player board's USB host controller: one full-speed port, pipes, and the stick behind it.
//
// Time is the board's clock. Each transaction (a SETUP, one IN or OUT packet, a NAK)
// holds the bus for one packet slot of 62.5 us, 16 to the 1 ms frame, as in the
// simulator's controller: a poll starts the pipe's next transaction only once the
// slot of the one before has passed, and a transfer's end is reported once the slot
// of its last transaction has. Until then a poll answers kBusy (or kNak), as a host
// spinning on a real controller would see it.
#include "board.h"
#include "stick.h"
#include "usbh/host_controller.h"

#include <cstring>

namespace qemu_board {
namespace {

using usbh::Token;
using usbh::XferResult;

constexpr uint64_t kSlotNs = 62'500;

class Controller final : public usbh::HostController {
  public:
    Stick stick;
    bool connected = false;

    bool port_connected() override {
        apply_plug_events();
        return connected;
    }
    bool port_take_disconnect() override {
        apply_plug_events();
        const bool seen = disconnect_latched_;
        disconnect_latched_ = false;
        return seen;
    }
    void port_reset(bool drive) override {
        if (drive && connected)
            device([&] { stick.bus_reset(); });
    }
    usbh::Speed port_speed() override { return usbh::Speed::kFull; }
    uint32_t frame_ms() override {
        apply_plug_events();
        return static_cast<uint32_t>(now_ns() / 1'000'000u);
    }

    bool open_pipe(uint8_t pipe, const usbh::PipeConfig& config) override {
        if (pipe >= usbh::kPipeCount || config.max_packet == 0 || config.max_packet > 64)
            return false;
        pipes_[pipe] = Pipe{};
        pipes_[pipe].open = true;
        pipes_[pipe].config = config;
        return true;
    }
    void reset_toggle(uint8_t pipe) override {
        if (pipe >= usbh::kPipeCount)
            return;
        pipes_[pipe].toggle_in = false;
        pipes_[pipe].toggle_out = false;
    }
    bool submit(uint8_t pipe, Token token, uint8_t* buffer, uint32_t length) override {
        if (pipe >= usbh::kPipeCount || !pipes_[pipe].open || (length > 0 && buffer == nullptr))
            return false;
        if (token == Token::kSetup && length != 8)
            return false;
        Pipe& p = pipes_[pipe];
        p.armed = true;
        p.ended = false;
        p.shown = XferResult::kBusy;
        p.token = token;
        p.buffer = buffer;
        p.length = length;
        p.done = 0;
        return true;
    }
    XferResult poll(uint8_t pipe, uint32_t& actual) override;
    void cancel(uint8_t pipe) override {
        if (pipe >= usbh::kPipeCount)
            return;
        pipes_[pipe].armed = false;
        pipes_[pipe].ended = false;
    }

    void plug() {
        if (connected)
            return;
        device([&] { stick.power_on(); });
        connected = true;
    }
    void unplug() {
        if (!connected)
            return;
        connected = false;
        disconnect_latched_ = true;
    }

    // The schedule is the options' (kept in time order): a plug event happens at the
    // first look at the port, the clock or a transfer after its time.
    void apply_plug_events() {
        const Options& o = options();
        if (next_event_ >= o.plug_event_count)
            return;
        const uint64_t now = now_ns();
        while (next_event_ < o.plug_event_count && o.plug_events[next_event_].at_ns <= now) {
            if (o.plug_events[next_event_].plug) {
                plug();
            } else {
                unplug();
            }
            ++next_event_;
        }
    }
    bool events_pending() const { return next_event_ < options().plug_event_count; }

  private:
    struct Pipe {
        bool open = false;
        usbh::PipeConfig config{};
        bool toggle_in = false;
        bool toggle_out = false;
        bool armed = false;
        bool ended = false;  // the last transaction ended the transfer; its slot is still running
        XferResult shown = XferResult::kBusy;
        Token token = Token::kIn;
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        uint32_t done = 0;
        XferResult last = XferResult::kError;
    };

    // The device's side of a transaction: the model's work, kept out of the host's figures.
    template <typename F>
    void device(F work) {
        const uint64_t t0 = now_ns();
        work();
        books().model_ns += now_ns() - t0;
    }
    XferResult transact(Pipe& p);

    bool disconnect_latched_ = false;
    uint32_t next_event_ = 0;
    uint64_t bus_free_ns_ = 0;
    Pipe pipes_[usbh::kPipeCount];
};

Controller controller;

XferResult Controller::poll(uint8_t pipe, uint32_t& actual) {
    if (pipe >= usbh::kPipeCount)
        return XferResult::kError;
    Pipe& p = pipes_[pipe];
    actual = p.done;
    if (!p.armed)
        return p.last;
    apply_plug_events();
    const uint64_t now = now_ns();
    if (now < bus_free_ns_) {
        ++books().bus_wait_polls;
        return p.shown;
    }
    if (p.ended) {
        p.armed = false;
        return p.last;
    }
    bus_free_ns_ = now + kSlotNs;
    ++books().transactions;
    const XferResult r = transact(p);
    actual = p.done;
    if (r != XferResult::kBusy && r != XferResult::kNak) {
        p.ended = true;
        p.last = r;
        p.shown = XferResult::kBusy;
        return XferResult::kBusy;
    }
    p.shown = r;
    return r;
}

XferResult Controller::transact(Pipe& p) {
    if (!connected)
        return XferResult::kError;
    const uint8_t addr = p.config.dev_addr;
    const uint8_t ep = p.config.ep_num;
    const uint16_t mps = p.config.max_packet;
    Handshake hs = Handshake::kNone;
    XferResult r = XferResult::kError;
    if (p.token == Token::kSetup) {
        device([&] { hs = stick.setup(addr, p.buffer); });
        if (hs == Handshake::kAck) {
            p.done = 8;
            p.toggle_in = p.toggle_out = true;
            r = XferResult::kAck;
        }
    } else if (p.token == Token::kIn) {
        uint8_t packet[64];
        uint16_t n = 0;
        const uint32_t left = p.length - p.done;
        const uint16_t room = static_cast<uint16_t>(left < mps ? left : mps);
        device([&] { hs = stick.in(addr, ep, p.toggle_in, packet, room, n); });
        if (hs == Handshake::kAck) {
            if (n > room) {
                r = XferResult::kError;  // babble
            } else {
                if (n > 0)
                    std::memcpy(p.buffer + p.done, packet, n);
                p.done += n;
                p.toggle_in = !p.toggle_in;
                r = (p.done == p.length || n < mps) ? XferResult::kAck : XferResult::kBusy;
            }
        }
    } else {
        const uint32_t left = p.length - p.done;
        const uint16_t n = static_cast<uint16_t>(left < mps ? left : mps);
        device([&] { hs = stick.out(addr, ep, p.toggle_out, p.buffer + p.done, n); });
        if (hs == Handshake::kAck) {
            p.done += n;
            p.toggle_out = !p.toggle_out;
            r = p.done == p.length ? XferResult::kAck : XferResult::kBusy;
        }
    }
    if (hs == Handshake::kNak)
        r = XferResult::kNak;
    if (hs == Handshake::kStall)
        r = XferResult::kStall;
    if (hs == Handshake::kNone)
        r = XferResult::kError;

    if (stick.wants_unplug()) {
        stick.clear_unplug_request();
        unplug();
    }
    return r;
}

}  // namespace

bool stick_insert(const char* path) {
    if (!controller.stick.insert(path, options().faults))
        return false;
    controller.connected = true;
    return true;
}

bool plug_events_pending() {
    return controller.events_pending();
}

uint64_t stick_blocks_read() {
    return controller.stick.blocks_read();
}

}  // namespace qemu_board

usbh::HostController& usbh::board_controller(uint8_t) {
    return qemu_board::controller;
}
