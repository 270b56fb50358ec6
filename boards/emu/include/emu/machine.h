// The board image in an instruction-set emulator: a Cortex-M4F (Unicorn's Thumb-2 and FPU) with
// our own M-profile layer, wired to the simulated board's models.
//
// What Unicorn 2.0.1 gives and what it does not (found by running small programs under it):
// it executes Thumb-2 and the FPU, keeps PRIMASK, BASEPRI, CONTROL and the banked stack
// pointers, and stops at WFI (uc_emu_start returns with PC after it). It has no NVIC, no
// SysTick and no exception entry of its own: a branch to an EXC_RETURN value reaches our
// interrupt hook as an "exception exit" (and loops there if nothing handles it); SVC and
// undefined instructions reach it too. It runs FP instructions whatever CPACR says. So
// this layer does, from the ARMv7-M architecture reference manual (B1.5, B3.2, B3.5):
//   - exceptions: NVIC enable/pending/active and priorities with PRIGROUP, the system
//     handlers' priorities and enables (SHPR, SHCSR), entry with the 8-word frame or the
//     26-word one when CONTROL.FPCA is set, EXC_RETURN, preemption by group priority,
//     tail-chaining, PRIMASK and BASEPRI, escalation to HardFault, lockup;
//   - WFI: the clock moves to the next scheduled event until an interrupt is pending;
//   - faults to the image's own handlers: CPACR (NOCP UsageFault), the MPU's no-access
//     regions (MemManage), the memory map (unmapped or CCM fetch: BusFault; a store to
//     flash: BusFault), undefined instructions, SVC; reported with PC and symbol;
//   - time: cycles per instruction and flash wait states (emu/cycles.h) at the core clock
//     the RCC model gives, on the simulator's clock, so that every model keeps time.
// Interrupts are taken between translated blocks, where the block hook runs: a few
// instructions after the line rose at most, as on the chip where the latency is 12 cycles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/elf_image.h"

namespace emu {

struct RunFigures {
    uint64_t instructions = 0;
    uint64_t busy_cycles = 0;     // instructions, wait states and exception entries
    uint64_t handler_cycles = 0;  // of those, in handler mode (entry to the return to thread)
    uint64_t sleep_ns = 0;        // in WFI
    uint64_t flash_misses = 0;
    uint64_t flash_hits = 0;
    uint64_t exceptions_taken = 0;
    uint64_t faults = 0;
    uint32_t lowest_sp = 0xFFFFFFFFu;  // deepest main stack seen at an exception entry
    uint32_t deepest_stack_bytes = 0;  // the main stack's high-water mark
};

// One event of the run the tools print or test: a fault taken, a lockup.
struct FaultReport {
    uint64_t t_ns;
    std::string text;
};

struct MachineOptions {
    std::string elf_path;
    // Moves the main stack pointer down to `overflow_stack_to` at `overflow_at_ns` (0: never),
    // so that the next pushes go below: a stack overflow provoked from outside the image.
    uint64_t overflow_at_ns = 0;
    uint32_t overflow_stack_to = 0;
    bool trace_exceptions = false;
    // Instead of an ELF: raw bytes for flash at 0x08000000 (its alias at 0 holds the vectors).
    std::vector<uint8_t> flash_image;
    // Keep every exception entry, tail-chain and return for exception_trace().
    bool record_exceptions = false;
    // The ART accelerator's prefetch as the image sets it (-1), or forced off (0) or on (1):
    // what FLASH_ACR 0x705 would change in the cycle estimate.
    int prefetch = -1;
    // Tally the estimated cycles by function for profile() (a map lookup per block run).
    bool profile = false;
};

// Loads the ELF and runs it from reset as the main function of sim::run (call it from the
// function given to sim::run, after sim::reset() and the models' set-up). Returns when the
// run ends; false, with a reason, if the image cannot be loaded.
bool run_image(const MachineOptions& options, std::string& error);

// What the last run did.
RunFigures figures();
std::vector<FaultReport> faults();
// Called with each fault as it is taken (after the run's set-up, before run_image).
void on_fault(std::function<void(const FaultReport&)> listener);
bool locked_up();
// "enter SysTick", "tail PendSV>IRQ0", "return IRQ0", "fault ..." in order (record_exceptions).
std::vector<std::string> exception_trace();
const ElfImage& image();

// Calls of a function of the image, seen at its entry and at its return (to the LR it was
// entered with; for functions that do not recurse): for the tools' events and the figures.
// `function` is the symbol as in the ELF (mangled for C++). Ask before the run.
struct CallWatch {
    std::string function;
    std::function<void(const uint32_t args[4])> on_entry;  // R0..R3
    std::function<void(uint32_t result)> on_return;        // R0
};
void watch_calls(CallWatch watch);

// Busy cycles from entry to return of each watched function (interrupts taken meanwhile
// included), after the run.
struct FunctionWatch {
    std::string function;
    uint64_t calls = 0;
    uint64_t longest_cycles = 0;
    uint64_t total_cycles = 0;
    uint64_t longest_instructions = 0;  // of the call that took longest_cycles
};
std::vector<FunctionWatch> watched_functions();

// Where the cycles went, with MachineOptions::profile: per function of the image (by its
// symbol table), the estimated cycles of its instructions (taken-branch refills and flash
// wait states included, exception entries not), most first.
struct FunctionProfile {
    std::string function;
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    uint64_t flash_wait_cycles = 0;  // of cycles
};
std::vector<FunctionProfile> profile();

// The image's memory (RAM, CCM, flash) as the core sees it; false unless all of it is mapped.
bool read_memory(uint32_t address, void* out, uint32_t length);

// The emulated time now, in ns: the simulator's clock and what the core ran since it caught up.
uint64_t now_ns();

// The longest stretch in which PRIMASK or BASEPRI kept interrupt `irq` out, in ns (its NVIC
// enable is the driver's business: watch its mask calls for that). Ask before the run.
void watch_masking(int irq);
uint64_t longest_masked_ns();

}  // namespace emu
