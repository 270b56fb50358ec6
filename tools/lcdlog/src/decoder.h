// From QEMU log lines to the display: GPIO port state, pin events with times, the HD44780 model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qemu_log.h"
#include "sim/hd44780.h"

namespace lcdlog {

struct DecoderOptions {
    std::string port = "GPIOE";      // QEMU's name of the display's port
    uint64_t core_hz = 168'000'000;  // the clock the least cycle count is timed with
    bool count_cycles = true;        // false: one cycle per instruction, the cruder bound
    sim::lcd::Profile profile = sim::lcd::profile_3v3();
};

// The levels of one GPIO port as its register writes leave them: an output pin
// shows its ODR bit, an input its pull (up reads 1, none or down 0).
class GpioPort {
  public:
    // Returns true when the access changed a pin level.
    bool access(const DeviceAccess& a);
    uint16_t levels() const;

  private:
    uint32_t moder_ = 0;
    uint32_t pupdr_ = 0;
    uint16_t odr_ = 0;
};

class Decoder {
  public:
    explicit Decoder(DecoderOptions options);

    void feed(std::string_view line) { reader_.feed(line); }

    // Called after each change of the port's pins (time in ns, levels after it).
    void on_levels(std::function<void(uint64_t, uint16_t)> listener) {
        listener_ = std::move(listener);
    }

    uint64_t now_ns() const {
        return to_ns(options_.count_cycles ? reader_.cycles() : reader_.instructions());
    }
    uint64_t instructions() const { return reader_.instructions(); }
    uint64_t cycles() const { return reader_.cycles(); }
    // What the stop conditions count in: cycles or instructions, as the options say.
    uint64_t ticks() const {
        return options_.count_cycles ? reader_.cycles() : reader_.instructions();
    }
    bool has_timing() const { return reader_.has_timing(); }
    uint64_t malformed_lines() const { return reader_.malformed_lines(); }
    bool stuck() const { return reader_.stuck(); }
    uint32_t stuck_pc() const { return reader_.stuck_pc(); }
    uint64_t port_writes() const { return port_writes_; }
    uint64_t last_change_ns() const { return last_change_ns_; }
    uint64_t last_change_ticks() const { return last_change_ticks_; }
    uint64_t pin_changes() const { return pin_changes_; }
    const sim::lcd::Hd44780& lcd() const { return *lcd_; }
    sim::lcd::Hd44780& lcd() { return *lcd_; }

  private:
    uint64_t to_ns(uint64_t ticks) const;
    void on_access(const DeviceAccess& a);

    DecoderOptions options_;
    std::unique_ptr<sim::lcd::Hd44780> lcd_;
    sim::lcd::PortWiring wiring_;
    GpioPort port_;
    QemuLogReader reader_;
    std::function<void(uint64_t, uint16_t)> listener_;
    uint64_t port_writes_ = 0;
    uint64_t last_change_ns_ = 0;
    uint64_t last_change_ticks_ = 0;
    uint64_t pin_changes_ = 0;
    uint64_t untimed_ns_ = 0;
};

}  // namespace lcdlog
