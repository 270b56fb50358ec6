// The simulator core: interrupt delivery and masking, the clock and its inputs, the
// GPIO/RCC/SysTick models.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/vcd.h"
#include "stm32f4/core.h"
#include "stm32f4/device.h"
#include "stm32f4xx.h"

namespace {

constexpr int kIrq = OTG_FS_IRQn;

volatile uint32_t g_flag = 0;
volatile uint32_t g_handled = 0;
volatile uint32_t g_seen_before_unmask = 0;

void count_handler() {
    g_handled = g_handled + 1;
    g_flag = 1;
}

class SimCore : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        g_flag = 0;
        g_handled = 0;
        g_seen_before_unmask = 0;
        sim::attach_interrupt(kIrq, count_handler);
    }
};

int spin_until_flag_main() {
    NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
    while (g_flag == 0) {
    }
    return 0;
}

TEST_F(SimCore, InterruptPreemptsSpinningMain) {
    std::thread driver([] {
        while (!sim::interrupt_enabled(kIrq))
            std::this_thread::yield();
        sim::raise_interrupt(kIrq);
    });
    sim::RunOptions options;
    EXPECT_EQ(sim::run(spin_until_flag_main, options), sim::RunEnd::MainReturned);
    driver.join();
    EXPECT_EQ(g_handled, 1u);
    EXPECT_EQ(sim::interrupts_taken(kIrq), 1u);
}

// Raised twice while disabled: one pending bit, one run of the handler, and only
// once the line is enabled again.
int masked_main() {
    NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
    NVIC_DisableIRQ(static_cast<IRQn_Type>(kIrq));
    sim::raise_interrupt(kIrq);
    sim::raise_interrupt(kIrq);
    for (int i = 0; i < 1000; ++i)
        sim::advance_ns(1000);
    g_seen_before_unmask = g_handled;
    NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
    // The enable's register write returns after the pending signal has run.
    const uint32_t after_enable = g_handled;
    sim::mask_interrupt(kIrq, true);
    sim::raise_interrupt(kIrq);
    sim::advance_ns(1000);  // any board call refreshes the mask
    const uint32_t while_masked = g_handled;
    sim::mask_interrupt(kIrq, false);
    sim::advance_ns(1000);
    return (after_enable == 1 && while_masked == 1 && g_handled == 2) ? 0 : 1;
}

TEST_F(SimCore, MaskingDelaysDeliveryAndMergesRaises) {
    sim::RunOptions options;
    EXPECT_EQ(sim::run(masked_main, options), sim::RunEnd::MainReturned);
    EXPECT_EQ(g_seen_before_unmask, 0u);
    EXPECT_EQ(g_handled, 2u);
}

// Many raises from another thread, each after the previous one was taken: none lost,
// none doubled, whatever instruction of main they hit.
constexpr uint32_t kRaises = 300;
volatile uint32_t g_main_work = 0;

int busy_main() {
    NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
    while (g_handled < kRaises) {
        g_main_work = g_main_work + 1;
    }
    return 0;
}

TEST_F(SimCore, NoInterruptLostOrDoubled) {
    std::thread driver([] {
        while (!sim::interrupt_enabled(kIrq))
            std::this_thread::yield();
        for (uint32_t i = 0; i < kRaises; ++i) {
            sim::raise_interrupt(kIrq);
            while (sim::interrupts_taken(kIrq) <= i)
                std::this_thread::yield();
        }
    });
    sim::RunOptions options;
    EXPECT_EQ(sim::run(busy_main, options), sim::RunEnd::MainReturned);
    driver.join();
    EXPECT_EQ(g_handled, kRaises);
    EXPECT_EQ(sim::interrupts_taken(kIrq), kRaises);
}

// Interrupts raised by scheduled actions inside one long modelled activity are each
// taken at their own instant, not merged at its end.
std::vector<uint64_t> g_taken_at;
void stamp_handler() {
    g_taken_at.push_back(sim::now_ns());
}

int long_activity_main() {
    NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
    sim::advance_ns(100'000);
    return 0;
}

TEST_F(SimCore, ScheduledRaisesAreTakenAtTheirInstant) {
    g_taken_at.clear();
    sim::attach_interrupt(kIrq, stamp_handler);
    for (uint64_t t : {10'000u, 20'000u, 20'000u, 30'000u}) {
        sim::at_ns(t, [] { sim::raise_interrupt(kIrq); });
    }
    sim::RunOptions options;
    EXPECT_EQ(sim::run(long_activity_main, options), sim::RunEnd::MainReturned);
    // The two raises at 20 us fall on one pending bit, as on the NVIC.
    EXPECT_EQ(g_taken_at, (std::vector<uint64_t>{10'000, 20'000, 30'000}));
}

int forever_main() {
    for (;;)
        sim::advance_ns(10'000);
}

TEST_F(SimCore, RunEndsAtItsTime) {
    sim::RunOptions options;
    options.run_for_ns = 5'000'000;
    EXPECT_EQ(sim::run(forever_main, options), sim::RunEnd::TimeReached);
    EXPECT_EQ(sim::now_ns(), 5'000'000u);
}

volatile uint32_t g_never = 0;

int idle_main() {
    while (g_never == 0) {
    }
    return 1;
}

TEST_F(SimCore, EndRunStopsASpinningMain) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sim::end_run();
    });
    sim::RunOptions options;
    EXPECT_EQ(sim::run(idle_main, options), sim::RunEnd::Requested);
    stopper.join();
}

volatile uint32_t g_ticks = 0;
void tick_handler() {
    g_ticks = g_ticks + 1;
}

// 16 MHz (no SystemInit), 1 ms tick; main idles until ten ticks came.
int tick_main() {
    SysTick_Config(16'000'000 / 1000);
    while (g_ticks < 10) {
    }
    return 0;
}

TEST_F(SimCore, SysTickTicksInVirtualTimeWhileMainIdles) {
    sim::attach_interrupt(SysTick_IRQn, tick_handler);
    g_ticks = 0;
    sim::RunOptions options;
    EXPECT_EQ(sim::run(tick_main, options), sim::RunEnd::MainReturned);
    EXPECT_EQ(g_ticks, 10u);
    EXPECT_GE(sim::now_ns(), 10'000'000u);
    // The spin mover moves on once the handler has been entered, so a few more ticks
    // may pass before main sees the tenth; only the order of magnitude is fixed.
    EXPECT_LT(sim::now_ns(), 50'000'000u);
}

std::vector<uint64_t> g_tick_times;
void timed_tick_handler() {
    g_tick_times.push_back(sim::now_ns());
}

// Time spent in modelled waits carries the tick: a series from the CTRL write,
// stopped by a write that clears ENABLE.
int timed_tick_main() {
    SysTick_Config(16'000'000 / 1000);
    for (int i = 0; i < 21; ++i)
        sim::advance_ns(250'000);  // 5.25 ms
    SysTick->CTRL = 0;
    sim::advance_ns(5'000'000);
    return 0;
}

TEST_F(SimCore, SysTickFallsDueAtExactInstantsOfTheClock) {
    sim::attach_interrupt(SysTick_IRQn, timed_tick_handler);
    g_tick_times.clear();
    g_tick_times.reserve(64);  // the handler must not allocate
    sim::RunOptions options;
    options.spin_mover = false;
    EXPECT_EQ(sim::run(timed_tick_main, options), sim::RunEnd::MainReturned);
    uint64_t enabled_at = 0;
    for (const auto& w : sim::register_writes()) {
        if (w.address != SysTick_BASE)  // CTRL, the last of SysTick_Config's writes
            continue;
        if (w.value == 0)
            break;
        enabled_at = w.t_ns;
    }
    ASSERT_EQ(g_tick_times.size(), 5u) << "5.25 ms of waits, then the tick is off";
    for (size_t i = 0; i < g_tick_times.size(); ++i) {
        EXPECT_EQ(g_tick_times[i], enabled_at + (i + 1) * 1'000'000u) << "tick " << i;
    }
    EXPECT_EQ(sim::interrupts_taken(SysTick_IRQn), 5u);
}

// The player's tick (1 ms at 168 MHz) over minutes of virtual time: every instant is
// exact, however many ticks came before (past 109 801 ticks, count x period x 1e9 no
// longer fits 64 bits).
volatile uint32_t g_long_ticks = 0;
void long_tick_handler() {
    g_long_ticks = g_long_ticks + 1;
}

int long_tick_main() {
    RCC->CR |= RCC_CR_HSEON;
    RCC->PLLCFGR = 0x07405408u;  // HSE, M 8, N 336, P 2, Q 7
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    RCC->CFGR = RCC_CFGR_SW_PLL;
    SysTick_Config(168'000'000 / 1000);
    const uint64_t start = sim::now_ns();
    for (int s = 0; s < 150; ++s)
        sim::advance_ns(1'000'000'000);
    return sim::now_ns() - start == 150'000'000'000ull ? 0 : 1;
}

TEST_F(SimCore, SysTickKeepsExactInstantsForMinutes) {
    sim::attach_interrupt(SysTick_IRQn, long_tick_handler);
    g_long_ticks = 0;
    sim::RunOptions options;
    options.spin_mover = false;
    options.run_for_ns = 200'000'000'000ull;
    static int result = -1;
    ASSERT_EQ(sim::run(
                  +[] { return result = long_tick_main(); }, options),
              sim::RunEnd::MainReturned);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sim::core_clock_hz(), 168'000'000u);
    EXPECT_EQ(g_long_ticks, 150'000u);
}

// ---- Register models --------------------------------------------------------------

struct PinChange {
    uint64_t t;
    sim::Port port;
    int pin;
    bool level;
};

int gpio_main() {
    RCC->AHB1ENR |= 0x11u;  // ports A and E
    GPIOE->MODER = (1u << (2 * 5)) | (1u << (2 * 6));
    GPIOE->BSRRL = 1u << 5;
    GPIOE->BSRRL = 1u << 6;
    GPIOE->BSRRH = 1u << 5;
    sim::advance_ns(1000);
    return (GPIOA->IDR & 1u) ? 0 : 1;  // the button is held from the start
}

TEST_F(SimCore, GpioSetResetDrivesPinsAndIdrShowsInputs) {
    std::vector<PinChange> changes;
    sim::add_pin_listener([&](uint64_t t, sim::Port port, int pin, bool level) {
        changes.push_back({t, port, pin, level});
    });
    sim::set_input(sim::Port::A, 0, true);
    changes.clear();
    sim::RunOptions options;
    EXPECT_EQ(sim::run(gpio_main, options), sim::RunEnd::MainReturned);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].pin, 5);
    EXPECT_TRUE(changes[0].level);
    EXPECT_EQ(changes[1].pin, 6);
    EXPECT_EQ(changes[2].pin, 5);
    EXPECT_FALSE(changes[2].level);
    EXPECT_LT(changes[0].t, changes[1].t) << "every register write takes some core cycles";
    EXPECT_TRUE(sim::anomalies().empty());
}

namespace {
uint32_t g_pulled_levels[3];
int pull_up_main() {
    RCC->AHB1ENR |= 0x08u;
    GPIOD->PUPDR = 1u << (2 * 5);                 // PD5 an input with pull-up
    g_pulled_levels[0] = GPIOD->IDR & (1u << 5);  // nothing drives it: the pull-up
    sim::set_input(sim::Port::D, 5, false);       // an open-drain flag pulls it low
    g_pulled_levels[1] = GPIOD->IDR & (1u << 5);
    sim::set_input(sim::Port::D, 5, true);
    g_pulled_levels[2] = GPIOD->IDR & (1u << 5);
    return 0;
}
}  // namespace

TEST_F(SimCore, AnOutsideDriverBeatsThePullUp) {
    sim::RunOptions options;
    sim::run(pull_up_main, options);
    EXPECT_NE(g_pulled_levels[0], 0u);
    EXPECT_EQ(g_pulled_levels[1], 0u);
    EXPECT_NE(g_pulled_levels[2], 0u);
}

int odr_main() {
    RCC->AHB1ENR |= 0x08u;
    GPIOD->MODER = 1u << (2 * 12);
    GPIOD->ODR = GPIOD->ODR | (1u << 12);
    GPIOA->MODER = 0;  // port A's clock is off: ignored
    return 0;
}

TEST_F(SimCore, OdrWriteAndUnclockedPortAreFlagged) {
    sim::RunOptions options;
    sim::run(odr_main, options);
    EXPECT_TRUE(sim::pin_level(sim::Port::D, 12));
    const auto a = sim::anomalies();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_NE(a[0].find("ODR"), std::string::npos);
    EXPECT_NE(a[1].find("clock is off"), std::string::npos);
}

int crystal_main() {
    RCC->CR |= RCC_CR_HSEON;
    return (RCC->CR & RCC_CR_HSERDY) ? 1 : 2;
}

TEST_F(SimCore, CrystalKnob) {
    sim::RunOptions options;
    sim::run(crystal_main, options);
    EXPECT_TRUE(sim::register_writes().size() == 1);
    EXPECT_EQ(sim::register_writes()[0].address, RCC_BASE);
    sim::reset();
    sim::set_crystal_starts(false);
    static int result = 0;
    sim::run(
        +[] { return result = crystal_main(); }, options);
    EXPECT_EQ(result, 2);
}

int toggle_main() {
    RCC->AHB1ENR |= 0x10u;
    GPIOE->MODER = 1u << (2 * 6);
    sim::advance_ns(1000 - sim::now_ns());
    GPIOE->BSRRL = 1u << 6;
    sim::advance_ns(500);
    GPIOE->BSRRH = 1u << 6;
    return 0;
}

TEST_F(SimCore, VcdRecordsPinChangesInNanoseconds) {
    const std::string path = ::testing::TempDir() + "sim_core_test.vcd";
    {
        sim::VcdWriter vcd;
        ASSERT_TRUE(vcd.open(path, {{sim::Port::E, 6, "lcd_e"}, {sim::Port::A, 0, "button"}}));
        vcd.attach();
        sim::RunOptions options;
        sim::run(toggle_main, options);
        vcd.close(sim::now_ns());
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string vcd = text.str();
    EXPECT_NE(vcd.find("$var wire 1 ! PE6_lcd_e $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var wire 1 \" PA0_button $end"), std::string::npos);
    EXPECT_NE(vcd.find("#1000\n1!\n"), std::string::npos) << vcd;
    const uint64_t fall = 1000 + 500 + 1'000'000'000ull * sim::kRegisterWriteCycles / 16'000'000;
    EXPECT_NE(vcd.find("#" + std::to_string(fall) + "\n0!\n"), std::string::npos) << vcd;
}

}  // namespace

// ---- The framework for register-level models ----------------------------------------

namespace {

// A toy peripheral: a status register whose bit 0 rises 1 ms after a write to CTRL and
// clears on read, and a data register.
struct ToyModel final : sim::Peripheral {
    static constexpr uint32_t kBase = 0x40007800u;  // UART7's slot; nothing else is there
    uint64_t ready_at = ~0ull;
    uint32_t reads = 0;
    uint32_t read(uint32_t offset, uint32_t) override {
        ++reads;
        if (offset != 0)
            return 0xA5;
        if (sim::now_ns() >= ready_at) {
            ready_at = ~0ull;
            return 1;  // read clears it
        }
        sim::stable_until(ready_at);
        return 0;
    }
    void write(uint32_t offset, uint32_t, uint32_t value) override {
        if (offset == 4 && value == 1)
            ready_at = sim::now_ns() + 1'000'000;
        if (offset == 4 && value == 2)
            sim::report_violation("toy", "CTRL = 2 is reserved");
    }
};
ToyModel g_toy;

struct ToyRegs {
    stm32f4::Reg<uint32_t> SR;
    stm32f4::Reg<uint32_t> CTRL;
};

uint64_t g_ready_seen_ns = 0;
uint32_t g_second_status = 9;
int toy_main() {
    auto* toy = STM32F4_BLOCK(ToyRegs, ToyModel::kBase);
    toy->CTRL = 1;
    while ((toy->SR & 1u) == 0) {
    }
    g_ready_seen_ns = sim::now_ns();
    g_second_status = toy->SR;
    return 0;
}

}  // namespace

TEST_F(SimCore, PeripheralWindowsRouteAccessesAndPollingJumps) {
    g_toy = ToyModel{};
    sim::attach_peripheral(ToyModel::kBase, 8, &g_toy);
    std::FILE* log = std::tmpfile();
    sim::log_register_accesses(log);
    sim::RunOptions options;
    options.spin_mover = false;
    EXPECT_EQ(sim::run(toy_main, options), sim::RunEnd::MainReturned);
    sim::log_register_accesses(nullptr);
    // The loop saw the bit at its instant, give or take one read, in a handful of reads.
    EXPECT_GE(g_ready_seen_ns, 1'000'000u);
    EXPECT_LT(g_ready_seen_ns, 1'001'000u);
    EXPECT_LT(g_toy.reads, 20u);
    EXPECT_EQ(g_second_status, 0u) << "cleared by the read that saw it";
    EXPECT_TRUE(sim::violations().empty());
    // The log: one line per access, the write first.
    std::rewind(log);
    char kind = 0;
    unsigned long long t = 0;
    unsigned address = 0, size = 0, value = 0;
    ASSERT_EQ(std::fscanf(log, "%llu 0x%X %u %c 0x%X", &t, &address, &size, &kind, &value), 5);
    EXPECT_EQ(address, ToyModel::kBase + 4);
    EXPECT_EQ(kind, 'W');
    EXPECT_EQ(value, 1u);
    int lines = 1;
    for (int c; (c = std::fgetc(log)) != EOF;)
        lines += c == '\n';
    EXPECT_EQ(static_cast<uint32_t>(lines - 1), g_toy.reads + 1);
    std::fclose(log);
}

TEST_F(SimCore, ViolationsAreKeptAndCounted) {
    g_toy = ToyModel{};
    sim::attach_peripheral(ToyModel::kBase, 8, &g_toy);
    sim::RunOptions options;
    sim::run(
        +[] {
            STM32F4_BLOCK(ToyRegs, ToyModel::kBase)->CTRL = 2;
            return 0;
        },
        options);
    ASSERT_EQ(sim::violations().size(), 1u);
    EXPECT_EQ(sim::violations()[0], "toy: CTRL = 2 is reserved");
    EXPECT_EQ(sim::anomalies().size(), 1u);
    sim::reset();
    EXPECT_TRUE(sim::violations().empty());
}

namespace {
uint8_t g_sram_object[64] = {1, 2, 3};
STM32F4_CCM uint8_t g_ccm_object[64];
const uint8_t g_flash_object[4] = {9, 8, 7, 6};
}  // namespace

TEST_F(SimCore, BusAddressesOfFirmwareObjects) {
    const uint32_t sram = stm32f4::bus_address(g_sram_object);
    EXPECT_EQ(sim::bus_region(sram, sizeof g_sram_object), sim::BusRegion::kSram);
    uint8_t copy[3] = {};
    ASSERT_TRUE(sim::bus_read(sram, copy, 3));
    EXPECT_EQ(copy[2], 3);
    const uint8_t poke = 42;
    ASSERT_TRUE(sim::bus_write(sram + 10, &poke, 1));
    EXPECT_EQ(g_sram_object[10], 42);

    const uint32_t ccm = stm32f4::bus_address(g_ccm_object);
    EXPECT_GE(ccm, CCMDATARAM_BASE);
    EXPECT_LT(ccm, CCMDATARAM_BASE + 0x10000u);
    EXPECT_EQ(sim::bus_region(ccm, sizeof g_ccm_object), sim::BusRegion::kCcm);

    EXPECT_EQ(sim::bus_region(stm32f4::bus_address(g_flash_object), 4), sim::BusRegion::kFlash);
    const uint8_t on_stack[4] = {};
    EXPECT_EQ(stm32f4::bus_address(on_stack), 0u) << "a stack object has no bus address";
    EXPECT_EQ(sim::bus_region(0x30000000u, 4), sim::BusRegion::kUnmapped);
    // A register is at its own address (a DMA stream's peripheral side).
    EXPECT_EQ(stm32f4::bus_address(&SPI3->DR), SPI3_BASE + offsetof(SPI_TypeDef, DR));
}

namespace {
uint32_t g_tim2_before_update = 0;
uint32_t g_tim2_after_5ms = 0;
int tim2_main() {
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    TIM2->PSC = 15'999;  // 16 MHz / 16 000: 1 kHz, once an update loads it
    TIM2->CR1 = TIM_CR1_CEN;
    sim::advance_ns(10'000);
    g_tim2_before_update = TIM2->CNT;  // still counting at 16 MHz
    TIM2->EGR = TIM_EGR_UG;
    sim::advance_ns(5'000'000);
    g_tim2_after_5ms = TIM2->CNT;
    const uint32_t start = TIM2->CNT;
    while (TIM2->CNT - start < 100) {  // a polling wait of 100 ms
    }
    return 0;
}
}  // namespace

TEST_F(SimCore, Tim2CountsMillisecondsOnceThePrescalerIsLoaded) {
    sim::RunOptions options;
    options.spin_mover = false;
    EXPECT_EQ(sim::run(tim2_main, options), sim::RunEnd::MainReturned);
    EXPECT_GT(g_tim2_before_update, 100u) << "PSC is a preload: not active before an update";
    EXPECT_EQ(g_tim2_after_5ms, 5u);
    EXPECT_GE(sim::now_ns(), 105'000'000u);
    EXPECT_LT(sim::now_ns(), 107'000'000u);
}

TEST_F(SimCore, CrystalNeedsItsStartUpTime) {
    static uint32_t at_1ms = 0, at_3ms = 0;
    sim::RunOptions options;
    options.spin_mover = false;
    sim::run(
        +[] {
            RCC->CR |= RCC_CR_HSEON;
            sim::advance_ns(1'000'000);
            at_1ms = RCC->CR & RCC_CR_HSERDY;
            sim::advance_ns(2'000'000);
            at_3ms = RCC->CR & RCC_CR_HSERDY;
            return 0;
        },
        options);
    EXPECT_EQ(at_1ms, 0u);
    EXPECT_NE(at_3ms, 0u);
    // SystemInit's 1280 polls span at least 10 ms: the typical crystal starts within them,
    // a slow one of 12 ms does not, and the clock stays on the 16 MHz oscillator.
    for (const auto& [startup_ns, hz] :
         {std::pair<uint64_t, uint32_t>{sim::kCrystalStartupNs, 168'000'000u},
          {9'900'000, 168'000'000u},
          {12'000'000, 16'000'000u}}) {
        sim::reset();
        sim::set_crystal_startup_ns(startup_ns);
        sim::run(
            +[] {
                SystemInit();
                return 0;
            },
            options);
        EXPECT_EQ(sim::core_clock_hz(), hz) << "a crystal that starts in " << startup_ns << " ns";
    }
}

// SysTick's counter as a free-running time base without its interrupt (ARMv7-M ARM
// B3.3): from VAL = 0 it loads LOAD at the next clock, COUNTFLAG rises each time it
// counts from 1 to 0, and a read of CTRL clears it; VAL counts down.
TEST_F(SimCore, SysTickCounterAndCountFlagWithoutTheInterrupt) {
    static uint32_t flags[4], values[3];
    sim::RunOptions options;
    options.spin_mover = false;
    sim::run(
        +[] {
            SysTick->LOAD = 999;  // 1000 cycles of 16 MHz: 62.5 us a period
            SysTick->VAL = 0;
            SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
            const uint64_t t0 = sim::now_ns();
            values[0] = SysTick->VAL;
            sim::advance_ns(t0 + 30'000 - sim::now_ns());
            values[1] = SysTick->VAL;                           // half way down
            flags[0] = SysTick->CTRL & SysTick_CTRL_COUNTFLAG;  // no wrap yet
            sim::advance_ns(t0 + 70'000 - sim::now_ns());
            flags[1] = SysTick->CTRL & SysTick_CTRL_COUNTFLAG;  // the first wrap
            flags[2] = SysTick->CTRL & SysTick_CTRL_COUNTFLAG;  // cleared by the read
            sim::advance_ns(t0 + 300'000 - sim::now_ns());
            flags[3] = SysTick->CTRL & SysTick_CTRL_COUNTFLAG;  // several wraps, one flag
            SysTick->CTRL = 0;
            values[2] = SysTick->VAL;
            return 0;
        },
        options);
    EXPECT_LE(values[0], 999u);
    EXPECT_NEAR(values[1], 1000 - 30'000 / 62.5, 8);
    EXPECT_EQ(flags[0], 0u);
    EXPECT_NE(flags[1], 0u);
    EXPECT_EQ(flags[2], 0u);
    EXPECT_NE(flags[3], 0u);
    EXPECT_FALSE(sim::interrupt_enabled(SysTick_IRQn));
    EXPECT_LE(values[2], 999u);
}

namespace {
std::vector<bool> g_hook_in_main;
void hook() {
    g_hook_in_main.push_back(true);
}
void hook_test_handler() {
    sim::advance_ns(1000);  // time spent in a handler runs no hook
}
// WFI moves the clock to the next scheduled instant until an interrupt comes; under PRIMASK
// the interrupt wakes it without being taken, and runs once PRIMASK is cleared: the
// sleep that loses no event raised between a look at a flag and the WFI.
struct WfiSeen {
    uint64_t woke_ns = 0;
    uint32_t handled_at_wake = 0;
    uint32_t handled_after = 0;
    uint64_t plain_woke_ns = 0;
    uint32_t plain_handled = 0;
};
WfiSeen g_wfi;

int wfi_main() {
    NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
    sim::at_ns(2'000'000, [] { sim::raise_interrupt(kIrq); });
    __disable_irq();
    if (g_flag == 0)
        __WFI();
    g_wfi.woke_ns = sim::now_ns();
    g_wfi.handled_at_wake = g_handled;
    __enable_irq();
    g_wfi.handled_after = g_handled;
    sim::at_ns(5'000'000, [] { sim::raise_interrupt(kIrq); });
    __WFI();  // without PRIMASK the handler runs inside the sleep
    g_wfi.plain_woke_ns = sim::now_ns();
    g_wfi.plain_handled = g_handled;
    return 0;
}

TEST_F(SimCore, WfiSleepsUntilAnInterruptAndPrimaskHoldsItBack) {
    g_wfi = WfiSeen{};
    sim::RunOptions options;
    options.spin_mover = false;
    EXPECT_EQ(sim::run(wfi_main, options), sim::RunEnd::MainReturned);
    EXPECT_EQ(g_wfi.woke_ns, 2'000'000u);
    EXPECT_EQ(g_wfi.handled_at_wake, 0u);
    EXPECT_EQ(g_wfi.handled_after, 1u);
    EXPECT_EQ(g_wfi.plain_woke_ns, 5'000'000u);
    EXPECT_EQ(g_wfi.plain_handled, 2u);
}

}  // namespace

TEST_F(SimCore, MainContextHookRunsOnlyInTheMainContext) {
    g_hook_in_main.clear();
    g_hook_in_main.reserve(16);
    sim::add_main_context_hook(hook);
    sim::attach_interrupt(kIrq, hook_test_handler);
    sim::RunOptions options;
    options.spin_mover = false;
    sim::run(
        +[] {
            NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));  // one write: one hook
            sim::raise_interrupt(kIrq);
            sim::advance_ns(500);  // and one more
            return 0;
        },
        options);
    EXPECT_EQ(sim::interrupts_taken(kIrq), 1u);
    EXPECT_EQ(g_hook_in_main.size(), 2u);
}

namespace {
std::vector<int> g_hook_order;
}  // namespace

// Two glues in one run (the USB and the audio drivers at the register level) each keep their hook.
TEST_F(SimCore, MainContextHooksAllRunInTheOrderAdded) {
    g_hook_order.clear();
    g_hook_order.reserve(16);
    sim::add_main_context_hook(+[] { g_hook_order.push_back(1); });
    sim::add_main_context_hook(+[] { g_hook_order.push_back(2); });
    sim::RunOptions options;
    options.spin_mover = false;
    sim::run(
        +[] {
            sim::advance_ns(500);
            sim::advance_ns(500);
            return 0;
        },
        options);
    EXPECT_EQ(g_hook_order, (std::vector<int>{1, 2, 1, 2}));
}
