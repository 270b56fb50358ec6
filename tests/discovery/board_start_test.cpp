// The player's start-up on the simulated board: the clock tree with its bounded crystal
// wait, TIM2 as the microsecond clock, and the red blink of a crystal that never starts.
#include <gtest/gtest.h>

#include <vector>

#include "player_clock.h"
#include "player_start.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"

namespace {

namespace board = stm32f4::board;

struct Edge {
    uint64_t t_ns;
    int pin;
    bool level;
};
std::vector<Edge> led_edges;
volatile uint32_t hclk_seen = 0;
volatile uint64_t started_ns = 0;
volatile uint64_t waited_ns = 0;

int start_and_measure() {
    discovery::start_player_board();
    started_ns = sim::now_ns();
    RCC_ClocksTypeDef clocks{};
    RCC_GetClocksFreq(&clocks);
    hclk_seen = clocks.HCLK_Frequency;
    const uint64_t before = sim::now_ns();
    discovery::clock::wait_us(10'000);
    waited_ns = sim::now_ns() - before;
    return 0;
}

class BoardStart : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        led_edges.clear();
        led_edges.reserve(1000);
        hclk_seen = 0;
        started_ns = 0;
        waited_ns = 0;
        sim::add_pin_listener([](uint64_t t, sim::Port port, int pin, bool level) {
            if (port == sim::Port::D && pin >= 12) {
                led_edges.push_back({t, pin, level});
            }
        });
    }
    sim::RunEnd run_for(uint64_t ns) {
        sim::RunOptions options;
        options.run_for_ns = ns;
        options.spin_mover = false;
        return sim::run(start_and_measure, options);
    }
};

TEST_F(BoardStart, CrystalGivesTheFullClockTreeAfterItsStartUp) {
    ASSERT_EQ(run_for(1'000'000'000), sim::RunEnd::MainReturned);
    EXPECT_EQ(hclk_seen, board::kHclkHz);
    EXPECT_EQ(sim::core_clock_hz(), board::kSysclkHz);
    // The crystal's 2 ms start-up is waited out, well inside the bound.
    EXPECT_GE(started_ns, sim::kCrystalStartupNs);
    EXPECT_LT(started_ns, 5'000'000u);
    // TIM2 counts microseconds at the new clock: a 10 ms wait is 10 ms and at most 1 us.
    EXPECT_GE(waited_ns, 10'000'000u);
    EXPECT_LE(waited_ns, 10'002'000u);
    EXPECT_TRUE(led_edges.empty());
}

// The player's flash set-up: 5 wait states, both caches and prefetch, written before the
// core switches to the PLL (RM0090 3.5.1: wait states first when the clock goes up).
TEST_F(BoardStart, FlashPrefetchAndWaitStatesBeforeTheSwitchToThePll) {
    ASSERT_EQ(run_for(1'000'000'000), sim::RunEnd::MainReturned);
    const uint32_t kFlashAcr = FLASH_R_BASE + 0x00;
    const uint32_t kRccCfgr = RCC_BASE + 0x08;
    std::vector<uint32_t> acr;
    bool acr_before_switch = false;
    for (const auto& w : sim::register_writes()) {
        if (w.address == kFlashAcr) {
            acr.push_back(w.value);
        }
        if (w.address == kRccCfgr && (w.value & RCC_CFGR_SW) == RCC_CFGR_SW_PLL) {
            acr_before_switch = acr == std::vector<uint32_t>{0x705};
        }
    }
    EXPECT_EQ(acr, std::vector<uint32_t>{0x705});
    EXPECT_TRUE(acr_before_switch);
}

TEST_F(BoardStart, CrystalThatNeverStartsBlinksRedAndNeverReachesMain) {
    sim::set_crystal_starts(false);
    EXPECT_EQ(run_for(2'000'000'000), sim::RunEnd::TimeReached);
    EXPECT_EQ(started_ns, 0u);
    EXPECT_EQ(sim::core_clock_hz(), board::kHsiHz);
    EXPECT_FALSE(sim::pin_level(sim::Port::C, 0)) << "nothing of the USB set-up ran";
    std::vector<uint64_t> rises;
    for (const Edge& e : led_edges) {
        ASSERT_EQ(e.pin, 14) << "only the red LED moves";
        if (e.level) {
            rises.push_back(e.t_ns);
        }
    }
    // Three 150 ms flashes every 1.8 s, the first once the 100 ms wait has run out.
    ASSERT_EQ(rises.size(), 4u);
    EXPECT_GE(rises[0], 100'000'000u);
    EXPECT_LT(rises[0], 105'000'000u);
    EXPECT_NEAR(static_cast<double>(rises[1] - rises[0]), 300e6, 2e6);
    EXPECT_NEAR(static_cast<double>(rises[2] - rises[1]), 300e6, 2e6);
    EXPECT_NEAR(static_cast<double>(rises[3] - rises[0]), 1800e6, 10e6);
}

}  // namespace
