// GPIO part of the peripheral library: pin set-up, set/reset through BSRRL/BSRRH, input reads.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

enum GPIOMode_TypeDef : uint8_t {
    GPIO_Mode_IN = 0,
    GPIO_Mode_OUT = 1,
    GPIO_Mode_AF = 2,
    GPIO_Mode_AN = 3
};
enum GPIOSpeed_TypeDef : uint8_t {
    GPIO_Speed_2MHz = 0,
    GPIO_Speed_25MHz = 1,
    GPIO_Speed_50MHz = 2,
    GPIO_Speed_100MHz = 3,
};
enum GPIOOType_TypeDef : uint8_t { GPIO_OType_PP = 0, GPIO_OType_OD = 1 };
enum GPIOPuPd_TypeDef : uint8_t { GPIO_PuPd_NOPULL = 0, GPIO_PuPd_UP = 1, GPIO_PuPd_DOWN = 2 };
enum BitAction : uint8_t { Bit_RESET = 0, Bit_SET = 1 };

struct GPIO_InitTypeDef {
    uint32_t GPIO_Pin;  // mask of the pins to set up
    GPIOMode_TypeDef GPIO_Mode;
    GPIOSpeed_TypeDef GPIO_Speed;  // OUT and AF only
    GPIOOType_TypeDef GPIO_OType;  // OUT and AF only
    GPIOPuPd_TypeDef GPIO_PuPd;
};
static_assert(sizeof(GPIO_InitTypeDef) == 8);

inline constexpr uint16_t GPIO_Pin_0 = 0x0001;
inline constexpr uint16_t GPIO_Pin_1 = 0x0002;
inline constexpr uint16_t GPIO_Pin_2 = 0x0004;
inline constexpr uint16_t GPIO_Pin_3 = 0x0008;
inline constexpr uint16_t GPIO_Pin_4 = 0x0010;
inline constexpr uint16_t GPIO_Pin_5 = 0x0020;
inline constexpr uint16_t GPIO_Pin_6 = 0x0040;
inline constexpr uint16_t GPIO_Pin_7 = 0x0080;
inline constexpr uint16_t GPIO_Pin_8 = 0x0100;
inline constexpr uint16_t GPIO_Pin_9 = 0x0200;
inline constexpr uint16_t GPIO_Pin_10 = 0x0400;
inline constexpr uint16_t GPIO_Pin_11 = 0x0800;
inline constexpr uint16_t GPIO_Pin_12 = 0x1000;
inline constexpr uint16_t GPIO_Pin_13 = 0x2000;
inline constexpr uint16_t GPIO_Pin_14 = 0x4000;
inline constexpr uint16_t GPIO_Pin_15 = 0x8000;
inline constexpr uint16_t GPIO_Pin_All = 0xFFFF;

// Alternate functions used on this board (AFR nibble values).
inline constexpr uint8_t GPIO_AF_I2C1 = 4;
inline constexpr uint8_t GPIO_AF_SPI3 = 6;
inline constexpr uint8_t GPIO_AF_OTG_FS = 10;

// Per pin in the mask: mode; speed and output type for OUT and AF only; pull always.
// Other pins and ODR are left as they are. Read-modify-write: main context only.
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_StructInit(GPIO_InitTypeDef* GPIO_InitStruct);
// GPIO_PinSource is a pin number 0..15, not a mask.
void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, uint16_t GPIO_PinSource, uint8_t GPIO_AF);

// One store into BSRRL / BSRRH: safe against interrupt code driving other pins of the port.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal);

// 1 if IDR has any bit of the mask set, else 0.
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint16_t GPIO_ReadInputData(GPIO_TypeDef* GPIOx);
