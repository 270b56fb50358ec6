// The steps of the clock set-up that SystemInit and the player's start-up share.
#pragma once

#include <cstdint>

namespace stm32f4 {

// Back to the reset clock set-up, whatever ran before: HSI on and selected,
// everything else off, the PLL configuration at its reset value.
void reset_clock_tree();

// With the crystal running: regulator scale 1, bus prescalers, the main PLL from the
// crystal (168 MHz core, 48 MHz USB), FLASH_ACR = flash_acr (its wait states in place
// before the core speeds up), then the switch to the PLL.
void switch_to_pll(uint32_t flash_acr);

}  // namespace stm32f4
