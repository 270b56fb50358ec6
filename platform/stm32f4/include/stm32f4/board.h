// Facts about the evaluation board, in one place: clock tree, pins, audio clock, LCD wait timing.
#pragma once

#include <cstdint>
#include <iterator>

#include "stm32f4/device.h"

namespace stm32f4::board {

// ---- Clock tree --------------------------------------------------------------

inline constexpr uint32_t kHseHz = 8'000'000;   // the board's crystal
inline constexpr uint32_t kHsiHz = 16'000'000;  // internal RC, the reset clock and the fall-back

// Main PLL from the crystal: VCO in = HSE / M, VCO out = in * N, SYSCLK = out / P, USB = out / Q.
inline constexpr uint32_t kPllM = 8;
inline constexpr uint32_t kPllN = 336;
inline constexpr uint32_t kPllP = 2;
inline constexpr uint32_t kPllQ = 7;
inline constexpr uint32_t kPllInHz = kHseHz / kPllM;
inline constexpr uint32_t kPllVcoHz = kPllInHz * kPllN;
inline constexpr uint32_t kSysclkHz = kPllVcoHz / kPllP;
inline constexpr uint32_t kUsbHz = kPllVcoHz / kPllQ;

inline constexpr uint32_t kAhbDiv = 1;
inline constexpr uint32_t kApb1Div = 4;
inline constexpr uint32_t kApb2Div = 2;
inline constexpr uint32_t kHclkHz = kSysclkHz / kAhbDiv;
inline constexpr uint32_t kPclk1Hz = kHclkHz / kApb1Div;
inline constexpr uint32_t kPclk2Hz = kHclkHz / kApb2Div;

static_assert(kPllInHz == 1'000'000, "the PLL wants 1-2 MHz at its input; 1 MHz keeps jitter low");
static_assert(kPllVcoHz == 336'000'000);
static_assert(kSysclkHz == 168'000'000);
static_assert(kUsbHz == 48'000'000, "USB FS needs exactly 48 MHz");
static_assert(kPclk1Hz == 42'000'000, "APB1 may not exceed 42 MHz");
static_assert(kPclk2Hz == 84'000'000, "APB2 may not exceed 84 MHz");

inline constexpr uint32_t kPllCfgr = (kPllM << RCC_PLLCFGR_PLLM_Pos) |
                                     (kPllN << RCC_PLLCFGR_PLLN_Pos) |
                                     ((kPllP / 2 - 1) << RCC_PLLCFGR_PLLP_Pos) |
                                     RCC_PLLCFGR_PLLSRC_HSE | (kPllQ << RCC_PLLCFGR_PLLQ_Pos);
static_assert(kPllCfgr == 0x07405408);

// 5 wait states at 168 MHz and 3.3 V (RM0090 3.5.1, table 10); instruction and data caches
// on. SystemInit (the LCD demo) keeps prefetch off.
inline constexpr uint32_t kFlashWaitStates = 5;
inline constexpr uint32_t kFlashAcr =
    FLASH_ACR_ICEN | FLASH_ACR_DCEN | (kFlashWaitStates << FLASH_ACR_LATENCY_Pos);
static_assert(kFlashAcr == 0x605);
// The player turns prefetch on (PRFTEN, RM0090 3.9.1): the decoder's loops outgrow the ART
// accelerator's 64 lines, and with the next line read ahead a sequential miss costs no wait
// states. In the emulator's cycle model that cuts the player's busy cycles by about a fifth.
inline constexpr uint32_t kPlayerFlashAcr = kFlashAcr | FLASH_ACR_PRFTEN;
static_assert(kPlayerFlashAcr == 0x705);

// How often SystemInit looks at the crystal's ready flag before it stays on the
// internal oscillator, and how far apart. A bound is needed: a board without a working
// crystal (and QEMU, whose RCC reads 0) must still come up. And the bound must be a
// time that a real crystal fits in, not a count of loop passes: the datasheet's typical
// start-up is 2 ms, and 1280 back-to-back polls take about 0.3 ms. So the polls are
// spaced by SysTick's counter (SystemInit), at least 10 ms together.
inline constexpr uint32_t kHseStartupPolls = 1280;
inline constexpr uint64_t kHseStartupMinNs = 10'000'000;
// The core runs from the internal oscillator while it waits. That is trimmed at the
// factory to -8 % .. +4.5 % over the temperature range (STM32F407 datasheet, HSI
// accuracy), so the spacing is sized for a fast one; and only 1279 spacings are
// counted, since a counter's first period after its start may come short.
inline constexpr uint32_t kHsiFastestPermille = 1045;
inline constexpr uint32_t kHsePollSpacingCycles = 132;  // 8.25 us at 16 MHz
static_assert(uint64_t{kHseStartupPolls - 1} * kHsePollSpacingCycles * 1'000'000'000ull * 1000 /
                      (uint64_t{kHsiHz} * kHsiFastestPermille) >=
                  kHseStartupMinNs,
              "the crystal's polls span 10 ms even on a fast internal oscillator");
static_assert(kHsePollSpacingCycles - 1 <= 0x00FFFFFFu, "SysTick's reload has 24 bits");

inline constexpr uint32_t kSysTickHz = 1000;  // the player's 1 ms time base

// The USB host's time base: TIM2, 32 bits, counting microseconds from the APB1 timer
// clock (twice PCLK1 when APB1 is divided). Its prescaler is 16 bits, so a 1 kHz count
// (PSC 83 999) is out of reach; the driver extends the microsecond count to milliseconds.
inline constexpr uint32_t kApb1TimerHz = kApb1Div == 1 ? kPclk1Hz : 2 * kPclk1Hz;
inline constexpr uint32_t kUsbClockTickHz = 1'000'000;
inline constexpr uint32_t kUsbClockPrescaler = kApb1TimerHz / kUsbClockTickHz - 1;
static_assert(kApb1TimerHz == 84'000'000);
static_assert(kUsbClockPrescaler == 83 && kUsbClockPrescaler <= TIM_PSC_MAX);

// USB OTG FS: VBUS switch enable on PC0 (active low), its over-current flag on PD5
// (low on a fault), DM PA11 and DP PA12 on alternate function 10.
inline constexpr uint16_t kUsbVbusPin = 1u << 0;         // port C
inline constexpr uint16_t kUsbOvercurrentPin = 1u << 5;  // port D
inline constexpr uint32_t kUsbDmPin = 11;                // port A
inline constexpr uint32_t kUsbDpPin = 12;
inline constexpr uint32_t kUsbAlternateFunction = 10;

// ---- Audio clock (PLLI2S, I2S3 master with MCLK out) ---------------------------
//
// The I2S clock follows the file: PLLI2S multiplies the main PLL's 1 MHz input (it
// shares the divider M) by N and divides by R; the I2S prescaler divides that by
// 256 * (2*I2SDIV + ODD) with MCLK on, which the codec needs at 256 Fs (RM0090 28.4.4).
// Limits (RM0090 7.3.23, 28.5.9): VCO 100 to 432 MHz, R 2 to 7, I2SDIV 2 to 255, and
// I2SCLK at most 192 MHz (the caution on PLLI2SR).

inline constexpr uint32_t kPllI2sVcoMinHz = 100'000'000;
inline constexpr uint32_t kPllI2sVcoMaxHz = 432'000'000;
inline constexpr uint32_t kI2sClockMaxHz = 192'000'000;

constexpr uint32_t i2s_clock_hz(uint32_t n, uint32_t r) {
    return kPllInHz * n / r;
}
// Whether PLLI2S and the prescaler accept these values. The VCO's floor is what bounds N
// from below (100 at the 1 MHz input), not the field's own range.
constexpr bool i2s_setup_valid(int n, int r, int div, int odd) {
    return n > 0 && r >= 2 && r <= 7 && div >= 2 && div <= 255 && (odd == 0 || odd == 1) &&
           uint64_t{kPllInHz} * static_cast<uint32_t>(n) >= kPllI2sVcoMinHz &&
           uint64_t{kPllInHz} * static_cast<uint32_t>(n) <= kPllI2sVcoMaxHz;
}
// Fs = (PLL input * N / R) / (256 * (2*I2SDIV + ODD)), in one division: I2SCLK itself
// need not be a whole number of hertz (R = 3).
constexpr uint64_t i2s_sample_rate_millihz(uint32_t n, uint32_t r, uint32_t div, uint32_t odd) {
    return uint64_t{kPllInHz} * n * 1000u / (uint64_t{r} * 256u * (2u * div + odd));
}
constexpr uint32_t i2s_sample_rate_hz(uint32_t n, uint32_t r, uint32_t div, uint32_t odd) {
    return static_cast<uint32_t>(i2s_sample_rate_millihz(n, r, div, odd) / 1000u);
}

// The four set-up values for one MPEG sample rate, and the rate they give.
struct AudioClock {
    uint32_t nominal_hz;
    int plln;
    int pllr;
    int i2sdiv;
    int odd;
    uint64_t exact_millihz;  // rounded down
    int32_t error_ppm;       // (exact - nominal) / nominal, rounded toward zero
};

// Every MPEG audio sample rate (MPEG-1, MPEG-2, MPEG-2.5). Each row is the least error
// any N, R, I2SDIV, ODD within the limits give, and among equals the lowest VCO.
// clang-format off
inline constexpr AudioClock kAudioClocks[] = {
    {48'000, 172, 2, 3, 1, 47'991'071, -186},
    {44'100, 271, 2, 6, 0, 44'108'072, 183},
    {32'000, 213, 2, 6, 1, 32'001'201, 37},
    {24'000, 424, 3, 11, 1, 24'003'623, 150},
    {22'050, 429, 4, 9, 1, 22'049'753, -11},
    {16'000, 213, 2, 13, 0, 16'000'600, 37},
    {12'000, 384, 5, 12, 1, 12'000'000, 0},
    {11'025, 429, 4, 19, 0, 11'024'876, -11},
    {8'000, 256, 5, 12, 1, 8'000'000, 0},
};
// clang-format on

// A file whose rate is unknown (no valid frame where the player looks) plays at 44.1 kHz.
inline constexpr AudioClock kDefaultAudioClock = kAudioClocks[1];

// The row for an MPEG sample rate; the default for any other.
constexpr const AudioClock& audio_clock_for(uint32_t rate_hz) {
    for (const AudioClock& clock : kAudioClocks) {
        if (clock.nominal_hz == rate_hz) {
            return clock;
        }
    }
    return kDefaultAudioClock;
}

constexpr bool audio_clock_holds(const AudioClock& c) {
    if (!i2s_setup_valid(c.plln, c.pllr, c.i2sdiv, c.odd) ||
        i2s_clock_hz(static_cast<uint32_t>(c.plln), static_cast<uint32_t>(c.pllr)) >
            kI2sClockMaxHz) {
        return false;
    }
    const uint64_t exact =
        i2s_sample_rate_millihz(static_cast<uint32_t>(c.plln), static_cast<uint32_t>(c.pllr),
                                static_cast<uint32_t>(c.i2sdiv), static_cast<uint32_t>(c.odd));
    const int64_t nominal = int64_t{c.nominal_hz} * 1000;
    const int64_t error_ppm = (static_cast<int64_t>(exact) - nominal) * 1'000'000 / nominal;
    // The goal: every rate within 0.05 % (500 ppm).
    return exact == c.exact_millihz && error_ppm == c.error_ppm && error_ppm < 500 &&
           error_ppm > -500;
}
constexpr bool audio_clocks_hold() {
    for (const AudioClock& clock : kAudioClocks) {
        if (!audio_clock_holds(clock)) {
            return false;
        }
    }
    return true;
}
static_assert(audio_clocks_hold(), "a set-up row is out of range, off its rate, or over 0.05 %");
static_assert(std::size(kAudioClocks) == 9, "the nine MPEG sample rates");

inline constexpr uint32_t kPllI2sN = kDefaultAudioClock.plln;
inline constexpr uint32_t kPllI2sR = kDefaultAudioClock.pllr;
inline constexpr uint32_t kI2sDiv = kDefaultAudioClock.i2sdiv;
inline constexpr uint32_t kI2sOdd = kDefaultAudioClock.odd;
inline constexpr uint32_t kI2sClockHz = i2s_clock_hz(kPllI2sN, kPllI2sR);
inline constexpr uint32_t kI2sSampleRateHz =
    i2s_sample_rate_hz(kPllI2sN, kPllI2sR, kI2sDiv, kI2sOdd);
static_assert(kI2sClockHz == 135'500'000);
static_assert(i2s_sample_rate_millihz(kPllI2sN, kPllI2sR, kI2sDiv, kI2sOdd) == 44'108'072);
static_assert(kI2sSampleRateHz == 44'108, "0.018 % above 44.1 kHz");
inline constexpr uint32_t kPllI2sCfgr =
    (kPllI2sN << RCC_PLLI2SCFGR_PLLI2SN_Pos) | (kPllI2sR << RCC_PLLI2SCFGR_PLLI2SR_Pos);

static_assert(kPllI2sCfgr == 0x200043C0);
inline constexpr uint32_t kI2sPrescaler =
    SPI_I2SPR_MCKOE | (kI2sOdd != 0 ? SPI_I2SPR_ODD : 0u) | kI2sDiv;
static_assert(kI2sPrescaler == 0x206);
// Master transmit, Philips, 16-bit data on a 16-bit channel; I2SE comes last, on its own.
inline constexpr uint32_t kI2sConfig = SPI_I2SCFGR_I2SMOD | SPI_I2SCFGR_I2SCFG_MASTER_TX;
static_assert(kI2sConfig == 0x0A00);

// ---- Audio path: I2S3 pins, DMA, the CS43L22 on I2C1 ----------------------------

// I2S3: WS PA4, MCK PC7, CK PC10, SD PC12, all alternate function 6.
inline constexpr uint32_t kI2sAf = 6;
inline constexpr uint16_t kI2sWsPinA = 1u << 4;
inline constexpr uint16_t kI2sMckPinC = 1u << 7;
inline constexpr uint16_t kI2sCkPinC = 1u << 10;
inline constexpr uint16_t kI2sSdPinC = 1u << 12;

// SPI3_TX is DMA1 stream 5 or 7 on channel 0; the audio uses stream 7.
inline constexpr uint32_t kAudioDmaStream = 7;
inline constexpr uint32_t kAudioDmaChannel = 0;

// The codec: I2C1 on SCL PB6, SDA PB9 (alternate function 4, open drain, pull-ups on
// the board), reset on PD4 (active low).
inline constexpr uint32_t kI2cAf = 4;
inline constexpr uint16_t kI2cSclPinB = 1u << 6;
inline constexpr uint16_t kI2cSdaPinB = 1u << 9;
inline constexpr uint16_t kCodecResetPinD = 1u << 4;
inline constexpr uint8_t kCodecAddress = 0x94;  // 7-bit 0x4A, shifted; bit 0 is read

// I2C1 at 100 kHz (standard mode) from APB1: CCR = PCLK1 / (2 * 100 kHz), and TRISE =
// the 1000 ns rise time in PCLK1 periods, plus one.
inline constexpr uint32_t kI2cHz = 100'000;
inline constexpr uint32_t kI2cFreqMhz = kPclk1Hz / 1'000'000;
inline constexpr uint32_t kI2cCcr = kPclk1Hz / (2 * kI2cHz);
inline constexpr uint32_t kI2cTrise = kPclk1Hz / 1'000'000 + 1;
static_assert(kI2cFreqMhz == 42 && kI2cCcr == 210 && kI2cTrise == 43);
// Status polls of one I2C wait before it gives up. A byte takes 90 us at 100 kHz; a
// poll is at least 4 core cycles (an APB1 read), so this bound is over 1 ms at 168 MHz.
inline constexpr uint32_t kI2cPollLimit = 50'000;

// ---- The player's start-up -------------------------------------------------------

// The player's crystal wait is bounded by time: the crystal typically needs 2 ms; after
// 100 ms it is taken for dead.
inline constexpr uint32_t kPlayerHseStartupMs = 100;
// Until the clock tree is up (the crystal's wait, the blink when it fails) TIM2 counts
// 100 us ticks of the internal oscillator; from then on it is the board's microsecond
// clock (boards/discovery/ms_clock.h). At reset APB1 is undivided: TIM2 runs at 16 MHz.
inline constexpr uint32_t kStartupTickUs = 100;
inline constexpr uint32_t kStartupTickPsc = kHsiHz / 1'000'000 * kStartupTickUs - 1;
static_assert(kStartupTickPsc == 1'599 && kStartupTickPsc <= TIM_PSC_MAX);

// The player's stack: in CCM (no DMA needs it), at its bottom, so that an overflow runs
// into the MPU's no-access guard at the CCM's first bytes and faults instead of
// overwriting data. The guard is large enough for the hard fault's own exception frame
// (with the FPU state, 104 bytes).
inline constexpr uint32_t kStackGuardBytes = 256;

// Interrupt priorities (0 highest .. 15 lowest; all four bits preempt):
// - the audio DMA's transfer-complete restarts the next block within a sample period
//   or two, so nothing may hold it up: highest of the player's;
// - the OTG FS core: below the audio DMA, which it must never delay, and above the audio
//   request, whose decode callback runs for over a millisecond: under it, the bus would
//   stand idle for the whole decode (no request queued, a full receive FIFO), while the
//   USB handler is short (one packet of at most 16 words, a few register writes) and
//   costs the decode only microseconds;
// - the audio request runs the decode callback (over a millisecond); it may preempt
//   only the tick;
// - SysTick: the lowest, as the player's main sets it (SysTick_Config). It also bounds
//   every sleep of the USB host's waits (WFI), which is why they need it running.
inline constexpr uint32_t kPriorityAudioDma = 2;
inline constexpr uint32_t kPriorityOtgFs = 6;
inline constexpr uint32_t kPriorityAudioRequest = 10;
static_assert(kPriorityAudioDma < kPriorityOtgFs && kPriorityOtgFs < kPriorityAudioRequest);

// ---- Pins (bits of RCC->AHB1ENR for the port clocks) ---------------------------

inline constexpr uint32_t kClockGpioA = 0x01;
inline constexpr uint32_t kClockGpioD = 0x08;
inline constexpr uint32_t kClockGpioE = 0x10;

// Four user LEDs, PD12..PD15 (green, orange, red, blue).
inline constexpr uintptr_t kLedPortBase = GPIOD_BASE;
inline constexpr uint16_t kLedGreen = 1u << 12;
inline constexpr uint16_t kLedOrange = 1u << 13;
inline constexpr uint16_t kLedRed = 1u << 14;
inline constexpr uint16_t kLedBlue = 1u << 15;
inline constexpr uint16_t kLedAll = kLedGreen | kLedOrange | kLedRed | kLedBlue;

// User button, PA0: reads 1 while pressed (external pull-down on the board).
inline constexpr uintptr_t kButtonPortBase = GPIOA_BASE;
inline constexpr uint16_t kButtonPin = 1u << 0;

// 2x16 HD44780 display on port E: RS PE5, E PE6, D4..D7 PE7..PE10.
inline constexpr uintptr_t kDisplayPortBase = GPIOE_BASE;
inline constexpr uint16_t kDisplayRs = 1u << 5;
inline constexpr uint16_t kDisplayE = 1u << 6;
inline constexpr uint16_t kDisplayD4 = 1u << 7;
inline constexpr uint16_t kDisplayD5 = 1u << 8;
inline constexpr uint16_t kDisplayD6 = 1u << 9;
inline constexpr uint16_t kDisplayD7 = 1u << 10;

// ---- LCD wait loop: time of one pass of P_LCD_2x16_Delay ----------------------
//
// The display driver paces the HD44780 with counted passes of a loop on a volatile
// counter on the stack. As built for the M4 (arm-none-eabi-gcc 12, -Os; checked in
// the disassembly of charshow.elf) one pass is
//     ldr  r3, [sp, #4]      2 cycles
//     subs r2, r3, #1        1
//     str  r2, [sp, #4]      1
//     cmp  r3, #0            1
//     bne  <ldr>             1 + a pipeline refill of at least 1 when taken
// i.e. at least 7 core cycles even with every fetch hitting the flash accelerator's
// cache (more with wait states): 41.67 ns at 168 MHz, 437.5 ns at the 16 MHz
// fall-back clock. The checks below use this least time, so they hold however much
// slower a real pass is; the simulator spends exactly this time per pass.
inline constexpr uint32_t kLcdDelayCyclesPerPass = 7;

// The least time of `passes` passes at `core_hz`, rounded down.
constexpr uint64_t lcd_delay_ns(uint64_t passes, uint32_t core_hz) {
    return passes * kLcdDelayCyclesPerPass * 1'000'000'000ull / core_hz;
}

// Two waits need more than their nominal counts (100,000 and 50,000) at this pass
// time; scaling these two counts keeps every other wait as it is instead of slowing
// every pass:
// - power-up: the first strobe falls at least 40 ms after power-on (2.7 V figure),
//   counting from reset and including the first pulse's E-high wait of 1,000:
//   ceil(40 ms / 41.67 ns) - 1,000 = 959,000, rounded up;
// - after the first initialisation nibble the controller needs 4.1 ms until the
//   next strobe falls (trailing 1,000 + this wait + E-high 1,000).
inline constexpr uint32_t kLcdPowerUpWaitPasses = 960'000;
inline constexpr uint32_t kLcdFirstNibbleWaitPasses = 100'000;

inline constexpr uint32_t kLcdPulsePasses = 1'000;
static_assert(lcd_delay_ns(kLcdPowerUpWaitPasses + kLcdPulsePasses, kHclkHz) >= 40'000'000,
              "power-on wait");
static_assert(lcd_delay_ns(kLcdFirstNibbleWaitPasses + 2 * kLcdPulsePasses, kHclkHz) >= 4'100'000,
              "wait after the first initialisation nibble");
static_assert(lcd_delay_ns(50'000 + 2 * kLcdPulsePasses, kHclkHz) >= 1'520'000,
              "clear display, 270 kHz");
static_assert(lcd_delay_ns(2 * kLcdPulsePasses, kHclkHz) >= 37'000,
              "any other instruction, 270 kHz");
static_assert(lcd_delay_ns(kLcdPulsePasses, kHclkHz) >= 1'000, "enable pulse width and half cycle");
// Goals at 168 MHz: a 16-character line (17 transfers of 4,000) within 5 ms, the
// whole initialisation within 60 ms.
inline constexpr uint64_t kLcdLinePasses = 17ull * 4'000;
inline constexpr uint64_t kLcdInitPasses = kLcdPowerUpWaitPasses +
                                           (2 * kLcdPulsePasses + kLcdFirstNibbleWaitPasses) +
                                           3 * (2 * kLcdPulsePasses + 50'000) + 4 * 4'000 + 50'000;
static_assert(lcd_delay_ns(kLcdLinePasses, kHclkHz) <= 5'000'000);
static_assert(lcd_delay_ns(kLcdInitPasses, kHclkHz) <= 60'000'000);

#if defined(STM32F4_SIM_REGISTERS)
// The simulator does not run the loop: it spends the time of `passes` passes at the
// core clock in force on its virtual clock (boards/sim/core).
void sim_counted_wait(uint32_t passes);
#endif

}  // namespace stm32f4::board
