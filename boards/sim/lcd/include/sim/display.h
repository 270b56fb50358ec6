// The board's 2x16 display in the simulator: an HD44780 model fed by the port E pin listener.
#pragma once

#include "sim/hd44780.h"
#include "sim/sim.h"

namespace sim {

class Display {
  public:
    explicit Display(lcd::Profile profile = lcd::profile_3v3(),
                     lcd::StartState start = lcd::StartState::EightBit)
        : model_(profile, start, 0), wiring_(model_) {}
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Registers the model with the board (after sim::reset(), before sim::run()).
    // The display must outlive the run.
    void attach() {
        add_pin_listener([this](uint64_t t, Port port, int pin, bool level) {
            if (port == Port::E)
                wiring_.pin_changed(t, pin, level);
        });
    }

    lcd::Hd44780& model() { return model_; }
    const lcd::Hd44780& model() const { return model_; }

  private:
    lcd::Hd44780 model_;
    lcd::PortWiring wiring_;
};

}  // namespace sim
