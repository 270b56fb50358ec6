// What the player's image does before main: clocks, the microsecond clock, the stack guard.
#pragma once

namespace discovery {

// The clock tree (crystal wait bounded by time; see player_clock.h), TIM2 as the
// board's microsecond clock, and on the chip the MPU guard under the stack. Returns only with the
// clocks up: without a crystal the player cannot run USB (the internal oscillator is too coarse for
// it), so it blinks the red LED for ever.
void start_player_board();

// The red LED (PD14) alone: three short flashes, then a pause, over and over.
[[noreturn]] void blink_crystal_failure();

}  // namespace discovery
