// The steps of the clock set-up that SystemInit and the player's start-up share.
#pragma once

namespace stm32f4 {

// Back to the reset clock set-up, whatever ran before: HSI on and selected,
// everything else off, the PLL configuration at its reset value.
void reset_clock_tree();

// With the crystal running: regulator scale 1, bus prescalers, the main PLL from the
// crystal (168 MHz core, 48 MHz USB), flash wait states, then the switch to the PLL.
void switch_to_pll();

}  // namespace stm32f4
