// Vector table of the STM32F407: initial stack, core exceptions and the 82 interrupt lines.
//
// Every entry is a weak alias of Default_Handler, so a firmware installs a handler
// just by defining a function of that name; anything it does not handle ends in
// one endless loop, where a debugger finds it.
#include <cstdint>

extern "C" {

// Only the symbol's address means anything. The linker script sets it, and no uint32_t is stored
// there to be read. The core loads the table's word 0 into the stack pointer by itself at reset,
// so Reset_Handler can use the stack from its first instruction.
extern uint32_t _estack;  // linker script: top of the stack
// Declared without a weak fallback, unlike the handlers below. An image that lacks startup.cpp's
// definition therefore fails to link instead of starting in the endless loop.
void Reset_Handler();

// Must be defined in this same source file, since an alias can only name a target of its own
// translation unit, and with C linkage, so that the string "Default_Handler" matches the symbol.
// It does not return, so the exception stays active and others of the same or lower priority no
// longer run.
void Default_Handler() {
    for (;;) {
    }
}

// A strong definition elsewhere replaces the alias at link time. It has to have C linkage and
// exactly this name: a misspelt or C++-mangled handler still links, and its interrupt ends in
// Default_Handler. A handler kept in a static library needs care too, because the weak definition
// already satisfies the reference and the linker does not fetch the archive member for it.
#define STICK_WEAK_HANDLER(name) void name() __attribute__((weak, alias("Default_Handler")))

STICK_WEAK_HANDLER(NMI_Handler);
STICK_WEAK_HANDLER(HardFault_Handler);
// The MPU guard under the player's stack raises this fault. While MemManage is not enabled in
// SHCSR, it escalates to HardFault_Handler instead.
STICK_WEAK_HANDLER(MemManage_Handler);
STICK_WEAK_HANDLER(BusFault_Handler);
STICK_WEAK_HANDLER(UsageFault_Handler);
STICK_WEAK_HANDLER(SVC_Handler);
STICK_WEAK_HANDLER(DebugMon_Handler);
STICK_WEAK_HANDLER(PendSV_Handler);
STICK_WEAK_HANDLER(SysTick_Handler);

// From here on the names belong to the device's interrupt lines. The order of these declarations
// has no effect; a handler's place in kVectorTable decides which line it serves.
STICK_WEAK_HANDLER(WWDG_IRQHandler);
STICK_WEAK_HANDLER(PVD_IRQHandler);
STICK_WEAK_HANDLER(TAMP_STAMP_IRQHandler);
STICK_WEAK_HANDLER(RTC_WKUP_IRQHandler);
STICK_WEAK_HANDLER(FLASH_IRQHandler);
STICK_WEAK_HANDLER(RCC_IRQHandler);
STICK_WEAK_HANDLER(EXTI0_IRQHandler);
STICK_WEAK_HANDLER(EXTI1_IRQHandler);
STICK_WEAK_HANDLER(EXTI2_IRQHandler);
STICK_WEAK_HANDLER(EXTI3_IRQHandler);
STICK_WEAK_HANDLER(EXTI4_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream0_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream1_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream2_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream3_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream4_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream5_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream6_IRQHandler);
STICK_WEAK_HANDLER(ADC_IRQHandler);
STICK_WEAK_HANDLER(CAN1_TX_IRQHandler);
STICK_WEAK_HANDLER(CAN1_RX0_IRQHandler);
STICK_WEAK_HANDLER(CAN1_RX1_IRQHandler);
STICK_WEAK_HANDLER(CAN1_SCE_IRQHandler);
STICK_WEAK_HANDLER(EXTI9_5_IRQHandler);
// Two timers share this vector, as with the other paired names; an image that uses both needs one
// handler that serves both.
STICK_WEAK_HANDLER(TIM1_BRK_TIM9_IRQHandler);
STICK_WEAK_HANDLER(TIM1_UP_TIM10_IRQHandler);
STICK_WEAK_HANDLER(TIM1_TRG_COM_TIM11_IRQHandler);
STICK_WEAK_HANDLER(TIM1_CC_IRQHandler);
// start_tim2 in player_clock.cpp enables no interrupt in the timer; the waits there poll the
// count.
STICK_WEAK_HANDLER(TIM2_IRQHandler);
STICK_WEAK_HANDLER(TIM3_IRQHandler);
STICK_WEAK_HANDLER(TIM4_IRQHandler);
STICK_WEAK_HANDLER(I2C1_EV_IRQHandler);
STICK_WEAK_HANDLER(I2C1_ER_IRQHandler);
STICK_WEAK_HANDLER(I2C2_EV_IRQHandler);
STICK_WEAK_HANDLER(I2C2_ER_IRQHandler);
STICK_WEAK_HANDLER(SPI1_IRQHandler);
STICK_WEAK_HANDLER(SPI2_IRQHandler);
STICK_WEAK_HANDLER(USART1_IRQHandler);
STICK_WEAK_HANDLER(USART2_IRQHandler);
STICK_WEAK_HANDLER(USART3_IRQHandler);
STICK_WEAK_HANDLER(EXTI15_10_IRQHandler);
STICK_WEAK_HANDLER(RTC_Alarm_IRQHandler);
STICK_WEAK_HANDLER(OTG_FS_WKUP_IRQHandler);
STICK_WEAK_HANDLER(TIM8_BRK_TIM12_IRQHandler);
STICK_WEAK_HANDLER(TIM8_UP_TIM13_IRQHandler);
STICK_WEAK_HANDLER(TIM8_TRG_COM_TIM14_IRQHandler);
STICK_WEAK_HANDLER(TIM8_CC_IRQHandler);
STICK_WEAK_HANDLER(DMA1_Stream7_IRQHandler);
STICK_WEAK_HANDLER(FSMC_IRQHandler);
STICK_WEAK_HANDLER(SDIO_IRQHandler);
STICK_WEAK_HANDLER(TIM5_IRQHandler);
STICK_WEAK_HANDLER(SPI3_IRQHandler);
STICK_WEAK_HANDLER(UART4_IRQHandler);
STICK_WEAK_HANDLER(UART5_IRQHandler);
STICK_WEAK_HANDLER(TIM6_DAC_IRQHandler);
STICK_WEAK_HANDLER(TIM7_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream0_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream1_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream2_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream3_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream4_IRQHandler);
STICK_WEAK_HANDLER(ETH_IRQHandler);
STICK_WEAK_HANDLER(ETH_WKUP_IRQHandler);
STICK_WEAK_HANDLER(CAN2_TX_IRQHandler);
STICK_WEAK_HANDLER(CAN2_RX0_IRQHandler);
STICK_WEAK_HANDLER(CAN2_RX1_IRQHandler);
STICK_WEAK_HANDLER(CAN2_SCE_IRQHandler);
// usb_board.cpp replaces this one with a strong definition that calls board::otg_fs_interrupt. The
// table entry itself stays as it is: index 16 + 67 = 83, byte offset 332.
STICK_WEAK_HANDLER(OTG_FS_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream5_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream6_IRQHandler);
STICK_WEAK_HANDLER(DMA2_Stream7_IRQHandler);
STICK_WEAK_HANDLER(USART6_IRQHandler);
STICK_WEAK_HANDLER(I2C3_EV_IRQHandler);
STICK_WEAK_HANDLER(I2C3_ER_IRQHandler);
STICK_WEAK_HANDLER(OTG_HS_EP1_OUT_IRQHandler);
STICK_WEAK_HANDLER(OTG_HS_EP1_IN_IRQHandler);
STICK_WEAK_HANDLER(OTG_HS_WKUP_IRQHandler);
STICK_WEAK_HANDLER(OTG_HS_IRQHandler);
STICK_WEAK_HANDLER(DCMI_IRQHandler);
STICK_WEAK_HANDLER(CRYP_IRQHandler);
STICK_WEAK_HANDLER(HASH_RNG_IRQHandler);
STICK_WEAK_HANDLER(FPU_IRQHandler);

#undef STICK_WEAK_HANDLER

}  // extern "C"

namespace {

using Vector = void (*)();

// Word 0 is the initial stack pointer and words 1 to 15 are the core's exceptions, so an index
// equals the exception number and device line n sits at 16 + n. The nullptr entries (7 to 10 and
// 13) hold the reserved places; dropping one would shift every later handler.
constexpr int kCoreVectors = 16;
constexpr int kDeviceVectors = 82;

// Placed first in flash by the linker script (section .isr_vector, KEEP).
[[gnu::section(".isr_vector"),
  gnu::used]] const Vector kVectorTable[kCoreVectors + kDeviceVectors] = {
    reinterpret_cast<Vector>(&_estack),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,

    WWDG_IRQHandler,                // 0
    PVD_IRQHandler,                 // 1
    TAMP_STAMP_IRQHandler,          // 2
    RTC_WKUP_IRQHandler,            // 3
    FLASH_IRQHandler,               // 4
    RCC_IRQHandler,                 // 5
    EXTI0_IRQHandler,               // 6
    EXTI1_IRQHandler,               // 7
    EXTI2_IRQHandler,               // 8
    EXTI3_IRQHandler,               // 9
    EXTI4_IRQHandler,               // 10
    DMA1_Stream0_IRQHandler,        // 11
    DMA1_Stream1_IRQHandler,        // 12
    DMA1_Stream2_IRQHandler,        // 13
    DMA1_Stream3_IRQHandler,        // 14
    DMA1_Stream4_IRQHandler,        // 15
    DMA1_Stream5_IRQHandler,        // 16
    DMA1_Stream6_IRQHandler,        // 17
    ADC_IRQHandler,                 // 18
    CAN1_TX_IRQHandler,             // 19
    CAN1_RX0_IRQHandler,            // 20
    CAN1_RX1_IRQHandler,            // 21
    CAN1_SCE_IRQHandler,            // 22
    EXTI9_5_IRQHandler,             // 23
    TIM1_BRK_TIM9_IRQHandler,       // 24
    TIM1_UP_TIM10_IRQHandler,       // 25
    TIM1_TRG_COM_TIM11_IRQHandler,  // 26
    TIM1_CC_IRQHandler,             // 27
    TIM2_IRQHandler,                // 28
    TIM3_IRQHandler,                // 29
    TIM4_IRQHandler,                // 30
    I2C1_EV_IRQHandler,             // 31
    I2C1_ER_IRQHandler,             // 32
    I2C2_EV_IRQHandler,             // 33
    I2C2_ER_IRQHandler,             // 34
    SPI1_IRQHandler,                // 35
    SPI2_IRQHandler,                // 36
    USART1_IRQHandler,              // 37
    USART2_IRQHandler,              // 38
    USART3_IRQHandler,              // 39
    EXTI15_10_IRQHandler,           // 40
    RTC_Alarm_IRQHandler,           // 41
    OTG_FS_WKUP_IRQHandler,         // 42
    TIM8_BRK_TIM12_IRQHandler,      // 43
    TIM8_UP_TIM13_IRQHandler,       // 44
    TIM8_TRG_COM_TIM14_IRQHandler,  // 45
    TIM8_CC_IRQHandler,             // 46
    DMA1_Stream7_IRQHandler,        // 47
    FSMC_IRQHandler,                // 48
    SDIO_IRQHandler,                // 49
    TIM5_IRQHandler,                // 50
    SPI3_IRQHandler,                // 51
    UART4_IRQHandler,               // 52
    UART5_IRQHandler,               // 53
    TIM6_DAC_IRQHandler,            // 54
    TIM7_IRQHandler,                // 55
    DMA2_Stream0_IRQHandler,        // 56
    DMA2_Stream1_IRQHandler,        // 57
    DMA2_Stream2_IRQHandler,        // 58
    DMA2_Stream3_IRQHandler,        // 59
    DMA2_Stream4_IRQHandler,        // 60
    ETH_IRQHandler,                 // 61
    ETH_WKUP_IRQHandler,            // 62
    CAN2_TX_IRQHandler,             // 63
    CAN2_RX0_IRQHandler,            // 64
    CAN2_RX1_IRQHandler,            // 65
    CAN2_SCE_IRQHandler,            // 66
    OTG_FS_IRQHandler,              // 67
    DMA2_Stream5_IRQHandler,        // 68
    DMA2_Stream6_IRQHandler,        // 69
    DMA2_Stream7_IRQHandler,        // 70
    USART6_IRQHandler,              // 71
    I2C3_EV_IRQHandler,             // 72
    I2C3_ER_IRQHandler,             // 73
    OTG_HS_EP1_OUT_IRQHandler,      // 74
    OTG_HS_EP1_IN_IRQHandler,       // 75
    OTG_HS_WKUP_IRQHandler,         // 76
    OTG_HS_IRQHandler,              // 77
    DCMI_IRQHandler,                // 78
    CRYP_IRQHandler,                // 79
    HASH_RNG_IRQHandler,            // 80
    FPU_IRQHandler,                 // 81
};

}  // namespace
