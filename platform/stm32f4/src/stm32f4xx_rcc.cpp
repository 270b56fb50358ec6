// RCC part of the peripheral library.
#include "stm32f4xx_rcc.h"

#include "stm32f4/board.h"

namespace {

// Reads the register and writes it back, keeping bits outside the mask; a change an interrupt
// makes to the same register in between would be lost.
void set_or_clear(stm32f4::Reg<uint32_t>& reg, uint32_t mask, FunctionalState state) {
    if (state != DISABLE) {
        reg |= mask;
    } else {
        reg &= ~mask;
    }
}

// HPRE 0xxx is /1; 1000../1111 are /2, /4, /8, /16, /64, /128, /256, /512 (no /32).
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// PPREx 0xx is /1; 100../111 are /2, /4, /8, /16.
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Computes from PLLCFGR alone, without checking that the PLL runs; the caller asks only when SWS
// reports it as system clock.
uint32_t pll_output_hz() {
    const uint32_t cfgr = RCC->PLLCFGR;
    const uint32_t source_hz =
        (cfgr & RCC_PLLCFGR_PLLSRC_HSE) != 0 ? stm32f4::board::kHseHz : stm32f4::board::kHsiHz;
    const uint32_t m = (cfgr >> RCC_PLLCFGR_PLLM_Pos) & 0x3Fu;
    const uint32_t n = (cfgr >> RCC_PLLCFGR_PLLN_Pos) & 0x1FFu;
    // The two-bit field codes 0 to 3 stand for dividers 2, 4, 6 and 8.
    const uint32_t p = (((cfgr >> RCC_PLLCFGR_PLLP_Pos) & 0x3u) + 1u) * 2u;
    if (m == 0) {
        return 0;  // not a valid set-up; the PLL cannot be running from it
    }
    // Needs 64 bits: 16 MHz with m 1 and n 511 reaches 8,176,000,000 before the division by p.
    // Dividing by m first drops any remainder.
    return static_cast<uint32_t>(uint64_t{source_hz} / m * n / p);
}

}  // namespace

void RCC_AHB1PeriphClockCmd(uint32_t RCC_AHB1Periph, FunctionalState NewState) {
    set_or_clear(RCC->AHB1ENR, RCC_AHB1Periph, NewState);
}

void RCC_AHB2PeriphClockCmd(uint32_t RCC_AHB2Periph, FunctionalState NewState) {
    set_or_clear(RCC->AHB2ENR, RCC_AHB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
    set_or_clear(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    set_or_clear(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
    // One read serves all fields, so source and prescalers come from the same moment.
    const uint32_t cfgr = RCC->CFGR;
    uint32_t sysclk = stm32f4::board::kHsiHz;
    // SWS shows the clock actually in use, whereas SW only requests one; the default case keeps
    // the internal oscillator.
    switch (cfgr & RCC_CFGR_SWS) {
        case RCC_CFGR_SWS_HSE:
            sysclk = stm32f4::board::kHseHz;
            break;
        case RCC_CFGR_SWS_PLL:
            sysclk = pll_output_hz();
            break;
        default:
            break;
    }
    const uint32_t hclk = sysclk >> kAhbShift[(cfgr >> RCC_CFGR_HPRE_Pos) & 0xFu];
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    // With hclk at 168 MHz, code 5 shifts by 2 and gives 42 MHz.
    RCC_Clocks->PCLK1_Frequency = hclk >> kApbShift[(cfgr >> RCC_CFGR_PPRE1_Pos) & 0x7u];
    RCC_Clocks->PCLK2_Frequency = hclk >> kApbShift[(cfgr >> RCC_CFGR_PPRE2_Pos) & 0x7u];
}
