// The player's clock set-up before main, and the board's 100 us clock (TIM2) for bounded waits.
#pragma once

#include <cstdint>

namespace discovery::clock {

// The clock tree from reset to 168 MHz on the crystal (APB1 42, APB2 84, USB 48 MHz),
// with the crystal's start-up bounded by time (kPlayerHseStartupMs), and TIM2 counting
// 100 us ticks. False if the crystal never became ready: then the core stays on the
// internal 16 MHz oscillator (too coarse for USB), TIM2 still counts its ticks, and the
// crystal is switched off again.
bool start_player_clocks();

// Ticks of kTim2TickUs since start_player_clocks (TIM2's count; it wraps after five
// days, so only differences of it mean something).
uint32_t ticks();

// Return after at least `us` microseconds, resp. `ms` milliseconds (at most two ticks more).
void wait_us(uint32_t us);
void wait_ms(uint32_t ms);

}  // namespace discovery::clock
