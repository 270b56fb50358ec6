// The player's clock set-up before main, and the board's millisecond clock (TIM2) for bounded
// waits.
#pragma once

#include <cstdint>

namespace discovery::clock {

// The clock tree from reset to 168 MHz on the crystal (APB1 42, APB2 84, USB 48 MHz),
// with the crystal's start-up bounded by time (kPlayerHseStartupMs), and TIM2 counting
// milliseconds. False if the crystal never became ready: then the core stays on the
// internal 16 MHz oscillator (too coarse for USB), TIM2 still counts milliseconds,
// and the crystal is switched off again.
bool start_player_clocks();

// Milliseconds since start_player_clocks (TIM2's count; wraps after 49 days).
uint32_t millis();

// Returns after at least `ms` milliseconds (at most one more).
void wait_ms(uint32_t ms);

}  // namespace discovery::clock
