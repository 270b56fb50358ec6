// The emulator's exception model, case by case from the ARMv7-M architecture reference manual
// (B1.5): small Thumb programs, assembled here by the ARM toolchain, log what ran in RAM; the
// machine's own record says how each exception was entered and left.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "sim/sim.h"
#include "thumb_program.h"

namespace {

// Vectors in their own section, emitted last so that a case's handlers are known by then;
// a handler a case does not define is `unexpected`, which logs 0xEE and stops.
const char* const kPrelude = R"(
.syntax unified
.cpu cortex-m4
.fpu fpv4-sp-d16
.thumb
.text
.macro LOG id
  ldr r0, =0x20000000
  ldr r1, [r0]
  movs r2, #\id
  strb r2, [r1]
  adds r1, #1
  str r1, [r0]
.endm
.macro STORE addr, value
  ldr r0, =\addr
  ldr r1, =\value
  str r1, [r0]
.endm
.macro STOREB addr, value
  ldr r0, =\addr
  movs r1, #\value
  strb r1, [r0]
.endm
.thumb_func
start:
  STORE 0x20000000, 0x20000010
  b reset
.thumb_func
unexpected:
  LOG 0xEE
  b .
)";

// Must follow the case's source, because .ifdef sees just the symbols defined above it; placed
// first, each VECTOR would fall back to unexpected. A word's position is its exception number:
// word 0 is the initial stack pointer, word 1 the entry point, svcall is word 11, systick word 15
// and irq0 word 16. The zero words hold those positions.
const char* const kVectors = R"(
.macro VECTOR name
.ifdef \name
  .word \name
.else
  .word unexpected
.endif
.endm
.section .vectors, "a"
  .word 0x20010000
  .word start
  VECTOR nmi
  VECTOR hardfault
  VECTOR memmanage
  VECTOR busfault
  VECTOR usagefault
  .word 0, 0, 0, 0
  VECTOR svcall
  .word 0, 0
  VECTOR pendsv
  VECTOR systick
  VECTOR irq0
  VECTOR irq1
  VECTOR irq2
)";

// One program and what it must leave behind: the log tells which code ran and in what order, the
// trace how exceptions were entered and left, and the words hold values that the program saved.
struct Case {
    const char* name;
    const char* program;  // defines reset and the handlers it uses
    // The ids given to LOG, in the order they ran. A stray exception adds 0xEE, because unexpected
    // logs that before it loops.
    std::vector<uint8_t> log;
    // "tail X>Y" stands for Y entered straight from X, in place of a return and an enter. A fault
    // is recorded ahead of the entry it causes, and the two names differ on escalation: "fault
    // BusFault", then "enter HardFault".
    std::vector<std::string> trace;
    // Words the program stored at 0x20000100, 0x20000104, ...; checked when given.
    std::vector<uint32_t> words;
};

// NVIC: ISER0 0xE000E100, ISPR0 0xE000E200, IPR 0xE000E400; SCB: AIRCR 0xE000ED0C,
// SHCSR 0xE000ED24, CFSR 0xE000ED28, HFSR 0xE000ED2C, BFAR 0xE000ED38, CPACR 0xE000ED88.
const Case kCases[] = {
    {"a higher priority preempts a running handler (B1.5.4)",
     R"(
.thumb_func
reset:
  STOREB 0xE000E400, 0x80
  STOREB 0xE000E401, 0x40
  STORE 0xE000E100, 3
  LOG 1
  STORE 0xE000E200, 1
  isb
  LOG 2
  b .
.thumb_func
irq0:
  push {lr}
  LOG 10
  STORE 0xE000E200, 2
  isb
  LOG 11
  pop {pc}
.thumb_func
irq1:
  LOG 20
  bx lr
)",
     {1, 10, 20, 11, 2},
     {"enter IRQ0", "enter IRQ1", "return IRQ1", "return IRQ0"},
     {}},
    {"a lower priority waits and is tail-chained, no unstacking between (B1.5.12)",
     R"(
.thumb_func
reset:
  STOREB 0xE000E400, 0x40
  STOREB 0xE000E401, 0x80
  STORE 0xE000E100, 3
  LOG 1
  STORE 0xE000E200, 1
  isb
  LOG 2
  b .
.thumb_func
irq0:
  LOG 10
  STORE 0xE000E200, 2
  isb
  LOG 11
  bx lr
.thumb_func
irq1:
  LOG 20
  bx lr
)",
     {1, 10, 11, 20, 2},
     {"enter IRQ0", "tail IRQ0>IRQ1", "return IRQ1"},
     {}},
    {"PRIMASK holds all; then priority, then the lower number first (B1.5.4)",
     R"(
.thumb_func
reset:
  STOREB 0xE000E400, 0x80
  STOREB 0xE000E401, 0x40
  STOREB 0xE000E402, 0x40
  STORE 0xE000E100, 7
  LOG 1
  cpsid i
  STORE 0xE000E200, 7
  isb
  LOG 3
  cpsie i
  isb
  LOG 2
  b .
.thumb_func
irq0:
  LOG 10
  bx lr
.thumb_func
irq1:
  LOG 20
  bx lr
.thumb_func
irq2:
  LOG 30
  bx lr
)",
     {1, 3, 20, 30, 10, 2},
     {"enter IRQ1", "tail IRQ1>IRQ2", "tail IRQ2>IRQ0", "return IRQ0"},
     {}},
    {"BASEPRI masks its priority and lower ones only (B1.5.4)",
     R"(
.thumb_func
reset:
  STOREB 0xE000E400, 0x80
  STOREB 0xE000E401, 0x20
  STORE 0xE000E100, 3
  LOG 1
  movs r3, #0x40
  msr basepri, r3
  STORE 0xE000E200, 1
  isb
  LOG 3
  STORE 0xE000E200, 2
  isb
  LOG 4
  movs r3, #0
  msr basepri, r3
  isb
  LOG 2
  b .
.thumb_func
irq0:
  LOG 10
  bx lr
.thumb_func
irq1:
  LOG 20
  bx lr
)",
     {1, 3, 20, 4, 10, 2},
     {"enter IRQ1", "return IRQ1", "enter IRQ0", "return IRQ0"},
     {}},
    {"PRIGROUP: the same group priority does not preempt (B1.5.4)",
     R"(
.thumb_func
reset:
  STORE 0xE000ED0C, 0x05FA0500
  STOREB 0xE000E400, 0x60
  STOREB 0xE000E401, 0x40
  STORE 0xE000E100, 3
  LOG 1
  STORE 0xE000E200, 1
  isb
  LOG 2
  b .
.thumb_func
irq0:
  LOG 10
  STORE 0xE000E200, 2
  isb
  LOG 11
  bx lr
.thumb_func
irq1:
  LOG 20
  bx lr
)",
     {1, 10, 11, 20, 2},
     {"enter IRQ0", "tail IRQ0>IRQ1", "return IRQ1"},
     {}},
    {"CONTROL.FPCA: the 26-word frame, EXC_RETURN 0xFFFFFFE9, S0 restored (B1.5.6, B1.5.8)",
     R"(
.thumb_func
reset:
  STORE 0xE000ED88, 0x00F00000
  dsb
  isb
  STORE 0xE000E100, 1
  ldr r3, =0x3F800000
  vmov s0, r3
  LOG 1
  mov r3, sp
  ldr r0, =0x20000104
  str r3, [r0]
  STORE 0xE000E200, 1
  isb
  vmov r3, s0
  ldr r0, =0x2000010C
  str r3, [r0]
  LOG 2
  b .
.thumb_func
irq0:
  LOG 10
  ldr r0, =0x20000100
  str lr, [r0]
  mov r3, sp
  ldr r0, =0x20000108
  str r3, [r0]
  ldr r3, =0x40000000
  vmov s0, r3
  bx lr
)",
     {1, 10, 2},
     {"enter IRQ0", "return IRQ0"},
     {0xFFFFFFE9u, 0x20010000u, 0x20010000u - 0x68u, 0x3F800000u}},
    {"an FP instruction before CPACR grants CP10/CP11: UsageFault NOCP at it (B3.2.20)",
     R"(
.thumb_func
reset:
  STORE 0xE000ED24, 0x00040000
  LOG 1
  ldr r3, =fp_insn
  ldr r0, =0x20000104
  str r3, [r0]
.thumb_func
fp_insn:
  vmov s0, r3
  LOG 2
  b .
.thumb_func
usagefault:
  LOG 40
  ldr r0, =0xE000ED28
  ldr r1, [r0]
  ldr r0, =0x20000100
  str r1, [r0]
  ldr r1, [sp, #24]
  ldr r0, =0x20000108
  str r1, [r0]
  b .
)",
     {1, 40},
     {"fault UsageFault", "enter UsageFault"},
     {0x00080000u, 0, 0}},
    {"a fault whose handler is disabled escalates to HardFault, FORCED (B1.5.4)",
     R"(
.thumb_func
reset:
  LOG 1
  ldr r3, =0x30000000
  ldr r3, [r3]
  LOG 2
  b .
.thumb_func
hardfault:
  LOG 50
  ldr r0, =0xE000ED28
  ldr r1, [r0]
  ldr r0, =0x20000100
  str r1, [r0]
  ldr r0, =0xE000ED2C
  ldr r1, [r0]
  ldr r0, =0x20000104
  str r1, [r0]
  ldr r0, =0xE000ED38
  ldr r1, [r0]
  ldr r0, =0x20000108
  str r1, [r0]
  b .
)",
     {1, 50},
     {"fault BusFault", "enter HardFault"},
     {0x00008200u, 0x40000000u, 0x30000000u}},
    {"an MPU no-access region: MemManage with DACCVIOL and MMFAR (B3.5)",
     R"(
.thumb_func
reset:
  STORE 0xE000ED98, 0
  STORE 0xE000ED9C, 0x20008000
  STORE 0xE000EDA0, 0x1000000F
  STORE 0xE000ED94, 5
  STORE 0xE000ED24, 0x00010000
  dsb
  isb
  LOG 1
  ldr r3, =0x20008010
  ldr r3, [r3]
  LOG 2
  b .
.thumb_func
memmanage:
  LOG 60
  ldr r0, =0xE000ED28
  ldr r1, [r0]
  ldr r0, =0x20000100
  str r1, [r0]
  ldr r0, =0xE000ED34
  ldr r1, [r0]
  ldr r0, =0x20000104
  str r1, [r0]
  b .
)",
     {1, 60},
     {"fault MemManage", "enter MemManage"},
     {0x00000082u, 0x20008010u}},
    {"the memory map: flash is not writable, CCM not executable (RM0090 2.3)",
     R"(
.thumb_func
reset:
  STORE 0x20000100, 0
  STORE 0xE000ED24, 0x00020000
  LOG 1
  ldr r3, =0x08000000
  str r3, [r3]
  LOG 2
  ldr r3, =0x10000001
  bx r3
.thumb_func
busfault:
  LOG 70
  ldr r0, =0xE000ED28
  ldr r1, [r0]
  str r1, [r0]
  ldr r0, =0x20000100
  ldr r2, [r0]
  adds r2, #1
  str r2, [r0]
  str r1, [r0, r2, lsl #2]
  cmp r2, #2
  bge .
  ldr r1, [sp, #24]
  adds r1, #2
  str r1, [sp, #24]
  bx lr
)",
     {1, 70, 2, 70},
     {"fault BusFault", "enter BusFault", "return BusFault", "fault BusFault", "enter BusFault"},
     {2, 0x00008200u, 0x00000100u}},
    {"SVC is taken at once and returns after itself (B1.5.6)",
     R"(
.thumb_func
reset:
  LOG 1
  svc #0
  LOG 2
  b .
.thumb_func
svcall:
  LOG 11
  bx lr
)",
     {1, 11, 2},
     {"enter SVCall", "return SVCall"},
     {}},
    {"WFI sleeps until the tick and goes on after its handler (B1.5.19)",
     R"(
.thumb_func
reset:
  STORE 0xE000E014, 15999
  STORE 0xE000E010, 7
  LOG 1
  wfi
  LOG 2
  b .
.thumb_func
systick:
  LOG 15
  STORE 0xE000E010, 0
  bx lr
)",
     {1, 15, 2},
     {"enter SysTick", "return SysTick"},
     {}},
};

// gtest names a case by its index; this is what it prints for the parameter.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Links `source` for flash between the tests' prelude and vectors; empty on failure.
std::vector<uint8_t> assemble(const std::string& name, const std::string& source) {
    // The table's 19 words (76 bytes) sit at the start of flash, well below the code at
    // 0x08000200. objcopy's binary begins at the lowest address, so byte 0 of the image is the
    // first vector word.
    return emu_test::assemble(name, kPrelude + source + kVectors,
                              "--section-start=.vectors=0x08000000 -Ttext=0x08000200");
}

// Carries the options into run_case, which takes no arguments. A test fills it before sim::run,
// starting from a fresh MachineOptions so that no image or flag of an earlier test remains.
emu::MachineOptions g_options;

// An error is printed but the result stays 0, so the verdict rests on what the tests read from
// memory, trace and figures afterwards.
int run_case() {
    std::string error;
    if (!emu::run_image(g_options, error))
        std::fprintf(stderr, "%s\n", error.c_str());
    return 0;
}

class ExceptionModel : public ::testing::TestWithParam<Case> {};

// Runs one table entry for a fixed simulated time, then reads the results back from the emulated
// RAM and from the machine's own record.
TEST_P(ExceptionModel, RunsAsTheManualSays) {
    const Case& c = GetParam();
    // file_name cuts at 40 characters, so case names have to differ within those; otherwise two
    // cases would write the same .s, .o and .bin files. The prefix keeps them apart from the cycle
    // tests' files.
    const std::string file = "exc_" + emu_test::file_name(c.name);
    g_options = emu::MachineOptions{};
    g_options.flash_image = assemble(file, c.program);
    ASSERT_FALSE(g_options.flash_image.empty()) << "could not assemble " << file;
    // Set before the run, since the trace compared below is recorded while the program executes.
    g_options.record_exceptions = true;
    sim::reset();
    sim::RunOptions run;
    // The programs end in an endless branch, so time has to bound the run. 3 ms leaves room for
    // the slowest case, whose SysTick comes after 1 ms.
    run.run_for_ns = 3'000'000;
    run.spin_mover = false;
    sim::run(run_case, run);

    // The program's own write pointer: start sets it to 0x20000010 and LOG adds 1 per entry, so
    // five entries leave 0x20000015.
    uint32_t log_end = 0;
    ASSERT_TRUE(emu::read_memory(0x20000000u, &log_end, 4));
    // Checked before the subtraction below, which would wrap to a huge size for a smaller value.
    // The upper bound allows 48 entries and stays clear of the words at 0x20000100.
    ASSERT_GE(log_end, 0x20000010u);
    ASSERT_LE(log_end, 0x20000040u);
    std::vector<uint8_t> log(log_end - 0x20000010u);
    ASSERT_TRUE(emu::read_memory(0x20000010u, log.data(), static_cast<uint32_t>(log.size())));
    EXPECT_EQ(log, c.log);

    std::vector<std::string> trace;
    // The search for the next space starts at 6, just past "fault ", so the cut falls after the
    // kind. With no further space, substr keeps the whole string.
    for (const auto& t : emu::exception_trace()) {
        // A fault's record starts with its kind; the rest (PC, symbol) is for people.
        trace.push_back(t.rfind("fault ", 0) == 0 ? t.substr(0, t.find(' ', 6)) : t);
    }
    // The log alone cannot tell tail-chaining from a return followed by a new entry, as both run
    // the same handlers in the same order; the trace can.
    EXPECT_EQ(trace, c.trace);
    // Word i lies at 0x20000100 + 4 * i. In the CONTROL.FPCA case word 2 is the handler's stack
    // pointer, 0x68 = 104 bytes or 26 words below the one saved before the interrupt.
    for (size_t i = 0; i < c.words.size(); ++i) {
        uint32_t v = 0;
        ASSERT_TRUE(emu::read_memory(0x20000100u + 4 * static_cast<uint32_t>(i), &v, 4));
        // An expected 0 means "not compared". The NOCP case uses it for two code addresses that
        // depend on where the linker puts the program.
        if (c.words[i] != 0)
            EXPECT_EQ(v, c.words[i]) << "word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExceptionModel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // gtest allows only letters, digits and underscores here, which the
                             // case names break. The number is also the index into kCases.
                             return "case" + std::to_string(info.index);
                         });

// The stacked PC of the NOCP fault is the FP instruction itself; the WFI slept a tick.
TEST(ExceptionModelDetails, NocpStacksTheFaultingInstruction) {
    g_options = emu::MachineOptions{};
    // Chosen by position: 6 is the NOCP case, and an entry inserted before it in kCases shifts the
    // index. The file name is its own, so the table test's files are not overwritten.
    g_options.flash_image = assemble("exc_nocp_pc", kCases[6].program);
    ASSERT_FALSE(g_options.flash_image.empty());
    sim::reset();
    sim::RunOptions run;
    run.run_for_ns = 1'000'000;
    run.spin_mover = false;
    sim::run(run_case, run);
    uint32_t fp_insn = 0, stacked = 0;
    // The program stores the label's address here before it reaches the instruction. The handler
    // then copies [sp, #24] to 0x20000108: the PC is the seventh word of the frame, after r0-r3,
    // r12 and lr, and the handler has pushed nothing on top.
    ASSERT_TRUE(emu::read_memory(0x20000104u, &fp_insn, 4));
    ASSERT_TRUE(emu::read_memory(0x20000108u, &stacked, 4));
    // The label is a .thumb_func, so its loaded address has bit 0 set, while the stacked PC has it
    // clear.
    EXPECT_EQ(stacked, fp_insn & ~1u);
}

TEST(ExceptionModelDetails, WfiSleepsUntilTheTick) {
    g_options = emu::MachineOptions{};
    // Index 11 is the WFI case; like the 6 above, it depends on the order of kCases.
    g_options.flash_image = assemble("exc_wfi_sleep", kCases[11].program);
    ASSERT_FALSE(g_options.flash_image.empty());
    sim::reset();
    sim::RunOptions run;
    // Goes on well past the tick. The handler turns SysTick off, so no second tick follows, and
    // after the one wfi the program spins awake.
    run.run_for_ns = 3'000'000;
    run.spin_mover = false;
    sim::run(run_case, run);
    // 16000 cycles at 16 MHz: the tick comes 1 ms after SysTick's enable.
    EXPECT_GT(emu::figures().sleep_ns, 990'000u);
    // Strictly below 1 ms, because the LOG between the timer's enable and the wfi runs awake. The
    // lower bound leaves 10 us for that, 160 cycles at 16 MHz.
    EXPECT_LT(emu::figures().sleep_ns, 1'000'000u);
}

}  // namespace
