// The chip in one include: register blocks, instances, interrupt numbers, core functions,
// SystemInit.
//
// Headers of this platform:
//   stm32f4xx.h       registers (stm32f4/device.h, stm32f4/core.h) and SystemInit
//   stm32f4xx_gpio.h  GPIO_Init, GPIO_SetBits, GPIO_ResetBits, GPIO_ReadInputDataBit ...
//   stm32f4xx_rcc.h   RCC_AHB1PeriphClockCmd, RCC_GetClocksFreq ...
//   stm32f4/board.h   the board's clocks and pins as constants
#pragma once

#include <cstdint>

#include "stm32f4/core.h"
#include "stm32f4/device.h"

enum FunctionalState : uint8_t { DISABLE = 0, ENABLE = 1 };

// Brings the clock tree up from the 8 MHz crystal to 168 MHz (APB1 42, APB2 84,
// USB 48 MHz). If the crystal does not start within 1280 polls spaced over at least
// 10 ms, everything stays on the internal 16 MHz oscillator and nothing is reported.
void SystemInit();
