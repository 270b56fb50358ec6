// Cortex-M4 core registers (SCB, NVIC, SysTick) and the core functions the firmware calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f4/reg.h"

// Interrupt numbers of the STM32F407: negative ones are the core's exceptions,
// 0..81 the device's interrupt lines in vector-table order.
enum IRQn_Type : int8_t {
    NonMaskableInt_IRQn = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Stream0_IRQn = 11,
    DMA1_Stream1_IRQn = 12,
    DMA1_Stream2_IRQn = 13,
    DMA1_Stream3_IRQn = 14,
    DMA1_Stream4_IRQn = 15,
    DMA1_Stream5_IRQn = 16,
    DMA1_Stream6_IRQn = 17,
    ADC_IRQn = 18,
    CAN1_TX_IRQn = 19,
    CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM9_IRQn = 24,
    TIM1_UP_TIM10_IRQn = 25,
    TIM1_TRG_COM_TIM11_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    OTG_FS_WKUP_IRQn = 42,
    TIM8_BRK_TIM12_IRQn = 43,
    TIM8_UP_TIM13_IRQn = 44,
    TIM8_TRG_COM_TIM14_IRQn = 45,
    TIM8_CC_IRQn = 46,
    DMA1_Stream7_IRQn = 47,
    FSMC_IRQn = 48,
    SDIO_IRQn = 49,
    TIM5_IRQn = 50,
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_DAC_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Stream0_IRQn = 56,
    DMA2_Stream1_IRQn = 57,
    DMA2_Stream2_IRQn = 58,
    DMA2_Stream3_IRQn = 59,
    DMA2_Stream4_IRQn = 60,
    ETH_IRQn = 61,
    ETH_WKUP_IRQn = 62,
    CAN2_TX_IRQn = 63,
    CAN2_RX0_IRQn = 64,
    CAN2_RX1_IRQn = 65,
    CAN2_SCE_IRQn = 66,
    OTG_FS_IRQn = 67,
    DMA2_Stream5_IRQn = 68,
    DMA2_Stream6_IRQn = 69,
    DMA2_Stream7_IRQn = 70,
    USART6_IRQn = 71,
    I2C3_EV_IRQn = 72,
    I2C3_ER_IRQn = 73,
    OTG_HS_EP1_OUT_IRQn = 74,
    OTG_HS_EP1_IN_IRQn = 75,
    OTG_HS_WKUP_IRQn = 76,
    OTG_HS_IRQn = 77,
    DCMI_IRQn = 78,
    CRYP_IRQn = 79,
    HASH_RNG_IRQn = 80,
    FPU_IRQn = 81,
};

namespace stm32f4 {
inline constexpr int kDeviceIrqCount = 82;
// The STM32F4 implements the upper four bits of each priority byte.
inline constexpr uint32_t kNvicPrioBits = 4;
}  // namespace stm32f4
static_assert(FPU_IRQn + 1 == stm32f4::kDeviceIrqCount);

struct SysTick_Type {
    stm32f4::Reg<uint32_t> CTRL;
    stm32f4::Reg<uint32_t> LOAD;
    stm32f4::Reg<uint32_t> VAL;
    stm32f4::Reg<uint32_t> CALIB;
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x00);
static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);
static_assert(sizeof(SysTick_Type) == 0x10);

struct NVIC_Type {
    stm32f4::Reg<uint32_t> ISER[8];
    uint32_t reserved0[24];
    stm32f4::Reg<uint32_t> ICER[8];
    uint32_t reserved1[24];
    stm32f4::Reg<uint32_t> ISPR[8];
    uint32_t reserved2[24];
    stm32f4::Reg<uint32_t> ICPR[8];
    uint32_t reserved3[24];
    stm32f4::Reg<uint32_t> IABR[8];
    uint32_t reserved4[56];
    stm32f4::Reg<uint8_t> IP[240];
    uint32_t reserved5[644];
    stm32f4::Reg<uint32_t> STIR;
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

struct SCB_Type {
    stm32f4::Reg<uint32_t> CPUID;
    stm32f4::Reg<uint32_t> ICSR;
    stm32f4::Reg<uint32_t> VTOR;
    stm32f4::Reg<uint32_t> AIRCR;
    stm32f4::Reg<uint32_t> SCR;
    stm32f4::Reg<uint32_t> CCR;
    stm32f4::Reg<uint8_t> SHP[12];
    stm32f4::Reg<uint32_t> SHCSR;
    stm32f4::Reg<uint32_t> CFSR;
    stm32f4::Reg<uint32_t> HFSR;
    stm32f4::Reg<uint32_t> DFSR;
    stm32f4::Reg<uint32_t> MMFAR;
    stm32f4::Reg<uint32_t> BFAR;
    stm32f4::Reg<uint32_t> AFSR;
    stm32f4::Reg<uint32_t> PFR[2];
    stm32f4::Reg<uint32_t> DFR;
    stm32f4::Reg<uint32_t> ADR;
    stm32f4::Reg<uint32_t> MMFR[4];
    stm32f4::Reg<uint32_t> ISAR[5];
    uint32_t reserved0[5];
    stm32f4::Reg<uint32_t> CPACR;
};
static_assert(offsetof(SCB_Type, ICSR) == 0x04);
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SCR) == 0x10);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, MMFAR) == 0x34);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

// The memory protection unit: eight regions, each a power-of-two size at least 32 bytes,
// aligned to its size.
struct MPU_Type {
    stm32f4::Reg<uint32_t> TYPE;
    stm32f4::Reg<uint32_t> CTRL;
    stm32f4::Reg<uint32_t> RNR;
    stm32f4::Reg<uint32_t> RBAR;
    stm32f4::Reg<uint32_t> RASR;
};
static_assert(offsetof(MPU_Type, CTRL) == 0x04);
static_assert(offsetof(MPU_Type, RBAR) == 0x0C);
static_assert(offsetof(MPU_Type, RASR) == 0x10);

inline constexpr uintptr_t SCS_BASE = 0xE000E000u;
inline constexpr uintptr_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uintptr_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uintptr_t SCB_BASE = SCS_BASE + 0x0D00u;
inline constexpr uintptr_t MPU_BASE = SCS_BASE + 0x0D90u;

#define SysTick STM32F4_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC STM32F4_BLOCK(NVIC_Type, NVIC_BASE)
#define SCB STM32F4_BLOCK(SCB_Type, SCB_BASE)
#define MPU STM32F4_BLOCK(MPU_Type, MPU_BASE)

inline constexpr uint32_t SysTick_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT = 1u << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;
inline constexpr uint32_t SysTick_LOAD_RELOAD_Max = 0x00FFFFFFu;

// MPU_CTRL: ENABLE; PRIVDEFENA keeps the default map where no region says otherwise
// (HFNMIENA stays 0: the MPU is off in the hard fault handler, which may then use the guard).
inline constexpr uint32_t MPU_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t MPU_CTRL_PRIVDEFENA = 1u << 2;
// MPU_RBAR: VALID selects the region in the low four bits.
inline constexpr uint32_t MPU_RBAR_VALID = 1u << 4;
// MPU_RASR: ENABLE, SIZE (2^(SIZE+1) bytes) at 5:1, AP at 26:24 (000: no access), XN 28.
inline constexpr uint32_t MPU_RASR_ENABLE = 1u << 0;
inline constexpr uint32_t MPU_RASR_SIZE_Pos = 1;
inline constexpr uint32_t MPU_RASR_XN = 1u << 28;

// CP10 and CP11 full access: the FPU's enable, before any floating-point instruction.
inline constexpr uint32_t SCB_CPACR_FPU_FULL = 0xFu << 20;

// Barriers and interrupt masking. The simulator has no pipeline to drain; its
// interrupts are signals, masked by the board (boards/sim) rather than PRIMASK.
#if defined(STM32F4_SIM_REGISTERS)
inline void __DSB() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
inline void __ISB() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
inline void __DMB() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
inline void __NOP() {}
// Provided by the simulator board (boards/sim/core): the CPU thread's PRIMASK and WFI.
void sim_set_primask(bool on);
void sim_wait_for_interrupt();
inline void __WFI() {
    sim_wait_for_interrupt();
}
inline void __enable_irq() {
    sim_set_primask(false);
}
inline void __disable_irq() {
    sim_set_primask(true);
}
#else
inline void __DSB() {
    asm volatile("dsb 0xF" ::: "memory");
}
inline void __ISB() {
    asm volatile("isb 0xF" ::: "memory");
}
inline void __DMB() {
    asm volatile("dmb 0xF" ::: "memory");
}
inline void __NOP() {
    asm volatile("nop");
}
inline void __WFI() {
    asm volatile("wfi");
}
inline void __enable_irq() {
    asm volatile("cpsie i" ::: "memory");
}
inline void __disable_irq() {
    asm volatile("cpsid i" ::: "memory");
}
#endif

// Keeps the compiler from moving memory accesses across an interrupt's unmask or mask:
// the register store is volatile, but plain stores to shared state could otherwise sink
// below an enable (the handler would see the old values) or rise above a disable.
inline void compiler_barrier() {
#if defined(STM32F4_SIM_REGISTERS)
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
    asm volatile("" ::: "memory");
#endif
}

inline void NVIC_EnableIRQ(IRQn_Type irq) {
    if (irq >= 0) {
        compiler_barrier();
        NVIC->ISER[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 0x1Fu);
    }
}

inline void NVIC_DisableIRQ(IRQn_Type irq) {
    if (irq >= 0) {
        NVIC->ICER[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 0x1Fu);
        __DSB();
        __ISB();
        compiler_barrier();
    }
}

inline void NVIC_SetPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) {
        NVIC->ISPR[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 0x1Fu);
    }
}

inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) {
        NVIC->ICPR[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 0x1Fu);
    }
}

// priority is 0 (highest) .. 15 (lowest); only the upper nibble of the byte exists.
inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
    const auto byte = static_cast<uint8_t>((priority << (8u - stm32f4::kNvicPrioBits)) & 0xFFu);
    if (irq < 0) {
        // Core exceptions: SHP[0] is MemoryManagement (-12) ... SHP[11] is SysTick (-1).
        SCB->SHP[(uint32_t(irq) & 0xFu) - 4u] = byte;
    } else {
        NVIC->IP[uint32_t(irq)] = byte;
    }
}

// One interrupt every `ticks` core clocks at the lowest priority. Returns 1 when
// the reload does not fit the 24-bit counter, 0 on success.
inline uint32_t SysTick_Config(uint32_t ticks) {
    if (ticks == 0 || ticks - 1u > SysTick_LOAD_RELOAD_Max) {
        return 1;
    }
    SysTick->LOAD = ticks - 1u;
    NVIC_SetPriority(SysTick_IRQn, (1u << stm32f4::kNvicPrioBits) - 1u);
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
    return 0;
}
