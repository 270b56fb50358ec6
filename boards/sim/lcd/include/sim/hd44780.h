// Pin-level model of an HD44780 character-display controller (write-only, 4- or 8-bit), with its
// timing checks.
//
// The model sees timestamped level changes of RS, E and D4..D7 (R/W is tied to
// write; D0..D3 are not wired and read as 0 in 8-bit mode) and nothing else, so it
// serves the simulator (pin listeners on the GPIO model) and tools that recover pin
// events from elsewhere (QEMU's log of GPIO writes) alike.
//
// It latches RS and the data lines on the falling edge of E, tracks the nibble
// phase of the 4-bit interface, and runs the instruction set on an 80-byte DDRAM
// (two-line addressing 0x00-0x27 / 0x40-0x67 with the address counter's jumps),
// a 64-byte CGRAM, entry mode, display/cursor/blink, display shift, clear and home.
//
// Timing is checked against the times given, with the figures of a profile
// (2.7-4.5 V by default): enable pulse width and cycle time, set-up and hold of RS
// and data around E, the power-on wait, the waits after the first two
// initialisation nibbles (4.1 ms, 100 us), and the execution time of every
// instruction (table times at 270 kHz scaled to the profile's oscillator). A strobe
// that arrives while the controller is busy, before the power-on wait is over or
// inside an initialisation wait is dropped, as the chip drops it. Every violation is
// recorded with what, where and by how much, and reported on stderr unless told not to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::lcd {

enum class Pin : uint8_t { RS, E, D4, D5, D6, D7 };

struct Profile {
    const char* name;
    uint32_t t_cyc_e_ns;   // E rise to rise
    uint32_t pw_eh_ns;     // E high
    uint32_t t_as_ns;      // RS settled before E rises
    uint32_t t_ah_ns;      // RS held after E falls
    uint32_t t_dsw_ns;     // data settled before E falls
    uint32_t t_h_ns;       // data held after E falls
    uint64_t power_on_ns;  // from power-on to the first transfer
    uint32_t fosc_hz;      // execution times are the table's at 270 kHz, scaled
};

// 2.7-4.5 V supply (the board's 3.3 V), oscillator at the table's 270 kHz.
Profile profile_3v3();
// The same supply with a slow 140 kHz oscillator (such modules exist): every
// execution time nearly doubles.
Profile profile_slow_oscillator();
// 4.5-5.5 V supply.
Profile profile_5v();

// What the controller is doing when the first strobe arrives.
enum class StartState : uint8_t {
    EightBit,        // fresh from its power-on reset: 8-bit, one line, display off, DDRAM blank
    FourBitInSync,   // the MCU was reset, the display was not: 4-bit, expecting a high nibble
    FourBitMidByte,  // ... and it was reset between the two nibbles of a byte
};

struct Violation {
    uint64_t t_ns;
    std::string what;      // the rule broken
    std::string where;     // the strobe, nibble and byte concerned
    uint64_t short_by_ns;  // 0 where no amount applies
    std::string text() const;
};

// One byte the controller took (instructions and data), for tests and logs.
struct Transfer {
    uint64_t t_ns;
    bool rs;
    uint8_t value;
};

class Hd44780 {
  public:
    static constexpr int kColumns = 16;
    static constexpr int kLineLength = 40;  // DDRAM cells per line in two-line mode

    explicit Hd44780(Profile profile = profile_3v3(), StartState start = StartState::EightBit,
                     uint64_t power_on_ns = 0);

    // Where violations go besides violations(); the default prints them on stderr.
    void on_violation(std::function<void(const Violation&)> sink) { sink_ = std::move(sink); }
    // Data lines changing while E is high, legal if settled in time, become violations.
    void set_strict(bool strict) { strict_ = strict; }

    void pin(uint64_t t_ns, Pin pin, bool level);

    // What the display shows: two lines of 16 cells (blank while the display is
    // off), with the display shift applied. Printable ASCII shows as itself, other
    // codes as '?'.
    std::array<std::string, 2> shown() const;
    // The raw codes of the 16 visible cells of a line, display on or off.
    std::array<uint8_t, kColumns> visible_codes(int line) const;

    // DDRAM by address (two-line addressing when N=1, 0x00-0x4F otherwise).
    uint8_t ddram(uint8_t address) const;
    uint8_t cgram(uint8_t address) const { return cgram_[address & 0x3F]; }

    struct State {
        bool eight_bit;
        bool two_lines;
        bool font_5x10;
        bool display_on;
        bool cursor_on;
        bool blink_on;
        bool increment;
        bool shift_on_write;
        bool cgram_selected;
        bool expecting_low_nibble;
        uint8_t address_counter;
        int display_shift;  // 0..39: how far the window has moved left
        uint64_t busy_until_ns;
    };
    State state() const;

    bool pin_level(Pin pin) const { return levels_[static_cast<int>(pin)]; }
    const std::vector<Violation>& violations() const { return violations_; }
    const std::vector<Transfer>& transfers() const { return transfers_; }
    uint64_t strobes() const { return strobes_; }
    uint64_t dropped() const { return dropped_; }

  private:
    void rise(uint64_t t);
    void fall(uint64_t t);
    void execute(uint64_t t, bool rs, uint8_t value);
    void instruction(uint64_t t, uint8_t value);
    void write_data(uint8_t value);
    void step_address(bool up);
    void shift_display(bool left);
    void set_busy(uint64_t until, std::string reason);
    uint64_t exec_ns(uint64_t ns_at_270k) const;
    int ddram_index(uint8_t address) const;
    uint8_t data_nibble() const;
    std::string describe_strobe(bool rs, uint8_t nibble) const;
    void flag(uint64_t t, std::string what, std::string where, uint64_t short_by = 0);

    Profile profile_;
    std::function<void(const Violation&)> sink_;
    bool strict_ = false;

    // Pins and the times of their last changes.
    std::array<bool, 6> levels_{};
    uint64_t rs_changed_ = 0;
    uint64_t data_changed_ = 0;
    uint64_t e_rose_ = 0;
    uint64_t e_fell_ = 0;
    bool e_ever_rose_ = false;
    bool e_ever_fell_ = false;
    bool rs_ever_changed_ = false;
    bool data_ever_changed_ = false;

    // Controller registers.
    bool eight_bit_ = true;
    bool two_lines_ = false;
    bool font_5x10_ = false;
    bool display_on_ = false;
    bool cursor_on_ = false;
    bool blink_on_ = false;
    bool increment_ = true;
    bool shift_on_write_ = false;
    bool cgram_selected_ = false;
    bool function_set_locked_ = false;
    uint8_t ac_ = 0;
    int shift_ = 0;
    std::array<uint8_t, 80> ddram_{};
    std::array<uint8_t, 64> cgram_{};

    // Interface.
    bool expecting_low_ = false;
    uint8_t high_nibble_ = 0;
    bool high_rs_ = false;
    uint64_t ready_at_ = 0;  // end of the power-on wait
    uint64_t busy_until_ = 0;
    std::string busy_reason_;
    int init_run_ = 0;  // position in a run of 0x3 instruction nibbles

    uint64_t falls_ = 0;    // every falling edge of E
    uint64_t strobes_ = 0;  // those the controller took
    uint64_t dropped_ = 0;
    std::vector<Violation> violations_;
    std::vector<Transfer> transfers_;
};

// What the common A00 character ROM draws at `code`, as UTF-8, for logs and terminals:
// ASCII from 0x20 to 0x7D but for 0x5C (a yen sign), the arrows at 0x7E/0x7F, the
// Latin and Greek letters and signs of 0xDF-0xFF that have a Unicode twin. Nullptr for
// the CGRAM codes 0x00-0x0F, which the caller draws; "?" for every other code (blank
// cells, katakana), none of which is text in a Latin alphabet.
const char* a00_text(uint8_t code);

// Turns the levels of one GPIO port into pin events, for a display wired like the
// board's (RS PE5, E PE6, D4..D7 PE7..PE10 by default). Pins that change in one
// write reach the model in the order RS, D4..D7, E.
struct WiringPins {
    int rs = 5, e = 6, d4 = 7, d5 = 8, d6 = 9, d7 = 10;
};

class PortWiring {
  public:
    using Pins = WiringPins;
    explicit PortWiring(Hd44780& lcd, Pins pins = Pins{}) : lcd_(lcd), pins_(pins) {}

    // The port's 16 pin levels after a write at t_ns.
    void levels(uint64_t t_ns, uint16_t levels);
    // A port pin changed (the simulator's pin listener).
    void pin_changed(uint64_t t_ns, int port_pin, bool level);

  private:
    Hd44780& lcd_;
    Pins pins_;
    uint16_t last_ = 0;
};

}  // namespace sim::lcd
