// The player's main loop on the simulated board: a walk starts only once enum_done reads 2 or more,
// and clears it first.
#include <gtest/gtest.h>

#include <vector>

#include "ff.h"
#include "sim/sim.h"
#include "sim/usb_controller.h"
#include "stickplayer.h"

extern "C" int stickplayer_main();
extern "C" void SysTick_Handler(void);

namespace {

int g_walks = 0;
int32_t g_flag_in_walk = -100;

struct Step {
    uint64_t at_ns;
    int32_t value;     // written into enum_done at that time
    int walks_before;  // walks seen by then
};
// No stick is plugged in, so the USB stack never writes the flag itself. Times count from
// the main loop's first look at the USB host (after the display's start-up), and leave
// room for a change of the display's text (some 35 ms at the 16 MHz this test runs at).
const std::vector<Step> kSteps = {
    {100'000'000, 1, 0}, {200'000'000, 0, 0}, {300'000'000, -1, 0},
    {400'000'000, 2, 0}, {500'000'000, 7, 1}, {600'000'000, 0, 2},
};
size_t g_next = 0;
bool g_started = false;
uint64_t g_start_ns = 0;
std::vector<int> g_seen;
std::vector<int> g_flag_after;

void on_step(void*, uint64_t now) {
    if (!g_started) {
        g_started = true;
        g_start_ns = now;
    }
    while (g_next < kSteps.size() && g_start_ns + kSteps[g_next].at_ns <= now) {
        g_seen.push_back(g_walks);
        g_flag_after.push_back(static_cast<int>(enum_done));
        enum_done = kSteps[g_next].value;
        ++g_next;
    }
    if (g_next == kSteps.size()) {
        sim::end_run();
    }
}

}  // namespace

extern "C" {
FRESULT __real__Z14play_directoryPKch(const char* path, unsigned char seek);
FRESULT __wrap__Z14play_directoryPKch(const char* path, unsigned char seek) {
    ++g_walks;
    g_flag_in_walk = enum_done;
    return __real__Z14play_directoryPKch(path, seek);
}
}

TEST(MainLoop, EnumDoneValues) {
    sim::reset();
    sim::attach_interrupt(-1, &SysTick_Handler);
    sim::usb().reset();
    sim::usb().set_step_hook(&on_step, nullptr);
    sim::RunOptions options;
    options.run_for_ns = UINT64_MAX;
    options.spin_mover = false;
    sim::run(&stickplayer_main, options);

    ASSERT_EQ(g_seen.size(), kSteps.size());
    for (size_t i = 0; i < kSteps.size(); ++i) {
        EXPECT_EQ(g_seen[i], kSteps[i].walks_before) << "before writing " << kSteps[i].value;
    }
    EXPECT_EQ(g_walks, 2) << "2 and 7 start one walk each; 1, 0 and -1 none";
    EXPECT_EQ(g_flag_in_walk, 0) << "the flag is cleared before the walk starts";
    EXPECT_EQ(g_flag_after[4], 0) << "and stays 0 after it";
}
