// GPIO part of the peripheral library.
#include "stm32f4xx_gpio.h"

// Walks all sixteen pins and rewrites each selected one separately, so an empty mask changes
// nothing. MODER is written before speed, type and pull, and a pin turned to output drives the
// level ODR already holds.
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
    const GPIO_InitTypeDef& init = *GPIO_InitStruct;
    for (uint32_t pin = 0; pin < 16; ++pin) {
        const uint32_t mask = 1u << pin;
        if ((init.GPIO_Pin & mask) == 0) {
            continue;
        }
        // MODER, OSPEEDR and PUPDR give each pin two bits, OTYPER one: pin 5 uses bits 10 and 11
        // of the former, bit 5 of the latter.
        const uint32_t field = 2 * pin;
        GPIOx->MODER = (GPIOx->MODER & ~(3u << field)) | (uint32_t{init.GPIO_Mode} << field);
        if (init.GPIO_Mode == GPIO_Mode_OUT || init.GPIO_Mode == GPIO_Mode_AF) {
            GPIOx->OSPEEDR =
                (GPIOx->OSPEEDR & ~(3u << field)) | (uint32_t{init.GPIO_Speed & 3u} << field);
            GPIOx->OTYPER = (GPIOx->OTYPER & ~mask) | (uint32_t{init.GPIO_OType & 1u} << pin);
        }
        GPIOx->PUPDR = (GPIOx->PUPDR & ~(3u << field)) | (uint32_t{init.GPIO_PuPd & 3u} << field);
    }
}

void GPIO_StructInit(GPIO_InitTypeDef* GPIO_InitStruct) {
    *GPIO_InitStruct = GPIO_InitTypeDef{GPIO_Pin_All, GPIO_Mode_IN, GPIO_Speed_2MHz, GPIO_OType_PP,
                                        GPIO_PuPd_NOPULL};
}

void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, uint16_t GPIO_PinSource, uint8_t GPIO_AF) {
    const uint32_t pin = GPIO_PinSource & 0xFu;
    // Each AFR word holds eight pins at four bits each: pin 10 lands in AFR[1] at shift 8.
    const uint32_t shift = 4 * (pin & 7u);
    auto& afr = GPIOx->AFR[pin >> 3];
    afr = (afr & ~(0xFu << shift)) | (uint32_t{GPIO_AF & 0xFu} << shift);
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    // Zero bits in the stored mask leave their pins alone, so ODR needn't be read first.
    GPIOx->BSRRL = GPIO_Pin;
}

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    GPIOx->BSRRH = GPIO_Pin;
}

void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
    if (BitVal != Bit_RESET) {
        GPIOx->BSRRL = GPIO_Pin;
    } else {
        GPIOx->BSRRH = GPIO_Pin;
    }
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0 ? uint8_t{Bit_SET} : uint8_t{Bit_RESET};
}

uint16_t GPIO_ReadInputData(GPIO_TypeDef* GPIOx) {
    return static_cast<uint16_t>(GPIOx->IDR);
}
