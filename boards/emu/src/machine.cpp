// The emulated Cortex-M4F: memory map, system control space, exceptions, time (see emu/machine.h).
#include "emu/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "emu/cycles.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4xx.h"

namespace emu {
namespace {

// ---- The memory map (RM0090 2.3, table 1; 2.4 boot from main flash) ------------------------

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr uint32_t kFlashSize = 1024u * 1024u;
constexpr uint32_t kSramBase = 0x20000000u;
constexpr uint32_t kSramSize = 128u * 1024u;  // SRAM1 and SRAM2, contiguous
constexpr uint32_t kCcmBase = 0x10000000u;
constexpr uint32_t kCcmSize = 64u * 1024u;
constexpr uint32_t kPageSize = 1024u;  // Unicorn's for ARM: the MPU's no-access pages

// Peripheral address ranges (RM0090 2.3): APB1, APB2, AHB1 together; AHB2 (USB OTG FS, ...).
constexpr uint32_t kApbAhb1Base = 0x40000000u;
constexpr uint32_t kApbAhb1Size = 0x00080000u;
constexpr uint32_t kAhb2Base = 0x50000000u;
constexpr uint32_t kAhb2Size = 0x00060C00u;
constexpr uint32_t kOtgFsBase = 0x50000000u;
constexpr uint32_t kOtgFsWindow = 0x00020000u;  // its registers and FIFO windows
// A page of the reserved space (RM0090 2.3: nothing between CCM and system memory) holding
// one `b .`, where the emulator parks the core between two of its own runs.
constexpr uint32_t kParkBase = 0x1FF00000u;
// The private peripheral bus: SCS, DWT, FPB, ITM (ARMv7-M B3.1).
constexpr uint32_t kPpbBase = 0xE0000000u;
constexpr uint32_t kPpbSize = 0x00100000u;

// ---- Exceptions (ARMv7-M B1.5.2) ----------------------------------------------------

constexpr int kNmi = 2;
constexpr int kHardFault = 3;
constexpr int kMemManage = 4;
constexpr int kBusFault = 5;
constexpr int kUsageFault = 6;
constexpr int kSvCall = 11;
constexpr int kPendSv = 14;
constexpr int kSysTick = 15;
constexpr int kFirstIrq = 16;
constexpr int kIrqCount = 82;  // STM32F407
// Comes to 98. The per-exception arrays are indexed by exception number, so IRQ n sits at 16 + n,
// and the scans over them start at 2 because 0 is thread mode and 1 is Reset.
constexpr int kExceptionCount = kFirstIrq + kIrqCount;

// CFSR bits (B3.2.15).
constexpr uint32_t kDaccviol = 1u << 1;
// Bits 0 to 7 belong to MemManage, 8 to 15 to BusFault and 16 to 31 to UsageFault; take_fault ORs
// them into one word, so bits of earlier faults stay until the image clears them.
constexpr uint32_t kMstkerr = 1u << 4;
constexpr uint32_t kMmarvalid = 1u << 7;
constexpr uint32_t kIbuserr = 1u << 8;
constexpr uint32_t kPreciserr = 1u << 9;
constexpr uint32_t kBfarvalid = 1u << 15;
constexpr uint32_t kUndefinstr = 1u << 16;
constexpr uint32_t kInvstate = 1u << 17;
constexpr uint32_t kNocp = 1u << 19;
constexpr uint32_t kUnaligned = 1u << 24;
constexpr uint32_t kDivbyzero = 1u << 25;
// HFSR.
constexpr uint32_t kForced = 1u << 30;

// QEMU's exception numbers as Unicorn hands them to the interrupt hook.
constexpr uint32_t kExcpUdef = 1;
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpPrefetchAbort = 3;
constexpr uint32_t kExcpDataAbort = 4;
constexpr uint32_t kExcpBkpt = 7;
constexpr uint32_t kExcpExceptionExit = 8;
constexpr uint32_t kExcpNocp = 17;
constexpr uint32_t kExcpInvstate = 18;
constexpr uint32_t kExcpUnaligned = 22;
constexpr uint32_t kExcpDivbyzero = 23;

// Expects a number from 0 to kExceptionCount - 1. Numbers from 16 up are printed as interrupts
// counted from zero, so 54 gives "IRQ38".
std::string exception_name(int n) {
    static constexpr const char* kNames[] = {
        "thread", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "?7",
        "?8",     "?9",    "?10", "SVCall",    "DebugMon",  "?13",      "PendSV",     "SysTick"};
    if (n < kFirstIrq)
        return kNames[n];
    return "IRQ" + std::to_string(n - kFirstIrq);
}

// Why the engine came back to run_loop. run_loop sets kNone before each start and the hooks store
// another value when they end the run, so kNone afterwards means that Unicorn stopped by itself,
// as on a WFI or an internal error.
enum class Stop : uint8_t { kNone, kEnd, kFault, kStepProtected, kFpCheck, kLockup };

// One synchronous fault on its way to take_fault. `address` counts just where `cfsr` carries
// MMARVALID or BFARVALID; `pc` becomes the stacked return address, so a handler that simply
// returns runs that address again.
struct PendingFault {
    int exception = 0;
    uint32_t cfsr = 0;
    uint32_t address = 0;
    uint32_t pc = 0;
    std::string what;
};

// The whole state of one emulated run. The core registers live in Unicorn; what Unicorn does not
// model for this board (NVIC, system control space, MPU, time, statistics) is kept here and
// changed by the hooks and the run loop.
struct Machine {
    Machine() = default;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    // The body runs before the members are destroyed, so Unicorn is closed while the flash, SRAM,
    // CCM and park buffers mapped into it by pointer still exist. `uc` is null when loading failed
    // before uc_open.
    ~Machine() {
        if (uc != nullptr)
            uc_close(uc);
    }

    uc_engine* uc = nullptr;
    ElfImage elf;
    MachineOptions options;
    // These buffers are the memory itself: Unicorn maps them by pointer, the simulator's bus
    // masters get the same pointers, and host_at hands them to this layer. Their contents are
    // undefined until map_memory fills them.
    std::unique_ptr<uint8_t[]> flash{new uint8_t[kFlashSize]};
    std::unique_ptr<uint8_t[]> sram{new uint8_t[kSramSize]};
    std::unique_ptr<uint8_t[]> ccm{new uint8_t[kCcmSize]};

    // NVIC and the system handlers.
    std::array<uint8_t, kExceptionCount> priority{};
    std::array<bool, kExceptionCount> enabled{};  // IRQs only; system handlers: SHCSR
    // Set by pend and cleared on entry, on a tail-chain or by the image. `attention` below is the
    // cheap summary that on_block tests, so that the scan over 98 exceptions runs just when
    // something may have changed.
    std::array<std::atomic<bool>, kExceptionCount> pending{};
    std::array<bool, kExceptionCount> active{};
    std::atomic<bool> attention{false};  // something pending: look at it between blocks
    uint32_t prigroup = 0;
    uint32_t vtor = 0;
    uint32_t scr = 0;
    uint32_t ccr = 0x00000200u;  // STKALIGN
    uint32_t shcsr = 0;
    uint32_t cfsr = 0;
    uint32_t hfsr = 0;
    uint32_t mmfar = 0;
    uint32_t bfar = 0;
    // Zero at reset, so floating-point instructions raise NOCP until the image grants CP10 and
    // CP11 here; on_block tests the bits.
    uint32_t cpacr = 0;
    uint32_t fpccr = 0xC0000000u;  // ASPEN, LSPEN
    uint32_t fpcar = 0;
    uint32_t fpdscr = 0;
    uint32_t demcr = 0;
    uint32_t dwt_ctrl = 0;
    uint64_t dwt_base = 0;  // CYCCNT = busy cycles - base, while enabled
    // MPU (B3.5): 8 regions.
    uint32_t mpu_ctrl = 0;
    uint32_t mpu_rnr = 0;
    std::array<uint32_t, 8> rbar{};
    std::array<uint32_t, 8> rasr{};
    // RAM pages that apply_mpu has closed. The list is what allows them to be opened again when
    // the regions change or when one access has to be stepped over.
    std::vector<uint32_t> protected_pages;

    // Time.
    uint32_t core_hz = 16'000'000;
    uint64_t carry = 0;        // cycles x 1e9 not yet a whole ns
    // Simulated time is the simulator's clock plus this lag; now_ns adds the two. Code that hands
    // control to the simulator calls flush_time first so that the models see the true time.
    uint64_t lag_ns = 0;       // spent but not yet on the simulator's clock
    uint64_t flush_at_ns = 0;  // lag at which the clock must catch up (the next event)
    // One slot of a direct-mapped cache in front of block_costs. The initial key of all ones
    // cannot match a real one, whose 32-bit address is shifted by 16 and leaves the top bits zero.
    struct CachedCost {
        uint64_t key = ~0ull;
        const BlockCost* cost = nullptr;
    };
    std::array<CachedCost, 4096> recent_costs{};
    FlashFetch flash_fetch;
    // Costs by block start and size. recent_costs keeps pointers to the values, which stay valid
    // while the map grows because unordered_map does not move its elements; erasing an entry would
    // leave such a pointer dangling.
    std::unordered_map<uint64_t, BlockCost> block_costs;
    struct BlockTally {
        uint64_t cycles = 0;
        uint64_t instructions = 0;
        uint64_t flash_wait_cycles = 0;
    };
    std::unordered_map<uint32_t, BlockTally> profile;  // by block start
    // Address just past the block last charged. It tells a fall-through from a jump, and after a
    // fault it gives the block's size, since Unicorn then leaves PC at the block's start.
    uint32_t previous_end = 0;
    BlockEnd previous_kind = BlockEnd::kFallThrough;
    // The next block was reached by exception entry or return, or is the first one, so comparing
    // its address with previous_end says nothing about a taken branch.
    bool after_exception = true;
    // Set on entry from thread mode and left alone by nesting and tail-chaining, so one stretch
    // covers all handlers up to the return to thread mode.
    uint64_t handler_since_cycles = 0;  // busy cycles when handler mode was entered from thread

    // The run.
    Stop stop = Stop::kNone;
    PendingFault fault;
    bool fault_is_write = false;
    bool fault_is_fetch = false;
    uint32_t fp_check_pc = 0;
    std::array<uint8_t, kPageSize> park{};
    // Set together with fp_check_pc and fp_check_size by on_block and used by run_loop for
    // Stop::kFpCheck: the run ends at fp_check_pc plus this count, and the size bounds the
    // translation to drop.
    uint32_t fp_check_count = 0;  // bytes before the FP instruction
    uint32_t fp_check_size = 0;
    bool in_fp_check = false;  // running the instructions before a faulting FP one
    bool lockup = false;
    RunFigures figures;
    std::vector<FaultReport> reports;
    std::vector<std::string> trace;
    bool overflow_done = false;

    // Watches.
    struct Watch {
        CallWatch calls;
        FunctionWatch figures;
        uint32_t address = 0;
        // True between the entry and the arrival at return_to. While it is set, another arrival at
        // the function's address does not start a new call, so recursion counts as part of the
        // outer call.
        bool inside = false;
        uint32_t return_to = 0;
        uint64_t entered_cycles = 0;
        uint64_t entered_instructions = 0;
    };
    std::vector<Watch> watches;
    // The watched IRQ number, or -1 for no watch, in which case note_masking returns at once.
    int masked_irq = -1;
    bool masked_seen_enabled = false;
    bool masked_now = false;
    uint64_t masked_since = 0;
    // figures.sleep_ns when the mask went up; the difference at the end is the sleep to leave out
    // of the stretch.
    uint64_t masked_sleep_at = 0;
    uint32_t masked_from = 0;
    bool mask_may_have_changed = false;
    uint64_t masked_longest = 0;
};

// Keeps the machine alive after run_image returns, so the result functions can still read it; the
// next run_image replaces it.
std::unique_ptr<Machine> g_owner;
Machine* g_machine = nullptr;
// Requests outlive a run: each run_image resolves them against its own ELF and makes fresh watches
// from them.
std::vector<CallWatch> g_watch_requests;
int g_mask_request = -1;
std::function<void(const FaultReport&)> g_fault_listener;

// Needs a machine made by run_image; there is no null check, so the public functions that may be
// called earlier test g_machine themselves.
Machine& m() {
    return *g_machine;
}

}  // namespace
uint64_t now_ns();
namespace {

// ---- Memory the emulator layer reads and writes itself ----------------------------------

uint8_t* host_at(uint32_t address, uint32_t length) {
    // Compares by subtraction so that nothing wraps near the top of the address space, and
    // requires the whole span to fit. For SRAM at 0x2001FFFE with length 4 the offset is 0x1FFFE,
    // which leaves 2 bytes, so the span is refused.
    auto in = [&](uint32_t base, uint32_t size) {
        return address >= base && address - base <= size && length <= size - (address - base);
    };
    if (in(kSramBase, kSramSize))
        return m().sram.get() + (address - kSramBase);
    if (in(kCcmBase, kCcmSize))
        return m().ccm.get() + (address - kCcmBase);
    if (in(kFlashBase, kFlashSize))
        return m().flash.get() + (address - kFlashBase);
    // Flash also appears at address 0, from which the core boots; both addresses lead to the same
    // buffer.
    if (in(0, kFlashSize))
        return m().flash.get() + address;
    return nullptr;
}

// Leaves `value` untouched on failure, so callers set it to a default first. Goes straight to the
// host buffer, past the MPU and without spending time.
bool read_word(uint32_t address, uint32_t& value) {
    const uint8_t* p = host_at(address, 4);
    if (p == nullptr)
        return false;
    std::memcpy(&value, p, 4);
    return true;
}

// Serves the stacking in enter, hence the refusal of flash at both of its addresses: a stack
// pointer that has run into flash must not alter the image.
bool write_word(uint32_t address, uint32_t value) {
    if (address >= kFlashBase && address < kFlashBase + kFlashSize)
        return false;
    uint8_t* p = host_at(address, 4);
    if (p == nullptr || address < kFlashSize)
        return false;
    std::memcpy(p, &value, 4);
    return true;
}

// SP is banked: Unicorn gives the stack that the current mode and CONTROL select, which is why
// exception entry and return must change mode, CONTROL and SP in a fixed order.
uint32_t reg(int id) {
    uint32_t v = 0;
    uc_reg_read(m().uc, id, &v);
    return v;
}

void set_reg(int id, uint32_t v) {
    uc_reg_write(m().uc, id, &v);
}

// Records the text with the current time, then calls the listener. The listener gets a reference
// into `reports`, which a later report may invalidate when the vector grows, so it should copy
// what it keeps.
void report(const std::string& text) {
    std::fprintf(stderr, "emu: %s\n", text.c_str());
    if (m().options.record_exceptions)
        m().trace.push_back("fault " + text);
    m().reports.push_back(FaultReport{now_ns(), text});
    if (g_fault_listener)
        g_fault_listener(m().reports.back());
}

std::string where(uint32_t pc) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08X", pc);
    return std::string(text) + " (" + m().elf.describe(pc) + ")";
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// ---- Time -------------------------------------------------------------------------------

// The simulator's clock catches up with the instructions run so far. Nothing but the
// emulated core runs between two scheduled events, so the clock may lag behind the core
// until the next event falls due (or a register access, which must see the true time).
constexpr uint64_t kMostLagNs = 20'000;

// Must run before anything that reads or changes simulator state, and again after it, because the
// access may have scheduled an earlier event; even with no lag it recomputes flush_at_ns.
void flush_time() {
    Machine& mc = m();
    if (mc.lag_ns > 0) {
        const uint64_t ns = mc.lag_ns;
        // Cleared before the advance: code that runs inside advance_ns and asks now_ns would
        // otherwise count the same time twice, once in the simulator's clock and once as lag.
        mc.lag_ns = 0;
        sim::advance_ns(ns);
    }
    const uint64_t due = sim::next_scheduled_ns();
    const uint64_t now = sim::now_ns();
    // With the next event 5000 ns away the core may run 5000 ns ahead; with one 1 ms away the
    // limit is 20000 ns. An event already due gives 0, so the very next spend flushes.
    mc.flush_at_ns = due > now ? std::min(due - now, kMostLagNs) : 0;
}

// The one place where busy_cycles grows. DWT, handler time and watches are all differences of that
// counter, so cycles charged elsewhere would be missing from them. core_hz must not be zero.
void spend(uint64_t cycles) {
    Machine& mc = m();
    mc.figures.busy_cycles += cycles;
    // Carries the remainder so that fractions of a nanosecond are not lost. At 16 MHz one cycle is
    // 62.5 ns: the first gives 62 with a carry of 8000000, the second (1000000000 + 8000000) /
    // 16000000 = 63 with none, 125 ns in total.
    const uint64_t num = cycles * 1'000'000'000ull + mc.carry;
    mc.lag_ns += num / mc.core_hz;
    mc.carry = num % mc.core_hz;
    if (mc.lag_ns >= mc.flush_at_ns)
        flush_time();
}

}  // namespace

// Correct at any moment, flushed or not, because it adds the lag to the simulator's clock.
uint64_t now_ns() {
    return sim::now_ns() + (g_machine != nullptr ? g_machine->lag_ns : 0);
}

namespace {

// Called at the start and after writes to the RCC and FLASH register slots. The flush comes first,
// so that time spent at the old frequency is on the clock before the new one is read.
void refresh_clock() {
    flush_time();
    m().core_hz = sim::core_clock_hz();
    uint32_t acr = sim::peek_register(FLASH_R_BASE);
    if (m().options.prefetch == 0)
        acr &= ~(1u << 8);
    else if (m().options.prefetch == 1)
        acr |= 1u << 8;
    m().flash_fetch.configure(acr);
}

// ---- Priorities (B1.5.4) -----------------------------------------------------------------

// Group priority of a configurable priority: the bits above PRIGROUP's split.
int group_of(uint32_t prio) {
    // PRIGROUP 3 gives the mask 0xF0, so the four stored bits all count for preemption. PRIGROUP 4
    // gives 0xE0, so 0x40 and 0x50 fall in the same group and cannot preempt each other. PRIGROUP
    // 7 gives 0: everything is one group.
    const uint32_t mask = ~((2u << m().prigroup) - 1u) & 0xFFu;
    return static_cast<int>(prio & mask);
}

// Lower values are more urgent. Reset, NMI and HardFault have fixed negative priorities, so no
// configurable priority, whose minimum is 0, reaches them.
int priority_of(int exception) {
    if (exception == 1)
        return -3;
    if (exception == kNmi)
        return -2;
    if (exception == kHardFault)
        return -1;
    return m().priority[exception];
}

// Grouping applies to configurable priorities; the fixed negative ones pass through, since masking
// them would turn them into positive numbers.
int group_priority_of(int exception) {
    const int p = priority_of(exception);
    return p < 0 ? p : group_of(static_cast<uint32_t>(p));
}

// The execution priority: the highest (lowest value) of the active exceptions' group
// priorities and of PRIMASK, BASEPRI, FAULTMASK (B1.5.4).
int execution_priority(bool ignore_primask = false) {
    // 256 is less urgent than any 8-bit priority, so in thread mode with no mask set even priority
    // 255 can preempt.
    int highest = 256;
    for (int e = 2; e < kExceptionCount; ++e) {
        if (m().active[e])
            highest = std::min(highest, group_priority_of(e));
    }
    // BASEPRI 0 means no masking, not the most urgent level, so it is left out of the minimum.
    const uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xF0u;
    if (basepri != 0)
        highest = std::min(highest, group_of(basepri));
    // PRIMASK raises the level to 0, which holds back configurable priorities but not HardFault
    // and NMI at -1 and -2. sleep_until_woken passes true, because WFI wakes regardless of
    // PRIMASK.
    if (!ignore_primask && (reg(UC_ARM_REG_PRIMASK) & 1u))
        highest = std::min(highest, 0);
    return highest;
}

// The three configurable faults take their enable bit from SHCSR and interrupts from the NVIC; the
// remaining system exceptions cannot be disabled.
bool handler_enabled(int exception) {
    switch (exception) {
        case kMemManage:
            return m().shcsr & (1u << 16);
        case kBusFault:
            return m().shcsr & (1u << 17);
        case kUsageFault:
            return m().shcsr & (1u << 18);
        default:
            return exception < kFirstIrq || m().enabled[exception];
    }
}

// The pending exception that would be taken next (highest priority, then lowest number),
// 0 if none is pending and enabled.
int next_pending() {
    // Compares full priorities, subpriority bits included: they decide the order among pending
    // exceptions, while preemption uses the group alone and is tested by the callers.
    int best = 0;
    for (int e = 2; e < kExceptionCount; ++e) {
        if (!m().pending[e] || !handler_enabled(e))
            continue;
        // The strict comparison in an upward scan lets the lowest number win among equal
        // priorities.
        if (best == 0 || priority_of(e) < priority_of(best))
            best = e;
    }
    return best;
}

void note_masking();

// ---- Exception entry and return (B1.5.6, B1.5.8) ---------------------------------------------

int current_exception() {
    return static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FFu);
}

// Pushes the frame and enters `exception`; the context's next instruction is `return_pc`.
void enter(int exception, uint32_t return_pc) {
    Machine& mc = m();
    const int from = current_exception();
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    const bool fp_frame = control & 4u;
    // Handlers use MSP, so PSP can be the interrupted stack only when the core comes from thread
    // mode with SPSEL set.
    const bool on_psp = from == 0 && (control & 2u);
    uint32_t sp = reg(UC_ARM_REG_SP);
    // 32 bytes for the eight core registers; 104 with floating-point state: S0 to S15 at offset
    // 32, FPSCR at 96 and one reserved word. exception_return must use the same sizes.
    const uint32_t frame_words = fp_frame ? 26 : 8;
    // The frame must start on an 8-byte boundary. SP 0x20001004 less 32 is 0x20000FE4, rounded
    // down to 0x20000FE0, and bit 9 of the stacked xPSR records the padding. On return 0x20000FE0
    // + 32 + 4 gives 0x20001004 again.
    const bool realign = (mc.ccr & (1u << 9)) && (sp & 4u);
    sp = (sp - frame_words * 4) & ~(realign ? 7u : 0u);
    if (realign)
        sp &= ~7u;
    uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    xpsr = (xpsr & ~(1u << 9)) | (realign ? (1u << 9) : 0u);
    const uint32_t frame[8] = {
        reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
        reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), return_pc,          xpsr};
    // Stacking into a no-access MPU region is a MemManage fault (MSTKERR), except for
    // HardFault and NMI while HFNMIENA is clear: the MPU is off for them (B3.5.2).
    bool stack_ok = true;
    const bool mpu_on_for_target =
        (mc.mpu_ctrl & 1u) && !(exception <= kHardFault && !(mc.mpu_ctrl & 2u));
    if (mpu_on_for_target) {
        // Each word of the frame is held against the eight regions, as write_word goes to the host
        // buffer and would pass through the closed pages unnoticed.
        for (uint32_t a = sp; a < sp + frame_words * 4; a += 4) {
            for (int r = 0; r < 8; ++r) {
                const uint32_t rasr = mc.rasr[r];
                if (!(rasr & 1u) || ((rasr >> 24) & 7u) != 0)
                    continue;
                // The SIZE field n stands for 2 to the power n + 1 bytes: 4 gives 32 bytes, 9
                // gives 1024.
                const uint32_t size = 2u << ((rasr >> 1) & 0x1Fu);
                const uint32_t base = mc.rbar[r] & ~(size - 1);
                // The subtraction is unsigned: an address below the base wraps to a large number
                // and fails the test, so one comparison covers both ends.
                if (a - base < size)
                    stack_ok = false;
            }
        }
    }
    bool written = true;
    if (stack_ok) {
        for (uint32_t i = 0; i < 8; ++i) {
            written = write_word(sp + 4 * i, frame[i]) && written;
        }
        if (fp_frame) {
            // The floating-point registers are stored at once during entry, so the frame is
            // complete before the handler's first instruction.
            for (uint32_t i = 0; i < 16; ++i) {
                written = write_word(sp + 32 + 4 * i, reg(UC_ARM_REG_S0 + static_cast<int>(i))) &&
                          written;
            }
            written = write_word(sp + 96, reg(UC_ARM_REG_FPSCR)) && written;
        }
    }
    // Encodes how to undo this entry. Without FP state the result is 0xFFFFFFF1 from a handler,
    // 0xFFFFFFF9 from thread mode on MSP and 0xFFFFFFFD from thread mode on PSP; with FP state bit
    // 4 is clear, giving E1, E9 and ED at the end.
    uint32_t exc_return = 0xFFFFFFE1u;
    if (!fp_frame)
        exc_return |= 0x10u;
    if (from == 0)
        exc_return |= on_psp ? 0xCu : 0x8u;
    // The handler runs on MSP in handler mode with no FP context of its own yet.
    if (on_psp) {
        // PSP keeps the frame's address for the return. Clearing SPSEL makes MSP the current stack
        // for the handler, with its value unchanged since nothing was pushed there.
        set_reg(UC_ARM_REG_PSP, sp);
        set_reg(UC_ARM_REG_CONTROL, control & ~2u);
    } else {
        set_reg(UC_ARM_REG_SP, sp);
    }
    // Taken before the entry cycles are spent, so they count as handler time.
    if (from == 0)
        mc.handler_since_cycles = mc.figures.busy_cycles;
    if (!on_psp && from == 0 && sp < mc.figures.lowest_sp)
        mc.figures.lowest_sp = sp;
    // Clears FPCA after the frame is done, so an exception that nests in this handler stacks the
    // short frame unless the handler has used the FPU itself.
    set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) & ~4u);
    // The handler starts outside any IT block: flags and GE kept, IT/ICI cleared, T set.
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | (1u << 24) | static_cast<uint32_t>(exception));
    set_reg(UC_ARM_REG_LR, exc_return);
    mc.pending[exception] = false;
    mc.active[exception] = true;
    uint32_t vector = 0;
    // The handler's address stands in the table at VTOR plus four times the exception number:
    // SysTick, 15, is at offset 0x3C. `vector` stays 0 if the table lies outside the backed
    // memory.
    read_word(mc.vtor + 4u * static_cast<uint32_t>(exception), vector);
    set_reg(UC_ARM_REG_PC, vector | 1u);
    mc.figures.exceptions_taken++;
    mc.after_exception = true;
    if (mc.options.record_exceptions)
        mc.trace.push_back("enter " + exception_name(exception));
    spend(kExceptionEntryCycles + (fp_frame ? 18u : 0u));
    if (mc.options.trace_exceptions) {
        std::fprintf(stderr, "emu: %llu ns: enter %s from %s at %s\n",
                     static_cast<unsigned long long>(now_ns()), exception_name(exception).c_str(),
                     exception_name(from).c_str(), where(return_pc).c_str());
    }
    if (!stack_ok || !written) {
        // The frame is lost; a derived fault follows the entry.
        mc.cfsr |= kMstkerr;
        report("MemManage: stacking for " + std::string(exception_name(exception)) + " at " +
               hex(sp) + " hits a no-access MPU region");
        mc.pending[kMemManage] = true;
        mc.attention = true;
    }
    note_masking();
}

// Takes a synchronous fault now: to its own handler, or escalated to HardFault when that
// is disabled or cannot preempt (B1.5.4 "priority escalation"); lockup in HardFault or NMI.
void take_fault(const PendingFault& f) {
    Machine& mc = m();
    mc.figures.faults++;
    // Syndrome bits and fault addresses are recorded for the original fault even when HardFault is
    // the one entered, so that its handler can find the cause.
    int target = f.exception;
    mc.cfsr |= f.cfsr;
    if (f.cfsr & kMmarvalid)
        mc.mmfar = f.address;
    if (f.cfsr & kBfarvalid)
        mc.bfar = f.address;
    const int exec = execution_priority();
    // A fault handler must be strictly more urgent than what runs now. MemManage at priority 0 is
    // taken from plain thread mode (0 < 256), but with PRIMASK set the level is 0 and the fault
    // escalates to HardFault.
    if (target != kHardFault && (!handler_enabled(target) || group_priority_of(target) >= exec)) {
        target = kHardFault;
        mc.hfsr |= kForced;
    }
    std::string text = exception_name(f.exception) + " at " + where(f.pc) + ": " + f.what;
    if (target != f.exception)
        text += " (escalated to HardFault)";
    // An execution priority of -1 or -2 means the core is already in HardFault or NMI, where
    // another HardFault cannot be entered. No frame is pushed, and run_loop ends on the lockup
    // flag.
    if (target == kHardFault && exec <= -1) {
        report(text + ": in " + exception_name(current_exception()) + ", the core locks up");
        mc.lockup = true;
        mc.stop = Stop::kLockup;
        return;
    }
    report(text);
    // Stacks the address of the faulting instruction, not of the next one.
    enter(target, f.pc);
}

// Called with PC at the EXC_RETURN value the handler branched to (B1.5.8).
void exception_return(uint32_t exc_return) {
    Machine& mc = m();
    const int returning = current_exception();
    // The top four bits are not compared, and the low five select frame, mode and stack. A value
    // of another form, or a return from an exception that is not active, becomes a UsageFault with
    // INVSTATE instead of unstacking garbage.
    if ((exc_return & 0x0FFFFFE0u) != 0x0FFFFFE0u || returning == 0 || !mc.active[returning]) {
        PendingFault f{kUsageFault, kInvstate, 0, exc_return,
                       "exception return with EXC_RETURN " + hex(exc_return) + " from " +
                           exception_name(returning)};
        mc.fault = f;
        take_fault(f);
        return;
    }
    // Must come before the priority test below: while it still counted as active, the returning
    // handler would hold back pending exceptions of its own priority.
    mc.active[returning] = false;
    const bool to_thread = exc_return & 8u;
    const bool use_psp = exc_return & 4u;
    const bool fp_frame = !(exc_return & 0x10u);
    // Tail-chaining: a pending exception that would preempt the context returned to is
    // entered at once, with the frame already on the stack (B1.5.12).
    const int next = next_pending();
    if (next != 0) {
        // Execution priority of the context returned to: the other active exceptions.
        if (group_priority_of(next) < execution_priority()) {
            mc.pending[next] = false;
            mc.active[next] = true;
            set_reg(UC_ARM_REG_XPSR,
                    (reg(UC_ARM_REG_XPSR) & ~0x1FFu) | static_cast<uint32_t>(next));
            // The next handler inherits the same EXC_RETURN because the frame on the stack still
            // belongs to the context first interrupted; its own return will unstack that one.
            set_reg(UC_ARM_REG_LR, exc_return);
            uint32_t vector = 0;
            read_word(mc.vtor + 4u * static_cast<uint32_t>(next), vector);
            set_reg(UC_ARM_REG_PC, vector | 1u);
            mc.figures.exceptions_taken++;
            mc.after_exception = true;
            if (mc.options.record_exceptions) {
                mc.trace.push_back("tail " + exception_name(returning) + ">" +
                                   exception_name(next));
            }
            spend(kTailChainCycles);
            if (mc.options.trace_exceptions) {
                std::fprintf(stderr, "emu: %llu ns: tail-chain %s -> %s\n",
                             static_cast<unsigned long long>(now_ns()),
                             exception_name(returning).c_str(), exception_name(next).c_str());
            }
            note_masking();
            return;
        }
    }
    if (use_psp && to_thread) {
        // Back to thread mode first, so that SPSEL selects PSP as the current stack.
        set_reg(UC_ARM_REG_XPSR, reg(UC_ARM_REG_XPSR) & ~0x1FFu);
        set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) | 2u);
    }
    // Read after the mode and SPSEL are settled above, so it is PSP or MSP as EXC_RETURN asks.
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t frame[8] = {};
    bool ok = true;
    // Words outside the backed memory read as 0 and clear `ok`. The return is still carried out
    // with what was read, and the failure is reported further down.
    for (uint32_t i = 0; i < 8; ++i) {
        ok = read_word(sp + 4 * i, frame[i]) && ok;
    }
    if (fp_frame) {
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t v = 0;
            ok = read_word(sp + 32 + 4 * i, v) && ok;
            set_reg(UC_ARM_REG_S0 + static_cast<int>(i), v);
        }
        uint32_t fpscr = 0;
        ok = read_word(sp + 96, fpscr) && ok;
        set_reg(UC_ARM_REG_FPSCR, fpscr);
    }
    // Mirrors enter: the frame size follows EXC_RETURN bit 4, and the extra word is dropped when
    // bit 9 of the stacked xPSR says that entry had inserted padding.
    sp += fp_frame ? 104u : 32u;
    if (frame[7] & (1u << 9))
        sp += 4;
    set_reg(UC_ARM_REG_R0, frame[0]);
    set_reg(UC_ARM_REG_R1, frame[1]);
    set_reg(UC_ARM_REG_R2, frame[2]);
    set_reg(UC_ARM_REG_R3, frame[3]);
    set_reg(UC_ARM_REG_R12, frame[4]);
    set_reg(UC_ARM_REG_LR, frame[5]);
    // Thread mode needs exception number 0; a return to an outer handler takes its number from the
    // stacked xPSR. Bit 9 is cleared from the value written back since it served the frame alone.
    const uint32_t ipsr = to_thread ? 0u : (frame[7] & 0x1FFu);
    set_reg(UC_ARM_REG_XPSR, (frame[7] & ~0x3FFu) | ipsr);
    // Written after xPSR, so that the core is already in the mode it returns to and the value
    // lands on that context's stack.
    set_reg(UC_ARM_REG_SP, sp);
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    // Restores FPCA to what the frame type says, so the resumed context stacks its FP registers
    // again at the next exception if it had them in use.
    set_reg(UC_ARM_REG_CONTROL, fp_frame ? (control | 4u) : (control & ~4u));
    set_reg(UC_ARM_REG_PC, frame[6] | 1u);
    mc.after_exception = true;
    if (mc.options.record_exceptions)
        mc.trace.push_back("return " + exception_name(returning));
    spend(kExceptionReturnCycles);
    // The return cycles are spent by now, so entry, nested and tail-chained handlers and the final
    // return are all in the stretch.
    if (to_thread)
        mc.figures.handler_cycles += mc.figures.busy_cycles - mc.handler_since_cycles;
    if (!ok)
        report("exception return: the frame at " + hex(sp) + " is not in RAM");
    if (mc.options.trace_exceptions) {
        std::fprintf(stderr, "emu: %llu ns: return from %s to %s\n",
                     static_cast<unsigned long long>(now_ns()), exception_name(returning).c_str(),
                     where(frame[6]).c_str());
    }
    note_masking();
}

// Between blocks: takes the pending exception that preempts, if any.
bool take_pending(uint32_t pc) {
    Machine& mc = m();
    // Cleared before the scan, not after it, so that an exception raised during the scan sets it
    // again and is looked at in the next block.
    mc.attention = false;
    const int next = next_pending();
    if (next == 0)
        return false;
    mc.attention = true;  // stays pending until taken
    // Equal group priority does not preempt. Since attention stays set, the test is repeated at
    // later blocks until the running handler returns or the mask drops.
    if (group_priority_of(next) >= execution_priority())
        return false;
    enter(next, pc);
    return true;
}

// ---- The masking watch -----------------------------------------------------------------------

void note_masking() {
    Machine& mc = m();
    if (mc.masked_irq < 0)
        return;
    const int e = kFirstIrq + mc.masked_irq;
    const int basepri = static_cast<int>(reg(UC_ARM_REG_BASEPRI) & 0xF0u);
    // BASEPRI holds back its own group and less urgent ones: with PRIGROUP 3 and BASEPRI 0x50 an
    // interrupt at 0x50 or 0x60 is masked and one at 0x40 is not.
    const bool masked = (reg(UC_ARM_REG_PRIMASK) & 1u) ||
                        (basepri != 0 && group_of(basepri) <= group_priority_of(e));
    // Time asleep in WFI does not count: a pending interrupt wakes the core and is taken
    // as soon as the mask drops (the idiom CPSID, test, WFI, CPSIE).
    if (masked && !mc.masked_now) {
        mc.masked_since = now_ns();
        mc.masked_sleep_at = mc.figures.sleep_ns;
        mc.masked_from = mc.previous_end;
    } else if (!masked && mc.masked_now) {
        // Masked from 1000 ns to 2000 ns with 400 ns of that asleep gives a stretch of 600 ns.
        const uint64_t stretch =
            now_ns() - mc.masked_since - (mc.figures.sleep_ns - mc.masked_sleep_at);
        if (stretch > mc.masked_longest) {
            mc.masked_longest = stretch;
            if (mc.options.trace_exceptions) {
                std::fprintf(
                    stderr,
                    "emu: %llu ns: interrupts masked for %llu ns since the block before %s\n",
                    static_cast<unsigned long long>(now_ns()),
                    static_cast<unsigned long long>(stretch), where(mc.masked_from).c_str());
            }
        }
    }
    mc.masked_now = masked;
}

// ---- The MPU (B3.5): no-access regions become protected pages ------------------------------

struct Range {
    uint32_t base;
    uint32_t size;
};

// Empty while the MPU is off. Of the enabled regions, those with access permission 0 are returned;
// the other permission settings are not enforced.
std::vector<Range> no_access_regions() {
    std::vector<Range> out;
    if (!(m().mpu_ctrl & 1u))
        return out;
    for (int r = 0; r < 8; ++r) {
        const uint32_t rasr = m().rasr[r];
        // Bit 0 is the region enable and bits 24 to 26 are the access permission, where 0 means no
        // access at any privilege level.
        if (!(rasr & 1u) || ((rasr >> 24) & 7u) != 0)
            continue;
        const uint32_t size = 2u << ((rasr >> 1) & 0x1Fu);
        out.push_back(Range{m().rbar[r] & ~(size - 1), size});
    }
    return out;
}

// Returns the first region that the span touches, even partly: a 4-byte access that begins 2 bytes
// below a region counts as a hit.
const Range* no_access_hit(uint32_t address, uint32_t size) {
    // Static so that the returned pointer outlives the call; the next call rebuilds the vector and
    // invalidates it.
    static std::vector<Range> regions;
    regions = no_access_regions();
    for (const auto& r : regions) {
        if (address + size > r.base && address < r.base + r.size)
            return &r;
    }
    return nullptr;
}

// The protection a page had when map_memory mapped it. CCM lacks execute permission, which must
// survive opening and closing the page, or fetches from CCM would stop faulting.
uint32_t page_prot(uint32_t page) {
    if (page >= kCcmBase && page < kCcmBase + kCcmSize)
        return UC_PROT_READ | UC_PROT_WRITE;
    return UC_PROT_ALL;
}

// Called after each change to MPU_CTRL, RBAR or RASR. It opens the old pages and closes those of
// the current regions, so intermediate settings while the image programs a region are applied too.
void apply_mpu() {
    Machine& mc = m();
    for (uint32_t page : mc.protected_pages) {
        uc_mem_protect(mc.uc, page, kPageSize, page_prot(page));
    }
    mc.protected_pages.clear();
    for (const auto& r : no_access_regions()) {
        // Protection works in whole 1 KiB pages, but a region may be as small as 32 bytes: one at
        // 0x20000020 closes the page from 0x20000000. Accesses to the rest of that page also trap,
        // and on_invalid sorts them out with Stop::kStepProtected.
        for (uint32_t page = r.base & ~(kPageSize - 1); page < r.base + r.size; page += kPageSize) {
            const bool ram = (page >= kSramBase && page < kSramBase + kSramSize) ||
                             (page >= kCcmBase && page < kCcmBase + kCcmSize);
            if (ram && uc_mem_protect(mc.uc, page, kPageSize, UC_PROT_NONE) == UC_ERR_OK)
                mc.protected_pages.push_back(page);
        }
    }
}

// ---- The system control space (B3.2, B3.3 SysTick to the simulator, B3.4 NVIC, B3.5 MPU) ----

uint32_t scs_read(uint32_t a) {
    Machine& mc = m();
    // SysTick is a model in the simulator, so its registers are reached through the same backing
    // as the peripherals.
    if (a >= 0xE000E010u && a < 0xE000E020u)
        return stm32f4::sim_register_read(
            static_cast<uint8_t*>(stm32f4::sim_block(SysTick_BASE, sizeof(SysTick_Type))) +
                (a - 0xE000E010u),
            4);
    auto bits_of = [&](uint32_t first, auto&& fn) {
        // Each register covers 32 interrupts. For 0xE000E104 the base is 16 + 32 = 48, so bit 3 is
        // exception 51, IRQ35. Bits beyond the last interrupt read as 0.
        const int base = kFirstIrq + static_cast<int>((a - first) / 4 * 32);
        uint32_t v = 0;
        for (int bit = 0; bit < 32 && base + bit < kExceptionCount; ++bit) {
            if (fn(base + bit))
                v |= 1u << bit;
        }
        return v;
    };
    if (a >= 0xE000E100u && a < 0xE000E120u)
        return bits_of(0xE000E100u, [&](int e) { return mc.enabled[e]; });
    if (a >= 0xE000E180u && a < 0xE000E1A0u)
        return bits_of(0xE000E180u, [&](int e) { return mc.enabled[e]; });
    if (a >= 0xE000E200u && a < 0xE000E220u)
        return bits_of(0xE000E200u, [&](int e) { return mc.pending[e].load(); });
    if (a >= 0xE000E280u && a < 0xE000E2A0u)
        return bits_of(0xE000E280u, [&](int e) { return mc.pending[e].load(); });
    if (a >= 0xE000E300u && a < 0xE000E320u)
        return bits_of(0xE000E300u, [&](int e) { return mc.active[e]; });
    // Four one-byte priorities per word, lowest interrupt in the lowest byte; bytes past IRQ81
    // read as 0.
    if (a >= 0xE000E400u && a < 0xE000E400u + kIrqCount) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t n = a - 0xE000E400u + i;
            if (n < kIrqCount)
                v |= uint32_t{mc.priority[kFirstIrq + n]} << (8 * i);
        }
        return v;
    }
    switch (a) {
        case 0xE000E004u:
            return 2;  // ICTR: 96 lines
        case 0xE000ED00u:
            return 0x410FC241u;  // CPUID: Cortex-M4 r0p1
        // Built on each read from IPSR and the pending flags. The exception shown as pending in
        // bits 12 and up is the one next_pending would pick, so a disabled interrupt does not
        // appear there.
        case 0xE000ED04u: {
            const int active = current_exception();
            const int next = next_pending();
            return static_cast<uint32_t>(active) | (static_cast<uint32_t>(next) << 12) |
                   (next >= kFirstIrq ? (1u << 22) : 0u) | (mc.pending[kPendSv] ? (1u << 28) : 0u) |
                   (mc.pending[kSysTick] ? (1u << 26) : 0u);
        }
        case 0xE000ED08u:
            return mc.vtor;
        case 0xE000ED0Cu:
            // Reads return the key field as 0xFA05, unlike the 0x05FA that a write must carry.
            return 0xFA050000u | (mc.prigroup << 8);
        case 0xE000ED10u:
            return mc.scr;
        case 0xE000ED14u:
            return mc.ccr;
        case 0xE000ED18u:
        case 0xE000ED1Cu:
        // The byte at 0xE000ED18 is exception 4. At 0xE000ED20 the index starts at 4 + 8 = 12, so
        // SysTick, 15, is the top byte of that word.
        case 0xE000ED20u: {
            uint32_t v = 0;
            for (uint32_t i = 0; i < 4; ++i) {
                v |= uint32_t{mc.priority[4 + (a - 0xE000ED18u) + i]} << (8 * i);
            }
            return v;
        }
        case 0xE000ED24u: {
            // Just the three enable bits are stored; the active and pending bits are collected
            // from the arrays, so they cannot disagree with the real state.
            uint32_t v = mc.shcsr & 0x00070000u;
            v |= mc.active[kMemManage] ? 1u : 0u;
            v |= mc.active[kBusFault] ? 2u : 0u;
            v |= mc.active[kUsageFault] ? 8u : 0u;
            v |= mc.active[kSvCall] ? 0x80u : 0u;
            v |= mc.active[kPendSv] ? 0x400u : 0u;
            v |= mc.active[kSysTick] ? 0x800u : 0u;
            v |= mc.pending[kUsageFault] ? 0x1000u : 0u;
            v |= mc.pending[kMemManage] ? 0x2000u : 0u;
            v |= mc.pending[kBusFault] ? 0x4000u : 0u;
            v |= mc.pending[kSvCall] ? 0x8000u : 0u;
            return v;
        }
        case 0xE000ED28u:
            return mc.cfsr;
        case 0xE000ED2Cu:
            return mc.hfsr;
        case 0xE000ED34u:
            return mc.mmfar;
        case 0xE000ED38u:
            return mc.bfar;
        case 0xE000ED88u:
            return mc.cpacr;
        case 0xE000ED90u:
            return 0x00000800u;  // MPU_TYPE: 8 data regions, unified
        case 0xE000ED94u:
            return mc.mpu_ctrl;
        case 0xE000ED98u:
            return mc.mpu_rnr;
        case 0xE000ED9Cu:
            // The low bits report the selected region number in place of what was last written
            // there.
            return (mc.rbar[mc.mpu_rnr & 7] & ~0x1Fu) | (mc.mpu_rnr & 7);
        case 0xE000EDA0u:
            return mc.rasr[mc.mpu_rnr & 7];
        case 0xE000EDFCu:
            return mc.demcr;
        case 0xE000EF34u:
            return mc.fpccr;
        case 0xE000EF38u:
            return mc.fpcar;
        case 0xE000EF3Cu:
            return mc.fpdscr;
        case 0xE0001000u:
            return mc.dwt_ctrl;
        case 0xE0001004u:
            // busy_cycles does not grow in WFI, so the counter stands still during sleep. A block
            // is charged at its start, so a read already includes the whole block it stands in.
            return (mc.dwt_ctrl & 1u) ? static_cast<uint32_t>(mc.figures.busy_cycles - mc.dwt_base)
                                      : static_cast<uint32_t>(mc.dwt_base);
        default:
            return 0;
    }
}

// Both flags are needed: `pending` says which exception, and without `attention` on_block would
// not look.
void pend(int exception) {
    m().pending[exception] = true;
    m().attention = true;
}

void scs_write(uint32_t a, uint32_t v, uint32_t size) {
    Machine& mc = m();
    if (a >= 0xE000E010u && a < 0xE000E020u) {
        stm32f4::sim_register_write(
            static_cast<uint8_t*>(stm32f4::sim_block(SysTick_BASE, sizeof(SysTick_Type))) +
                (a - 0xE000E010u),
            4, v);
        return;
    }
    // These registers act on the bits written as one; zeros leave the other interrupts alone, so
    // the image needs no read-modify-write.
    auto each_bit = [&](uint32_t first, auto&& fn) {
        const int base = kFirstIrq + static_cast<int>((a - first) / 4 * 32);
        for (int bit = 0; bit < 32 && base + bit < kExceptionCount; ++bit) {
            if ((v >> bit) & 1u)
                fn(base + bit);
        }
    };
    if (a >= 0xE000E100u && a < 0xE000E120u) {
        each_bit(0xE000E100u, [&](int e) { mc.enabled[e] = true; });
        // An interrupt may have been pending while disabled; enabling it must lead to a new look
        // at the next block.
        mc.attention = true;
        note_masking();
        return;
    }
    if (a >= 0xE000E180u && a < 0xE000E1A0u) {
        each_bit(0xE000E180u, [&](int e) { mc.enabled[e] = false; });
        note_masking();
        return;
    }
    if (a >= 0xE000E200u && a < 0xE000E220u) {
        each_bit(0xE000E200u, [&](int e) { pend(e); });
        return;
    }
    if (a >= 0xE000E280u && a < 0xE000E2A0u) {
        each_bit(0xE000E280u, [&](int e) { mc.pending[e] = false; });
        return;
    }
    if (a >= 0xE000E400u && a < 0xE000E400u + kIrqCount) {
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t n = a - 0xE000E400u + i;
            // Four priority bits are implemented, so the low half of each byte is dropped: 0x55 is
            // stored and read back as 0x50.
            if (n < kIrqCount)
                mc.priority[kFirstIrq + n] = static_cast<uint8_t>((v >> (8 * i)) & 0xF0u);
        }
        mc.attention = true;
        return;
    }
    if (a >= 0xE000ED18u && a < 0xE000ED24u) {
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t n = 4 + (a - 0xE000ED18u) + i;
            // The index runs from 4, MemManage, to 15, SysTick: a byte written to 0xE000ED23 gives
            // 4 + 11 = 15.
            mc.priority[n] = static_cast<uint8_t>((v >> (8 * i)) & 0xF0u);
        }
        mc.attention = true;
        return;
    }
    switch (a) {
        case 0xE000EF00u:  // STIR
            if ((v & 0x1FFu) < kIrqCount)
                pend(kFirstIrq + static_cast<int>(v & 0x1FFu));
            return;
        case 0xE000ED04u:  // ICSR
            if (v & (1u << 28))
                pend(kPendSv);
            if (v & (1u << 27))
                mc.pending[kPendSv] = false;
            if (v & (1u << 26))
                pend(kSysTick);
            if (v & (1u << 25))
                mc.pending[kSysTick] = false;
            if (v & (1u << 31))
                pend(kNmi);
            return;
        case 0xE000ED08u:
            // The low seven bits are dropped, so 0x08004040 becomes 0x08004000.
            mc.vtor = v & 0xFFFFFF80u;
            return;
        case 0xE000ED0Cu:  // AIRCR: only with the key (B3.2.6)
            if ((v >> 16) != 0x05FAu) {
                sim::report_violation(
                    "scb", "AIRCR written without VECTKEY 0x05FA: " + hex(v) + " is ignored");
                return;
            }
            mc.prigroup = (v >> 8) & 7u;
            // A reset request does not restart the core: the run is asked to end, and on_block
            // stops at the next block.
            if (v & (1u << 2)) {
                report("SYSRESETREQ: the image asked for a system reset; the run ends");
                sim::end_run();
            }
            return;
        case 0xE000ED10u:
            mc.scr = v & 0x16u;
            return;
        case 0xE000ED14u:
            // Bit 9, STKALIGN, is forced on, so enter keeps aligning frames to 8 bytes whatever
            // the image writes.
            mc.ccr = (v & 0x31Bu) | 0x200u;
            return;
        case 0xE000ED24u:
            // Attention is raised since a fault handler that was pending while disabled may become
            // eligible through this write.
            mc.shcsr = v & 0x00070000u;
            mc.attention = true;
            return;
        case 0xE000ED28u:
            mc.cfsr &= ~v;  // write one to clear
            return;
        case 0xE000ED2Cu:
            mc.hfsr &= ~v;
            return;
        case 0xE000ED34u:
            mc.mmfar = v;
            return;
        case 0xE000ED38u:
            mc.bfar = v;
            return;
        case 0xE000ED88u:
            mc.cpacr = v & 0x00F00000u;
            return;
        case 0xE000ED94u:
            mc.mpu_ctrl = v & 7u;
            apply_mpu();
            return;
        case 0xE000ED98u:
            mc.mpu_rnr = v & 0xFFu;
            return;
        case 0xE000ED9Cu:
        case 0xE000EDA4u:
        case 0xE000EDACu:
        case 0xE000EDB4u:
            // Bit 4 lets one write choose the region and set its base: 0x20000413 selects region 3
            // and stores base 0x20000400. Without that bit the region chosen earlier stays
            // selected.
            if (v & (1u << 4))
                mc.mpu_rnr = v & 7u;
            mc.rbar[mc.mpu_rnr & 7] = v & ~0x1Fu;
            apply_mpu();
            return;
        case 0xE000EDA0u:
        case 0xE000EDA8u:
        case 0xE000EDB0u:
        case 0xE000EDB8u:
            mc.rasr[mc.mpu_rnr & 7] = v;
            apply_mpu();
            return;
        case 0xE000EDFCu:
            mc.demcr = v;
            return;
        case 0xE000EF34u:
            mc.fpccr = v;
            return;
        case 0xE000EF38u:
            mc.fpcar = v;
            return;
        case 0xE000EF3Cu:
            mc.fpdscr = v;
            return;
        case 0xE0001000u:
            // Enabling turns the frozen count into a base, disabling the base into the
            // frozen count: both are busy cycles minus what dwt_base holds.
            if ((v & 1u) != (mc.dwt_ctrl & 1u))
                mc.dwt_base = mc.figures.busy_cycles - mc.dwt_base;
            mc.dwt_ctrl = v;
            return;
        case 0xE0001004u:
            // While counting, the base is chosen so that the next read starts from `v`; while
            // stopped, dwt_base is the count itself.
            mc.dwt_base = (mc.dwt_ctrl & 1u) ? mc.figures.busy_cycles - v : v;
            return;
        default:
            return;
    }
}

// ---- Peripherals: the simulated board's register blocks and models -----------------------------

// Every peripheral access goes to the simulator's register backing, in the blocks the one
// register description gives (the same sizes the simulator's own models ask for); the OTG FS
// core as one window; a peripheral the description does not cover as a plain 1 KiB slot.
struct BlockSpan {
    uint32_t base;
    uint32_t size;
};

// Maps an address to the block whose backing the simulator holds. Base and size must agree with
// what the models request, or the core and a model would work on different storage.
BlockSpan block_span(uint32_t address) {
    static const BlockSpan kBlocks[] = {
        {TIM2_BASE, sizeof(TIM_TypeDef)}, {SPI3_BASE, sizeof(SPI_TypeDef)},
        {I2C1_BASE, sizeof(I2C_TypeDef)}, {PWR_BASE, sizeof(PWR_TypeDef)},
        {RCC_BASE, sizeof(RCC_TypeDef)},  {FLASH_R_BASE, sizeof(FLASH_TypeDef)},
        {DMA1_BASE, sizeof(DMA_TypeDef)}, {DMA2_BASE, sizeof(DMA_TypeDef)},
        {kOtgFsBase, kOtgFsWindow},
    };
    // Nine GPIO ports at 1 KiB steps, handled by rounding down instead of nine table entries.
    if (address >= GPIOA_BASE && address < GPIOA_BASE + 9 * 0x400u)
        return BlockSpan{address & ~0x3FFu, sizeof(GPIO_TypeDef)};
    for (const auto& b : kBlocks) {
        // The whole 1 KiB slot leads to the block even where its registers end sooner, so that
        // peripheral_host can recognise the rest as reserved.
        if (address >= b.base && address < b.base + std::max<uint32_t>(b.size, 0x400u))
            return b;
    }
    return BlockSpan{address & ~0x3FFu, 0x400u};
}

// The backing of the register at `address`, nullptr for a reserved address of a block.
uint8_t* peripheral_host(uint32_t address, uint32_t size) {
    const BlockSpan b = block_span(address);
    // The end of the access counts, so a word that starts in the last halfword of a block is
    // refused too. A refused read gives 0 and a refused write is dropped.
    if (address - b.base + size > b.size) {
        sim::report_violation("bus", "access to " + hex(address) +
                                         ", a reserved address of the peripheral at " +
                                         hex(b.base) + " (RM0090 2.3)");
        return nullptr;
    }
    return static_cast<uint8_t*>(stm32f4::sim_block(b.base, b.size)) + (address - b.base);
}

uint32_t register_read(uint32_t a, uint32_t size) {
    // The model must see the time at which the core makes the access, not the time of the last
    // event.
    flush_time();
    uint8_t* p = peripheral_host(a, size);
    const uint32_t v = p != nullptr ? stm32f4::sim_register_read(p, size) : 0;
    // The access may have started something in the simulator; this second call sets the lag limit
    // from the event that is now next.
    flush_time();
    return v;
}

void register_write(uint32_t a, uint32_t size, uint32_t value) {
    flush_time();
    if (uint8_t* p = peripheral_host(a, size))
        stm32f4::sim_register_write(p, size, value);
    flush_time();
}

uint64_t peripheral_read(uc_engine*, uint64_t offset, unsigned size, void* base) {
    // Unicorn passes an offset into the mapped window; the window's base address travels as the
    // user pointer, so one callback serves both peripheral windows.
    const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) + offset);
    if (size == 8)
        return register_read(a, 4) | (uint64_t{register_read(a + 4, 4)} << 32);
    return register_read(a, size);
}

void peripheral_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* base) {
    const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) + offset);
    if (size == 8) {
        // A doubleword store becomes two word accesses, low address first, because the register
        // layer takes at most a word here.
        register_write(a, 4, static_cast<uint32_t>(value));
        register_write(a + 4, 4, static_cast<uint32_t>(value >> 32));
    } else {
        register_write(a, size, static_cast<uint32_t>(value));
    }
    // Such a write may change the core clock or the flash wait states, on which the cost of the
    // following blocks depends.
    if ((a & ~0x3FFu) == RCC_BASE || (a & ~0x3FFu) == FLASH_R_BASE)
        refresh_clock();
}

uint64_t ppb_read(uc_engine*, uint64_t offset, unsigned size, void*) {
    flush_time();
    const uint32_t a = kPpbBase + static_cast<uint32_t>(offset);
    // scs_read works on aligned words, so narrower reads are cut out of the word: a byte at
    // 0xE000ED23 reads 0xE000ED20 and shifts right by 24, which gives SysTick's priority.
    const uint32_t word = scs_read(a & ~3u);
    const uint32_t shift = 8 * (a & 3u);
    const uint64_t mask = size >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * size)) - 1);
    return (word >> shift) & mask;
}

void ppb_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void*) {
    flush_time();
    const uint32_t a = kPpbBase + static_cast<uint32_t>(offset);
    // Byte writes reach the priority registers as bytes; elsewhere the word is meant.
    const bool byte_field =
        (a >= 0xE000E400u && a < 0xE000E400u + kIrqCount) || (a >= 0xE000ED18u && a < 0xE000ED24u);
    // Priority bytes are passed with their own address and size so that the neighbours in the same
    // word keep their values.
    if (byte_field) {
        scs_write(a, static_cast<uint32_t>(value), size);
    } else {
        scs_write(a & ~3u, static_cast<uint32_t>(value << (8 * (a & 3u))), 4);
    }
    flush_time();
}

// ---- Unicorn's hooks ---------------------------------------------------------------------------

void request_stop(Stop why) {
    // Stored before the stop so that run_loop finds the reason once uc_emu_start has returned.
    m().stop = why;
    uc_emu_stop(m().uc);
}

// Runs before each translated block: this is where the core can be diverted, and where the block's
// time is spent before its instructions execute. Paths that divert return before charging, since
// the block has not run; it is charged when it is reached again.
void on_block(uc_engine*, uint64_t address64, uint32_t size, void*) {
    Machine& mc = m();
    const auto address = static_cast<uint32_t>(address64);
    // The size is part of the key because the same start can be translated with a different
    // length, as happens when a run is told to stop inside a block.
    const uint64_t key = (address64 << 16) | size;
    // Thumb code is 2-byte aligned, so bit 0 is dropped. With 4096 slots, blocks 8 KiB apart share
    // one and replace each other there; the map below still holds both.
    Machine::CachedCost& cached = mc.recent_costs[(address >> 1) & (mc.recent_costs.size() - 1)];
    if (cached.key != key) {
        auto it = mc.block_costs.find(key);
        if (it == mc.block_costs.end()) {
            const uint8_t* code = host_at(address, size);
            BlockCost c = code != nullptr ? cost_of_block(code, size, address) : BlockCost{};
            it = mc.block_costs.emplace(key, c).first;
        }
        cached.key = key;
        cached.cost = &it->second;
    }
    // Reached after a hook has written the park address to PC. The return comes before the timing
    // state is touched, so previous_end and after_exception stay as the real program left them.
    if (address == kParkBase) {
        uc_emu_stop(mc.uc);
        return;
    }
    const BlockCost& c = *cached.cost;
    // A block that did not start where the last one ended was reached by a taken branch.
    const bool jumped = mc.after_exception || address != mc.previous_end;
    uint64_t cycles = 0;
    // Arriving anywhere but at the fall-through address means that the branch was taken and the
    // pipeline refilled. After an exception the address differs for another reason, so nothing is
    // added.
    if (mc.previous_kind == BlockEnd::kConditionalBranch && address != mc.previous_end &&
        !mc.after_exception)
        cycles += kTakenBranchRefill;
    mc.after_exception = false;
    if (sim::run_ending()) {
        request_stop(Stop::kEnd);
        return;
    }
    // Access needs both two-bit fields, bits 20 to 23, fully set. in_fp_check excludes the partial
    // run that run_loop starts, which would otherwise be parked again.
    if (c.first_fp >= 0 && !mc.in_fp_check && (mc.cpacr & 0x00F00000u) != 0x00F00000u) {
        // NOCP: the first FP instruction faults; the ones before it run.
        if (c.first_fp == 0) {
            PendingFault f{kUsageFault, kNocp, 0, address,
                           "floating-point instruction while CPACR does not grant CP10/CP11"};
            take_fault(f);
            return;
        }
        // Park the core (a PC written with a stop pending is run again), then run the
        // instructions before the FP one by count.
        mc.fp_check_pc = address;
        mc.fp_check_count = c.first_fp_offset;
        mc.fp_check_size = size;
        mc.stop = Stop::kFpCheck;
        set_reg(UC_ARM_REG_PC, kParkBase | 1u);
        return;
    }
    // Interrupts are taken between blocks, with this block's address as the return address. When
    // one is taken PC has moved on, so nothing of this block may be charged.
    if (mc.attention.load(std::memory_order_relaxed) && take_pending(address))
        return;
    if (c.changes_mask)
        mc.attention = true;  // a CPSIE or MSR in this block may let a pending one in
    const uint64_t before_fetch = cycles;
    uint32_t wait = 0;
    // Flash is recognised at both of its addresses; code in RAM has no flash wait cycles.
    if (address < kFlashSize || (address >= kFlashBase && address < kFlashBase + kFlashSize))
        wait = mc.flash_fetch.fetch(address, size, jumped, c.line_cycles);
    cycles += wait + c.cycles;
    if (mc.options.profile) {
        Machine::BlockTally& t = mc.profile[address];
        // The branch refill is left out here, so a profile shows a block's own cycles and its
        // flash waits, and its sum may be lower than busy_cycles.
        t.cycles += cycles - before_fetch;
        t.instructions += c.instructions;
        t.flash_wait_cycles += wait;
    }
    mc.figures.instructions += c.instructions;
    // Updated before note_masking, which stores it as masked_from: the message then names the end
    // of the first masked block.
    mc.previous_end = address + size;
    mc.previous_kind = c.end;
    // The CPS or MSR of the previous block has run by now.
    if (mc.mask_may_have_changed)
        note_masking();
    // The mask instruction has not run yet when this hook is called, so the registers are examined
    // at the next block.
    mc.mask_may_have_changed = c.changes_mask;
    spend(cycles);
    if (!mc.watches.empty())
        for (auto& w : mc.watches) {
            if (!w.inside && address == w.address) {
                w.inside = true;
                // On the first instruction LR still holds the return address; bit 0 is the Thumb
                // flag and would not match a block address.
                w.return_to = reg(UC_ARM_REG_LR) & ~1u;
                // This block has already been charged by spend; subtracting its cycles gives the
                // counter as it stood at the function's first instruction.
                w.entered_cycles = mc.figures.busy_cycles - cycles;
                w.entered_instructions = mc.figures.instructions - c.instructions;
                if (w.calls.on_entry) {
                    const uint32_t args[4] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1),
                                              reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3)};
                    w.calls.on_entry(args);
                }
            } else if (w.inside && address == w.return_to) {
                w.inside = false;
                // The block at the return address belongs to the caller, so its cycles are taken
                // off. Handlers that ran during the call are included, because busy_cycles goes on
                // counting in them.
                const uint64_t spent = mc.figures.busy_cycles - cycles - w.entered_cycles;
                w.figures.calls++;
                w.figures.total_cycles += spent;
                if (spent > w.figures.longest_cycles) {
                    w.figures.longest_cycles = spent;
                    w.figures.longest_instructions =
                        mc.figures.instructions - c.instructions - w.entered_instructions;
                }
                if (w.calls.on_return)
                    w.calls.on_return(reg(UC_ARM_REG_R0));
            }
        }
    // Done once, in thread mode, at the first suitable block at or after the requested time.
    if (mc.options.overflow_at_ns != 0 && !mc.overflow_done &&
        now_ns() >= mc.options.overflow_at_ns && current_exception() == 0) {
        // A runaway call chain: at the next function entry (a PUSH) the stack pointer stands
        // just above the guard, so that the push itself goes below.
        uint16_t first = 0;
        if (const uint8_t* code = host_at(address, 2))
            std::memcpy(&first, code, 2);
        // 0xB400 to 0xB5FF is the 16-bit PUSH and 0xE92D the first half of the 32-bit one. Other
        // blocks are passed over, since their first instruction would not write below the new
        // stack pointer.
        if ((first & 0xFE00) == 0xB400 || first == 0xE92D) {
            mc.overflow_done = true;
            std::fprintf(stderr,
                         "emu: the emulator moves the main stack pointer from %s to %s "
                         "before the push at %s\n",
                         hex(reg(UC_ARM_REG_SP)).c_str(), hex(mc.options.overflow_stack_to).c_str(),
                         where(address).c_str());
            set_reg(UC_ARM_REG_SP, mc.options.overflow_stack_to);
        }
    }
}

// Unicorn reports exceptions of the core here and does not enter them itself; each case must leave
// PC at the handler or at the restored context.
void on_interrupt(uc_engine*, uint32_t intno, void*) {
    Machine& mc = m();
    const uint32_t pc = reg(UC_ARM_REG_PC);
    mc.after_exception = true;
    switch (intno) {
        case kExcpExceptionExit:
            // PC holds the EXC_RETURN value with bit 0 stripped, so the bit is put back.
            exception_return(pc | 1u);
            return;
        case kExcpSwi: {
            // SVC is taken at once at its own priority, or escalates.
            const int exec = execution_priority();
            // PC already points behind the SVC, so enter stacks the address at which the caller
            // goes on.
            if (group_priority_of(kSvCall) < exec) {
                enter(kSvCall, pc);
            } else {
                // Here the fault is located at the instruction itself, two bytes back, as SVC is a
                // 16-bit instruction.
                take_fault(PendingFault{kHardFault, 0, 0, pc - 2, "SVC at or above its priority"});
            }
            return;
        }
        case kExcpUdef:
            take_fault(PendingFault{kUsageFault, kUndefinstr, 0, pc, "undefined instruction"});
            return;
        case kExcpNocp:
            take_fault(PendingFault{kUsageFault, kNocp, 0, pc, "coprocessor access"});
            return;
        case kExcpInvstate:
            take_fault(
                PendingFault{kUsageFault, kInvstate, 0, pc, "invalid state (Thumb bit clear)"});
            return;
        case kExcpUnaligned:
            take_fault(PendingFault{kUsageFault, kUnaligned, 0, pc, "unaligned access"});
            return;
        case kExcpDivbyzero:
            take_fault(PendingFault{kUsageFault, kDivbyzero, 0, pc, "division by zero"});
            return;
        case kExcpBkpt:
            take_fault(PendingFault{kHardFault, 0, 0, pc, "BKPT with no debugger attached"});
            return;
        case kExcpPrefetchAbort:
            take_fault(PendingFault{kBusFault, kIbuserr, 0, pc, "instruction fetch at " + hex(pc)});
            return;
        case kExcpDataAbort:
        default:
            take_fault(PendingFault{kBusFault, kPreciserr, 0, pc,
                                    "exception " + std::to_string(intno) + " from the core"});
            return;
    }
}

// Unicorn 2.0.1 leaves PC at the start of the translated block when it abandons an access
// (the registers themselves are those before the faulting instruction). The faulting
// instruction is then the block's first load or store that, with the registers as they
// stand, reaches `address` in the direction of the fault.
struct Access {
    uint32_t address;
    uint32_t size;
    bool write;
    bool known;
};

// Works out which bytes a Thumb load or store would touch, from its halfwords and the register
// values. `known` is false for anything that is not a decoded access; faulting_instruction then
// moves on.
Access access_of(uint32_t pc, uint16_t hw1, uint16_t hw2, bool wide, const uint32_t r[16]) {
    // As a base register PC reads as the instruction's address plus 4, rounded down to a word.
    auto rr = [&](uint32_t n) { return n == 15 ? ((pc + 4) & ~3u) : r[n]; };
    Access a{0, 4, false, true};
    if (!wide) {
        // Register offset. 0x5888 is LDR r0,[r1,r2]: the operation field is 4, so the size is 4
        // and, not being below 3, it is a load.
        if ((hw1 & 0xF000) == 0x5000) {
            static constexpr uint32_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const uint32_t op = (hw1 >> 9) & 7;
            return {rr((hw1 >> 3) & 7) + rr((hw1 >> 6) & 7), kSize[op], op < 3, true};
        }
        if (hw1 >= 0x6000 && hw1 < 0x9000) {
            // Immediate offset, scaled by the access size. 0x6848 is LDR r0,[r1,#4]: the field is
            // 1, times 4 bytes gives r1 + 4.
            const uint32_t imm = (hw1 >> 6) & 31;
            const uint32_t size = hw1 < 0x7000 ? 4 : hw1 < 0x8000 ? 1 : 2;
            return {rr((hw1 >> 3) & 7) + imm * size, size, !(hw1 & 0x0800), true};
        }
        if ((hw1 & 0xF000) == 0x9000)
            return {r[13] + (hw1 & 0xFFu) * 4, 4, !(hw1 & 0x0800), true};
        if ((hw1 & 0xF800) == 0x4800)
            return {rr(15) + (hw1 & 0xFFu) * 4, 4, false, true};
        if ((hw1 & 0xFE00) == 0xB400) {
            // The nine bits are r0 to r7 and LR. 0xB510, PUSH {r4,lr}, has two set, so it writes 8
            // bytes starting at SP - 8.
            const uint32_t n = static_cast<uint32_t>(std::popcount(hw1 & 0x1FFu));
            return {r[13] - 4 * n, 4 * n, true, true};
        }
        if ((hw1 & 0xFE00) == 0xBC00)
            return {r[13], 4u * static_cast<uint32_t>(std::popcount(hw1 & 0x1FFu)), false, true};
        if ((hw1 & 0xF000) == 0xC000)
            return {r[(hw1 >> 8) & 7], 4u * static_cast<uint32_t>(std::popcount(hw1 & 0xFFu)),
                    !(hw1 & 0x0800), true};
        return {0, 0, false, false};
    }
    const uint32_t rn = hw1 & 0xF;
    if ((hw1 & 0xFE00) == 0xF800) {
        static constexpr uint32_t kSize[4] = {1, 2, 4, 4};
        a.size = kSize[(hw1 >> 5) & 3];
        a.write = !(hw1 & 0x10);
        if (rn == 15) {
            a.address = (hw1 & 0x80) ? rr(15) + (hw2 & 0xFFFu) : rr(15) - (hw2 & 0xFFFu);
        } else if (hw1 & 0x80) {
            a.address = r[rn] + (hw2 & 0xFFFu);
        } else if (hw2 & 0x0800) {
            // An 8-bit offset, added or subtracted by bit 9. Bit 10 clear means post-indexed: LDR
            // r0,[r1],#4 accesses r1 itself and changes it afterwards, so the offset must not be
            // applied.
            const uint32_t imm = hw2 & 0xFFu;
            const uint32_t offset = (hw2 & 0x0200) ? r[rn] + imm : r[rn] - imm;
            a.address = (hw2 & 0x0400) ? offset : r[rn];
        } else if ((hw2 & 0x0FC0) == 0) {
            a.address = r[rn] + (r[hw2 & 0xF] << ((hw2 >> 4) & 3));
        } else {
            a.known = false;
        }
        return a;
    }
    // Doubleword load and store. The two exclusions keep the exclusive accesses and the table
    // branches, which share the encoding space, from being read as LDRD or STRD.
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0xFFE0) != 0xE840 && (hw1 & 0xFFF0) != 0xE8D0) {
        const uint32_t imm = (hw2 & 0xFFu) * 4;
        const uint32_t offset = (hw1 & 0x80) ? rr(rn) + imm : rr(rn) - imm;
        return {(hw1 & 0x100) ? offset : rr(rn), 8, !(hw1 & 0x10), true};
    }
    if ((hw1 & 0xFE40) == 0xE800) {
        const uint32_t n = static_cast<uint32_t>(std::popcount(hw2));
        // Decrement-before, as in the wide PUSH 0xE92D, starts 4 bytes per register below the
        // base; the other form starts at the base.
        const bool db = ((hw1 >> 7) & 3) == 2;
        return {db ? r[rn] - 4 * n : r[rn], 4 * n, !(hw1 & 0x10), true};
    }
    // Coprocessors 10 and 11, the FPU. The 8-bit field counts words, so the multiple forms touch
    // four times that many bytes.
    if ((hw1 & 0xEE00) == 0xEC00 && ((hw2 >> 8) & 0xE) == 0xA) {
        const uint32_t imm = (hw2 & 0xFFu) * 4;
        const bool write = !(hw1 & 0x10);
        if ((hw1 & 0xFF20) == 0xED00) {  // VLDR, VSTR
            const uint32_t at = (hw1 & 0x80) ? rr(rn) + imm : rr(rn) - imm;
            return {at, (hw2 & 0x100) ? 8u : 4u, write, true};
        }
        if (hw1 & 0x100)  // decrement before (VPUSH)
            return {r[rn] - imm, imm, write, true};
        return {r[rn], imm, write, true};
    }
    return {0, 0, false, false};
}

// Walks the block from its start and returns the first instruction whose access covers `address`
// in the given direction, or the block's start when none does or the code cannot be read.
uint32_t faulting_instruction(uint32_t block, uint32_t block_size, uint32_t address, bool write) {
    static constexpr int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    uint32_t r[16];
    for (int i = 0; i < 16; ++i) {
        r[i] = reg(kRegs[i]);
    }
    const uint8_t* code = host_at(block, block_size);
    if (code == nullptr)
        return block;
    for (uint32_t at = 0; at + 2 <= block_size;) {
        uint16_t hw1 = 0, hw2 = 0;
        std::memcpy(&hw1, code + at, 2);
        // A first halfword whose top five bits are 0x1D or more opens a 32-bit instruction.
        // Stepping by the wrong width would misread the rest of the block.
        const bool wide = (hw1 >> 11) >= 0x1D && at + 4 <= block_size;
        if (wide)
            std::memcpy(&hw2, code + at + 2, 2);
        const Access a = access_of(block + at, hw1, hw2, wide, r);
        // The unsigned difference is large when the address lies below the access, so the one test
        // means "within its bytes".
        if (a.known && a.write == write && address - a.address < std::max(a.size, 1u))
            return block + at;
        at += wide ? 4 : 2;
    }
    return block;
}

// Classifies an access that Unicorn refused and leaves the fault in `fault`. Returning false makes
// Unicorn abandon the access; run_loop then takes the fault, outside the hook, once it has found
// the instruction.
bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address64, int size, int64_t, void*) {
    Machine& mc = m();
    const auto address = static_cast<uint32_t>(address64);
    const uint32_t pc = reg(UC_ARM_REG_PC);
    PendingFault f{};
    f.pc = pc;
    f.address = address;
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    const char* kind = fetch ? "instruction fetch" : write ? "write" : "read";
    if (type == UC_MEM_READ_PROT || type == UC_MEM_WRITE_PROT || type == UC_MEM_FETCH_PROT) {
        // A closed page proves nothing yet, as protection covers whole pages: the exact address is
        // compared with the regions here.
        const Range* hit = no_access_hit(address, static_cast<uint32_t>(size));
        const bool mpu_applies =
            hit != nullptr &&
            !(current_exception() <= kHardFault && current_exception() != 0 && !(mc.mpu_ctrl & 2u));
        if (mpu_applies) {
            f.exception = kMemManage;
            // A fetch sets the instruction access bit without a valid address, a data access sets
            // DACCVIOL and makes MMFAR valid.
            f.cfsr = (fetch ? 1u : kDaccviol) | (fetch ? 0u : kMmarvalid);
            f.what = std::string(kind) + " at " + hex(address) + " in a no-access MPU region (" +
                     hex(hit->base) + ", " + std::to_string(hit->size) + " bytes)";
        } else if (fetch && address >= kCcmBase && address < kCcmBase + kCcmSize) {
            f.exception = kBusFault;
            f.cfsr = kIbuserr;
            f.what = "instruction fetch from CCM, which only the data bus reaches";
        } else if (write && ((address >= kFlashBase && address < kFlashBase + kFlashSize) ||
                             address < kFlashSize)) {
            f.exception = kBusFault;
            f.cfsr = kPreciserr | kBfarvalid;
            f.what = "write to flash at " + hex(address) + " (flash is read-only to the core)";
        } else if (fetch) {
            f.exception = kBusFault;
            f.cfsr = kIbuserr;
            f.what = "instruction fetch at " + hex(address);
        } else {
            // A page the MPU guard shares with allowed memory: step over the access.
            mc.fault = f;
            // Kept with the address because run_loop needs both to find the instruction to step
            // over; no fault is taken on this path.
            mc.fault_is_write = write;
            request_stop(Stop::kStepProtected);
            return false;
        }
    } else {
        f.exception = kBusFault;
        f.cfsr = fetch ? kIbuserr : (kPreciserr | kBfarvalid);
        f.what = std::string(kind) + " at unmapped address " + hex(address);
    }
    mc.fault = f;
    mc.fault_is_write = write;
    // For a fetch PC itself is the faulting address, and run_loop then skips the search through
    // the block.
    mc.fault_is_fetch = fetch;
    mc.stop = Stop::kFault;
    return false;
}

// The simulator's interrupt sink. A negative number stands for SysTick; numbers past the last
// interrupt are ignored.
void on_raise(int irq) {
    const int e = irq < 0 ? kSysTick : kFirstIrq + irq;
    if (e >= 0 && e < kExceptionCount)
        pend(e);
}

// ---- Loading and the run loop -----------------------------------------------------------------

bool map_memory(std::string& error) {
    Machine& mc = m();
    std::memset(mc.flash.get(), 0xFF, kFlashSize);  // erased flash
    // RAM holds no particular value at power-on; a pattern shows the stack's high-water mark.
    std::memset(mc.sram.get(), 0xA5, kSramSize);
    std::memset(mc.ccm.get(), 0xA5, kCcmSize);
    // A given flash image is copied first and the ELF's segments go over it, so where both cover
    // an address the ELF wins.
    if (!mc.options.flash_image.empty()) {
        if (mc.options.flash_image.size() > kFlashSize) {
            error = "the flash image is larger than the flash";
            return false;
        }
        std::memcpy(mc.flash.get(), mc.options.flash_image.data(), mc.options.flash_image.size());
    }
    for (const auto& s : mc.elf.segments()) {
        uint8_t* p = host_at(s.load_address, static_cast<uint32_t>(s.bytes.size()));
        if (p == nullptr || s.load_address < kFlashBase) {
            error = "the image loads " + std::to_string(s.bytes.size()) + " bytes at " +
                    hex(s.load_address) + ", outside flash";
            return false;
        }
        std::memcpy(p, s.bytes.data(), s.bytes.size());
    }
    uc_err e = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &mc.uc);
    if (e != UC_ERR_OK) {
        error = std::string("unicorn: ") + uc_strerror(e);
        return false;
    }
    // Chosen directly after opening, since Unicorn accepts a CPU model only until the engine is
    // initialised, which the mappings below bring about.
    uc_ctl_set_cpu_model(mc.uc, UC_CPU_ARM_CORTEX_M4);
    // Flash without write permission and CCM without execute permission turn forbidden accesses
    // into calls of on_invalid, which reports them as bus faults. Flash is mapped twice from one
    // buffer, for its own address and for the boot alias at 0.
    const uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
    bool ok =
        uc_mem_map_ptr(mc.uc, kFlashBase, kFlashSize, rx, mc.flash.get()) == UC_ERR_OK &&
        uc_mem_map_ptr(mc.uc, 0, kFlashSize, rx, mc.flash.get()) == UC_ERR_OK &&
        uc_mem_map_ptr(mc.uc, kSramBase, kSramSize, UC_PROT_ALL, mc.sram.get()) == UC_ERR_OK &&
        uc_mem_map_ptr(mc.uc, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, mc.ccm.get()) ==
            UC_ERR_OK;
    mc.park[0] = 0xFE;  // b .
    mc.park[1] = 0xE7;
    ok = ok && uc_mem_map_ptr(mc.uc, kParkBase, kPageSize, rx, mc.park.data()) == UC_ERR_OK;
    ok = ok &&
         uc_mmio_map(mc.uc, kApbAhb1Base, kApbAhb1Size, peripheral_read,
                     reinterpret_cast<void*>(uintptr_t{kApbAhb1Base}), peripheral_write,
                     reinterpret_cast<void*>(uintptr_t{kApbAhb1Base})) == UC_ERR_OK &&
         uc_mmio_map(mc.uc, kAhb2Base, kAhb2Size, peripheral_read,
                     reinterpret_cast<void*>(uintptr_t{kAhb2Base}), peripheral_write,
                     reinterpret_cast<void*>(uintptr_t{kAhb2Base})) == UC_ERR_OK &&
         uc_mmio_map(mc.uc, kPpbBase, kPpbSize, ppb_read, nullptr, ppb_write, nullptr) == UC_ERR_OK;
    if (!ok) {
        error = "unicorn: cannot map the board's memory";
        return false;
    }
    uc_hook h;
    // A begin address above the end address, here 1 and 0, tells Unicorn to call the hook for all
    // addresses.
    uc_hook_add(mc.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), nullptr, 1, 0);
    uc_hook_add(mc.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), nullptr, 1, 0);
    uc_hook_add(mc.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid), nullptr, 1, 0);
    // What a bus master (DMA) reaches: SRAM and flash; CCM is on the core's data bus only,
    // which a model asks about and refuses.
    sim::set_bus_memory({{mc.sram.get(), kSramSize, kSramBase, sim::BusRegion::kSram},
                         {mc.ccm.get(), kCcmSize, kCcmBase, sim::BusRegion::kCcm},
                         {mc.flash.get(), kFlashSize, kFlashBase, sim::BusRegion::kFlash}});
    return true;
}

// Reset (B1.5.5): MSP from the vector table's first word, PC from the second.
void reset_core() {
    Machine& mc = m();
    uint32_t sp = 0;
    uint32_t pc = 0;
    // Read through the alias at 0, as the core does at boot. If the image leaves these words
    // erased, both come out as 0xFFFFFFFF.
    read_word(0, sp);
    read_word(4, pc);
    set_reg(UC_ARM_REG_MSP, sp);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_PC, pc | 1u);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
    // Leaves nothing pending, active or enabled; the remaining registers start from the initial
    // values in Machine, which is new for each run.
    for (int e = 0; e < kExceptionCount; ++e) {
        mc.pending[e] = false;
        mc.active[e] = false;
        mc.priority[e] = 0;
        mc.enabled[e] = false;
    }
}

// Advances the simulator from event to event while the core stands still. The time goes to
// sleep_ns, not to busy_cycles.
void sleep_until_woken() {
    Machine& mc = m();
    flush_time();
    // WFI wakes on an exception that would preempt if PRIMASK were clear (B1.5.19).
    for (;;) {
        // Tested before time moves, so an exception already pending means no sleep at all. Waking
        // does not take the exception: with PRIMASK set the core just continues behind the WFI,
        // and on_block enters the handler once the mask is gone.
        const int next = next_pending();
        if (next != 0 && group_priority_of(next) < execution_priority(true))
            return;
        if (sim::run_ending())
            return;
        const uint64_t due = sim::next_scheduled_ns();
        const uint64_t before = now_ns();
        // The all-ones value means an empty schedule. No event could then raise an interrupt and
        // the loop would not end.
        if (due == ~0ull) {
            report("WFI with nothing scheduled that could wake the core: the run ends");
            sim::end_run();
            return;
        }
        // An event already due gives no positive difference; advancing by zero still gives the
        // simulator a turn, without the unsigned subtraction wrapping.
        if (due > before)
            sim::advance_ns(due - before);
        else
            sim::advance_ns(0);
        mc.figures.sleep_ns += now_ns() - before;
        flush_time();
    }
}

// Tells whether the engine stopped behind a WFI by looking at the code before PC: 0xBF30 is the
// 16-bit form, the pair 0xF3AF 0x8003 the 32-bit one.
bool after_wfi(uint32_t pc) {
    uint16_t hw = 0;
    if (const uint8_t* p = host_at(pc - 2, 2))
        std::memcpy(&hw, p, 2);
    if (hw == 0xBF30u)
        return true;
    uint16_t w[2] = {};
    if (const uint8_t* p = host_at(pc - 4, 4))
        std::memcpy(w, p, 4);
    return w[0] == 0xF3AFu && w[1] == 0x8003u;
}

// Starts the engine again after each stop and does the work that cannot be done inside a hook:
// taking memory faults, single-stepping, partial runs and sleep. Ends when the simulator's run
// ends or the core locks up.
void run_loop() {
    Machine& mc = m();
    while (!sim::run_ending() && !mc.lockup) {
        mc.stop = Stop::kNone;
        const uint32_t pc = reg(UC_ARM_REG_PC);
        // The end address is not one the image reaches and no limits are set, so the engine runs
        // until a hook or a WFI stops it.
        uc_err e = uc_emu_start(mc.uc, pc | 1u, 0xFFFFFFFFull, 0, 0);
        switch (mc.stop) {
            case Stop::kEnd:
            case Stop::kLockup:
                return;
            case Stop::kFault:
                if (!mc.fault_is_fetch) {
                    // PC is at the start of the abandoned block and previous_end, set when that
                    // block was charged, is its end; the difference is the size to search.
                    mc.fault.pc = faulting_instruction(reg(UC_ARM_REG_PC),
                                                       mc.previous_end - reg(UC_ARM_REG_PC),
                                                       mc.fault.address, mc.fault_is_write);
                }
                take_fault(mc.fault);
                continue;
            case Stop::kStepProtected: {
                // Run the one instruction with the guard's pages open, then close them.
                const std::vector<uint32_t> pages = mc.protected_pages;
                for (uint32_t page : pages) {
                    uc_mem_protect(mc.uc, page, kPageSize, page_prot(page));
                }
                const uint32_t at =
                    faulting_instruction(reg(UC_ARM_REG_PC), mc.previous_end - reg(UC_ARM_REG_PC),
                                         mc.fault.address, mc.fault_is_write);
                // The count of 1 ends the run after this instruction, so the guard is open for no
                // other one.
                uc_emu_start(mc.uc, at | 1u, 0xFFFFFFFFull, 0, 1);
                for (uint32_t page : pages) {
                    uc_mem_protect(mc.uc, page, kPageSize, UC_PROT_NONE);
                }
                continue;
            }
            case Stop::kFpCheck: {
                // Run up to the floating-point instruction, which then faults.
                mc.stop = Stop::kNone;
                // The block was translated before: translate it again, stopping at the FP one.
                mc.in_fp_check = true;
                // Unicorn would run the cached block as a whole, past the FP instruction. With the
                // translation dropped, the end address given below splits the block.
                uc_ctl_remove_cache(mc.uc, mc.fp_check_pc, mc.fp_check_pc + mc.fp_check_size);
                // With the block at 0x08001000 and the FP instruction 6 bytes in, this runs up to
                // 0x08001006 and stops before it.
                uc_emu_start(mc.uc, mc.fp_check_pc | 1u, mc.fp_check_pc + mc.fp_check_count, 0, 0);
                // Drops the shortened translation, so that the full block is built again once the
                // image has enabled the FPU.
                uc_ctl_remove_cache(mc.uc, mc.fp_check_pc, mc.fp_check_pc + mc.fp_check_size);
                mc.in_fp_check = false;
                // The fault belongs to the FP instruction only if the instructions before it ran
                // through; a stop requested by a hook in between means that PC may not be there.
                if (mc.stop == Stop::kNone) {
                    const uint32_t at = reg(UC_ARM_REG_PC);
                    take_fault(PendingFault{kUsageFault, kNocp, 0, at,
                                            "floating-point instruction while CPACR does not "
                                            "grant CP10/CP11"});
                }
                continue;
            }
            case Stop::kNone:
                break;
        }
        // Checked after the stop reasons, because an abandoned access also makes uc_emu_start
        // return an error. What is left is a failure of the engine itself, which ends the run as a
        // lockup.
        if (e != UC_ERR_OK) {
            report(std::string("unicorn stopped: ") + uc_strerror(e) + " at " +
                   where(reg(UC_ARM_REG_PC)));
            mc.lockup = true;
            return;
        }
        if (after_wfi(reg(UC_ARM_REG_PC)))
            sleep_until_woken();
    }
}

// The main stack's high-water mark: RAM starts with a pattern (map_memory), so the lowest
// word below the initial stack pointer that lost it is as deep as the stack went.
uint32_t deepest_stack() {
    uint32_t top = 0;
    read_word(0, top);
    // Without a usable `_sstack` symbol the scan starts at the bottom of the RAM that holds the
    // stack's top, CCM or SRAM; data placed there then counts as stack.
    uint32_t bottom = m().elf.address_of("_sstack");
    if (bottom == 0 || bottom >= top)
        bottom = top >= kCcmBase && top <= kCcmBase + kCcmSize ? kCcmBase : kSramBase;
    // Scans upward, so the first changed word is the deepest. With the top at 0x20020000 and that
    // word at 0x2001F000 the result is 4096 bytes. Space reserved but not written does not show.
    for (uint32_t a = bottom; a + 4 <= top; a += 4) {
        uint32_t v = 0;
        if (read_word(a, v) && v != 0xA5A5A5A5u)
            return top - a;
    }
    return 0;
}

}  // namespace

// Runs one image to its end. Returns false with `error` set when the image, the memory map or a
// watched function cannot be set up; faults and lockups during the run still give true and are
// read through faults() and locked_up().
bool run_image(const MachineOptions& options, std::string& error) {
    // The machine of the previous run is destroyed here, so a reference obtained from image()
    // before is no longer valid.
    g_owner = std::make_unique<Machine>();  // a fresh machine per run
    g_machine = g_owner.get();
    Machine& mc = *g_machine;
    mc.options = options;
    // With a flash image and no ELF there are no symbols to look up, so the watches requested
    // below may not resolve.
    if (options.flash_image.empty() && !mc.elf.load(options.elf_path, error))
        return false;
    if (!map_memory(error))
        return false;
    for (const auto& request : g_watch_requests) {
        Machine::Watch w;
        w.calls = request;
        w.figures.function = request.function;
        // Resolved before the run starts, so that a misspelled name fails at once instead of
        // giving a count of zero.
        w.address = mc.elf.address_of(request.function);
        if (w.address == 0) {
            error = "no function " + request.function + " in " + options.elf_path;
            return false;
        }
        mc.watches.push_back(w);
    }
    mc.masked_irq = g_mask_request;
    // Held until this function returns; during that time interrupts raised by the models reach
    // on_raise and are taken by the emulated core.
    sim::InterruptsBlocked blocked;  // the emulator is the interrupt controller
    sim::set_interrupt_sink(on_raise);
    // The clock frequency and the flash settings must be known before the first block is charged.
    refresh_clock();
    reset_core();
    flush_time();
    run_loop();
    flush_time();
    // A mask still up at the end has not passed through the unmasking branch of note_masking, so
    // its stretch is added here.
    if (mc.masked_now) {
        mc.masked_longest =
            std::max(mc.masked_longest,
                     now_ns() - mc.masked_since - (mc.figures.sleep_ns - mc.masked_sleep_at));
    }
    mc.figures.deepest_stack_bytes = deepest_stack();
    mc.figures.flash_hits = mc.flash_fetch.hits();
    mc.figures.flash_misses = mc.flash_fetch.misses();
    return true;
}

// Returns a copy, zeroed before the first run. During a run, for instance from a fault listener,
// the counters are current, but stack depth and flash hits are filled in at the end of run_image.
RunFigures figures() {
    return g_machine != nullptr ? g_machine->figures : RunFigures{};
}

std::vector<FaultReport> faults() {
    return g_machine != nullptr ? g_machine->reports : std::vector<FaultReport>{};
}

std::vector<std::string> exception_trace() {
    return g_machine != nullptr ? g_machine->trace : std::vector<std::string>{};
}

bool locked_up() {
    return g_machine != nullptr && g_machine->lockup;
}

// Requires an earlier run_image. The reference belongs to that run's machine and ends with the
// next run.
const ElfImage& image() {
    return g_machine->elf;
}

// Replaces the previous listener; an empty function switches it off. It stays installed over later
// runs.
void on_fault(std::function<void(const FaultReport&)> listener) {
    g_fault_listener = std::move(listener);
}

// Takes effect at the next run_image. Requests add up and are applied to all later runs.
void watch_calls(CallWatch watch) {
    g_watch_requests.push_back(std::move(watch));
}

// Copies from RAM or flash, at either flash address, without spending time or checking the MPU.
// Fails before the first run, for peripheral addresses and for spans that leave their memory.
bool read_memory(uint32_t address, void* out, uint32_t length) {
    if (g_machine == nullptr)
        return false;
    const uint8_t* p = host_at(address, length);
    if (p == nullptr)
        return false;
    std::memcpy(out, p, length);
    return true;
}

std::vector<FunctionWatch> watched_functions() {
    std::vector<FunctionWatch> out;
    if (g_machine != nullptr) {
        for (const auto& w : g_machine->watches) {
            out.push_back(w.figures);
        }
    }
    return out;
}

// Adds up the block tallies by function. Empty unless the profile option was set, as on_block
// fills the tallies only then.
std::vector<FunctionProfile> profile() {
    std::vector<FunctionProfile> out;
    if (g_machine == nullptr)
        return out;
    std::unordered_map<std::string, FunctionProfile> by_name;
    for (const auto& [address, t] : g_machine->profile) {
        std::string name = g_machine->elf.describe(address);
        // Cuts the offset from names of the form name+offset, so that the blocks inside a function
        // join the one at its start. The last plus is taken, in case the name contains one itself.
        if (const auto plus = name.rfind('+'); plus != std::string::npos)
            name.resize(plus);
        FunctionProfile& f = by_name[name];
        f.function = name;
        f.cycles += t.cycles;
        f.instructions += t.instructions;
        f.flash_wait_cycles += t.flash_wait_cycles;
    }
    for (auto& [name, f] : by_name)
        out.push_back(f);
    // Most expensive function first; the order among equal cycle counts is not fixed, because the
    // entries come from an unordered map.
    std::sort(out.begin(), out.end(),
              [](const FunctionProfile& a, const FunctionProfile& b) { return a.cycles > b.cycles; });
    return out;
}

// Read by the next run_image; a run in progress keeps its own setting. A negative number switches
// the watch off.
void watch_masking(int irq) {
    g_mask_request = irq;
}

// Zero before the first run or without a watched interrupt. A stretch still open is not included
// until run_image has finished.
uint64_t longest_masked_ns() {
    return g_machine != nullptr ? g_machine->masked_longest : 0;
}

}  // namespace emu
