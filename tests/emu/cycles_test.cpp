// The cycle model's table against the Cortex-M4 TRM's timings, on instructions the ARM toolchain
// assembles here, and the ART accelerator model's hits, misses and prefetch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/cycles.h"
#include "thumb_program.h"

namespace {

// Just the instructions of `body`, as the cycle model sees a block.
std::vector<uint8_t> assemble(const std::string& name, const std::string& body) {
    return emu_test::assemble(
        "cyc_" + name,
        ".syntax unified\n.cpu cortex-m4\n.fpu fpv4-sp-d16\n.thumb\n.text\n" + body + "\n", "");
}

struct Row {
    const char* code;
    uint32_t instructions;
    uint32_t cycles;
    emu::BlockEnd end;
    int first_fp;
};

using E = emu::BlockEnd;
// Cycles as cycles.h states them from the TRM (P = 2).
const Row kRows[] = {
    {"adds r0, #1", 1, 1, E::kFallThrough, -1},
    {"ldr r0, [r1]", 1, 2, E::kFallThrough, -1},
    {"ldr r0, [r1]\n ldr r2, [r1, #4]\n str r2, [r3]", 3, 4, E::kFallThrough, -1},
    {"ldr.w r0, [r1, #4]", 1, 2, E::kFallThrough, -1},
    {"ldrd r0, r1, [r2]", 1, 3, E::kFallThrough, -1},
    {"push {r4-r7, lr}", 1, 6, E::kFallThrough, -1},
    {"pop {r4, pc}", 1, 5, E::kBranch, -1},
    {"ldmia r0!, {r1-r4}", 1, 5, E::kFallThrough, -1},
    {"stmdb sp!, {r4-r11, lr}", 1, 10, E::kFallThrough, -1},
    {"1: b 1b", 1, 3, E::kBranch, -1},
    {"1: beq 1b", 1, 1, E::kConditionalBranch, -1},
    {"1: cbz r0, 2f\n 2: nop", 2, 2, E::kFallThrough, -1},
    {"bl 1f\n 1:", 1, 3, E::kBranch, -1},
    {"bx lr", 1, 3, E::kBranch, -1},
    {"tbb [pc, r0]", 1, 4, E::kBranch, -1},
    {"mul r0, r1, r0", 1, 1, E::kFallThrough, -1},
    {"mla r0, r1, r2, r3", 1, 2, E::kFallThrough, -1},
    {"smull r0, r1, r2, r3", 1, 1, E::kFallThrough, -1},
    {"sdiv r0, r1, r2", 1, 7, E::kFallThrough, -1},
    {"adds r0, #1\n vadd.f32 s0, s1, s2", 2, 2, E::kFallThrough, 1},
    {"vmla.f32 s0, s1, s2", 1, 3, E::kFallThrough, 0},
    {"vfma.f32 s0, s1, s2", 1, 3, E::kFallThrough, 0},
    {"vmul.f32 s0, s1, s2", 1, 1, E::kFallThrough, 0},
    {"vdiv.f32 s0, s1, s2", 1, 14, E::kFallThrough, 0},
    {"vsqrt.f32 s0, s1", 1, 14, E::kFallThrough, 0},
    {"vldr s0, [r0, #8]", 1, 2, E::kFallThrough, 0},
    {"vpush {s16-s31}", 1, 17, E::kFallThrough, 0},
    {"vmov s0, r0", 1, 1, E::kFallThrough, 0},
    {"vmov r0, r1, s0, s1", 1, 2, E::kFallThrough, 0},
};

class CycleTable : public ::testing::TestWithParam<Row> {};

TEST_P(CycleTable, AsTheTrmSays) {
    const Row& r = GetParam();
    const std::vector<uint8_t> code = assemble(emu_test::file_name(r.code), r.code);
    ASSERT_FALSE(code.empty()) << r.code;
    const emu::BlockCost c = emu::cost_of_block(code.data(), static_cast<uint32_t>(code.size()));
    EXPECT_EQ(c.instructions, r.instructions) << r.code;
    EXPECT_EQ(c.cycles, r.cycles) << r.code;
    EXPECT_EQ(c.end, r.end) << r.code;
    EXPECT_EQ(c.first_fp, r.first_fp) << r.code;
}

INSTANTIATE_TEST_SUITE_P(Trm, CycleTable, ::testing::ValuesIn(kRows));

// FLASH_ACR: LATENCY 5; ICEN bit 9; PRFTEN bit 8.
TEST(FlashFetch, CacheHitsCostNothingMissesTheWaitStates) {
    emu::FlashFetch f;
    f.configure(0x605);  // cache on, prefetch off
    EXPECT_EQ(f.fetch(0x08000000, 16, true, {}), 5u);
    EXPECT_EQ(f.fetch(0x08000010, 16, false, {}), 5u) << "no prefetch: a sequential miss waits";
    EXPECT_EQ(f.fetch(0x08000000, 32, true, {}), 0u) << "both lines are cached";
    EXPECT_EQ(f.fetch(0x00000020, 16, false, {}), 5u) << "the alias at 0 is the same flash";
    EXPECT_EQ(f.fetch(0x08000020, 16, true, {}), 0u);
}

TEST(FlashFetch, PrefetchHidesSequentialMissesOnly) {
    emu::FlashFetch f;
    f.configure(0x705);
    const std::vector<uint16_t> slow_lines = {8, 8, 8};  // 8 cycles each: the 6-cycle read hides
    EXPECT_EQ(f.fetch(0x08001000, 48, true, slow_lines), 5u)
        << "the branch target's line waits, the next two not";
    EXPECT_EQ(f.fetch(0x08002000, 16, true, slow_lines), 5u);
    EXPECT_EQ(f.fetch(0x08002010, 16, false, slow_lines), 0u);
}

// The read ahead takes LATENCY + 1 = 6 cycles from the moment the current line arrived: a
// line whose instructions take fewer leaves the difference to wait.
TEST(FlashFetch, PrefetchHidesOnlyWhatTheCurrentLineTakes) {
    emu::FlashFetch f;
    f.configure(0x705);
    const std::vector<uint16_t> fast_lines = {4, 1, 6};
    EXPECT_EQ(f.fetch(0x08003000, 48, true, fast_lines), 5u + 2u + 5u)
        << "the target waits 5, after 4 cycles the next 2, after 1 cycle the third 5";
    // A line finished by a second block counts both blocks' cycles.
    f.fetch(0x08004000, 8, true, std::vector<uint16_t>{3});
    EXPECT_EQ(f.fetch(0x08004008, 16, false, std::vector<uint16_t>{2, 1}), 1u)
        << "3 + 2 cycles in the line before the next: 1 cycle left to wait";
    EXPECT_EQ(f.fetch(0x08004018, 8, false, std::vector<uint16_t>{7}), 0u) << "same line";
}

TEST(CostOfBlock, CyclesByFlashLine) {
    // Three 32-bit MOVs from 8 bytes before a line boundary: two in the first line, one after.
    const std::vector<uint8_t> code = assemble("lines", "mov.w r0, #1\n mov.w r1, #2\n mov.w r2, #3");
    ASSERT_EQ(code.size(), 12u);
    const emu::BlockCost c = emu::cost_of_block(code.data(), 12, 0x08000008);
    EXPECT_EQ(c.line_cycles, (std::vector<uint16_t>{2, 1}));
}

TEST(FlashFetch, SixtyFourLinesLeastRecentlyUsed) {
    emu::FlashFetch f;
    f.configure(0x605);
    for (uint32_t i = 0; i < 64; ++i) {
        f.fetch(0x08000000 + 16 * i, 16, true, {});
    }
    EXPECT_EQ(f.fetch(0x08000000, 16, true, {}), 0u) << "64 lines fit";
    f.fetch(0x08000400, 16, true, {});  // a 65th evicts the least recently used (line 1)
    EXPECT_EQ(f.fetch(0x08000000, 16, true, {}), 0u);
    EXPECT_EQ(f.fetch(0x08000010, 16, true, {}), 5u);
}

TEST(FlashFetch, CacheOffEveryLineWaits) {
    emu::FlashFetch f;
    f.configure(0x005);
    EXPECT_EQ(f.fetch(0x08000000, 16, true, {}), 5u);
    EXPECT_EQ(f.fetch(0x08000100, 16, true, {}), 5u);
    EXPECT_EQ(f.fetch(0x08000000, 16, true, {}), 5u);
}

}  // namespace
