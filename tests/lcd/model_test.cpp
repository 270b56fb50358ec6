// The HD44780 model on its own: one fixture per timing fault, address-counter wraps, shifts and the
// start states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/hd44780.h"

namespace {

using sim::lcd::Hd44780;
using sim::lcd::Pin;
using sim::lcd::StartState;

// The model takes its times in nanoseconds, so these are nanoseconds per microsecond and per
// millisecond.
constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;

// Drives the model the way a careful 4-bit driver would, with every time explicit.
class Bus {
  public:
    // Starting at 50 ms puts the first strobe after the controller's power-on wait; a test of that
    // wait passes an earlier time. The clock only moves forward.
    explicit Bus(Hd44780& lcd, uint64_t t = 50 * kMs) : lcd_(lcd), t_(t) {}

    void wait(uint64_t ns) { t_ += ns; }

    // One nibble: lines set, then E high for `high_ns`, then low.
    void nibble(bool rs, uint8_t n, uint64_t high_ns = 1 * kUs) {
        lcd_.pin(t_, Pin::RS, rs);
        lcd_.pin(t_, Pin::D4, n & 1);
        lcd_.pin(t_, Pin::D5, n & 2);
        lcd_.pin(t_, Pin::D6, n & 4);
        lcd_.pin(t_, Pin::D7, n & 8);
        // RS and data settle 100 ns before E rises, above the 60 ns of tAS. With the default pulse
        // and the pause after it, rises are at least 2.1 us apart, so tcycE (1000 ns) holds as
        // well.
        t_ += 100;
        lcd_.pin(t_, Pin::E, true);
        t_ += high_ns;
        lcd_.pin(t_, Pin::E, false);
        t_ += 1 * kUs;
    }

    // High nibble first, as the 4-bit interface expects. The default pause covers ordinary
    // instructions of about 37 us, but not a clear, for which the caller has to pass a longer one.
    void byte(bool rs, uint8_t v, uint64_t after_ns = 100 * kUs) {
        nibble(rs, v >> 4);
        nibble(rs, v & 0xF);
        t_ += after_ns;
    }

    // The initialisation by instruction, then two lines, entry increment, display on, clear.
    void init() {
        // Until 0x2 selects the 4-bit interface, instructions go out as single nibbles, since a
        // controller in 8-bit mode acts on each strobe. The waits lie just above the 4.1 ms and
        // 100 us the controller asks for between them. Only then may byte() send pairs.
        nibble(false, 0x3);
        wait(4200 * kUs);
        nibble(false, 0x3);
        wait(150 * kUs);
        nibble(false, 0x3);
        wait(100 * kUs);
        nibble(false, 0x2);
        wait(100 * kUs);
        byte(false, 0x28);
        byte(false, 0x06);
        byte(false, 0x0C);
        byte(false, 0x01, 2 * kMs);
    }

    void text(const std::string& s) {
        for (char c : s)
            byte(true, static_cast<uint8_t>(c));
    }

    uint64_t t() const { return t_; }

  private:
    // A reference, so the model has to outlive the Bus and the test can inspect the same model
    // afterwards.
    Hd44780& lcd_;
    uint64_t t_;
};

Hd44780 quiet_model(StartState start = StartState::EightBit,
                    sim::lcd::Profile profile = sim::lcd::profile_3v3()) {
    Hd44780 lcd(profile, start, 0);
    // Many tests break the timing on purpose and read the result from violations(), so no handler
    // is installed.
    lcd.on_violation(nullptr);
    return lcd;
}

TEST(Hd44780Model, CleanInitialisationFromEachStartState) {
    for (StartState start :
         {StartState::EightBit, StartState::FourBitInSync, StartState::FourBitMidByte}) {
        Hd44780 lcd = quiet_model(start);
        Bus bus(lcd);
        bus.init();
        bus.text("Hello");
        // Calling front() on an empty list would be undefined, but gtest evaluates the streamed
        // message only when the check fails, and then the list has an entry.
        EXPECT_TRUE(lcd.violations().empty()) << lcd.violations().front().text();
        const auto s = lcd.state();
        EXPECT_FALSE(s.eight_bit);
        EXPECT_TRUE(s.two_lines);
        EXPECT_TRUE(s.display_on);
        EXPECT_FALSE(s.cursor_on);
        EXPECT_EQ(lcd.shown()[0], "Hello           ");
        EXPECT_EQ(lcd.shown()[1], "                ");
    }
}

// One small fixture per timing fault: what the model must flag, and that it says by how much.
struct Fault {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and reach the model
    // only through the Bus.
    void (*drive)(Bus&);
    // Part of the text of the first violation; later ones caused by the same fault are not
    // compared.
    const char* expected;
};

const Fault kFaults[] = {
    {"short enable pulse", [](Bus& b) { b.nibble(false, 0x3, 200); },
     "enable pulse 200 ns high, PWEH is 450 ns"},
    {"transfer while busy",
     [](Bus& b) {
         b.nibble(false, 0x2);  // 8-bit function set: now 4-bit, busy 37 us
         b.nibble(false, 0x2);
     },
     "busy with instruction 0x20"},
    {"clear not waited for",
     [](Bus& b) {
         b.nibble(false, 0x2);
         // Lets the function set finish, so that the first violation is about the clear and not
         // about this instruction.
         b.wait(50 * kUs);
         // 200 us is far less than a clear takes, about 1.5 ms, so the 'A' arrives while the
         // controller is still busy.
         b.byte(false, 0x01, 200 * kUs);
         b.byte(true, 'A');
     },
     "busy with instruction 0x01 (clear display)"},
    {"short first initialisation wait",
     [](Bus& b) {
         b.nibble(false, 0x3);
         b.wait(2 * kMs);
         b.nibble(false, 0x3);
     },
     "initialisation nibble 1"},
    {"short second initialisation wait",
     [](Bus& b) {
         b.nibble(false, 0x3);
         // Long enough for the first wait, so that only the 20 us after the second nibble is at
         // fault.
         b.wait(4200 * kUs);
         b.nibble(false, 0x3);
         b.wait(20 * kUs);
         b.nibble(false, 0x3);
     },
     "initialisation nibble 2"},
};

TEST(Hd44780Model, FlagsEachTimingFault) {
    for (const Fault& f : kFaults) {
        Hd44780 lcd = quiet_model();
        Bus bus(lcd);
        f.drive(bus);
        // ASSERT rather than EXPECT, because front() below needs an entry. It also ends the whole
        // test, so the remaining faults are not tried after such a failure.
        ASSERT_FALSE(lcd.violations().empty()) << f.name;
        const std::string text = lcd.violations().front().text();
        EXPECT_NE(text.find(f.expected), std::string::npos) << f.name << ": " << text;
        EXPECT_NE(text.find("short"), std::string::npos) << f.name << ": " << text;
    }
}

TEST(Hd44780Model, FlagsTheFirstStrobeBeforeThePowerOnWait) {
    Hd44780 lcd = quiet_model();
    Bus bus(lcd, 10 * kMs);
    bus.nibble(false, 0x3);
    ASSERT_EQ(lcd.violations().size(), 1u);
    EXPECT_NE(lcd.violations()[0].what.find("power-on wait"), std::string::npos);
    // The early strobe is not just reported: the model does not act on it either.
    EXPECT_EQ(lcd.dropped(), 1u);
}

TEST(Hd44780Model, FlagsSetUpAndCycleTimes) {
    Hd44780 lcd = quiet_model();
    lcd.pin(50 * kMs, Pin::RS, true);
    lcd.pin(50 * kMs + 30, Pin::E, true);  // RS 30 ns before E: tAS is 60
    lcd.pin(50 * kMs + 600, Pin::D4,
            true);  // 100 ns before the fall: tDSW is 195 (and strict only: E high)
    lcd.pin(50 * kMs + 700, Pin::E, false);
    lcd.pin(50 * kMs + 900, Pin::E, true);  // 870 ns after the last rise: tcycE is 1000
    std::vector<std::string> whats;
    for (const auto& v : lcd.violations())
        whats.push_back(v.what);
    // Exactly three: E was high from 30 to 700 ns, 670 ns in all, so the pulse width is not
    // reported as well. The order follows the times of the edges.
    ASSERT_EQ(whats.size(), 3u);
    EXPECT_NE(whats[0].find("tAS"), std::string::npos);
    EXPECT_NE(whats[1].find("tDSW"), std::string::npos);
    EXPECT_NE(whats[2].find("tcycE"), std::string::npos);
}

// At 140 kHz everything takes 270/140 times as long. An ordinary 37 us instruction grows to about
// 71 us and still fits the 100 us pause of Bus::byte, so the clear is the first to be caught.
TEST(Hd44780Model, SlowOscillatorStretchesExecutionTimes) {
    Hd44780 lcd = quiet_model(StartState::EightBit, sim::lcd::profile_slow_oscillator());
    Bus bus(lcd);
    bus.init();  // the clear gets 2 ms: enough at 270 kHz, not at 140 kHz (2.93 ms)
    bus.text("A");
    ASSERT_FALSE(lcd.violations().empty());
    EXPECT_NE(lcd.violations()[0].text().find("clear display"), std::string::npos);
}

// Address counter and shifts, after a clean initialisation.
struct AddressCase {
    const char* name;
    std::vector<uint8_t> instructions;  // after init
    std::string text;
    uint8_t expected_ac;
    std::string line0;
    std::string line1;
};

// One full line in two-line mode, cells 0x00 to 0x27. It has to stand before the table, which uses
// it during static initialisation in order of definition.
const std::string kAlphabet40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

// Lines are 40 cells long and the counter jumps from 0x27 to 0x40 and from 0x67 to 0x00, or back
// when decrementing. 0x04 selects decrement, so 'Q' is stored at 0x40 and the counter drops to
// 0x27. Shifts move the window, not the memory: after 0x18 column 0 shows cell 1, so "abc" reads
// "bc". With entry shift, two characters from 0x10 move the window by two, which puts cells 0x10
// and 0x11 in columns 14 and 15.
const std::vector<AddressCase> kAddressCases = {
    {"41st character lands on line 2",
     {},
     kAlphabet40 + "E",
     0x41,
     "abcdefghijklmnop",
     "E               "},
    {"end of line 2 wraps to line 1",
     {0xC0 | 0x27},
     "XY",
     0x01,
     "Y               ",
     "                "},
    {"decrement from 0x40 goes to 0x27",
     {0x04, 0xC0},
     "Q",
     0x27,
     "                ",
     "Q               "},
    {"decrement from 0x00 goes to 0x67",
     {0x04, 0x80},
     "R",
     0x67,
     "R               ",
     "                "},
    {"display shift left moves the window",
     {0x18},
     "abc",
     0x03,
     "bc              ",
     "                "},
    {"display shift right rotates within the line",
     {0x1C},
     "abc",
     0x03,
     " abc            ",
     "                "},
    {"entry shift keeps the cursor's cell",
     {0x07, 0x80 | 0x10},
     "ab",
     0x12,
     "              ab",
     "                "},
    {"cursor shift right moves the address",
     {0x14, 0x14},
     "z",
     0x03,
     "  z             ",
     "                "},
};

TEST(Hd44780Model, AddressCounterAndShifts) {
    for (const auto& c : kAddressCases) {
        Hd44780 lcd = quiet_model();
        Bus bus(lcd);
        bus.init();
        for (uint8_t i : c.instructions)
            bus.byte(false, i);
        bus.text(c.text);
        EXPECT_TRUE(lcd.violations().empty()) << c.name;
        EXPECT_EQ(lcd.state().address_counter, c.expected_ac) << c.name;
        EXPECT_EQ(lcd.shown()[0], c.line0) << c.name;
        EXPECT_EQ(lcd.shown()[1], c.line1) << c.name;
    }
}

TEST(Hd44780Model, CgramWritesAndTheWayBack) {
    Hd44780 lcd = quiet_model();
    Bus bus(lcd);
    bus.init();
    bus.byte(false, 0x40 | 0x08);  // glyph 1, row 0
    bus.byte(true, 0x1F);
    bus.byte(true, 0xFF);  // only 5 bits are stored
    EXPECT_EQ(lcd.cgram(0x08), 0x1F);
    EXPECT_EQ(lcd.cgram(0x09), 0x1F);
    // Setting a display address sends data writes back to DDRAM. Without it the 0x01 below would
    // become row 2 of the glyph.
    bus.byte(false, 0x80);
    bus.byte(true, 0x01);
    EXPECT_EQ(lcd.ddram(0x00), 0x01);
    // Code 0x01 is a custom glyph with no character of its own, so shown() puts a question mark in
    // its place.
    EXPECT_EQ(lcd.shown()[0][0], '?');
    EXPECT_TRUE(lcd.violations().empty());
}

TEST(Hd44780Model, FlagsAnAddressThatDoesNotExist) {
    Hd44780 lcd = quiet_model();
    Bus bus(lcd);
    bus.init();
    // The two lines cover 0x00..0x27 and 0x40..0x67; 0x30 falls in the gap between them.
    bus.byte(false, 0x80 | 0x30);
    ASSERT_EQ(lcd.violations().size(), 1u);
    EXPECT_NE(lcd.violations()[0].what.find("0x30"), std::string::npos);
}

TEST(Hd44780Model, FlagsRsChangingBetweenNibbles) {
    Hd44780 lcd = quiet_model();
    Bus bus(lcd);
    bus.init();
    // Leaves a byte half sent as an instruction; the second half then arrives with RS high, as
    // data.
    bus.nibble(false, 0x4);
    bus.nibble(true, 0x1);
    ASSERT_EQ(lcd.violations().size(), 1u);
    EXPECT_NE(lcd.violations()[0].what.find("between the two nibbles"), std::string::npos);
}

}  // namespace

namespace {

// Whatever arrives on the pins, in any order and at any pace, the model keeps its
// state in range and reports instead of failing.
TEST(Hd44780Model, SurvivesArbitraryPinTraffic) {
    for (StartState start : {StartState::EightBit, StartState::FourBitInSync, StartState::FourBitMidByte}) {
        Hd44780 lcd = quiet_model(start);
        // A fixed seed, so a failure comes back with the same traffic.
        uint32_t x = 12345;
        uint64_t t = 0;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1664525u + 1013904223u;
            // Time never runs backwards. Most steps are below 100 us, so many strobes hit a busy
            // controller; about one in 3000 is 5 ms, enough for even a clear to finish.
            t += (x >> 8) % 3000 == 0 ? 5 * kMs : (x >> 12) % 100'000;
            lcd.pin(t, static_cast<Pin>((x >> 24) % 6), (x >> 20) & 1u);
        }
        const auto s = lcd.state();
        EXPECT_LT(s.address_counter, 0x80);
        EXPECT_LT(s.display_shift, 80);
        // Shows that the traffic really worked the enable line; the range checks above would also
        // hold for an idle model.
        EXPECT_GT(lcd.strobes(), 500u);
        EXPECT_EQ(lcd.shown()[0].size(), 16u);
    }
}

}  // namespace
