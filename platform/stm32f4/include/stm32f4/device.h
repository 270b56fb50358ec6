// STM32F407 peripheral register blocks: GPIO, RCC, FLASH, PWR, and the audio and USB paths'
// SPI/I2S, DMA, I2C, OTG FS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f4/reg.h"

// Maps the chip's peripheral registers onto C++ structs, so that drivers reach a register as a
// named member of a block. An instance macro such as GPIOA turns a base address constant into a
// block pointer through STM32F4_BLOCK. Members must stand in hardware order, with gaps filled by
// plain integers, because a member's offset is its register address; the static_asserts stop the
// build when a checked one moves. The constants after the macros are masks, ready-shifted field
// values and _Pos shift counts, which the caller combines and stores in the register named above
// them.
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
    // Four bits per pin, so AFR[0] serves pins 0 to 7 and AFR[1] pins 8 to 15. Pin 10, for
    // example, is in AFR[1] at bits 8 to 11, that is (10 - 8) * 4.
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
// AFR's two words end the block at 0x20 + 8 = 0x28. In the simulator this size is also what
// block_at requests from the board.
static_assert(sizeof(GPIO_TypeDef) == 0x28);

struct RCC_TypeDef {
    stm32f4::Reg<uint32_t> CR;
    stm32f4::Reg<uint32_t> PLLCFGR;
    stm32f4::Reg<uint32_t> CFGR;
    stm32f4::Reg<uint32_t> CIR;
    stm32f4::Reg<uint32_t> AHB1RSTR;
    stm32f4::Reg<uint32_t> AHB2RSTR;
    stm32f4::Reg<uint32_t> AHB3RSTR;
    // Fills the hole at 0x1C so that APB1RSTR lands on 0x20. The fillers are plain uint32_t rather
    // than Reg, since no access to them is meant; removing or resizing one shifts the registers
    // after it.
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

// The flash interface's control registers, which sit at FLASH_R_BASE and not in the flash memory
// at FLASH_BASE. ACR has to suit the core clock: its wait states go up before the clock is raised,
// and come down only after it is lowered.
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

// SPI3 doubles as I2S3, the codec's audio stream. The registers are 16 bits wide
// on a 32-bit pitch; word accesses are allowed.
struct SPI_TypeDef {
    stm32f4::Reg<uint32_t> CR1;
    stm32f4::Reg<uint32_t> CR2;
    stm32f4::Reg<uint32_t> SR;
    stm32f4::Reg<uint32_t> DR;
    stm32f4::Reg<uint32_t> CRCPR;
    stm32f4::Reg<uint32_t> RXCRCR;
    stm32f4::Reg<uint32_t> TXCRCR;
    stm32f4::Reg<uint32_t> I2SCFGR;
    stm32f4::Reg<uint32_t> I2SPR;
};
static_assert(offsetof(SPI_TypeDef, CR2) == 0x04);
static_assert(offsetof(SPI_TypeDef, SR) == 0x08);
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, I2SCFGR) == 0x1C);
static_assert(offsetof(SPI_TypeDef, I2SPR) == 0x20);

// One DMA stream's registers. NDTR, the addresses and the CR settings are to be written while the
// stream is disabled, and enabling it comes last. The struct has to stay at 0x18 bytes, as
// DMA_TypeDef lays eight of them end to end.
struct DMA_Stream_TypeDef {
    stm32f4::Reg<uint32_t> CR;
    stm32f4::Reg<uint32_t> NDTR;
    stm32f4::Reg<uint32_t> PAR;
    stm32f4::Reg<uint32_t> M0AR;
    // Second buffer address, used only in double-buffer mode (DMA_SxCR_DBM); otherwise M0AR alone
    // is used.
    stm32f4::Reg<uint32_t> M1AR;
    stm32f4::Reg<uint32_t> FCR;
};
static_assert(sizeof(DMA_Stream_TypeDef) == 0x18);
static_assert(offsetof(DMA_Stream_TypeDef, M1AR) == 0x10);
static_assert(offsetof(DMA_Stream_TypeDef, FCR) == 0x14);

struct DMA_TypeDef {
    stm32f4::Reg<uint32_t> LISR;
    stm32f4::Reg<uint32_t> HISR;
    // Writing a one here clears the matching flag in LISR, and zeros have no effect. A plain store
    // of one stream's shifted flags therefore leaves the other streams' flags alone.
    stm32f4::Reg<uint32_t> LIFCR;
    stm32f4::Reg<uint32_t> HIFCR;
    // Indexed by stream number from 0 to 7. Stream 5, for example, starts at 0x10 + 5 * 0x18 =
    // 0x88.
    DMA_Stream_TypeDef STREAM[8];
};
static_assert(offsetof(DMA_TypeDef, HIFCR) == 0x0C);
static_assert(offsetof(DMA_TypeDef, STREAM) == 0x10);
static_assert(offsetof(DMA_TypeDef, STREAM[5]) == 0x10 + 0x18 * 5);
static_assert(offsetof(DMA_TypeDef, STREAM[7]) == 0x10 + 0x18 * 7);

struct I2C_TypeDef {
    stm32f4::Reg<uint32_t> CR1;
    stm32f4::Reg<uint32_t> CR2;
    stm32f4::Reg<uint32_t> OAR1;
    stm32f4::Reg<uint32_t> OAR2;
    stm32f4::Reg<uint32_t> DR;
    stm32f4::Reg<uint32_t> SR1;
    stm32f4::Reg<uint32_t> SR2;
    stm32f4::Reg<uint32_t> CCR;
    stm32f4::Reg<uint32_t> TRISE;
    stm32f4::Reg<uint32_t> FLTR;
};
static_assert(offsetof(I2C_TypeDef, DR) == 0x10);
static_assert(offsetof(I2C_TypeDef, SR1) == 0x14);
static_assert(offsetof(I2C_TypeDef, SR2) == 0x18);
static_assert(offsetof(I2C_TypeDef, CCR) == 0x1C);
static_assert(offsetof(I2C_TypeDef, TRISE) == 0x20);

// USB OTG full-speed core (Synopsys DWC2): global, host and host-channel
// registers, the power and clock gating register, and the channel FIFO windows.
struct USB_OTG_GlobalTypeDef {
    stm32f4::Reg<uint32_t> GOTGCTL;
    stm32f4::Reg<uint32_t> GOTGINT;
    stm32f4::Reg<uint32_t> GAHBCFG;
    stm32f4::Reg<uint32_t> GUSBCFG;
    stm32f4::Reg<uint32_t> GRSTCTL;
    stm32f4::Reg<uint32_t> GINTSTS;
    stm32f4::Reg<uint32_t> GINTMSK;
    // Shows the top receive status entry without removing it, whereas reading GRXSTSP below pops
    // the entry. A second read of GRXSTSP for the same packet would lose the next one, so keep the
    // popped value in a variable.
    stm32f4::Reg<uint32_t> GRXSTSR;
    stm32f4::Reg<uint32_t> GRXSTSP;
    stm32f4::Reg<uint32_t> GRXFSIZ;
    stm32f4::Reg<uint32_t> HNPTXFSIZ;
    stm32f4::Reg<uint32_t> HNPTXSTS;
    uint32_t reserved0[2];
    stm32f4::Reg<uint32_t> GCCFG;
    stm32f4::Reg<uint32_t> CID;
    // 48 words cover 0x40 to 0xFF, which puts HPTXFSIZ at 0x100.
    uint32_t reserved1[48];
    stm32f4::Reg<uint32_t> HPTXFSIZ;
};
static_assert(offsetof(USB_OTG_GlobalTypeDef, GRSTCTL) == 0x010);
static_assert(offsetof(USB_OTG_GlobalTypeDef, GINTSTS) == 0x014);
static_assert(offsetof(USB_OTG_GlobalTypeDef, GRXSTSP) == 0x020);
static_assert(offsetof(USB_OTG_GlobalTypeDef, GRXFSIZ) == 0x024);
static_assert(offsetof(USB_OTG_GlobalTypeDef, HNPTXSTS) == 0x02C);
static_assert(offsetof(USB_OTG_GlobalTypeDef, GCCFG) == 0x038);
static_assert(offsetof(USB_OTG_GlobalTypeDef, HPTXFSIZ) == 0x100);

struct USB_OTG_HostTypeDef {
    stm32f4::Reg<uint32_t> HCFG;
    stm32f4::Reg<uint32_t> HFIR;
    stm32f4::Reg<uint32_t> HFNUM;
    uint32_t reserved0;
    stm32f4::Reg<uint32_t> HPTXSTS;
    stm32f4::Reg<uint32_t> HAINT;
    stm32f4::Reg<uint32_t> HAINTMSK;
    uint32_t reserved1[9];
    // Mixes control bits with status bits that are cleared by writing one, and the port enable bit
    // also turns the port off when written as one. A plain read-modify-write can thus acknowledge
    // changes or disable the port, so mask those bits out of the value first.
    stm32f4::Reg<uint32_t> HPRT;
};
static_assert(offsetof(USB_OTG_HostTypeDef, HFNUM) == 0x08);
static_assert(offsetof(USB_OTG_HostTypeDef, HAINT) == 0x14);
static_assert(offsetof(USB_OTG_HostTypeDef, HAINTMSK) == 0x18);
static_assert(offsetof(USB_OTG_HostTypeDef, HPRT) == 0x40);

struct USB_OTG_HostChannelTypeDef {
    stm32f4::Reg<uint32_t> HCCHAR;
    uint32_t reserved0;
    stm32f4::Reg<uint32_t> HCINT;
    stm32f4::Reg<uint32_t> HCINTMSK;
    stm32f4::Reg<uint32_t> HCTSIZ;
    uint32_t reserved1[3];
};
// Must equal USB_OTG_HOST_CHANNEL_SIZE, the stride by which USB_OTG_FS_HC steps; the three
// reserved words at the end pad the five before them to 0x20 bytes.
static_assert(sizeof(USB_OTG_HostChannelTypeDef) == 0x20);
static_assert(offsetof(USB_OTG_HostChannelTypeDef, HCINT) == 0x08);
static_assert(offsetof(USB_OTG_HostChannelTypeDef, HCTSIZ) == 0x10);

// The OTG core's power and clock gating register, alone at 0xE00.
struct USB_OTG_PCGCCTLTypeDef {
    stm32f4::Reg<uint32_t> PCGCCTL;
};

// A channel's data FIFO window: every word access anywhere in its 4 KiB pushes (write)
// or pops (read) one word; the first word stands for the window.
struct USB_OTG_FifoTypeDef {
    stm32f4::Reg<uint32_t> DATA;
};

// General-purpose timers TIM2..TIM5 (TIM2 and TIM5 are 32-bit).
struct TIM_TypeDef {
    stm32f4::Reg<uint32_t> CR1;
    stm32f4::Reg<uint32_t> CR2;
    stm32f4::Reg<uint32_t> SMCR;
    stm32f4::Reg<uint32_t> DIER;
    stm32f4::Reg<uint32_t> SR;
    stm32f4::Reg<uint32_t> EGR;
    stm32f4::Reg<uint32_t> CCMR1;
    stm32f4::Reg<uint32_t> CCMR2;
    stm32f4::Reg<uint32_t> CCER;
    stm32f4::Reg<uint32_t> CNT;
    stm32f4::Reg<uint32_t> PSC;
    stm32f4::Reg<uint32_t> ARR;
    // TIM2 to TIM5 have no repetition counter; the member holds the place at 0x30 so that CCR
    // starts at 0x34. BDTR below does the same at 0x44.
    stm32f4::Reg<uint32_t> RCR;
    // Indexed from zero while the hardware numbers its channels from one: CCR[0] is channel 1's
    // register, CCR[3] channel 4's.
    stm32f4::Reg<uint32_t> CCR[4];
    stm32f4::Reg<uint32_t> BDTR;
    stm32f4::Reg<uint32_t> DCR;
    stm32f4::Reg<uint32_t> DMAR;
    stm32f4::Reg<uint32_t> OR;
};
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, OR) == 0x50);

// Start of the flash memory itself; the registers that control it are at FLASH_R_BASE.
inline constexpr uintptr_t FLASH_BASE = 0x08000000u;
// Core-coupled RAM, which the DMA controllers cannot reach, so DMA buffers have to live in the
// SRAM that starts at SRAM_BASE.
inline constexpr uintptr_t CCMDATARAM_BASE = 0x10000000u;
inline constexpr uintptr_t SRAM_BASE = 0x20000000u;
inline constexpr uintptr_t TIM2_BASE = 0x40000000u;
inline constexpr uintptr_t SPI3_BASE = 0x40003C00u;
inline constexpr uintptr_t I2C1_BASE = 0x40005400u;
inline constexpr uintptr_t PWR_BASE = 0x40007000u;
inline constexpr uintptr_t GPIOA_BASE = 0x40020000u;
inline constexpr uintptr_t GPIOB_BASE = 0x40020400u;
inline constexpr uintptr_t GPIOC_BASE = 0x40020800u;
inline constexpr uintptr_t GPIOD_BASE = 0x40020C00u;
inline constexpr uintptr_t GPIOE_BASE = 0x40021000u;
inline constexpr uintptr_t RCC_BASE = 0x40023800u;
inline constexpr uintptr_t FLASH_R_BASE = 0x40023C00u;
inline constexpr uintptr_t DMA1_BASE = 0x40026000u;
inline constexpr uintptr_t DMA2_BASE = 0x40026400u;
inline constexpr uintptr_t USB_OTG_FS_BASE = 0x50000000u;
inline constexpr uintptr_t USB_OTG_HOST_OFFSET = 0x400u;
inline constexpr uintptr_t USB_OTG_HOST_CHANNEL_OFFSET = 0x500u;
inline constexpr uintptr_t USB_OTG_HOST_CHANNEL_SIZE = 0x20u;
inline constexpr uintptr_t USB_OTG_PCGCCTL_OFFSET = 0xE00u;
inline constexpr uintptr_t USB_OTG_FIFO_OFFSET = 0x1000u;  // channel x's FIFO at (x + 1) * 0x1000
inline constexpr uintptr_t USB_OTG_FIFO_SIZE = 0x1000u;
// Valid arguments of USB_OTG_FS_HC and USB_OTG_FS_DFIFO run from 0 to 7; neither macro checks its
// argument.
inline constexpr int USB_OTG_FS_HOST_CHANNELS = 8;

// These are expressions, not objects. On the chip a use costs nothing beyond the address, while in
// the simulator it calls block_at. The reinterpret_cast also means that they cannot initialise a
// constexpr pointer.
#define GPIOA STM32F4_BLOCK(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB STM32F4_BLOCK(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC STM32F4_BLOCK(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD STM32F4_BLOCK(GPIO_TypeDef, GPIOD_BASE)
#define GPIOE STM32F4_BLOCK(GPIO_TypeDef, GPIOE_BASE)
#define RCC STM32F4_BLOCK(RCC_TypeDef, RCC_BASE)
// Takes FLASH_R_BASE; with FLASH_BASE the struct would lie over the program's own memory.
#define FLASH STM32F4_BLOCK(FLASH_TypeDef, FLASH_R_BASE)
#define PWR STM32F4_BLOCK(PWR_TypeDef, PWR_BASE)
#define SPI3 STM32F4_BLOCK(SPI_TypeDef, SPI3_BASE)
#define I2C1 STM32F4_BLOCK(I2C_TypeDef, I2C1_BASE)
#define DMA1 STM32F4_BLOCK(DMA_TypeDef, DMA1_BASE)
#define DMA2 STM32F4_BLOCK(DMA_TypeDef, DMA2_BASE)
#define USB_OTG_FS STM32F4_BLOCK(USB_OTG_GlobalTypeDef, USB_OTG_FS_BASE)
#define USB_OTG_FS_HOST STM32F4_BLOCK(USB_OTG_HostTypeDef, USB_OTG_FS_BASE + USB_OTG_HOST_OFFSET)
#define TIM2 STM32F4_BLOCK(TIM_TypeDef, TIM2_BASE)
#define USB_OTG_FS_PCGCCTL \
    STM32F4_BLOCK(USB_OTG_PCGCCTLTypeDef, USB_OTG_FS_BASE + USB_OTG_PCGCCTL_OFFSET)
// The offset already includes the first 0x1000, so x is the bare channel number: channel 3 gives
// 0x50000000 + 0x1000 + 3 * 0x1000 = 0x50004000.
#define USB_OTG_FS_DFIFO(x)            \
    STM32F4_BLOCK(USB_OTG_FifoTypeDef, \
                  USB_OTG_FS_BASE + USB_OTG_FIFO_OFFSET + USB_OTG_FIFO_SIZE * (x))
// Channel 3, for example, gives 0x50000000 + 0x500 + 3 * 0x20 = 0x50000560.
#define USB_OTG_FS_HC(x)                      \
    STM32F4_BLOCK(USB_OTG_HostChannelTypeDef, \
                  USB_OTG_FS_BASE + USB_OTG_HOST_CHANNEL_OFFSET + USB_OTG_HOST_CHANNEL_SIZE * (x))

// RCC->CR
inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
// Set by hardware once the oscillator is stable. Wait for it before the PLL or the system clock
// uses HSE, with a time limit, as a missing crystal never raises it.
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
// Reports lock. PLLCFGR can be changed only while the PLL is off, so the order is configure, set
// PLLON, wait for this bit, then select the PLL in CFGR.
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
inline constexpr uint32_t RCC_CR_PLLI2SON = 1u << 26;
inline constexpr uint32_t RCC_CR_PLLI2SRDY = 1u << 27;

// RCC->PLLCFGR
inline constexpr uint32_t RCC_PLLCFGR_RESET = 0x24003010u;
// The _Pos constants are shift counts, not masks. With an 8 MHz HSE, M = 8, N = 336 and Q = 7 give
// a 336 MHz VCO and 336 / 7 = 48 MHz for USB.
inline constexpr uint32_t RCC_PLLCFGR_PLLM_Pos = 0;
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Pos = 6;
// The field holds P / 2 - 1, not P: 0 divides by 2, 1 by 4, 2 by 6 and 3 by 8. A 336 MHz VCO with
// 0 here yields 168 MHz.
inline constexpr uint32_t RCC_PLLCFGR_PLLP_Pos = 16;
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC_HSE = 1u << 22;
inline constexpr uint32_t RCC_PLLCFGR_PLLQ_Pos = 24;

// RCC->CFGR
inline constexpr uint32_t RCC_CFGR_SW = 0x3u << 0;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0u << 0;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1u << 0;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2u << 0;
// SW asks for a clock source and SWS reports the one in use, with the same codes two bits higher.
// After writing SW_PLL (0x2), wait until CFGR & SWS equals SWS_PLL (0x8) before relying on the new
// clock.
inline constexpr uint32_t RCC_CFGR_SWS = 0x3u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_HSE = 0x1u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2u << 2;
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x0u << 4;
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 10;
// Field codes are not divisors: below 4 the clock is undivided, 4 divides by 2, 5 by 4. From 168
// MHz this makes APB1 42 MHz, its limit. Timers on a divided bus run at twice the bus clock, so
// TIM2 then counts from 84 MHz.
inline constexpr uint32_t RCC_CFGR_PPRE1_DIV4 = 0x5u << 10;
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 13;
inline constexpr uint32_t RCC_CFGR_PPRE2_DIV2 = 0x4u << 13;

// RCC->APB1ENR
inline constexpr uint32_t RCC_APB1ENR_TIM2EN = 1u << 0;
// Has to be on before PWR->CR is written, as a peripheral without its clock ignores writes.
inline constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;

// TIMx
inline constexpr uint32_t TIM_CR1_CEN = 1u << 0;
// Forces an update event, which loads the buffered prescaler and restarts the count. Without it a
// new PSC value takes effect only at the next overflow, which can be far off on a 32-bit timer.
inline constexpr uint32_t TIM_EGR_UG = 1u << 0;

// RCC->PLLI2SCFGR
inline constexpr uint32_t RCC_PLLI2SCFGR_PLLI2SN_Pos = 6;
// PLLI2S shares the main PLL's source and its M divider, so a change to PLLM moves the audio clock
// too. With 1 MHz after M, N = 258 and R = 3 give 86 MHz.
inline constexpr uint32_t RCC_PLLI2SCFGR_PLLI2SR_Pos = 28;

// PWR->CR: regulator scale 1, needed for 168 MHz.
inline constexpr uint32_t PWR_CR_VOS = 1u << 14;

// FLASH->ACR
inline constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0;
inline constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
inline constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
inline constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;

// ---- The audio path: clock enables, SPI3/I2S3, DMA1, I2C1 (RM0090 7.3, 28.5, 10.5, 27.6) ----

// RCC->AHB1ENR, RCC->APB1ENR, RCC->CFGR
inline constexpr uint32_t RCC_AHB1ENR_GPIOBEN = 1u << 1;
inline constexpr uint32_t RCC_AHB1ENR_GPIOCEN = 1u << 2;
inline constexpr uint32_t RCC_AHB1ENR_DMA1EN = 1u << 21;
inline constexpr uint32_t RCC_APB1ENR_SPI3EN = 1u << 15;
inline constexpr uint32_t RCC_APB1ENR_I2C1EN = 1u << 21;
// Set selects the external I2S clock pin, clear selects PLLI2S. Choose before the I2S is enabled.
inline constexpr uint32_t RCC_CFGR_I2SSRC = 1u << 23;
// Masks over whole fields, already in position. Clear a field with its mask before OR-ing in a new
// value, or old bits remain set in the result.
inline constexpr uint32_t RCC_PLLCFGR_PLLM = 0x3Fu;
inline constexpr uint32_t RCC_PLLI2SCFGR_PLLI2SN = 0x1FFu << 6;
inline constexpr uint32_t RCC_PLLI2SCFGR_PLLI2SR = 0x7u << 28;

// SPIx->CR2, SPIx->SR
inline constexpr uint32_t SPI_CR2_RXDMAEN = 1u << 0;
// Lets TXE raise DMA requests, so that the stream feeds DR without the core.
inline constexpr uint32_t SPI_CR2_TXDMAEN = 1u << 1;
inline constexpr uint32_t SPI_SR_RXNE = 1u << 0;
inline constexpr uint32_t SPI_SR_TXE = 1u << 1;
inline constexpr uint32_t SPI_SR_CHSIDE = 1u << 2;
// Underrun: the transmitter needed a sample before DR was refilled. Reading SR clears the flag, so
// test it on a saved copy when other bits are wanted too.
inline constexpr uint32_t SPI_SR_UDR = 1u << 3;
inline constexpr uint32_t SPI_SR_BSY = 1u << 7;

// SPIx->I2SCFGR
inline constexpr uint32_t SPI_I2SCFGR_CHLEN = 1u << 0;
inline constexpr uint32_t SPI_I2SCFGR_DATLEN = 0x3u << 1;
inline constexpr uint32_t SPI_I2SCFGR_CKPOL = 1u << 3;
inline constexpr uint32_t SPI_I2SCFGR_I2SSTD = 0x3u << 4;
inline constexpr uint32_t SPI_I2SCFGR_PCMSYNC = 1u << 7;
inline constexpr uint32_t SPI_I2SCFGR_I2SCFG = 0x3u << 8;
inline constexpr uint32_t SPI_I2SCFGR_I2SCFG_MASTER_TX = 0x2u << 8;
// Enables the I2S; the other fields here and I2SPR are to be set while it is clear. I2SMOD must
// also be set, or the block stays an SPI.
inline constexpr uint32_t SPI_I2SCFGR_I2SE = 1u << 10;
inline constexpr uint32_t SPI_I2SCFGR_I2SMOD = 1u << 11;

// SPIx->I2SPR
inline constexpr uint32_t SPI_I2SPR_I2SDIV = 0xFFu;
// Adds one to the doubled divider, making it 2 * I2SDIV + ODD. With the master clock on, the
// sample rate is the I2S clock / (256 * divider): 86 MHz with I2SDIV = 3 and ODD = 1 gives
// 86000000 / (256 * 7), about 47991 Hz. I2SDIV values 0 and 1 are not allowed.
inline constexpr uint32_t SPI_I2SPR_ODD = 1u << 8;
inline constexpr uint32_t SPI_I2SPR_MCKOE = 1u << 9;

// DMA_Stream->CR
inline constexpr uint32_t DMA_SxCR_EN = 1u << 0;
inline constexpr uint32_t DMA_SxCR_DMEIE = 1u << 1;
inline constexpr uint32_t DMA_SxCR_TEIE = 1u << 2;
// Half-transfer interrupt. In circular mode it pairs with TCIE: at the half the first part of the
// buffer may be refilled, at completion the second, while DMA reads the other part.
inline constexpr uint32_t DMA_SxCR_HTIE = 1u << 3;
inline constexpr uint32_t DMA_SxCR_TCIE = 1u << 4;
inline constexpr uint32_t DMA_SxCR_PFCTRL = 1u << 5;
inline constexpr uint32_t DMA_SxCR_DIR = 0x3u << 6;
inline constexpr uint32_t DMA_SxCR_DIR_M2P = 0x1u << 6;
// Reloads NDTR and the addresses at the end of a pass, so the stream runs on until it is disabled.
inline constexpr uint32_t DMA_SxCR_CIRC = 1u << 8;
inline constexpr uint32_t DMA_SxCR_PINC = 1u << 9;
inline constexpr uint32_t DMA_SxCR_MINC = 1u << 10;
inline constexpr uint32_t DMA_SxCR_PSIZE = 0x3u << 11;
// With 16-bit peripheral items NDTR counts halfwords, not bytes: a buffer of 256 int16_t samples
// needs 256.
inline constexpr uint32_t DMA_SxCR_PSIZE_16 = 0x1u << 11;
inline constexpr uint32_t DMA_SxCR_MSIZE = 0x3u << 13;
inline constexpr uint32_t DMA_SxCR_MSIZE_16 = 0x1u << 13;
inline constexpr uint32_t DMA_SxCR_PINCOS = 1u << 15;
inline constexpr uint32_t DMA_SxCR_PL = 0x3u << 16;
inline constexpr uint32_t DMA_SxCR_PL_HIGH = 0x2u << 16;
inline constexpr uint32_t DMA_SxCR_DBM = 1u << 18;
// In double-buffer mode, tells which buffer DMA is using: clear for M0AR, set for M1AR. Only the
// other one may be refilled or given a new address.
inline constexpr uint32_t DMA_SxCR_CT = 1u << 19;
inline constexpr uint32_t DMA_SxCR_PBURST = 0x3u << 21;
inline constexpr uint32_t DMA_SxCR_MBURST = 0x3u << 23;
inline constexpr uint32_t DMA_SxCR_CHSEL = 0x7u << 25;
// Shift for a channel number from 0 to 7. Clear DMA_SxCR_CHSEL first when changing it, since
// OR-ing alone merges the old number with the new.
inline constexpr uint32_t DMA_SxCR_CHSEL_Pos = 25;

// DMA_Stream->FCR
inline constexpr uint32_t DMA_SxFCR_DMDIS = 1u << 2;
// The FIFO error interrupt is enabled here and not in CR, so clearing the CR enables does not
// silence it.
inline constexpr uint32_t DMA_SxFCR_FEIE = 1u << 7;

// DMA->LISR/HISR and LIFCR/HIFCR: each stream's six bits, at 0, 6, 16, 22 for streams 0/4,
// 1/5, 2/6, 3/7 (streams 0-3 in the low registers, 4-7 in the high ones).
inline constexpr uint32_t DMA_FEIF = 1u << 0;
inline constexpr uint32_t DMA_DMEIF = 1u << 2;
inline constexpr uint32_t DMA_TEIF = 1u << 3;
inline constexpr uint32_t DMA_HTIF = 1u << 4;
inline constexpr uint32_t DMA_TCIF = 1u << 5;
// Bit 1 of a stream's group is unused, which makes the mask 0x3D and not 0x3F. Clear all five
// flags before enabling a stream again, as leftover ones can keep it from starting.
inline constexpr uint32_t DMA_STREAM_FLAGS = DMA_FEIF | DMA_DMEIF | DMA_TEIF | DMA_HTIF | DMA_TCIF;
// Looks up the shift by the stream number's low two bits, so stream 6 gives index 2 and shift 16.
// It does not tell which register to use: the caller picks LISR/LIFCR for 0 to 3 and HISR/HIFCR
// for 4 to 7. Numbers outside 0 to 7 wrap silently, 8 yielding stream 0's shift.
constexpr uint32_t dma_flag_shift(int stream) {
    constexpr uint32_t kShift[4] = {0, 6, 16, 22};
    return kShift[stream & 3];
}
// Stream 7 has index 3 and shift 22, and 0x3D << 22 is 0x0F400000. The next check takes stream 5:
// index 1, shift 6, so TCIF moves from bit 5 to bit 11.
static_assert((DMA_STREAM_FLAGS << dma_flag_shift(7)) == 0x0F400000u);
static_assert((DMA_TCIF << dma_flag_shift(5)) == 1u << 11);

// I2Cx->CR1
inline constexpr uint32_t I2C_CR1_PE = 1u << 0;
inline constexpr uint32_t I2C_CR1_START = 1u << 8;
inline constexpr uint32_t I2C_CR1_STOP = 1u << 9;
inline constexpr uint32_t I2C_CR1_ACK = 1u << 10;
// Makes ACK apply to the byte after the one being received; used for two-byte reads, where the
// refusal must be set up before the first byte arrives.
inline constexpr uint32_t I2C_CR1_POS = 1u << 11;
// Holds the peripheral in reset while set and loses its settings, so CR2, CCR and TRISE must be
// written again afterwards.
inline constexpr uint32_t I2C_CR1_SWRST = 1u << 15;

// I2Cx->CR2
inline constexpr uint32_t I2C_CR2_FREQ = 0x3Fu;
inline constexpr uint32_t I2C_CR2_ITERREN = 1u << 8;
inline constexpr uint32_t I2C_CR2_ITEVTEN = 1u << 9;
// TXE and RXNE raise interrupts only when this and ITEVTEN are both set.
inline constexpr uint32_t I2C_CR2_ITBUFEN = 1u << 10;
inline constexpr uint32_t I2C_CR2_DMAEN = 1u << 11;

// I2Cx->SR1, I2Cx->SR2
inline constexpr uint32_t I2C_SR1_SB = 1u << 0;
// Cleared by reading SR1 and then SR2; until then the clock line is held low. A stray SR2 read,
// say to test BUSY, can complete the sequence early.
inline constexpr uint32_t I2C_SR1_ADDR = 1u << 1;
// The byte is finished and DR has not been serviced. When sending, wait for this rather than TXE
// before STOP, since TXE rises while the last byte is still shifting out.
inline constexpr uint32_t I2C_SR1_BTF = 1u << 2;
inline constexpr uint32_t I2C_SR1_STOPF = 1u << 4;
inline constexpr uint32_t I2C_SR1_RXNE = 1u << 6;
inline constexpr uint32_t I2C_SR1_TXE = 1u << 7;
inline constexpr uint32_t I2C_SR1_BERR = 1u << 8;
inline constexpr uint32_t I2C_SR1_ARLO = 1u << 9;
// No acknowledge came from the other side. This and the other error flags from BERR to TIMEOUT are
// cleared by writing zero, so store the complement of the flag's mask.
inline constexpr uint32_t I2C_SR1_AF = 1u << 10;
inline constexpr uint32_t I2C_SR1_OVR = 1u << 11;
inline constexpr uint32_t I2C_SR1_TIMEOUT = 1u << 14;
inline constexpr uint32_t I2C_SR2_MSL = 1u << 0;
inline constexpr uint32_t I2C_SR2_BUSY = 1u << 1;
inline constexpr uint32_t I2C_SR2_TRA = 1u << 2;

// I2Cx->CCR
inline constexpr uint32_t I2C_CCR_CCR = 0xFFFu;
inline constexpr uint32_t I2C_CCR_DUTY = 1u << 14;
// Selects fast mode and with it another formula: with DUTY clear the period is three CCR counts,
// so 42 MHz and 400 kHz give 42000000 / (3 * 400000) = 35.
inline constexpr uint32_t I2C_CCR_FS = 1u << 15;
