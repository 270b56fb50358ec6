// The player's clock set-up before main, and the waits of the board's drivers on TIM2.
#pragma once

#include <cstdint>

namespace discovery::clock {

// The clock tree from reset to 168 MHz on the crystal (APB1 42, APB2 84, USB 48 MHz),
// with the crystal's start-up bounded by time (kPlayerHseStartupMs of TIM2 counting
// on the internal oscillator), then TIM2 as the board's microsecond clock
// (board::ms_clock_start). False if the crystal never became ready: the core stays on
// the internal 16 MHz oscillator (too coarse for USB), the crystal is switched off
// again, and TIM2 keeps its start-up ticks for wait_startup_ms.
bool start_player_clocks();

// At least `ms` milliseconds on the start-up ticks (only while start_player_clocks has
// not brought the clock tree up).
void wait_startup_ms(uint32_t ms);

// At least `us` microseconds on the board's microsecond clock (at most 1 us more).
void wait_us(uint32_t us);

}  // namespace discovery::clock
