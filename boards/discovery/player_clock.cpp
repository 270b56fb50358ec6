// The player's clock set-up: crystal wait bounded by TIM2's ticks, then the PLL as
// SystemInit has it.
#include "player_clock.h"

#include "stm32f4/board.h"
#include "stm32f4/clock_tree.h"
#include "stm32f4xx.h"

namespace discovery::clock {
namespace {

namespace board = stm32f4::board;

// TIM2 free-running at 10 kHz: the prescaler is buffered until an update event, which
// UG makes at once (and which zeroes the count).
void start_tick_timer(uint32_t prescaler) {
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    (void)RCC->APB1ENR;  // the clock must reach the timer before the first access
    TIM2->CR1 = 0;
    TIM2->PSC = prescaler;
    TIM2->ARR = 0xFFFFFFFFu;
    TIM2->EGR = TIM_EGR_UG;
    TIM2->CR1 = TIM_CR1_CEN;
}

bool start_crystal() {
    RCC->CR |= RCC_CR_HSEON;
    const uint32_t start = ticks();
    for (;;) {
        if ((RCC->CR & RCC_CR_HSERDY) != 0) {
            return true;
        }
        if (ticks() - start > board::kPlayerHseStartupMs * 1000 / board::kTim2TickUs) {
            RCC->CR &= ~RCC_CR_HSEON;
            return false;
        }
    }
}

}  // namespace

bool start_player_clocks() {
    stm32f4::reset_clock_tree();
    start_tick_timer(board::kTim2PscAtHsi);
    if (!start_crystal()) {
        return false;
    }
    stm32f4::switch_to_pll();
    start_tick_timer(board::kTim2PscAt168);
    SCB->VTOR = FLASH_BASE;
    return true;
}

uint32_t ticks() {
    return TIM2->CNT;
}

// The first tick may be all but over when the wait begins, so it does not count.
void wait_us(uint32_t us) {
    const uint32_t wanted = (us + board::kTim2TickUs - 1) / board::kTim2TickUs;
    const uint32_t start = ticks();
    while (ticks() - start <= wanted) {
    }
}

void wait_ms(uint32_t ms) {
    wait_us(ms * 1000);
}

}  // namespace discovery::clock
