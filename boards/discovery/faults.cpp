// The player image's fault handlers: all four LEDs on, then the core stops there for a debugger.
//
// A stack overflow ends here too: the MPU guard under the stack turns it into a hard
// fault, whose frame goes into the guard (the MPU is off for the hard fault handler).
// Only register stores, no calls: the handler must not need the stack it may have lost.
#include "stm32f4/board.h"
#include "stm32f4xx.h"

namespace {

[[noreturn, gnu::always_inline]] inline void show_fault() {
    namespace board = stm32f4::board;
    RCC->AHB1ENR = RCC->AHB1ENR | board::kClockGpioD;
    static_cast<void>(uint32_t{RCC->AHB1ENR});
    GPIOD->MODER = (GPIOD->MODER & 0x00FFFFFFu) | 0x55000000u;  // PD12..15 outputs
    GPIOD->BSRRL = board::kLedAll;
    for (;;) {
    }
}

}  // namespace

extern "C" {
void HardFault_Handler(void) {
    show_fault();
}
void MemManage_Handler(void) {
    show_fault();
}
void BusFault_Handler(void) {
    show_fault();
}
void UsageFault_Handler(void) {
    show_fault();
}
}
