// lcdlog's reading of QEMU logs: instruction counting across rewinds and budget stops, and the
// port's pin levels.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "qemu_log.h"

namespace {

std::vector<lcdlog::DeviceAccess> read_log(const std::string& text, uint64_t* executed = nullptr,
                                           uint64_t* cycles = nullptr) {
    std::vector<lcdlog::DeviceAccess> accesses;
    lcdlog::QemuLogReader reader([&](const lcdlog::DeviceAccess& a) { accesses.push_back(a); });
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        reader.feed(line);
    if (executed != nullptr)
        *executed = reader.instructions();
    if (cycles != nullptr)
        *cycles = reader.cycles();
    EXPECT_EQ(reader.malformed_lines(), 0u);
    return accesses;
}

// The shapes QEMU 7.2 writes with -icount and -d in_asm,exec,nochain,unimp.
const char* const kLog = R"(----------------
IN: main
0x08000100:  2203       movs     r2, #3
0x08000102:  68a9       ldr      r1, [r5, #8]
0x08000104:  89ac       ldrh     r4, [r5, #0xc]
0x08000106:  830c       strh     r4, [r1, #0x18]
0x08000108:  200a       movs     r0, #0xa

Trace 0: 0x7f0000001000 [00800408/08000100/00000010/ff020200] main
cpu_io_recompile: rewound execution of TB to 08000106
----------------
IN: main
0x08000106:  830c       strh     r4, [r1, #0x18]

Trace 0: 0x7f0000002000 [00800408/08000106/00000010/ff038201] main
GPIOE: unimplemented device write (size 2, offset 0x018, value 0x0040)
----------------
IN: delay
0x08000200:  9b01       ldr      r3, [sp, #4]
0x08000202:  3b01       subs     r3, #1
0x08000204:  9301       str      r3, [sp, #4]
0x08000206:  d1fb       bne      #0x8000200

Trace 0: 0x7f0000003000 [00800408/08000200/00000010/ff020200] delay
Trace 0: 0x7f0000003000 [00800408/08000200/00000010/ff020200] delay
Stopped execution of TB chain before 0x7f0000003000 [08000200] delay
Trace 0: 0x7f0000003000 [00800408/08000200/00000010/ff020200] delay
----------------
IN: delay
0x08000208:  b002       add      sp, #8
0x0800020a:  4770       bx       lr

Trace 0: 0x7f0000004000 [00800408/08000208/00000010/ff020200] delay
Trace 0: 0x7f0000002000 [00800408/08000106/00000010/ff038201] main
GPIOE: unimplemented device write (size 2, offset 0x01a, value 0x0040)
GPIOA: unimplemented device read  (size 4, offset 0x010)
)";

TEST(LcdlogReader, CountsInstructionsAndCyclesAcrossRewindsAndBudgetStops) {
    uint64_t executed = 0;
    uint64_t cycles = 0;
    const auto accesses = read_log(kLog, &executed, &cycles);
    ASSERT_EQ(accesses.size(), 3u);
    // movs, ldr, ldrh ran before the rewound store: 1 + 2 + 1 (a load right after
    // a load pipelines) cycles. The store then ran on its own.
    EXPECT_EQ(accesses[0].instructions, 3u);
    EXPECT_EQ(accesses[0].cycles, 4u);
    EXPECT_TRUE(accesses[0].write);
    EXPECT_EQ(accesses[0].device, "GPIOE");
    EXPECT_EQ(accesses[0].size, 2u);
    EXPECT_EQ(accesses[0].offset, 0x18u);
    EXPECT_EQ(accesses[0].value, 0x40u);
    // Then, in instructions / cycles: the store, 1 / 1; the loop branching back,
    // 4 / 5 (its ldr pipelines behind the store: 1 + 1 + 1 + 2); the run stopped at
    // its start, 0 / 0; the loop falling through, 4 / 5 (2 + 1 + 1 + 1); add and the
    // return, 2 / 3; and the store TB again, whose write is its first instruction.
    EXPECT_EQ(accesses[1].instructions, 3u + 1u + 4u + 4u + 2u);
    EXPECT_EQ(accesses[1].cycles, 4u + 1u + 5u + 5u + 3u);
    EXPECT_EQ(accesses[1].offset, 0x1Au);
    EXPECT_FALSE(accesses[2].write);
    EXPECT_EQ(accesses[2].device, "GPIOA");
    EXPECT_EQ(executed, 14u);
    EXPECT_EQ(cycles, 18u);
}

struct InstructionCase {
    const char* line;
    uint8_t size;
    uint8_t cycles;
    lcdlog::Instruction::Kind kind;
};

TEST(LcdlogReader, ClassifiesInstructionsForTheLeastCycleCount) {
    using Kind = lcdlog::Instruction::Kind;
    const InstructionCase cases[] = {
        {"0x08000204:  b082       sub      sp, #8", 2, 1, Kind::Other},
        {"0x08000238:  f44f 707a  mov.w    r0, #0x3e8", 4, 1, Kind::Other},
        {"0x08000208:  9b01       ldr      r3, [sp, #4]", 2, 2, Kind::Load},
        {"0x08000210:  f8d3 3010  ldr.w    r3, [r3, #0x10]", 4, 2, Kind::Load},
        {"0x0800022e:  830c       strh     r4, [r1, #0x18]", 2, 1, Kind::Store},
        {"0x0800020a:  b90b       cbnz     r3, #0x8000210", 2, 1, Kind::ConditionalBranch},
        {"0x08000216:  d1fb       bne      #0x8000210", 2, 1, Kind::ConditionalBranch},
        {"0x08000218:  d9fb       bls      #0x8000210", 2, 1, Kind::ConditionalBranch},
        {"0x08000232:  f7ff ffe7  bl       #0x8000204", 4, 1, Kind::Branch},
        {"0x0800020e:  4770       bx       lr", 2, 1, Kind::Branch},
        {"0x08000300:  b570       push     {r4, r5, r6, lr}", 2, 5, Kind::Other},
        {"0x08000302:  bd70       pop      {r4, r5, r6, pc}", 2, 5, Kind::Branch},
        {"0x08000304:  e92d 41f0  push.w   {r4, r5, r6, r7, r8, lr}", 4, 7, Kind::Other},
        {"0x08000308:  bf18       it       ne", 2, 0, Kind::Folded},
        {"0x0800030a:  6813       ldrne    r3, [r2]", 2, 1, Kind::Load},  // may be skipped: 1
        {"0x0800030c:  bd10       popne    {r4, pc}", 2, 1, Kind::Branch},
        {"0x0800030a:  f023 0303  bic      r3, r3, #3", 4, 1, Kind::Other},
    };
    for (const auto& c : cases) {
        lcdlog::Instruction insn;
        ASSERT_TRUE(lcdlog::parse_instruction(c.line, &insn)) << c.line;
        EXPECT_EQ(insn.size, c.size) << c.line;
        EXPECT_EQ(insn.cycles, c.cycles) << c.line;
        EXPECT_EQ(insn.kind, c.kind) << c.line;
    }
    lcdlog::Instruction insn;
    EXPECT_FALSE(lcdlog::parse_instruction(
        "Trace 0: 0x7f00 [00800408/08000100/00000010/ff020200] main", &insn));
}

// The default handler's "b ." repeated: nothing more can happen, the reader says so.
TEST(LcdlogReader, SeesABranchToItselfAsStuck) {
    lcdlog::QemuLogReader reader([](const lcdlog::DeviceAccess&) {});
    for (const char* line :
         {"IN: Default_Handler", "0x08000188:  e7fe       b        #0x8000188", ""})
        reader.feed(line);
    for (int run = 0; run < 3; ++run) {
        EXPECT_FALSE(reader.stuck());
        reader.feed(
            "Trace 0: 0x7f0000005000 [00800408/08000188/00000010/ff020200] Default_Handler");
    }
    reader.feed("Trace 0: 0x7f0000005000 [00800408/08000188/00000010/ff020200] Default_Handler");
    EXPECT_TRUE(reader.stuck());
    EXPECT_EQ(reader.stuck_pc(), 0x08000188u);
}

TEST(LcdlogReader, AnUntimedLogStillYieldsTheAccessesInOrder) {
    const auto accesses = read_log(
        "GPIOE: unimplemented device write (size 2, offset 0x018, value 0x0020)\n"
        "GPIOE: unimplemented device write (size 2, offset 0x01a, value 0x0020)\n");
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses[0].offset, 0x18u);
    EXPECT_EQ(accesses[1].offset, 0x1Au);
}

lcdlog::DeviceAccess write_at(uint32_t offset, uint32_t value, uint8_t size = 4) {
    return lcdlog::DeviceAccess{0, 0, "GPIOE", true, size, offset, value};
}

// QEMU's GPIO reads 0, so each GPIO_Init stores only its own pin's fields; the
// port must still end up with all six display lines as outputs.
TEST(LcdlogPort, MergesConfigurationWritesAndFollowsBsrr) {
    lcdlog::GpioPort port;
    for (int pin = 5; pin <= 10; ++pin) {
        port.access(write_at(0x00, 1u << (2 * pin)));  // MODER: output
        port.access(write_at(0x0C, 1u << (2 * pin)));  // PUPDR: pull-up
    }
    EXPECT_EQ(port.levels(), 0x0000);                     // outputs at their ODR, all low
    EXPECT_TRUE(port.access(write_at(0x18, 0x0060, 2)));  // BSRRL: RS and E high
    EXPECT_EQ(port.levels(), 0x0060);
    EXPECT_TRUE(port.access(write_at(0x1A, 0x0040, 2)));  // BSRRH: E low
    EXPECT_EQ(port.levels(), 0x0020);
    EXPECT_FALSE(port.access(write_at(0x1A, 0x0040, 2)));  // no change
    EXPECT_TRUE(
        port.access(write_at(0x18, 0x0040'0080, 4)));  // whole BSRR: D4 up, E (already low) down
    EXPECT_EQ(port.levels(), 0x00A0);
}

TEST(LcdlogPort, AnInputWithPullUpReadsHigh) {
    lcdlog::GpioPort port;
    port.access(write_at(0x0C, 1u << 2));  // PUPDR pin 1: pull-up, mode stays input
    EXPECT_EQ(port.levels(), 0x0002);
}

}  // namespace
