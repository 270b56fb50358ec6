// Register backing of the simulated board: block storage, the write log, and the GPIO, RCC, SysTick
// and NVIC models.
#include <link.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core_internal.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/board.h"
#include "stm32f4/core.h"
#include "stm32f4/device.h"

namespace sim {
namespace {

using namespace sim::detail;

struct Block {
    uintptr_t base;
    std::size_t size;
    std::unique_ptr<uint8_t[]> storage;
};

// Blocks are handed out at static-initialisation time too (the LCD driver's pin
// table holds port pointers), so the list lives in a function-local static and its
// storage never moves: a reset rewrites the contents in place.
std::deque<Block>& blocks() {
    static std::deque<Block> list;
    return list;
}

// Blocks are never removed, so the last one found stays valid; most accesses hit it again
// (a driver polls one peripheral at a time). Board lock held.
Block* g_last_block = nullptr;

Block* block_of(const volatile void* reg, std::size_t* offset) {
    const auto p = reinterpret_cast<uintptr_t>(reg);
    if (Block* b = g_last_block) {
        const auto start = reinterpret_cast<uintptr_t>(b->storage.get());
        if (p >= start && p < start + b->size) {
            *offset = p - start;
            return b;
        }
    }
    for (auto& b : blocks()) {
        const auto start = reinterpret_cast<uintptr_t>(b.storage.get());
        if (p >= start && p < start + b.size) {
            *offset = p - start;
            g_last_block = &b;
            return &b;
        }
    }
    return nullptr;
}

Block* block_at_base(uintptr_t base) {
    for (auto& b : blocks()) {
        if (b.base == base) {
            return &b;
        }
    }
    return nullptr;
}

template <typename T>
T load(const Block& b, std::size_t offset) {
    T v{};
    std::memcpy(&v, b.storage.get() + offset, sizeof(T));
    return v;
}

template <typename T>
void store(Block& b, std::size_t offset, T v) {
    std::memcpy(b.storage.get() + offset, &v, sizeof(T));
}

uint32_t load_sized(const Block& b, std::size_t offset, std::size_t size) {
    switch (size) {
        case 1:
            return load<uint8_t>(b, offset);
        case 2:
            return load<uint16_t>(b, offset);
        default:
            return load<uint32_t>(b, offset);
    }
}

void store_sized(Block& b, std::size_t offset, std::size_t size, uint32_t v) {
    switch (size) {
        case 1:
            store<uint8_t>(b, offset, static_cast<uint8_t>(v));
            break;
        case 2:
            store<uint16_t>(b, offset, static_cast<uint16_t>(v));
            break;
        default:
            store<uint32_t>(b, offset, v);
            break;
    }
}

void apply_reset_values(Block& b);

// Storage of a block, made on first use by the firmware or by a model (one that
// needs to look at RCC before the firmware touched it).
Block& ensure_block(uintptr_t base, std::size_t size) {
    if (Block* b = block_at_base(base)) {
        return *b;
    }
    auto storage = std::make_unique<uint8_t[]>(size);
    blocks().push_back(Block{base, size, std::move(storage)});
    apply_reset_values(blocks().back());
    return blocks().back();
}

constexpr uintptr_t kGpioStride = 0x400;

struct State {
    std::array<uint16_t, kPortCount> input_levels{};
    std::array<uint16_t, kPortCount> driven{};  // pins set_input drives from outside
    std::array<uint16_t, kPortCount> pin_levels{};
    std::array<bool, kPortCount> unclocked_read_reported{};
    std::vector<PinListener> listeners;
    std::vector<RegisterWrite> writes;
    std::vector<std::string> anomalies;
    std::vector<std::string> violations;
    bool crystal_starts = true;
    uint64_t crystal_startup_ns = kCrystalStartupNs;
    // RCC: when each oscillator and PLL was last switched on (valid while its enable is set).
    uint64_t hse_on_at = 0;
    uint64_t pll_on_at = 0;
    uint64_t plli2s_on_at = 0;
    // TIM2: the count at `base_ns`, from which it runs on while CEN is set.
    uint32_t tim2_base_count = 0;
    uint64_t tim2_base_ns = 0;
    uint32_t tim2_prescaler = 0;  // the active one; PSC is its preload
    // SysTick's counter: its value at `systick_base_ns`, from which it counts down while
    // ENABLE is set; the wraps to 0 counted since then and those COUNTFLAG has reported.
    uint32_t systick_base_value = 0;
    uint64_t systick_base_ns = 0;
    uint64_t systick_wraps_reported = 0;
    bool systick_flag = false;  // a wrap before the base that CTRL has not reported yet
    // Register windows of the peripheral models.
    struct Window {
        uint32_t base;
        uint32_t size;
        Peripheral* model;
    };
    std::vector<Window> windows;
    // Polling: per address, the last value read and how often in a row it came back
    // with no register write in between.
    struct Poll {
        uint32_t value;
        uint64_t writes;
        uint32_t repeats;
    };
    std::unordered_map<uint32_t, Poll> polls;
    uint64_t write_count = 0;
    bool stable_given = false;  // stable_until() called during the read in progress
    uint64_t stable_ns = 0;
    std::FILE* access_log = nullptr;
};

State& state() {
    static State s;
    return s;
}

constexpr std::size_t kMaxLoggedWrites = 1u << 20;

void report(std::string text) {
    std::fprintf(stderr, "sim: %s\n", text.c_str());
    state().anomalies.push_back(std::move(text));
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// ---- RCC ----------------------------------------------------------------------

// Looked at on every register access (the core clock); blocks are never removed. Board lock held.
Block& rcc() {
    static Block* block = nullptr;
    if (block == nullptr) {
        block = &ensure_block(RCC_BASE, sizeof(RCC_TypeDef));
    }
    return *block;
}

uint32_t rcc_reg(std::size_t offset) {
    return load<uint32_t>(rcc(), offset);
}

bool port_clocked(int port) {
    return (rcc_reg(offsetof(RCC_TypeDef, AHB1ENR)) >> port) & 1u;
}

// The PLLs lock this long after their source runs (the F407's PLL lock time is of the
// order of 100 us).
constexpr uint64_t kPllLockNs = 100'000;
constexpr uint64_t kNever = ~0ull;

uint64_t hse_ready_at() {
    const State& s = state();
    const uint32_t cr = rcc_reg(offsetof(RCC_TypeDef, CR));
    if (!(cr & RCC_CR_HSEON) || !s.crystal_starts)
        return kNever;
    return s.hse_on_at + s.crystal_startup_ns;
}

// Both PLLs take their input from the main PLL's source (and M divider).
uint64_t pll_ready_at(uint32_t enable, uint64_t on_at) {
    const uint32_t cr = rcc_reg(offsetof(RCC_TypeDef, CR));
    if (!(cr & enable))
        return kNever;
    const bool from_hse = rcc_reg(offsetof(RCC_TypeDef, PLLCFGR)) & RCC_PLLCFGR_PLLSRC_HSE;
    const uint64_t source = from_hse ? hse_ready_at() : 0;
    if (source == kNever)
        return kNever;
    return std::max(source, on_at) + kPllLockNs;
}

// CR as read now: the ready flags follow their enables after the start-up times.
uint32_t rcc_cr_now() {
    const State& s = state();
    uint32_t cr = rcc_reg(offsetof(RCC_TypeDef, CR)) &
                  ~(RCC_CR_HSIRDY | RCC_CR_HSERDY | RCC_CR_PLLRDY | RCC_CR_PLLI2SRDY);
    const uint64_t now = now_ns();
    if (cr & RCC_CR_HSION)
        cr |= RCC_CR_HSIRDY;
    if (hse_ready_at() <= now)
        cr |= RCC_CR_HSERDY;
    if (pll_ready_at(RCC_CR_PLLON, s.pll_on_at) <= now)
        cr |= RCC_CR_PLLRDY;
    if (pll_ready_at(RCC_CR_PLLI2SON, s.plli2s_on_at) <= now)
        cr |= RCC_CR_PLLI2SRDY;
    return cr;
}

void tim2_rebase();
void systick_rebase();

void rcc_write(std::size_t offset, uint32_t v) {
    Block& b = rcc();
    State& s = state();
    if (offset == offsetof(RCC_TypeDef, CR)) {
        const uint32_t was = rcc_reg(offset);
        const uint32_t rising = v & ~was;
        if (rising & RCC_CR_HSEON)
            s.hse_on_at = now_ns();
        if (rising & RCC_CR_PLLON)
            s.pll_on_at = now_ns();
        if (rising & RCC_CR_PLLI2SON)
            s.plli2s_on_at = now_ns();
        store<uint32_t>(b, offset,
                        v & ~(RCC_CR_HSIRDY | RCC_CR_HSERDY | RCC_CR_PLLRDY | RCC_CR_PLLI2SRDY));
        return;
    }
    if (offset == offsetof(RCC_TypeDef, PLLI2SCFGR) &&
        (rcc_reg(offsetof(RCC_TypeDef, CR)) & RCC_CR_PLLI2SON)) {
        // RM0090 6.3.23: PLLI2SCFGR may be written only while PLLI2S is off.
        report_violation("rcc", "PLLI2SCFGR written (" + hex(v) +
                                    ") while PLLI2SON is set: the write is not taken");
        return;
    }
    if (offset == offsetof(RCC_TypeDef, CFGR)) {
        // The switch happens only to a source that is running; SWS reports it.
        tim2_rebase();
        if (block_at_base(SysTick_BASE) != nullptr)
            systick_rebase();
        const uint32_t cr = rcc_cr_now();
        uint32_t sws = rcc_reg(offset) & RCC_CFGR_SWS;
        switch (v & RCC_CFGR_SW) {
            case RCC_CFGR_SW_HSI:
                if (cr & RCC_CR_HSIRDY)
                    sws = RCC_CFGR_SWS_HSI;
                break;
            case RCC_CFGR_SW_HSE:
                if (cr & RCC_CR_HSERDY)
                    sws = RCC_CFGR_SWS_HSE;
                break;
            case RCC_CFGR_SW_PLL:
                if (cr & RCC_CR_PLLRDY)
                    sws = RCC_CFGR_SWS_PLL;
                break;
            default:
                break;
        }
        store<uint32_t>(b, offset, (v & ~RCC_CFGR_SWS) | sws);
        return;
    }
    store<uint32_t>(b, offset, v);
}

uint32_t rcc_read(std::size_t offset, std::size_t size) {
    if (offset == offsetof(RCC_TypeDef, CR))
        return rcc_cr_now();
    return load_sized(rcc(), offset, size);
}

uint32_t sysclk_hz() {
    const uint32_t sws = rcc_reg(offsetof(RCC_TypeDef, CFGR)) & RCC_CFGR_SWS;
    if (sws == RCC_CFGR_SWS_HSE)
        return 8'000'000;
    if (sws == RCC_CFGR_SWS_PLL) {
        const uint32_t pll = rcc_reg(offsetof(RCC_TypeDef, PLLCFGR));
        const uint64_t in = (pll & RCC_PLLCFGR_PLLSRC_HSE) ? 8'000'000u : 16'000'000u;
        const uint32_t m = pll & 0x3Fu;
        const uint32_t n = (pll >> RCC_PLLCFGR_PLLN_Pos) & 0x1FFu;
        const uint32_t p = 2u * (((pll >> RCC_PLLCFGR_PLLP_Pos) & 0x3u) + 1u);
        if (m == 0)
            return 16'000'000;
        return static_cast<uint32_t>(in / m * n / p);
    }
    return 16'000'000;
}

uint32_t hclk_hz() {
    const uint32_t hpre = (rcc_reg(offsetof(RCC_TypeDef, CFGR)) >> RCC_CFGR_HPRE_Pos) & 0xFu;
    static constexpr uint32_t kShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    return sysclk_hz() >> kShift[hpre];
}

// APB1's timer clock: PCLK1, doubled when APB1 is divided (RM0090 6.2, clock tree).
uint32_t apb1_timer_hz() {
    const uint32_t ppre1 = (rcc_reg(offsetof(RCC_TypeDef, CFGR)) >> RCC_CFGR_PPRE1_Pos) & 0x7u;
    if (ppre1 < 4)
        return hclk_hz();
    return (hclk_hz() >> (ppre1 - 3)) * 2;
}

// ---- TIM2 -----------------------------------------------------------------------
//
// The 32-bit up-counter as a free-running time base (RM0090 18.3): CNT counts timer
// clocks divided by the active prescaler while CR1.CEN is set; PSC is a preload that
// becomes active at the next update event (EGR.UG, or an overflow past ARR); UG also
// clears the counter. Compare, capture, slave modes and interrupts are not modelled.

Block& tim2() {
    return ensure_block(TIM2_BASE, sizeof(TIM_TypeDef));
}

bool tim2_clocked() {
    return rcc_reg(offsetof(RCC_TypeDef, APB1ENR)) & RCC_APB1ENR_TIM2EN;
}

uint64_t tim2_period_ns_x1e3() {
    // One count, in picoseconds, from the clock in force now.
    return 1'000'000'000'000ull * (uint64_t{state().tim2_prescaler} + 1) / apb1_timer_hz();
}

uint32_t tim2_count_now() {
    const State& s = state();
    const Block& b = tim2();
    if (!(load<uint32_t>(b, offsetof(TIM_TypeDef, CR1)) & TIM_CR1_CEN))
        return s.tim2_base_count;
    const uint64_t counts = (now_ns() - s.tim2_base_ns) * 1000ull / tim2_period_ns_x1e3();
    const uint64_t arr = load<uint32_t>(b, offsetof(TIM_TypeDef, ARR));
    return static_cast<uint32_t>((s.tim2_base_count + counts) % (arr + 1));
}

// Keeps the count while the timer clock or the enable changes.
void tim2_rebase() {
    if (block_at_base(TIM2_BASE) == nullptr)
        return;
    State& s = state();
    s.tim2_base_count = tim2_count_now();
    s.tim2_base_ns = now_ns();
}

// When the count next changes (for polling loops).
uint64_t tim2_next_change_ns() {
    const State& s = state();
    const uint64_t period = tim2_period_ns_x1e3();
    const uint64_t elapsed_ps = (now_ns() - s.tim2_base_ns) * 1000ull;
    return s.tim2_base_ns + ((elapsed_ps / period + 1) * period + 999) / 1000;
}

void tim2_write(std::size_t offset, std::size_t size, uint32_t v) {
    Block& b = tim2();
    State& s = state();
    if (!tim2_clocked()) {
        report("write to TIM2 offset " + hex(static_cast<uint32_t>(offset)) +
               " while its clock is off: ignored, as on the chip");
        return;
    }
    if (offset == offsetof(TIM_TypeDef, CR1)) {
        tim2_rebase();
        store_sized(b, offset, size, v);
        s.tim2_base_ns = now_ns();
    } else if (offset == offsetof(TIM_TypeDef, EGR)) {
        if (v & TIM_EGR_UG) {
            s.tim2_prescaler = load<uint32_t>(b, offsetof(TIM_TypeDef, PSC)) & 0xFFFFu;
            s.tim2_base_count = 0;
            s.tim2_base_ns = now_ns();
        }
    } else if (offset == offsetof(TIM_TypeDef, CNT)) {
        s.tim2_base_count = v;
        s.tim2_base_ns = now_ns();
    } else {
        store_sized(b, offset, size, v);
    }
}

uint32_t tim2_read(std::size_t offset, std::size_t size) {
    if (!tim2_clocked())
        return 0;
    if (offset == offsetof(TIM_TypeDef, CNT)) {
        if (load<uint32_t>(tim2(), offsetof(TIM_TypeDef, CR1)) & TIM_CR1_CEN)
            stable_until(tim2_next_change_ns());
        return tim2_count_now();
    }
    return load_sized(tim2(), offset, size);
}

// ---- GPIO ---------------------------------------------------------------------

int port_of_base(uintptr_t base) {
    if (base < GPIOA_BASE || (base - GPIOA_BASE) % kGpioStride != 0)
        return -1;
    const auto port = static_cast<int>((base - GPIOA_BASE) / kGpioStride);
    return port < kPortCount ? port : -1;
}

Block& gpio(int port) {
    return ensure_block(GPIOA_BASE + kGpioStride * port, sizeof(GPIO_TypeDef));
}

// What each pin of the port is at: the output latch where the pin is a push-pull output,
// the outside world (or the pull resistor when nothing drives it) otherwise. An open-drain
// output (RM0090 8.3.10) pulls low on a 0 and lets go on a 1, so that it reads what the
// line outside is at: low while another device holds it low.
uint16_t compute_levels(int port) {
    const Block& b = gpio(port);
    const uint32_t moder = load<uint32_t>(b, offsetof(GPIO_TypeDef, MODER));
    const uint32_t otyper = load<uint32_t>(b, offsetof(GPIO_TypeDef, OTYPER));
    const uint32_t pupdr = load<uint32_t>(b, offsetof(GPIO_TypeDef, PUPDR));
    const uint32_t odr = load<uint32_t>(b, offsetof(GPIO_TypeDef, ODR));
    const uint16_t input = state().input_levels[port];
    const uint16_t driven = state().driven[port];
    uint16_t levels = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const uint32_t mode = (moder >> (2 * pin)) & 3u;
        // A level driven from outside wins over the weak internal pull-up; an undriven
        // pin follows its pull-up, else reads low.
        const bool outside =
            ((driven >> pin) & 1u) ? ((input >> pin) & 1u) != 0 : ((pupdr >> (2 * pin)) & 3u) == 1u;
        bool level;
        if (mode == 1u) {
            const bool latch = (odr >> pin) & 1u;
            level = ((otyper >> pin) & 1u) ? latch && outside : latch;
        } else {
            level = outside;
        }
        levels = static_cast<uint16_t>(levels | (level ? 1u << pin : 0u));
    }
    return levels;
}

void update_pins(int port) {
    State& s = state();
    const uint16_t now_levels = compute_levels(port);
    const uint16_t changed = now_levels ^ s.pin_levels[port];
    s.pin_levels[port] = now_levels;
    if (changed == 0)
        return;
    const uint64_t t = now_ns();
    for (int pin = 0; pin < 16; ++pin) {
        if ((changed >> pin) & 1u) {
            for (auto& l : s.listeners) {
                l(t, static_cast<Port>(port), pin, (now_levels >> pin) & 1u);
            }
        }
    }
}

void gpio_write(int port, std::size_t offset, std::size_t size, uint32_t v) {
    Block& b = gpio(port);
    if (!port_clocked(port)) {
        report(std::string("write to GPIO") + port_name(static_cast<Port>(port)) + " offset " +
               hex(static_cast<uint32_t>(offset)) +
               " while its clock is off: ignored, as on the chip");
        return;
    }
    const std::size_t bsrrl = offsetof(GPIO_TypeDef, BSRRL);
    const std::size_t bsrrh = offsetof(GPIO_TypeDef, BSRRH);
    uint32_t odr = load<uint32_t>(b, offsetof(GPIO_TypeDef, ODR));
    if (offset == bsrrl && size == 4) {
        odr = (odr & ~(v >> 16)) | (v & 0xFFFFu);  // both halves in one store: set wins
    } else if (offset == bsrrl) {
        odr |= v & 0xFFFFu;
    } else if (offset == bsrrh) {
        odr &= ~(v & 0xFFFFu);
    } else if (offset == offsetof(GPIO_TypeDef, ODR)) {
        report(
            std::string("firmware wrote ODR of GPIO") + port_name(static_cast<Port>(port)) + " = " +
            hex(v) +
            ": pins must be driven through BSRRL/BSRRH so that interrupt code can share the port");
        odr = v & 0xFFFFu;
    } else if (offset == offsetof(GPIO_TypeDef, IDR)) {
        report(std::string("firmware wrote the read-only IDR of GPIO") +
               port_name(static_cast<Port>(port)));
        return;
    } else {
        store_sized(b, offset, size, v);
        update_pins(port);
        return;
    }
    store<uint32_t>(b, offsetof(GPIO_TypeDef, ODR), odr & 0xFFFFu);
    store<uint32_t>(b, bsrrl, 0);  // BSRR reads 0
    update_pins(port);
}

uint32_t gpio_read(int port, std::size_t offset, std::size_t size) {
    Block& b = gpio(port);
    if (!port_clocked(port)) {
        State& s = state();
        if (!s.unclocked_read_reported[port]) {
            s.unclocked_read_reported[port] = true;
            report(std::string("read of GPIO") + port_name(static_cast<Port>(port)) +
                   " while its clock is off: reads 0, as on the chip");
        }
        return 0;
    }
    if (offset == offsetof(GPIO_TypeDef, IDR)) {
        return compute_levels(port);
    }
    return load_sized(b, offset, size);
}

// ---- SysTick and NVIC ------------------------------------------------------------
//
// The counter (ARMv7-M ARM B3.3.1, Cortex-M4 generic user guide 4.4): a 24-bit down-counter
// clocked by the core clock (CLKSOURCE = 1) or its eighth while ENABLE is set. From a
// value of 0 it loads LOAD at the next clock; counting from 1 to 0 sets COUNTFLAG, which a
// read of CTRL returns and clears, as a write of VAL does. VAL reads the count now. LOAD
// = 0 stops it at 0 with no flag.

struct SysTickCount {
    uint32_t value;
    uint64_t wraps;            // transitions from 1 to 0 since the base
    uint64_t next_wrap_cycle;  // counter clocks from the base to the next one (0: none)
};

Block& systick() {
    return ensure_block(SysTick_BASE, sizeof(SysTick_Type));
}

uint32_t systick_reg(std::size_t offset) {
    return load<uint32_t>(systick(), offset);
}

uint64_t systick_clock_hz() {
    return (systick_reg(offsetof(SysTick_Type, CTRL)) & 4u) ? hclk_hz() : hclk_hz() / 8u;
}

SysTickCount systick_count_now() {
    const State& s = state();
    const uint32_t ctrl = systick_reg(offsetof(SysTick_Type, CTRL));
    const uint64_t reload = systick_reg(offsetof(SysTick_Type, LOAD)) & 0x00FFFFFFu;
    const uint64_t v0 = s.systick_base_value;
    if (!(ctrl & 1u)) {
        return {s.systick_base_value, 0, 0};
    }
    const uint64_t elapsed =
        static_cast<uint64_t>(static_cast<unsigned __int128>(now_ns() - s.systick_base_ns) *
                              systick_clock_hz() / 1'000'000'000u);
    if (reload == 0) {
        // Counting down to 0 it wraps once, then stays.
        if (v0 == 0 || elapsed >= v0)
            return {0, v0 != 0 ? 1u : 0u, 0};
        return {static_cast<uint32_t>(v0 - elapsed), 0, v0};
    }
    const uint64_t period = reload + 1;
    // The first wrap: after v0 clocks, or a reload and a full count down from 0.
    const uint64_t first = v0 != 0 ? v0 : period;
    if (elapsed < first) {
        const uint64_t value = v0 != 0 ? v0 - elapsed : (elapsed == 0 ? 0 : period - elapsed);
        return {static_cast<uint32_t>(value), 0, first};
    }
    const uint64_t since = elapsed - first;
    const uint64_t phase = since % period;
    return {static_cast<uint32_t>(phase == 0 ? 0 : period - phase), 1 + since / period,
            first + (since / period + 1) * period};
}

// A new base at the count as it stands: before the clock, the reload or the enable change.
void systick_rebase() {
    State& s = state();
    const SysTickCount c = systick_count_now();
    if (c.wraps > s.systick_wraps_reported)
        s.systick_flag = true;
    s.systick_base_value = c.value;
    s.systick_base_ns = now_ns();
    s.systick_wraps_reported = 0;
}

void systick_write(Block& b, std::size_t offset, uint32_t v) {
    State& s = state();
    if (offset == offsetof(SysTick_Type, VAL)) {
        // Any write clears the counter and COUNTFLAG.
        s.systick_base_value = 0;
        s.systick_base_ns = now_ns();
        s.systick_wraps_reported = 0;
        s.systick_flag = false;
        return;
    }
    if (offset == offsetof(SysTick_Type, CTRL) || offset == offsetof(SysTick_Type, LOAD)) {
        systick_rebase();
    }
    store<uint32_t>(b, offset, offset == offsetof(SysTick_Type, CTRL) ? v & 7u : v);
    if (offset == offsetof(SysTick_Type, CTRL) || offset == offsetof(SysTick_Type, LOAD)) {
        systick_configured_locked(load<uint32_t>(b, offsetof(SysTick_Type, CTRL)),
                                  load<uint32_t>(b, offsetof(SysTick_Type, LOAD)));
    }
}

uint32_t systick_read(std::size_t offset, std::size_t size) {
    State& s = state();
    if (offset == offsetof(SysTick_Type, VAL))
        return systick_count_now().value;
    if (offset == offsetof(SysTick_Type, CTRL)) {
        const SysTickCount c = systick_count_now();
        const bool flag = s.systick_flag || c.wraps > s.systick_wraps_reported;
        s.systick_flag = false;
        s.systick_wraps_reported = c.wraps;
        if (!flag && c.next_wrap_cycle != 0) {
            // Nothing but the next wrap changes what CTRL reads (for polling loops).
            const uint64_t hz = systick_clock_hz();
            stable_until(
                s.systick_base_ns +
                static_cast<uint64_t>(
                    (static_cast<unsigned __int128>(c.next_wrap_cycle) * 1'000'000'000u + hz - 1) /
                    hz));
        }
        return systick_reg(offset) | (flag ? SysTick_CTRL_COUNTFLAG : 0u);
    }
    return load_sized(systick(), offset, size);
}

void nvic_write(Block& b, std::size_t offset, std::size_t size, uint32_t v) {
    const auto in = [&](std::size_t first) { return offset >= first && offset < first + 32; };
    const auto each_line = [&](std::size_t first, auto&& fn) {
        const int base_irq = static_cast<int>((offset - first) / 4 * 32);
        for (int bit = 0; bit < 32; ++bit) {
            if ((v >> bit) & 1u)
                fn(base_irq + bit);
        }
    };
    if (in(offsetof(NVIC_Type, ISER))) {
        store<uint32_t>(b, offsetof(NVIC_Type, ISER) + (offset - offsetof(NVIC_Type, ISER)),
                        load<uint32_t>(b, offset) | v);
        each_line(offsetof(NVIC_Type, ISER), [](int irq) { set_enabled_locked(irq, true); });
    } else if (in(offsetof(NVIC_Type, ICER))) {
        const std::size_t iser = offset - offsetof(NVIC_Type, ICER) + offsetof(NVIC_Type, ISER);
        store<uint32_t>(b, iser, load<uint32_t>(b, iser) & ~v);
        each_line(offsetof(NVIC_Type, ICER), [](int irq) { set_enabled_locked(irq, false); });
    } else if (in(offsetof(NVIC_Type, ISPR))) {
        each_line(offsetof(NVIC_Type, ISPR), [](int irq) { raise_locked(irq); });
    } else if (in(offsetof(NVIC_Type, ICPR))) {
        each_line(offsetof(NVIC_Type, ICPR), [](int irq) { clear_pending_locked(irq); });
    } else if (offset == offsetof(NVIC_Type, STIR)) {
        raise_locked(static_cast<int>(v & 0x1FFu));
    } else {
        store_sized(b, offset, size, v);
    }
}

uint32_t nvic_read(const Block& b, std::size_t offset, std::size_t size) {
    // ICER reads as the enable bits, like ISER.
    if (offset >= offsetof(NVIC_Type, ICER) && offset < offsetof(NVIC_Type, ICER) + 32) {
        return load<uint32_t>(b, offset - offsetof(NVIC_Type, ICER) + offsetof(NVIC_Type, ISER));
    }
    return load_sized(b, offset, size);
}

// Reset values other than 0 (RM0090); everything else starts at 0.
void apply_reset_values(Block& b) {
    std::memset(b.storage.get(), 0, b.size);
    if (b.base == RCC_BASE) {
        store<uint32_t>(b, offsetof(RCC_TypeDef, CR), 0x00000083u);  // HSI on and ready, trim 16
        store<uint32_t>(b, offsetof(RCC_TypeDef, PLLCFGR), RCC_PLLCFGR_RESET);
        store<uint32_t>(b, offsetof(RCC_TypeDef, AHB1ENR), 0x00100000u);  // CCM RAM clocked
        store<uint32_t>(b, offsetof(RCC_TypeDef, PLLI2SCFGR), 0x20003000u);
    } else if (b.base == GPIOA_BASE) {
        // The debug port's pins on A and B come out of reset in their alternate function.
        store<uint32_t>(b, offsetof(GPIO_TypeDef, MODER), 0xA8000000u);
        store<uint32_t>(b, offsetof(GPIO_TypeDef, OSPEEDR), 0x0C000000u);
        store<uint32_t>(b, offsetof(GPIO_TypeDef, PUPDR), 0x64000000u);
    } else if (b.base == GPIOB_BASE) {
        store<uint32_t>(b, offsetof(GPIO_TypeDef, MODER), 0x00000280u);
        store<uint32_t>(b, offsetof(GPIO_TypeDef, OSPEEDR), 0x000000C0u);
        store<uint32_t>(b, offsetof(GPIO_TypeDef, PUPDR), 0x00000100u);
    } else if (b.base == TIM2_BASE) {
        store<uint32_t>(b, offsetof(TIM_TypeDef, ARR), 0xFFFFFFFFu);
    } else if (b.base == PWR_BASE) {
        store<uint32_t>(b, offsetof(PWR_TypeDef, CR), PWR_CR_VOS);
    }
}

// ---- Peripheral windows, the access log, polling ----------------------------------------

State::Window* window_of(uint32_t address) {
    for (auto& w : state().windows) {
        if (address >= w.base && address - w.base < w.size)
            return &w;
    }
    return nullptr;
}

void log_access(uint32_t address, std::size_t size, char kind, uint32_t value) {
    if (std::FILE* f = state().access_log) {
        std::fprintf(f, "%llu 0x%08X %u %c 0x%08X\n", static_cast<unsigned long long>(now_ns()),
                     address, static_cast<unsigned>(size), kind, value);
    }
}

// A read that repeats the last read of its address, value and all, with no register
// write since, for the kPollRepeats-th time in a row is a polling loop: if the model
// said how long the value stands, the clock jumps there. The repeats before the jump
// are charged as reads, so a loop that gives up after a few polls still does.
constexpr uint32_t kPollRepeats = 8;

uint64_t polling_jump(uint32_t address, uint32_t value) {
    State& s = state();
    auto [it, fresh] = s.polls.try_emplace(address, State::Poll{value, s.write_count, 0});
    State::Poll& p = it->second;
    if (!fresh && p.value == value && p.writes == s.write_count) {
        ++p.repeats;
    } else {
        p = State::Poll{value, s.write_count, 0};
    }
    if (!s.stable_given || p.repeats < kPollRepeats)
        return 0;
    p.repeats = 0;
    return s.stable_ns;
}

}  // namespace

// ---- Public API ------------------------------------------------------------------

const char* port_name(Port port) {
    static constexpr const char* kNames[kPortCount] = {"A", "B", "C", "D", "E", "F", "G", "H", "I"};
    return kNames[static_cast<int>(port)];
}

void set_input(Port port, int pin, bool level) {
    BoardLock lock;
    auto& in = state().input_levels[static_cast<int>(port)];
    in = static_cast<uint16_t>(level ? (in | (1u << pin)) : (in & ~(1u << pin)));
    state().driven[static_cast<int>(port)] |= static_cast<uint16_t>(1u << pin);
    update_pins(static_cast<int>(port));
}

bool pin_level(Port port, int pin) {
    BoardLock lock;
    return (compute_levels(static_cast<int>(port)) >> pin) & 1u;
}

void add_pin_listener(PinListener listener) {
    BoardLock lock;
    state().listeners.push_back(std::move(listener));
}

std::vector<RegisterWrite> register_writes() {
    BoardLock lock;
    return state().writes;
}

std::vector<std::string> anomalies() {
    BoardLock lock;
    return state().anomalies;
}

void set_crystal_starts(bool starts) {
    BoardLock lock;
    state().crystal_starts = starts;
}

uint32_t core_clock_hz() {
    BoardLock lock;
    return hclk_hz();
}

void spend_core_cycles(uint64_t cycles) {
    const uint64_t hz = core_clock_hz();
    advance_ns(cycles_to_ns(cycles, hz));
}

void attach_peripheral(uint32_t base, uint32_t size, Peripheral* model) {
    BoardLock lock;
    for (const auto& w : state().windows) {
        if (base < w.base + w.size && w.base < base + size) {
            std::fprintf(stderr, "sim: peripheral window 0x%08X+0x%X overlaps 0x%08X+0x%X\n", base,
                         size, w.base, w.size);
            std::abort();
        }
    }
    state().windows.push_back(State::Window{base, size, model});
}

void stable_until(uint64_t t_ns) {
    State& s = state();
    s.stable_given = true;
    s.stable_ns = t_ns;
}

void report_violation(const char* model, const std::string& what) {
    BoardLock lock;
    std::string text = std::string(model) + ": " + what;
    std::fprintf(stderr, "sim: violation: %s\n", text.c_str());
    state().violations.push_back(text);
    state().anomalies.push_back(std::move(text));
}

std::vector<std::string> violations() {
    BoardLock lock;
    return state().violations;
}

uint32_t peek_register(uint32_t address) {
    BoardLock lock;
    for (auto& b : blocks()) {
        if (address >= b.base && address - b.base + 4 <= b.size) {
            const std::size_t offset = address - b.base;
            if (b.base == RCC_BASE && offset == offsetof(RCC_TypeDef, CR))
                return rcc_cr_now();
            if (b.base == TIM2_BASE && offset == offsetof(TIM_TypeDef, CNT))
                return tim2_count_now();
            return load<uint32_t>(b, offset);
        }
    }
    // A block the firmware has not touched yet holds its reset values.
    if (address >= RCC_BASE && address < RCC_BASE + sizeof(RCC_TypeDef))
        return load<uint32_t>(rcc(), address - RCC_BASE);
    return 0;
}

void log_register_accesses(std::FILE* file) {
    BoardLock lock;
    state().access_log = file;
}

void set_crystal_startup_ns(uint64_t ns) {
    BoardLock lock;
    state().crystal_startup_ns = ns;
}

namespace detail {

void reset_registers_locked() {
    State& s = state();
    s.writes.clear();
    s.writes.reserve(4096);
    s.anomalies.clear();
    s.violations.clear();
    s.crystal_starts = true;
    s.crystal_startup_ns = kCrystalStartupNs;
    s.hse_on_at = s.pll_on_at = s.plli2s_on_at = 0;
    s.tim2_base_count = 0;
    s.tim2_base_ns = 0;
    s.tim2_prescaler = 0;
    s.systick_base_value = 0;
    s.systick_base_ns = 0;
    s.systick_wraps_reported = 0;
    s.systick_flag = false;
    s.windows.clear();
    s.polls.clear();
    s.write_count = 0;
    s.stable_given = false;
    s.access_log = nullptr;
    s.unclocked_read_reported = {};
    for (auto& b : blocks()) {
        apply_reset_values(b);
    }
}

void reset_pins_locked() {
    State& s = state();
    s.listeners.clear();
    s.input_levels = {};
    s.driven = {};
    for (int port = 0; port < kPortCount; ++port) {
        s.pin_levels[port] = compute_levels(port);
    }
}

}  // namespace detail
}  // namespace sim

namespace stm32f4 {

void* sim_block(uintptr_t base, std::size_t size) {
    // Every use of a block's name comes here. Blocks are never removed and their storage never
    // moves, so a block once found can be handed out again without the lock; the few blocks
    // a thread uses fit a small cache of its own.
    struct Known {
        uintptr_t base = 0;
        std::size_t size = 0;
        void* storage = nullptr;
    };
    constexpr std::size_t kKnown = 16;
    thread_local std::array<Known, kKnown> known{};
    thread_local std::size_t next_known = 0;
    for (const Known& k : known) {
        if (k.storage != nullptr && k.base == base && size <= k.size) {
            return k.storage;
        }
    }
    sim::detail::BoardLock lock;
    sim::Block* b = sim::block_at_base(base);
    if (b == nullptr) {
        b = &sim::ensure_block(base, size);
    } else if (b->size < size) {
        std::fprintf(stderr, "sim: block at 0x%08lX asked for with two sizes\n",
                     static_cast<unsigned long>(base));
        std::abort();
    }
    known[next_known] = {base, b->size, b->storage.get()};
    next_known = (next_known + 1) % kKnown;
    return b->storage.get();
}

void sim_register_write(volatile void* reg, std::size_t size, uint32_t value) {
    using namespace sim;
    uint64_t hz = 0;
    {
        detail::BoardLock lock;
        std::size_t offset = 0;
        Block* b = block_of(reg, &offset);
        if (b == nullptr) {
            std::fprintf(stderr, "sim: register write outside every block\n");
            std::abort();
        }
        State& s = state();
        const auto address = static_cast<uint32_t>(b->base + offset);
        if (s.writes.size() < kMaxLoggedWrites) {
            s.writes.push_back(RegisterWrite{address, static_cast<uint8_t>(size), value, now_ns()});
        }
        log_access(address, size, 'W', value);
        ++s.write_count;
        const int port = port_of_base(b->base);
        if (State::Window* w = window_of(address)) {
            w->model->write(address - w->base, static_cast<uint32_t>(size), value);
        } else if (port >= 0) {
            gpio_write(port, offset, size, value);
        } else if (b->base == RCC_BASE) {
            rcc_write(offset, value);
        } else if (b->base == TIM2_BASE) {
            tim2_write(offset, size, value);
        } else if (b->base == SysTick_BASE) {
            systick_write(*b, offset, value);
        } else if (b->base == NVIC_BASE) {
            nvic_write(*b, offset, size, value);
        } else {
            store_sized(*b, offset, size, value);
        }
        hz = hclk_hz();
    }
    advance_ns(cycles_to_ns(kRegisterWriteCycles, hz));
}

uint32_t sim_register_read(const volatile void* reg, std::size_t size) {
    using namespace sim;
    uint32_t value = 0;
    uint64_t jump_to = 0;
    uint64_t hz = 0;
    {
        detail::BoardLock lock;
        std::size_t offset = 0;
        Block* b = block_of(reg, &offset);
        if (b == nullptr) {
            std::fprintf(stderr, "sim: register read outside every block\n");
            std::abort();
        }
        State& s = state();
        const auto address = static_cast<uint32_t>(b->base + offset);
        s.stable_given = false;
        const int port = port_of_base(b->base);
        if (State::Window* w = window_of(address)) {
            value = w->model->read(address - w->base, static_cast<uint32_t>(size));
        } else if (port >= 0) {
            value = gpio_read(port, offset, size);
        } else if (b->base == RCC_BASE) {
            value = rcc_read(offset, size);
        } else if (b->base == TIM2_BASE) {
            value = tim2_read(offset, size);
        } else if (b->base == SysTick_BASE) {
            value = systick_read(offset, size);
        } else if (b->base == NVIC_BASE) {
            value = nvic_read(*b, offset, size);
        } else {
            value = load_sized(*b, offset, size);
        }
        log_access(address, size, 'R', value);
        jump_to = polling_jump(address, value);
        hz = hclk_hz();
    }
    // The core clock is read under the lock already held, not under one more.
    if (jump_to > now_ns()) {
        advance_ns(jump_to - now_ns());
    } else {
        advance_ns(cycles_to_ns(kRegisterReadCycles, hz));
    }
    return value;
}

// A register's bus address is its own (a DMA's peripheral address, &SPI3->DR); anything
// else is firmware memory, mapped by the bus map.
uint32_t sim_bus_address(const volatile void* object) {
    {
        sim::detail::BoardLock lock;
        std::size_t offset = 0;
        if (const sim::Block* b = sim::block_of(object, &offset))
            return static_cast<uint32_t>(b->base + offset);
    }
    return sim::detail::bus_address_of(const_cast<const void*>(object));
}

}  // namespace stm32f4

namespace stm32f4::board {

void sim_counted_wait(uint32_t passes) {
    sim::spend_core_cycles(uint64_t{passes} * kLcdDelayCyclesPerPass);
}

}  // namespace stm32f4::board
