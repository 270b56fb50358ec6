// HD44780 model: instruction set, DDRAM/CGRAM, 4-bit interface and the write-timing checks.
#include "sim/hd44780.h"

#include <cstdio>

namespace sim::lcd {
namespace {

// Models the controller as a state machine driven by timestamped pin edges. pin() filters repeated
// levels, checks hold times and passes the edges of E to rise() and fall(). fall() drops a strobe
// that comes too early, or joins nibbles into a byte for execute(), which changes the registers
// and memories and sets busy_until_ for the next strobe to be checked against. Times must not run
// backwards, since intervals are unsigned differences. PortWiring feeds pin() from a GPIO port,
// and shown() reads the result without changing it.
constexpr uint64_t kClearNs = 1'520'000;  // clear and home, at 270 kHz
constexpr uint64_t kInstructionNs = 37'000;
// The two initialisation waits are used as they stand; unlike the two times above they do not pass
// through exec_ns(), so a slow oscillator does not lengthen them.
constexpr uint64_t kFirstInitWaitNs = 4'100'000;
constexpr uint64_t kSecondInitWaitNs = 100'000;

// Picks the unit by size: 1520000 gives "1.520 ms", 37000 gives "37.000 us" and 450 gives "450
// ns".
std::string ns_text(uint64_t ns) {
    char buf[48];
    if (ns >= 1'000'000) {
        std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(ns) / 1e6);
    } else if (ns >= 1'000) {
        std::snprintf(buf, sizeof buf, "%.3f us", static_cast<double>(ns) / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%llu ns", static_cast<unsigned long long>(ns));
    }
    return buf;
}

std::string hex2(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

// The highest set bit names the instruction, so the tests must run from bit 7 down: 0x28 also has
// bit 3 set but is a function set. instruction() decodes in the same order, and the two must stay
// in step.
std::string instruction_name(uint8_t v) {
    if (v & 0x80)
        return "set DDRAM address " + hex2(v & 0x7F);
    if (v & 0x40)
        return "set CGRAM address " + hex2(v & 0x3F);
    if (v & 0x20)
        return "function set";
    if (v & 0x10)
        return "cursor/display shift";
    if (v & 0x08)
        return "display on/off control";
    if (v & 0x04)
        return "entry mode set";
    if (v & 0x02)
        return "return home";
    if (v & 0x01)
        return "clear display";
    return "no instruction (0x00)";
}

std::string byte_text(bool rs, uint8_t v) {
    if (rs) {
        std::string s = "data " + hex2(v);
        if (v >= 0x20 && v < 0x7F)
            s += std::string(" '") + static_cast<char>(v) + "'";
        return s;
    }
    return "instruction " + hex2(v) + " (" + instruction_name(v) + ")";
}

// Stops at 0x7D because the A00 ROM draws arrows at 0x7E and 0x7F, where ASCII has a tilde and a
// control code.
bool lcd_printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7D;
}

}  // namespace

// The values are positional and follow the order of Profile's fields: cycle, pulse width, tAS,
// tAH, tDSW, tH, power-on wait, oscillator.
Profile profile_3v3() {
    return Profile{"2.7-4.5 V, 270 kHz", 1000, 450, 60, 20, 195, 10, 40'000'000, 270'000};
}

// Only execution times change: clear goes from 1.52 ms to about 2.931 ms and an ordinary
// instruction from 37 us to about 71.4 us. The limits on the strobe itself stay those of the 3.3 V
// profile.
Profile profile_slow_oscillator() {
    Profile p = profile_3v3();
    p.name = "2.7-4.5 V, slow 140 kHz oscillator";
    p.fosc_hz = 140'000;
    return p;
}

Profile profile_5v() {
    return Profile{"4.5-5.5 V, 270 kHz", 500, 230, 40, 10, 80, 10, 15'000'000, 270'000};
}

std::string Violation::text() const {
    char at[32];
    std::snprintf(at, sizeof at, "%.6f ms", static_cast<double>(t_ns) / 1e6);
    std::string s = std::string("HD44780 violation at ") + at + ": " + what;
    if (short_by_ns != 0)
        s += " (" + ns_text(short_by_ns) + " short)";
    if (!where.empty())
        s += "; " + where;
    return s;
}

// EightBit starts with blank DDRAM and refuses strobes until the power-on wait ends, 40 ms after
// power_on_ns with the default profile. The other two states accept strobes from power_on_ns on,
// but hold leftover text, a shifted window and a decrementing address counter that the program has
// to undo.
Hd44780::Hd44780(Profile profile, StartState start, uint64_t power_on_ns)
    : profile_(profile),
      sink_([](const Violation& v) { std::fprintf(stderr, "%s\n", v.text().c_str()); }) {
    // CGRAM is not reset by anything: junk in every start state.
    for (std::size_t i = 0; i < cgram_.size(); ++i)
        cgram_[i] = static_cast<uint8_t>((i * 37u + 11u) & 0x1Fu);
    if (start == StartState::EightBit) {
        // The internal reset at power-on: clear display, 8-bit, one line, 5x8,
        // display off, increment without shift. It keeps the controller busy until
        // the power-on wait is over.
        ddram_.fill(0x20);
        ready_at_ = power_on_ns + profile_.power_on_ns;
        return;
    }
    // Powered long ago and left by a previous program in an arbitrary state.
    for (std::size_t i = 0; i < ddram_.size(); ++i)
        ddram_[i] = static_cast<uint8_t>(0x21u + (i * 7u) % 90u);
    eight_bit_ = false;
    two_lines_ = true;
    display_on_ = true;
    cursor_on_ = true;
    blink_on_ = true;
    increment_ = false;
    shift_on_write_ = true;
    // Locked means that lines and font can change only together with the interface length, which
    // the run of 0x3 nibbles brings about by returning to 8-bit mode.
    function_set_locked_ = true;
    ac_ = 0x13;
    shift_ = 5;
    ready_at_ = power_on_ns;
    if (start == StartState::FourBitMidByte) {
        // With a high nibble of 0 pending, the first 0x3 makes "return home": the
        // slowest instruction, which the first initialisation wait must cover.
        expecting_low_ = true;
        high_nibble_ = 0x0;
        high_rs_ = false;
    }
}

// Scales by 270 kHz over the profile's oscillator and rounds up, so a wait is never understated:
// 37000 ns at 140 kHz is 71357.1 and becomes 71358. At 270 kHz the time comes back unchanged.
uint64_t Hd44780::exec_ns(uint64_t ns_at_270k) const {
    return (ns_at_270k * 270'000u + profile_.fosc_hz - 1) / profile_.fosc_hz;
}

// The violation is stored before the sink runs, so it is kept even when the sink is empty. The
// sink gets a reference into the vector, which a later violation may move; it must copy what it
// wants to keep.
void Hd44780::flag(uint64_t t, std::string what, std::string where, uint64_t short_by) {
    violations_.push_back(Violation{t, std::move(what), std::move(where), short_by});
    if (sink_)
        sink_(violations_.back());
}

// The indices follow enum Pin, where D4 is 2 and D7 is 5; D4 is the lowest bit of the nibble.
uint8_t Hd44780::data_nibble() const {
    return static_cast<uint8_t>((levels_[2] ? 1 : 0) | (levels_[3] ? 2 : 0) | (levels_[4] ? 4 : 0) |
                                (levels_[5] ? 8 : 0));
}

// Must be called before fall() increments falls_, hence the + 1. With a high nibble of 0x4
// pending, RS=1 and nibble 0x1, the text ends in "low nibble of data 0x41 'A'".
std::string Hd44780::describe_strobe(bool rs, uint8_t nibble) const {
    std::string s = "strobe " + std::to_string(falls_ + 1) + " (RS=" + (rs ? "1" : "0") +
                    ", D7-D4=" + hex2(nibble) + ")";
    if (eight_bit_)
        return s + ", 8-bit " + byte_text(rs, static_cast<uint8_t>(nibble << 4));
    if (expecting_low_)
        return s + ", low nibble of " +
               byte_text(rs, static_cast<uint8_t>(high_nibble_ << 4 | nibble));
    return s + ", high nibble of the next byte";
}

void Hd44780::pin(uint64_t t, Pin p, bool level) {
    const int i = static_cast<int>(p);
    // Writing the same level again is not an edge. Letting it through would renew the change times
    // and report set-up or hold violations for lines that never moved.
    if (levels_[i] == level)
        return;
    const bool e_high = levels_[1];
    switch (p) {
        case Pin::E:
            // E's level is stored before its edge is handled, while RS and data levels are stored
            // after their checks, so that those messages describe the strobe with the levels it
            // had before the change.
            levels_[i] = level;
            if (level) {
                rise(t);
            } else {
                fall(t);
            }
            return;
        case Pin::RS:
            if (e_high) {
                flag(t, "RS changed while E is high", describe_strobe(!level, data_nibble()));
            } else if (e_ever_fell_ && t - e_fell_ < profile_.t_ah_ns) {
                // The earlier test of e_ever_fell_ keeps the initial 0 in e_fell_ from counting as
                // an edge. With tAH at 20 ns, a change 15 ns after the fall is 5 ns short.
                flag(t,
                     "RS changed " + ns_text(t - e_fell_) + " after E fell, hold time tAH is " +
                         ns_text(profile_.t_ah_ns),
                     "after strobe " + std::to_string(falls_), profile_.t_ah_ns - (t - e_fell_));
            }
            rs_changed_ = t;
            rs_ever_changed_ = true;
            break;
        default:
            // Without strict mode a change during the pulse passes here, and fall() decides from
            // data_changed_ whether the line settled in time.
            if (e_high && strict_) {
                flag(t, "data line changed while E is high (legal if settled in time; strict mode)",
                     describe_strobe(levels_[0], data_nibble()));
            } else if (!e_high && e_ever_fell_ && t - e_fell_ < profile_.t_h_ns) {
                flag(t,
                     "data changed " + ns_text(t - e_fell_) + " after E fell, hold time tH is " +
                         ns_text(profile_.t_h_ns),
                     "after strobe " + std::to_string(falls_), profile_.t_h_ns - (t - e_fell_));
            }
            // The four data lines share one time, so the last of them to change decides the set-up
            // time.
            data_changed_ = t;
            data_ever_changed_ = true;
            break;
    }
    levels_[i] = level;
}

// Checks the cycle from the previous rise and the RS set-up time; a violation is recorded but the
// strobe goes on. With a 1000 ns limit, a rise 800 ns after the last one is 200 ns short. e_rose_
// is renewed only after that comparison, and fall() then measures the pulse width from it.
void Hd44780::rise(uint64_t t) {
    const std::string where = describe_strobe(levels_[0], data_nibble());
    if (e_ever_rose_ && t - e_rose_ < profile_.t_cyc_e_ns) {
        flag(t,
             "enable cycle " + ns_text(t - e_rose_) + ", tcycE is " + ns_text(profile_.t_cyc_e_ns),
             where, profile_.t_cyc_e_ns - (t - e_rose_));
    }
    if (rs_ever_changed_ && t - rs_changed_ < profile_.t_as_ns) {
        flag(t,
             "RS set " + ns_text(t - rs_changed_) + " before E rose, set-up time tAS is " +
                 ns_text(profile_.t_as_ns),
             where, profile_.t_as_ns - (t - rs_changed_));
    }
    e_rose_ = t;
    e_ever_rose_ = true;
}

// Keeps the later end and its reason. A 4.1 ms initialisation wait therefore replaces the 37 us of
// the instruction executed by the same strobe, and a shorter time cannot cut a longer one off.
void Hd44780::set_busy(uint64_t until, std::string reason) {
    if (until > busy_until_) {
        busy_until_ = until;
        busy_reason_ = std::move(reason);
    }
}

// Pulse width and data set-up violations are only recorded, and the nibble is still taken. A
// strobe inside the power-on wait or a busy time returns before the nibble phase changes, so
// losing one nibble of a byte leaves the 4-bit interface out of step, and the following nibbles
// pair up wrongly.
void Hd44780::fall(uint64_t t) {
    const bool rs = levels_[0];
    const uint8_t nibble = data_nibble();
    const std::string where = describe_strobe(rs, nibble);
    ++falls_;
    e_fell_ = t;
    e_ever_fell_ = true;
    if (t - e_rose_ < profile_.pw_eh_ns) {
        flag(
            t,
            "enable pulse " + ns_text(t - e_rose_) + " high, PWEH is " + ns_text(profile_.pw_eh_ns),
            where, profile_.pw_eh_ns - (t - e_rose_));
    }
    if (data_ever_changed_ && t - data_changed_ < profile_.t_dsw_ns) {
        flag(t,
             "data set " + ns_text(t - data_changed_) + " before E fell, set-up time tDSW is " +
                 ns_text(profile_.t_dsw_ns),
             where, profile_.t_dsw_ns - (t - data_changed_));
    }
    if (t < ready_at_) {
        ++dropped_;
        flag(t,
             "transfer before the power-on wait of " + ns_text(profile_.power_on_ns) +
                 " ended: dropped",
             where, ready_at_ - t);
        return;
    }
    if (t < busy_until_) {
        ++dropped_;
        flag(t, "transfer while the controller is busy with " + busy_reason_ + ": dropped", where,
             busy_until_ - t);
        return;
    }
    // A run of 0x3 instruction nibbles is the initialisation by instruction; it
    // starts at the first strobe of all or at an instruction boundary.
    const bool init_nibble = !rs && nibble == 0x3;
    // A 0x3 that is the low nibble of an ordinary byte must not start a run. The strobes_ == 0
    // case admits the first 0x3 of the mid-byte start, which arrives as a low nibble. Once a run
    // is going the phase no longer matters, so the second and third nibbles count in either phase.
    if (init_nibble && (init_run_ > 0 || strobes_ == 0 || eight_bit_ || !expecting_low_)) {
        ++init_run_;
    } else {
        init_run_ = 0;
    }
    ++strobes_;
    if (eight_bit_) {
        // With D0 to D3 read as 0, nibble 0x2 executes as 0x20, which selects the 4-bit interface.
        // The line count can follow only in a later, two-nibble function set.
        execute(t, rs, static_cast<uint8_t>(nibble << 4));
    } else if (!expecting_low_) {
        // A high nibble is just stored and starts no execution time; outside an initialisation run
        // the low nibble may follow as soon as the cycle time allows.
        high_nibble_ = nibble;
        high_rs_ = rs;
        expecting_low_ = true;
    } else {
        // Cleared before execute(), so the next strobe is a high nibble unless the byte switches
        // to 8-bit mode. From the in-sync 4-bit start, two 0x3 nibbles join to 0x33, which does
        // switch; the third then executes as 0x30.
        expecting_low_ = false;
        // The mismatch is reported, yet the byte still executes, with the RS level of its low
        // nibble.
        if (rs != high_rs_) {
            flag(t, "RS changed between the two nibbles of a byte", where);
        }
        execute(t, rs, static_cast<uint8_t>(high_nibble_ << 4 | nibble));
    }
    // Runs after execute() so that set_busy() can extend the instruction's own time. The third and
    // later nibbles of a run add no wait of their own.
    if (init_run_ == 1) {
        set_busy(t + kFirstInitWaitNs,
                 "the wait after initialisation nibble 1 (" + ns_text(kFirstInitWaitNs) + ")");
    } else if (init_run_ == 2) {
        set_busy(t + kSecondInitWaitNs,
                 "the wait after initialisation nibble 2 (" + ns_text(kSecondInitWaitNs) + ")");
    }
}

void Hd44780::execute(uint64_t t, bool rs, uint8_t value) {
    transfers_.push_back(Transfer{t, rs, value});
    if (rs) {
        write_data(value);
        set_busy(t + exec_ns(kInstructionNs), byte_text(rs, value));
    } else {
        instruction(t, value);
    }
}

int Hd44780::ddram_index(uint8_t address) const {
    address &= 0x7F;
    if (!two_lines_)
        return address < 80 ? address : -1;
    if (address < kLineLength)
        return address;
    if (address >= 0x40 && address < 0x40 + kLineLength)
        return kLineLength + (address - 0x40);
    return -1;
}

uint8_t Hd44780::ddram(uint8_t address) const {
    const int i = ddram_index(address);
    return i >= 0 ? ddram_[static_cast<std::size_t>(i)] : 0;
}

void Hd44780::step_address(bool up) {
    if (cgram_selected_) {
        // Adding 0x3F modulo 64 steps back by one without going negative: 0x10 becomes 0x0F and
        // 0x00 becomes 0x3F.
        ac_ = static_cast<uint8_t>((ac_ + (up ? 1 : 0x3F)) & 0x3F);
        return;
    }
    if (!two_lines_) {
        ac_ = up ? (ac_ >= 0x4F ? 0 : ac_ + 1) : (ac_ == 0 ? 0x4F : ac_ - 1);
        return;
    }
    // With two lines the counter skips the gaps between them: 0x27 is followed by 0x40 and 0x67 by
    // 0x00, and stepping down reverses both jumps.
    if (up) {
        ac_ = ac_ == 0x27 ? 0x40 : ac_ == 0x67 ? 0x00 : static_cast<uint8_t>(ac_ + 1);
    } else {
        ac_ = ac_ == 0x40 ? 0x27 : ac_ == 0x00 ? 0x67 : static_cast<uint8_t>(ac_ - 1);
    }
}

void Hd44780::shift_display(bool left) {
    const int span = two_lines_ ? kLineLength : 80;
    // A right shift adds span - 1 rather than subtracting 1, so the remainder stays non-negative:
    // from 0 with two lines it gives 39.
    shift_ = (shift_ + (left ? 1 : span - 1)) % span;
}

// Writes at the address counter first and steps it afterwards. CGRAM keeps the five low bits, one
// row of a character, and never shifts the display. With shift-on-write the window moves in the
// same direction as the address, so the cursor stays at the same column while the text slides.
void Hd44780::write_data(uint8_t value) {
    if (cgram_selected_) {
        cgram_[ac_ & 0x3F] = static_cast<uint8_t>(value & 0x1F);
    } else {
        const int i = ddram_index(ac_);
        if (i >= 0)
            ddram_[static_cast<std::size_t>(i)] = value;
        if (shift_on_write_)
            shift_display(increment_);
    }
    step_address(increment_);
}

// The highest set bit selects the instruction and the bits below it are its operands. The value
// 0x00 matches no branch but still takes the ordinary execution time and locks the function set.
void Hd44780::instruction(uint64_t t, uint8_t v) {
    const std::string what = byte_text(false, v);
    uint64_t busy = exec_ns(kInstructionNs);
    if (v & 0x80) {
        cgram_selected_ = false;
        ac_ = v & 0x7F;
        if (ddram_index(ac_) < 0) {
            flag(t,
                 "DDRAM address " + hex2(ac_) + " does not exist in " +
                     (two_lines_ ? "two" : "one") + "-line mode",
                 what);
            ac_ = ac_ >= 0x40 ? 0x00 : 0x40;
        }
    } else if (v & 0x40) {
        cgram_selected_ = true;
        ac_ = v & 0x3F;
    } else if (v & 0x20) {
        const bool dl8 = v & 0x10;
        const bool n = v & 0x08;
        const bool f = v & 0x04;
        if (dl8 != eight_bit_) {
            // A change of interface length restarts the nibble phase and lifts the lock, and the
            // same byte's line and font bits are accepted.
            eight_bit_ = dl8;
            expecting_low_ = false;
            function_set_locked_ = false;
            two_lines_ = n;
            font_5x10_ = f;
        } else if (!function_set_locked_) {
            // This lets the usual sequence work: 0x20 switches to 4-bit and unlocks, then 0x28
            // sets two lines although the length no longer changes.
            two_lines_ = n;
            font_5x10_ = f;
        } else if (n != two_lines_ || f != font_5x10_) {
            flag(t,
                 "function set changes lines/font after other instructions without a change of "
                 "interface "
                 "length: ignored",
                 what);
        }
    } else if (v & 0x10) {
        // Bit 3 chooses between window and address counter, bit 2 the direction: 0x18 moves the
        // window left, 0x14 steps the counter up. Neither writes memory.
        const bool display = v & 0x08;
        const bool right = v & 0x04;
        if (display) {
            shift_display(!right);
        } else {
            step_address(right);
        }
    } else if (v & 0x08) {
        display_on_ = v & 0x04;
        cursor_on_ = v & 0x02;
        blink_on_ = v & 0x01;
    } else if (v & 0x04) {
        increment_ = v & 0x02;
        shift_on_write_ = v & 0x01;
    } else if (v & 0x02) {
        // Home keeps the DDRAM text and the entry mode. Clear also blanks the cells and restores
        // incrementing, but leaves shift_on_write_ as it was.
        ac_ = 0;
        cgram_selected_ = false;
        shift_ = 0;
        busy = exec_ns(kClearNs);
    } else if (v & 0x01) {
        ddram_.fill(0x20);
        ac_ = 0;
        cgram_selected_ = false;
        shift_ = 0;
        increment_ = true;
        busy = exec_ns(kClearNs);
    }
    // Any instruction other than a function set (top bits 001) locks lines and font, so a program
    // must choose them before it sends anything else.
    if ((v & 0xE0) != 0x20)
        function_set_locked_ = true;
    set_busy(t + busy, what);
}

std::array<uint8_t, Hd44780::kColumns> Hd44780::visible_codes(int line) const {
    std::array<uint8_t, kColumns> codes{};
    for (int c = 0; c < kColumns; ++c) {
        if (two_lines_) {
            codes[static_cast<std::size_t>(c)] =
                ddram_[static_cast<std::size_t>(line * kLineLength + (c + shift_) % kLineLength)];
        } else {
            codes[static_cast<std::size_t>(c)] =
                line == 0 ? ddram_[static_cast<std::size_t>((c + shift_) % 80)] : 0x20;
        }
    }
    return codes;
}

std::array<std::string, 2> Hd44780::shown() const {
    std::array<std::string, 2> lines;
    for (int line = 0; line < 2; ++line) {
        const auto codes = visible_codes(line);
        for (uint8_t c : codes) {
            // Switching the display off hides the text without erasing it; DDRAM is untouched and
            // shows again when the display is switched on.
            lines[static_cast<std::size_t>(line)] += !display_on_       ? ' '
                                                     : lcd_printable(c) ? static_cast<char>(c)
                                                                        : '?';
        }
    }
    return lines;
}

Hd44780::State Hd44780::state() const {
    // The initialisers are positional and must keep the order of State's fields; several
    // neighbours are bool, so a swap would compile unnoticed.
    return State{eight_bit_, two_lines_, font_5x10_,      display_on_,     cursor_on_,
                 blink_on_,  increment_, shift_on_write_, cgram_selected_, expecting_low_,
                 ac_,        shift_,     busy_until_};
}

void PortWiring::pin_changed(uint64_t t_ns, int port_pin, bool level) {
    // Listed in the order of enum Pin, so that the index converts straight to a Pin. A port pin
    // outside the list only updates last_.
    const int pins[6] = {pins_.rs, pins_.e, pins_.d4, pins_.d5, pins_.d6, pins_.d7};
    for (int i = 0; i < 6; ++i) {
        if (pins[i] == port_pin)
            lcd_.pin(t_ns, static_cast<Pin>(i), level);
    }
    last_ = static_cast<uint16_t>(level ? (last_ | (1u << port_pin)) : (last_ & ~(1u << port_pin)));
}

void PortWiring::levels(uint64_t t_ns, uint16_t levels) {
    // E comes last so that a write that changes data and drops E together latches the new data.
    // tDSW is then 0 ns, and fall() reports it.
    const int order[6] = {pins_.rs, pins_.d4, pins_.d5, pins_.d6, pins_.d7, pins_.e};
    const uint16_t changed = levels ^ last_;
    for (int port_pin : order) {
        if ((changed >> port_pin) & 1u)
            pin_changed(t_ns, port_pin, (levels >> port_pin) & 1u);
    }
    // Pins the display does not use are stored as well, keeping last_ equal to the whole port for
    // the next comparison.
    last_ = levels;
}

const char* a00_text(uint8_t code) {
    // HD44780U datasheet, Table 4 (character codes and patterns, ROM code A00).
    static const char* const kAscii[] = {
        " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
        "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
        "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\u00A5", "]", "^", "_",
        "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
        "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "\u2192", "\u2190",
    };
    struct Named {
        uint8_t code;
        const char* text;
    };
    static const Named kHigh[] = {
        {0xA0, " "},        {0xA5, "\u00B7"}, {0xDF, "\u00B0"}, {0xE0, "\u03B1"},
        {0xE1, "\u00E4"},  {0xE2, "\u00DF"}, {0xE3, "\u03B5"}, {0xE4, "\u00B5"},
        {0xE5, "\u03C3"},  {0xE6, "\u03C1"}, {0xE8, "\u221A"}, {0xEC, "\u00A2"},
        {0xEE, "\u00F1"},  {0xEF, "\u00F6"}, {0xF2, "\u03B8"}, {0xF3, "\u221E"},
        {0xF4, "\u03A9"},  {0xF5, "\u00FC"}, {0xF6, "\u03A3"}, {0xF7, "\u03C0"},
        {0xFD, "\u00F7"},  {0xFF, "\u2588"},
    };
    // Callers must test for the null pointer before using the result as a string.
    if (code < 0x10) {
        return nullptr;
    }
    if (code >= 0x20 && code < 0x80) {
        // The table has one entry for each code from 0x20 to 0x7F, so 0x5C reads entry 60, the yen
        // sign. Codes 0x10 to 0x1F skip this branch, match nothing below and end as "?".
        return kAscii[code - 0x20];
    }
    for (const Named& n : kHigh) {
        if (n.code == code) {
            return n.text;
        }
    }
    return "?";
}

}  // namespace sim::lcd
