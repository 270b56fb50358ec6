// SystemInit: the clock tree from reset state to 168 MHz on the crystal, or 16 MHz without it.
#include "stm32f4/board.h"
#include "stm32f4/clock_tree.h"
#include "stm32f4xx.h"

namespace stm32f4 {

void reset_clock_tree() {
    RCC->CR |= RCC_CR_HSION;
    RCC->CFGR = 0;
    RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    RCC->PLLCFGR = RCC_PLLCFGR_RESET;
    RCC->CR &= ~RCC_CR_HSEBYP;
    RCC->CIR = 0;
}

void switch_to_pll(uint32_t flash_acr) {
    RCC->APB1ENR |= RCC_APB1ENR_PWREN;
    PWR->CR |= PWR_CR_VOS;

    RCC->CFGR |= RCC_CFGR_HPRE_DIV1;
    RCC->CFGR |= RCC_CFGR_PPRE2_DIV2;
    RCC->CFGR |= RCC_CFGR_PPRE1_DIV4;

    RCC->PLLCFGR = board::kPllCfgr;
    RCC->CR |= RCC_CR_PLLON;
    // No time-out: with the crystal running the PLL locks within a few hundred microseconds.
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }

    // The wait states must be in place before the core speeds up (RM0090 3.5.1).
    FLASH->ACR = flash_acr;

    RCC->CFGR &= ~RCC_CFGR_SW;
    RCC->CFGR |= RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}

}  // namespace stm32f4

namespace {

// The polls are paced by SysTick's counter, polled for COUNTFLAG with its interrupt off. It
// is the one timer that needs nothing set up first: it belongs to the core (no clock
// enable, no bus prescaler) and counts the core clock, which reset_clock_tree has just
// made the internal oscillator. The demo uses no timer and no interrupt, so nothing
// else runs on it; it is left stopped, as reset leaves it.
bool start_crystal() {
    namespace board = stm32f4::board;
    RCC->CR |= RCC_CR_HSEON;
    SysTick->LOAD = board::kHsePollSpacingCycles - 1u;
    SysTick->VAL = 0;  // clears COUNTFLAG too
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
    bool ready = false;
    for (uint32_t poll = 0; poll < board::kHseStartupPolls && !ready; ++poll) {
        while ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG) == 0) {
        }
        ready = (RCC->CR & RCC_CR_HSERDY) != 0;
    }
    SysTick->CTRL = 0;
    SysTick->LOAD = 0;
    SysTick->VAL = 0;
    return ready;
}

}  // namespace

void SystemInit() {
    stm32f4::reset_clock_tree();
    if (start_crystal()) {
        stm32f4::switch_to_pll(stm32f4::board::kFlashAcr);
    }
    SCB->VTOR = FLASH_BASE;
}
