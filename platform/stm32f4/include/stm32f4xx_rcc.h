// RCC part of the peripheral library: peripheral clock enables and the running bus frequencies.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

struct RCC_ClocksTypeDef {
    uint32_t SYSCLK_Frequency;
    uint32_t HCLK_Frequency;
    uint32_t PCLK1_Frequency;
    uint32_t PCLK2_Frequency;
};

inline constexpr uint32_t RCC_AHB1Periph_GPIOA = 0x00000001;
inline constexpr uint32_t RCC_AHB1Periph_GPIOB = 0x00000002;
inline constexpr uint32_t RCC_AHB1Periph_GPIOC = 0x00000004;
inline constexpr uint32_t RCC_AHB1Periph_GPIOD = 0x00000008;
inline constexpr uint32_t RCC_AHB1Periph_GPIOE = 0x00000010;
inline constexpr uint32_t RCC_AHB1Periph_GPIOF = 0x00000020;
inline constexpr uint32_t RCC_AHB1Periph_GPIOG = 0x00000040;
inline constexpr uint32_t RCC_AHB1Periph_GPIOH = 0x00000080;
inline constexpr uint32_t RCC_AHB1Periph_GPIOI = 0x00000100;
inline constexpr uint32_t RCC_AHB1Periph_DMA1 = 0x00200000;
inline constexpr uint32_t RCC_AHB1Periph_DMA2 = 0x00400000;
inline constexpr uint32_t RCC_AHB2Periph_OTG_FS = 0x00000080;
inline constexpr uint32_t RCC_APB1Periph_SPI3 = 0x00008000;
inline constexpr uint32_t RCC_APB1Periph_I2C1 = 0x00200000;
inline constexpr uint32_t RCC_APB1Periph_PWR = 0x10000000;
inline constexpr uint32_t RCC_APB2Periph_SYSCFG = 0x00004000;

// ENABLE sets the mask's bits in the clock-enable register, DISABLE clears them.
void RCC_AHB1PeriphClockCmd(uint32_t RCC_AHB1Periph, FunctionalState NewState);
void RCC_AHB2PeriphClockCmd(uint32_t RCC_AHB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);

// The frequencies the clock tree runs at now, read back from RCC's registers.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
