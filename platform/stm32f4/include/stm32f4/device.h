// STM32F407 peripheral register blocks used by this firmware: GPIO, RCC, FLASH, PWR.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f4/reg.h"

struct GPIO_TypeDef {
    stm32f4::Reg<uint32_t> MODER;
    stm32f4::Reg<uint32_t> OTYPER;
    stm32f4::Reg<uint32_t> OSPEEDR;
    stm32f4::Reg<uint32_t> PUPDR;
    stm32f4::Reg<uint32_t> IDR;
    stm32f4::Reg<uint32_t> ODR;
    // The two halves of BSRR, written separately: a mask in BSRRL drives those pins
    // high, in BSRRH low, each in one store that touches no other pin.
    stm32f4::Reg<uint16_t> BSRRL;
    stm32f4::Reg<uint16_t> BSRRH;
    stm32f4::Reg<uint32_t> LCKR;
    stm32f4::Reg<uint32_t> AFR[2];
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRRL) == 0x18);
static_assert(offsetof(GPIO_TypeDef, BSRRH) == 0x1A);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(sizeof(GPIO_TypeDef) == 0x28);

struct RCC_TypeDef {
    stm32f4::Reg<uint32_t> CR;
    stm32f4::Reg<uint32_t> PLLCFGR;
    stm32f4::Reg<uint32_t> CFGR;
    stm32f4::Reg<uint32_t> CIR;
    stm32f4::Reg<uint32_t> AHB1RSTR;
    stm32f4::Reg<uint32_t> AHB2RSTR;
    stm32f4::Reg<uint32_t> AHB3RSTR;
    uint32_t reserved0;
    stm32f4::Reg<uint32_t> APB1RSTR;
    stm32f4::Reg<uint32_t> APB2RSTR;
    uint32_t reserved1[2];
    stm32f4::Reg<uint32_t> AHB1ENR;
    stm32f4::Reg<uint32_t> AHB2ENR;
    stm32f4::Reg<uint32_t> AHB3ENR;
    uint32_t reserved2;
    stm32f4::Reg<uint32_t> APB1ENR;
    stm32f4::Reg<uint32_t> APB2ENR;
    uint32_t reserved3[2];
    stm32f4::Reg<uint32_t> AHB1LPENR;
    stm32f4::Reg<uint32_t> AHB2LPENR;
    stm32f4::Reg<uint32_t> AHB3LPENR;
    uint32_t reserved4;
    stm32f4::Reg<uint32_t> APB1LPENR;
    stm32f4::Reg<uint32_t> APB2LPENR;
    uint32_t reserved5[2];
    stm32f4::Reg<uint32_t> BDCR;
    stm32f4::Reg<uint32_t> CSR;
    uint32_t reserved6[2];
    stm32f4::Reg<uint32_t> SSCGR;
    stm32f4::Reg<uint32_t> PLLI2SCFGR;
};
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x08);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, AHB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x20);
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, AHB2ENR) == 0x34);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, AHB1LPENR) == 0x50);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x74);
static_assert(offsetof(RCC_TypeDef, SSCGR) == 0x80);
static_assert(offsetof(RCC_TypeDef, PLLI2SCFGR) == 0x84);

struct FLASH_TypeDef {
    stm32f4::Reg<uint32_t> ACR;
    stm32f4::Reg<uint32_t> KEYR;
    stm32f4::Reg<uint32_t> OPTKEYR;
    stm32f4::Reg<uint32_t> SR;
    stm32f4::Reg<uint32_t> CR;
    stm32f4::Reg<uint32_t> OPTCR;
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, OPTCR) == 0x14);

struct PWR_TypeDef {
    stm32f4::Reg<uint32_t> CR;
    stm32f4::Reg<uint32_t> CSR;
};
static_assert(offsetof(PWR_TypeDef, CR) == 0x00);
static_assert(offsetof(PWR_TypeDef, CSR) == 0x04);

inline constexpr uintptr_t FLASH_BASE = 0x08000000u;
inline constexpr uintptr_t CCMDATARAM_BASE = 0x10000000u;
inline constexpr uintptr_t SRAM_BASE = 0x20000000u;
inline constexpr uintptr_t PWR_BASE = 0x40007000u;
inline constexpr uintptr_t GPIOA_BASE = 0x40020000u;
inline constexpr uintptr_t GPIOB_BASE = 0x40020400u;
inline constexpr uintptr_t GPIOC_BASE = 0x40020800u;
inline constexpr uintptr_t GPIOD_BASE = 0x40020C00u;
inline constexpr uintptr_t GPIOE_BASE = 0x40021000u;
inline constexpr uintptr_t RCC_BASE = 0x40023800u;
inline constexpr uintptr_t FLASH_R_BASE = 0x40023C00u;

#define GPIOA STM32F4_BLOCK(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB STM32F4_BLOCK(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC STM32F4_BLOCK(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD STM32F4_BLOCK(GPIO_TypeDef, GPIOD_BASE)
#define GPIOE STM32F4_BLOCK(GPIO_TypeDef, GPIOE_BASE)
#define RCC STM32F4_BLOCK(RCC_TypeDef, RCC_BASE)
#define FLASH STM32F4_BLOCK(FLASH_TypeDef, FLASH_R_BASE)
#define PWR STM32F4_BLOCK(PWR_TypeDef, PWR_BASE)

// RCC->CR
inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
inline constexpr uint32_t RCC_CR_PLLI2SON = 1u << 26;
inline constexpr uint32_t RCC_CR_PLLI2SRDY = 1u << 27;

// RCC->PLLCFGR
inline constexpr uint32_t RCC_PLLCFGR_RESET = 0x24003010u;
inline constexpr uint32_t RCC_PLLCFGR_PLLM_Pos = 0;
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Pos = 6;
inline constexpr uint32_t RCC_PLLCFGR_PLLP_Pos = 16;
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC_HSE = 1u << 22;
inline constexpr uint32_t RCC_PLLCFGR_PLLQ_Pos = 24;

// RCC->CFGR
inline constexpr uint32_t RCC_CFGR_SW = 0x3u << 0;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0u << 0;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1u << 0;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2u << 0;
inline constexpr uint32_t RCC_CFGR_SWS = 0x3u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_HSE = 0x1u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2u << 2;
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x0u << 4;
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 10;
inline constexpr uint32_t RCC_CFGR_PPRE1_DIV4 = 0x5u << 10;
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 13;
inline constexpr uint32_t RCC_CFGR_PPRE2_DIV2 = 0x4u << 13;

// RCC->APB1ENR
inline constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;

// RCC->PLLI2SCFGR
inline constexpr uint32_t RCC_PLLI2SCFGR_PLLI2SN_Pos = 6;
inline constexpr uint32_t RCC_PLLI2SCFGR_PLLI2SR_Pos = 28;

// PWR->CR: regulator scale 1, needed for 168 MHz.
inline constexpr uint32_t PWR_CR_VOS = 1u << 14;

// FLASH->ACR
inline constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0;
inline constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
inline constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
inline constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;
