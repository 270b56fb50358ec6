// The charshow demo on the simulated board: what the display shows for button presses in time.
#include <gtest/gtest.h>

#include <string>

#include "sim/display.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/board.h"

int charshow_main();

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1000 * kMs;
// One poll period of the demo: 1,000,000 passes at 168 MHz.
constexpr uint64_t kPoll = stm32f4::board::lcd_delay_ns(1'000'000, stm32f4::board::kHclkHz);

struct Press {
    uint64_t at_ns;
    uint64_t hold_ns;
};

struct Outcome {
    std::array<std::string, 2> lines;
    std::vector<sim::lcd::Transfer> transfers;
    std::size_t violations;
    std::size_t anomalies;
};

Outcome run_demo(std::vector<Press> presses, uint64_t run_for_ns = 3 * kSecond,
                 bool crystal = true) {
    sim::reset();
    // The datasheet's typical crystal, which starts within SystemInit's polls: 168 MHz.
    sim::set_crystal_starts(crystal);
    sim::Display display;
    display.attach();
    for (const auto& p : presses)
        sim::schedule_button(p.at_ns, p.hold_ns);
    sim::RunOptions options;
    options.run_for_ns = run_for_ns;
    EXPECT_EQ(sim::run(charshow_main, options), sim::RunEnd::TimeReached);
    return Outcome{display.model().shown(), display.model().transfers(),
                   display.model().violations().size(), sim::anomalies().size()};
}

// When the greeting's last transfer is over and the first poll wait begins.
uint64_t greeting_done() {
    const Outcome o = run_demo({}, 200 * kMs);
    return o.transfers.back().t_ns + stm32f4::board::lcd_delay_ns(1000, stm32f4::board::kHclkHz);
}

std::string data_text(const std::vector<sim::lcd::Transfer>& transfers) {
    std::string s;
    for (const auto& t : transfers) {
        s += t.rs ? std::string(1, static_cast<char>(t.value)) : std::string("|");
    }
    return s;
}

TEST(Charshow, Greeting) {
    const Outcome o = run_demo({});
    EXPECT_EQ(o.lines[0], "LCD 2x16 STM32F4");
    EXPECT_EQ(o.lines[1], "   Discovery    ");
    EXPECT_EQ(o.violations, 0u);
    EXPECT_EQ(o.anomalies, 0u);
}

TEST(Charshow, PressIsSeenAndStays) {
    const Outcome o = run_demo({{1500 * kMs, 200 * kMs}});
    EXPECT_EQ(o.lines[0], "LCD 2x16 STM32F4");
    EXPECT_EQ(o.lines[1], "  Button USER   ");
    EXPECT_EQ(o.violations, 0u);
}

// Only the level at the moment of a read counts: a press that starts after one read
// and ends before the next is never seen; one that spans a read is.
TEST(Charshow, PressInsideOneWaitIsNotSeen) {
    const uint64_t first_read = greeting_done() + kPoll;
    const Outcome missed = run_demo({{first_read + 5 * kMs, kPoll - 12 * kMs}});
    EXPECT_EQ(missed.lines[1], "   Discovery    ");
    const Outcome seen = run_demo({{first_read + 5 * kMs, kPoll}});
    EXPECT_EQ(seen.lines[1], "  Button USER   ");
    EXPECT_EQ(missed.violations + seen.violations, 0u);
}

// Contact bounce around a read: one read of 1 is enough, and the text is the same
// however often it is written.
TEST(Charshow, BounceHasNoEffect) {
    const uint64_t second_read = greeting_done() + 2 * kPoll;
    std::vector<Press> bounces;  // half-millisecond contacts, one of them across the read
    for (uint64_t i = 0; i < 8; ++i) {
        bounces.push_back({second_read - 4 * kMs - kMs / 4 + i * kMs, kMs / 2});
    }
    const Outcome o = run_demo(bounces, 1 * kSecond);
    EXPECT_EQ(o.lines[0], "LCD 2x16 STM32F4");
    EXPECT_EQ(o.lines[1], "  Button USER   ");
    EXPECT_EQ(o.violations, 0u);
}

TEST(Charshow, ButtonHeldFromReset) {
    const uint64_t done = greeting_done();
    const Outcome o = run_demo({{0, 3 * kSecond}}, 200 * kMs);
    EXPECT_EQ(o.lines[1], "  Button USER   ");
    // The greeting in full first, then the message, at the end of the first wait.
    const std::string text = data_text(o.transfers);
    EXPECT_EQ(text.find("LCD 2x16 STM32F4|Discovery|Button USER"), text.find("LCD"));
    std::size_t message = 0;
    for (std::size_t i = 0; i < o.transfers.size() && message == 0; ++i) {
        if (!o.transfers[i].rs && o.transfers[i].value == 0xC2)
            message = i;
    }
    ASSERT_GT(message, 0u);
    EXPECT_GE(o.transfers[message].t_ns, done + kPoll);
    EXPECT_LT(o.transfers[message].t_ns, done + kPoll + kMs);
    EXPECT_EQ(o.violations, 0u);
}

// No crystal: everything runs on the 16 MHz oscillator, each wait 10.5 times longer,
// and the display still comes up clean.
TEST(Charshow, CrystalThatDoesNotStart) {
    const Outcome o = run_demo({{2000 * kMs, 500 * kMs}}, 3 * kSecond, false);
    EXPECT_EQ(o.lines[0], "LCD 2x16 STM32F4");
    EXPECT_EQ(o.lines[1], "  Button USER   ");
    EXPECT_EQ(o.violations, 0u);
    EXPECT_GT(o.transfers.front().t_ns, 400 * kMs) << "the power-up wait at 16 MHz";
}

}  // namespace
