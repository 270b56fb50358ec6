// The player's clock set-up: the crystal's wait bounded by TIM2's time, then the PLL as SystemInit
// has it (but with flash prefetch on), then TIM2 as the board's microsecond clock.
#include "player_clock.h"

#include "ms_clock.h"
#include "stm32f4/board.h"
#include "stm32f4/clock_tree.h"
#include "stm32f4xx.h"

namespace discovery::clock {
namespace {

namespace stm = stm32f4::board;

// TIM2 free-running. The prescaler is buffered until an update event, which UG makes at
// once (and which zeroes the count).
void start_tim2(uint32_t prescaler) {
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    static_cast<void>(uint32_t{RCC->APB1ENR});  // the clock must reach the timer first
    TIM2->CR1 = 0;
    TIM2->PSC = prescaler;
    TIM2->ARR = 0xFFFFFFFFu;
    TIM2->EGR = TIM_EGR_UG;
    TIM2->CR1 = TIM_CR1_CEN;
}

uint32_t startup_ticks() {
    return TIM2->CNT;
}

bool start_crystal() {
    RCC->CR |= RCC_CR_HSEON;
    const uint32_t start = startup_ticks();
    for (;;) {
        if ((RCC->CR & RCC_CR_HSERDY) != 0) {
            return true;
        }
        if (startup_ticks() - start > stm::kPlayerHseStartupMs * 1000 / stm::kStartupTickUs) {
            RCC->CR &= ~RCC_CR_HSEON;
            return false;
        }
    }
}

}  // namespace

bool start_player_clocks() {
    stm32f4::reset_clock_tree();
    start_tim2(stm::kStartupTickPsc);
    if (!start_crystal()) {
        return false;
    }
    stm32f4::switch_to_pll(stm::kPlayerFlashAcr);
    // TIM2 becomes the board's microsecond clock at the new timer clock. ms_clock_start
    // makes the same set-up once; it is made here too, so that it holds whatever ran
    // before (a second run in the simulator, a debugger's restart).
    start_tim2(stm::kUsbClockPrescaler);
    board::ms_clock_start();
    SCB->VTOR = FLASH_BASE;
    return true;
}

// The first tick may be all but over when a wait begins, so it does not count.
void wait_startup_ms(uint32_t ms) {
    const uint32_t wanted = ms * 1000 / stm::kStartupTickUs;
    const uint32_t start = startup_ticks();
    while (startup_ticks() - start <= wanted) {
    }
}

void wait_us(uint32_t us) {
    const uint32_t start = board::clock_us();
    while (board::clock_us() - start <= us) {
    }
}

}  // namespace discovery::clock
