// TIM2 as a free-running microsecond counter, extended to a millisecond clock.
#include "ms_clock.h"

#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"

namespace board {
namespace {

bool started = false;
uint32_t last_us = 0;
uint32_t pending_us = 0;  // microseconds not yet counted as a whole millisecond
uint32_t ms = 0;

// The timer clock is PCLK1, doubled when APB1 is divided (RM0090 6.2).
uint32_t apb1_timer_hz() {
    RCC_ClocksTypeDef clocks{};
    RCC_GetClocksFreq(&clocks);
    return clocks.HCLK_Frequency == clocks.PCLK1_Frequency ? clocks.PCLK1_Frequency
                                                           : 2 * clocks.PCLK1_Frequency;
}

}  // namespace

void ms_clock_start() {
    if (started)
        return;
    started = true;
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    __DSB();
    TIM2->CR1 = 0;
    TIM2->PSC = apb1_timer_hz() / stm32f4::board::kUsbClockTickHz - 1;
    TIM2->ARR = 0xFFFFFFFFu;
    // The prescaler is a preload: it takes effect at an update event.
    TIM2->EGR = TIM_EGR_UG;
    TIM2->CR1 = TIM_CR1_CEN;
    last_us = TIM2->CNT;
}

uint32_t clock_us() {
    return TIM2->CNT;
}

uint32_t clock_ms() {
    const uint32_t now = clock_us();
    pending_us += now - last_us;
    last_us = now;
    ms += pending_us / 1000;
    pending_us %= 1000;
    return ms;
}

void ms_clock_power_on() {
    started = false;
    last_us = pending_us = ms = 0;
}

}  // namespace board
