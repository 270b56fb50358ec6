// The chip layer on the simulator's register backing: SystemInit, GPIO_Init, SysTick_Config and
// friends; and the board's table of audio clock set-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

namespace {

struct Write {
    uint32_t address;
    uint8_t size;
    uint32_t value;
    bool operator==(const Write&) const = default;
};

void PrintTo(const Write& w, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{0x%08X, %u, 0x%08X}", w.address, w.size, w.value);
    *os << text;
}

// The writes the firmware made into [first, last), in order.
// The writes the firmware made since the log had `from` entries.
std::vector<Write> writes_since(std::size_t from) {
    const auto all = sim::register_writes();
    std::vector<Write> out;
    for (std::size_t i = from; i < all.size(); ++i) {
        out.push_back({all[i].address, all[i].size, all[i].value});
    }
    return out;
}

bool is_clock_register(uint32_t address) {
    return (address >= RCC_BASE && address < RCC_BASE + 0x400) ||
           (address >= PWR_BASE && address < PWR_BASE + 0x400) ||
           (address >= FLASH_R_BASE && address < FLASH_R_BASE + 0x400) ||
           address == SCB_BASE + 0x08;
}

std::vector<Write> clock_writes() {
    std::vector<Write> out;
    for (const auto& w : sim::register_writes()) {
        if (is_clock_register(w.address)) {
            out.push_back({w.address, w.size, w.value});
        }
    }
    return out;
}

constexpr uint32_t kRccCr = RCC_BASE + 0x00;
constexpr uint32_t kRccPllcfgr = RCC_BASE + 0x04;
constexpr uint32_t kRccCfgr = RCC_BASE + 0x08;
constexpr uint32_t kRccCir = RCC_BASE + 0x0C;
constexpr uint32_t kRccApb1enr = RCC_BASE + 0x40;
constexpr uint32_t kPwrCr = PWR_BASE + 0x00;
constexpr uint32_t kFlashAcr = FLASH_R_BASE + 0x00;
constexpr uint32_t kScbVtor = SCB_BASE + 0x08;

// The reset value of RCC->CR: HSI on and ready, trim 16.
constexpr uint32_t kCrReset = 0x00000083;
constexpr uint32_t kHseRdy = 1u << 17;

// Steps 1 and 2 of the bring-up: back to reset state, then the crystal on.
const std::vector<Write> kResetAndCrystalOn = {
    {kRccCr, 4, kCrReset | RCC_CR_HSION},
    {kRccCfgr, 4, 0},
    {kRccCr, 4, kCrReset},  // HSE, CSS and PLL off
    {kRccPllcfgr, 4, 0x24003010},
    {kRccCr, 4, kCrReset},  // HSE bypass off
    {kRccCir, 4, 0},
    {kRccCr, 4, kCrReset | RCC_CR_HSEON},
};

class Chip : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
};

TEST_F(Chip, SystemInitWithCrystalRunsThePllAt168MHz) {
    sim::set_crystal_starts(true);
    sim::set_crystal_startup_ns(200'000);  // ready within SystemInit's 1280 polls
    SystemInit();

    std::vector<Write> expected = kResetAndCrystalOn;
    const std::vector<Write> pll = {
        {kRccApb1enr, 4, RCC_APB1ENR_PWREN},
        {kPwrCr, 4, PWR_CR_VOS},    // scale 1 (also the reset value)
        {kRccCfgr, 4, 0x00000000},  // AHB /1
        {kRccCfgr, 4, 0x00008000},  // APB2 /2
        {kRccCfgr, 4, 0x00009400},  // APB1 /4
        {kRccPllcfgr, 4, 0x07405408},
        {kRccCr, 4, kCrReset | RCC_CR_HSEON | kHseRdy | RCC_CR_PLLON},
        {kFlashAcr, 4, 0x00000605},
        {kRccCfgr, 4, 0x00009400},  // SW cleared
        {kRccCfgr, 4, 0x00009402},  // SW = PLL
        {kScbVtor, 4, 0x08000000},
    };
    expected.insert(expected.end(), pll.begin(), pll.end());
    EXPECT_EQ(clock_writes(), expected);

    RCC_ClocksTypeDef clocks{};
    RCC_GetClocksFreq(&clocks);
    EXPECT_EQ(clocks.SYSCLK_Frequency, 168'000'000u);
    EXPECT_EQ(clocks.HCLK_Frequency, 168'000'000u);
    EXPECT_EQ(clocks.PCLK1_Frequency, 42'000'000u);
    EXPECT_EQ(clocks.PCLK2_Frequency, 84'000'000u);
    EXPECT_EQ(sim::core_clock_hz(), 168'000'000u);
}

TEST_F(Chip, SystemInitWithoutCrystalStaysOnTheInternal16MHz) {
    sim::set_crystal_starts(false);
    SystemInit();

    std::vector<Write> expected = kResetAndCrystalOn;
    expected.push_back({kScbVtor, 4, 0x08000000});
    EXPECT_EQ(clock_writes(), expected);

    RCC_ClocksTypeDef clocks{};
    RCC_GetClocksFreq(&clocks);
    EXPECT_EQ(clocks.SYSCLK_Frequency, 16'000'000u);
    EXPECT_EQ(clocks.HCLK_Frequency, 16'000'000u);
    EXPECT_EQ(clocks.PCLK1_Frequency, 16'000'000u);
    EXPECT_EQ(clocks.PCLK2_Frequency, 16'000'000u);
    EXPECT_EQ(sim::core_clock_hz(), 16'000'000u);
}

// The crystal's 1280 polls are spaced by SysTick's counter, 10 ms and more in all, and
// SysTick is left stopped, with its interrupt off.
TEST_F(Chip, SystemInitPollsTheCrystal1280TimesOverAtLeast10Ms) {
    sim::set_crystal_starts(false);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    sim::log_register_accesses(log);
    const uint64_t t0 = sim::now_ns();
    SystemInit();
    const uint64_t spent = sim::now_ns() - t0;
    sim::log_register_accesses(nullptr);
    std::rewind(log);
    unsigned long long t = 0;
    unsigned address = 0, size = 0, value = 0;
    char kind = 0;
    int cr_reads = 0;
    uint64_t first_poll = 0, last_poll = 0;
    bool hse_on = false;
    while (std::fscanf(log, "%llu 0x%X %u %c 0x%X", &t, &address, &size, &kind, &value) == 5) {
        if (address != kRccCr)
            continue;
        if (kind == 'W')
            hse_on = (value & RCC_CR_HSEON) != 0;
        if (kind == 'R' && hse_on) {
            cr_reads += 1;
            first_poll = first_poll == 0 ? t : first_poll;
            last_poll = t;
        }
    }
    std::fclose(log);
    EXPECT_EQ(cr_reads, 1280);
    EXPECT_GE(last_poll - first_poll, 1279 * 8'250ull) << "8.25 us between polls";
    EXPECT_GE(spent, 10'000'000u);
    EXPECT_LT(spent, 12'000'000u);
    EXPECT_EQ(SysTick->CTRL & (SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT), 0u);
    EXPECT_EQ(sim::core_clock_hz(), 16'000'000u);
}

TEST_F(Chip, PeripheralClockCmdSetsAndClearsOnlyTheMask) {
    const uint32_t before = RCC->AHB1ENR;
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA | RCC_AHB1Periph_GPIOE, ENABLE);
    EXPECT_EQ(RCC->AHB1ENR, before | 0x11u);
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA, DISABLE);
    EXPECT_EQ(RCC->AHB1ENR, before | 0x10u);
}

// Registers of a port filled with a pattern, so that any stray change shows.
struct PortState {
    uint32_t moder, otyper, ospeedr, pupdr, odr;
};

PortState read_port(GPIO_TypeDef* port) {
    return {port->MODER, port->OTYPER, port->OSPEEDR, port->PUPDR, port->ODR};
}

struct GpioInitCase {
    const char* name;
    GPIO_InitTypeDef init;
    PortState before;
    PortState after;
};

void PrintTo(const GpioInitCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr PortState kPattern = {0x5A5A5A5A, 0x0000A5A5, 0x3C3C3C3C, 0x69696969, 0x00001234};

const GpioInitCase kGpioInitCases[] = {
    // The button: PA0 input without pull. Speed and output type are not set and
    // hold junk here, which must not reach OSPEEDR / OTYPER.
    {"input_no_pull",
     {GPIO_Pin_0, GPIO_Mode_IN, static_cast<GPIOSpeed_TypeDef>(3),
      static_cast<GPIOOType_TypeDef>(1), GPIO_PuPd_NOPULL},
     kPattern,
     {0x5A5A5A58, 0x0000A5A5, 0x3C3C3C3C, 0x69696968, 0x00001234}},
    // A display line: output, push-pull, 50 MHz, pull-up.
    {"output_pp_50mhz_pull_up",
     {GPIO_Pin_5, GPIO_Mode_OUT, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_UP},
     kPattern,
     {0x5A5A565A, 0x0000A585, 0x3C3C383C, 0x69696569, 0x00001234}},
    // The LEDs: four pins at once, 100 MHz, no pull.
    {"outputs_pd12_to_15_100mhz",
     {0xF000, GPIO_Mode_OUT, GPIO_Speed_100MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL},
     kPattern,
     {0x555A5A5A, 0x000005A5, 0xFF3C3C3C, 0x00696969, 0x00001234}},
    // Alternate function, push-pull, no pull (the I2S clock and data lines).
    {"af_push_pull_no_pull",
     {GPIO_Pin_10, GPIO_Mode_AF, GPIO_Speed_2MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL},
     kPattern,
     {0x5A6A5A5A, 0x0000A1A5, 0x3C0C3C3C, 0x69496969, 0x00001234}},
    // Analog input with the mask empty: nothing at all changes.
    {"empty_mask",
     {0, GPIO_Mode_AN, GPIO_Speed_2MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL},
     kPattern,
     kPattern},
};

class GpioInit : public ::testing::TestWithParam<GpioInitCase> {
  protected:
    void SetUp() override { sim::reset(); }
};

TEST_P(GpioInit, ChangesOnlyTheMaskedPinsFields) {
    const GpioInitCase& c = GetParam();
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOE, ENABLE);
    GPIOE->MODER = c.before.moder;
    GPIOE->OTYPER = c.before.otyper;
    GPIOE->OSPEEDR = c.before.ospeedr;
    GPIOE->PUPDR = c.before.pupdr;
    GPIOE->BSRRL = static_cast<uint16_t>(c.before.odr);

    GPIO_InitTypeDef init = c.init;
    GPIO_Init(GPIOE, &init);

    const PortState after = read_port(GPIOE);
    EXPECT_EQ(after.moder, c.after.moder);
    EXPECT_EQ(after.otyper, c.after.otyper);
    EXPECT_EQ(after.ospeedr, c.after.ospeedr);
    EXPECT_EQ(after.pupdr, c.after.pupdr);
    EXPECT_EQ(after.odr, c.after.odr);
}

INSTANTIATE_TEST_SUITE_P(Cases, GpioInit, ::testing::ValuesIn(kGpioInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chip, SetAndResetBitsAreSingleHalfWordStores) {
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD, ENABLE);
    GPIO_InitTypeDef leds{0xF000, GPIO_Mode_OUT, GPIO_Speed_100MHz, GPIO_OType_PP,
                          GPIO_PuPd_NOPULL};
    GPIO_Init(GPIOD, &leds);
    const std::size_t before = sim::register_writes().size();

    GPIO_SetBits(GPIOD, GPIO_Pin_13 | GPIO_Pin_14);
    GPIO_ResetBits(GPIOD, GPIO_Pin_14);

    const auto writes = writes_since(before);
    const std::vector<Write> expected = {{GPIOD_BASE + 0x18, 2, 0x6000},
                                         {GPIOD_BASE + 0x1A, 2, 0x4000}};
    EXPECT_EQ(writes, expected);
    EXPECT_TRUE(sim::pin_level(sim::Port::D, 13));
    EXPECT_FALSE(sim::pin_level(sim::Port::D, 14));
    EXPECT_FALSE(sim::pin_level(sim::Port::D, 12));
}

TEST_F(Chip, ReadInputDataBitIsOneWhileThePinIsHigh) {
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA, ENABLE);
    GPIO_InitTypeDef button{GPIO_Pin_0, GPIO_Mode_IN, GPIO_Speed_2MHz, GPIO_OType_PP,
                            GPIO_PuPd_NOPULL};
    GPIO_Init(GPIOA, &button);
    EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_0), Bit_RESET);
    sim::set_input(sim::Port::A, 0, true);
    EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_0), Bit_SET);
    EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_1), Bit_RESET);
}

// 16 000 999 Hz is no multiple of 1000: the reload is the truncated quotient less one.
TEST_F(Chip, SysTickConfigWritesReloadPriorityCounterControlInOrder) {
    constexpr uint32_t kHclk = 16'000'999;
    const std::size_t before = sim::register_writes().size();
    EXPECT_EQ(SysTick_Config(kHclk / 1000), 0u);

    const auto writes = writes_since(before);
    const std::vector<Write> expected = {
        {0xE000E014, 4, 15'999},  // LOAD
        {0xE000ED23, 1, 0xF0},    // SHP[11]: SysTick at the lowest priority
        {0xE000E018, 4, 0},       // VAL
        {0xE000E010, 4, 7},       // CTRL: core clock, interrupt, enable
    };
    EXPECT_EQ(writes, expected);
}

TEST_F(Chip, SysTickConfigRefusesAReloadBeyond24Bits) {
    const std::size_t before = sim::register_writes().size();
    EXPECT_EQ(SysTick_Config(0x01000001), 1u);
    EXPECT_EQ(sim::register_writes().size(), before);
}

TEST_F(Chip, NvicEnableDisableAndPriorityOfADeviceLine) {
    const std::size_t before = sim::register_writes().size();
    NVIC_SetPriority(OTG_FS_IRQn, 3);
    NVIC_EnableIRQ(OTG_FS_IRQn);
    NVIC_DisableIRQ(OTG_FS_IRQn);

    const auto writes = writes_since(before);
    const std::vector<Write> expected = {
        {0xE000E400 + 67, 1, 0x30},    // IP[67]
        {0xE000E100 + 8, 4, 1u << 3},  // ISER[2] bit 3
        {0xE000E180 + 8, 4, 1u << 3},  // ICER[2] bit 3
    };
    EXPECT_EQ(writes, expected);
}

}  // namespace

namespace {

namespace board = stm32f4::board;

// RM0090 28.4.4 with MCLK out: Fs = I2SxCLK / (256 * (2*I2SDIV + ODD)), I2SxCLK = (HSE / PLLM)
// * PLLI2SN / PLLI2SR, each value taken from the register word it is written as.
double rate_from_registers(uint32_t pllcfgr, uint32_t plli2scfgr, uint32_t i2spr) {
    const double pllm = pllcfgr & RCC_PLLCFGR_PLLM;
    const double n = (plli2scfgr & RCC_PLLI2SCFGR_PLLI2SN) >> RCC_PLLI2SCFGR_PLLI2SN_Pos;
    const double r = (plli2scfgr & RCC_PLLI2SCFGR_PLLI2SR) >> RCC_PLLI2SCFGR_PLLI2SR_Pos;
    const double div = i2spr & 0xFFu;
    const double odd = (i2spr & SPI_I2SPR_ODD) != 0 ? 1 : 0;
    return board::kHseHz / pllm * n / r / (256.0 * (2 * div + odd));
}

double error_of(double rate, uint32_t nominal) {
    return (rate - nominal) / nominal;
}

}  // namespace

// The one table of audio set-up values: nine MPEG rates, each within 0.05 % as the registers
// make it, within every limit, and the least error any setting within the limits gives.
TEST(AudioClockTable, EveryMpegRateFromTheRegistersWithinTheLimits) {
    const uint32_t mpeg_rates[] = {48'000, 44'100, 32'000, 24'000, 22'050,
                                   16'000, 12'000, 11'025, 8'000};
    ASSERT_EQ(std::size(board::kAudioClocks), std::size(mpeg_rates));
    for (size_t i = 0; i < std::size(mpeg_rates); ++i) {
        const board::AudioClock& c = board::kAudioClocks[i];
        SCOPED_TRACE(c.nominal_hz);
        EXPECT_EQ(c.nominal_hz, mpeg_rates[i]);
        EXPECT_EQ(&board::audio_clock_for(c.nominal_hz), &c);
        const uint32_t plli2scfgr = (static_cast<uint32_t>(c.plln) << RCC_PLLI2SCFGR_PLLI2SN_Pos) |
                                    (static_cast<uint32_t>(c.pllr) << RCC_PLLI2SCFGR_PLLI2SR_Pos);
        const uint32_t i2spr =
            SPI_I2SPR_MCKOE | (c.odd != 0 ? SPI_I2SPR_ODD : 0u) | static_cast<uint32_t>(c.i2sdiv);
        const double rate = rate_from_registers(board::kPllCfgr, plli2scfgr, i2spr);
        EXPECT_LT(std::abs(error_of(rate, c.nominal_hz)), 0.0005);
        EXPECT_NEAR(rate * 1000, static_cast<double>(c.exact_millihz), 1.0);
        EXPECT_NEAR(error_of(rate, c.nominal_hz) * 1e6, c.error_ppm, 1.0);
        // VCO input 1 MHz, VCO 100 to 432 MHz, R 2 to 7, I2SDIV 2 to 255, I2SCLK <= 192 MHz.
        const double vco_in =
            board::kHseHz / static_cast<double>(board::kPllCfgr & RCC_PLLCFGR_PLLM);
        EXPECT_EQ(vco_in, 1e6);
        EXPECT_GE(vco_in * c.plln, 100e6);
        EXPECT_LE(vco_in * c.plln, 432e6);
        EXPECT_LE(vco_in * c.plln / c.pllr, 192e6);
        EXPECT_TRUE(c.pllr >= 2 && c.pllr <= 7 && c.i2sdiv >= 2 && c.i2sdiv <= 255);
        double best = 1;
        for (int n = 100; n <= 432; ++n) {
            for (int r = 2; r <= 7; ++r) {
                if (1e6 * n / r > 192e6) {
                    continue;
                }
                for (int div = 2; div <= 255; ++div) {
                    for (int odd = 0; odd <= 1; ++odd) {
                        const double f = 1e6 * n / r / (256.0 * (2 * div + odd));
                        best = std::min(best, std::abs(error_of(f, c.nominal_hz)));
                    }
                }
            }
        }
        EXPECT_LE(std::abs(error_of(rate, c.nominal_hz)), best * (1 + 1e-9));
    }
    // A rate no MPEG stream has, and none at all, fall back to the 44.1 kHz row.
    EXPECT_EQ(&board::audio_clock_for(0), &board::kDefaultAudioClock);
    EXPECT_EQ(&board::audio_clock_for(96'000), &board::kDefaultAudioClock);
    EXPECT_EQ(board::kDefaultAudioClock.nominal_hz, 44'100u);
}

// PLLI2S needs its VCO between 100 and 432 MHz: at the 1 MHz input N from 100 to 432.
TEST(AudioClockTable, SetupCheckTakesTheVcoRange) {
    struct Case {
        int n, r, div, odd;
        bool valid;
    } const cases[] = {
        {271, 2, 6, 0, true},    {100, 2, 6, 0, true},  {99, 2, 6, 0, false},
        {50, 2, 6, 0, false},    {432, 7, 2, 1, true},  {433, 2, 6, 0, false},
        {271, 1, 6, 0, false},   {271, 8, 6, 0, false}, {271, 2, 1, 0, false},
        {271, 2, 256, 0, false}, {271, 2, 6, 2, false}, {-271, 2, 6, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(board::i2s_setup_valid(c.n, c.r, c.div, c.odd), c.valid)
            << c.n << ", " << c.r << ", " << c.div << ", " << c.odd;
    }
}
