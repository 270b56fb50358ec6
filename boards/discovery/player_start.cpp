// The player's start-up before main: clocks or the crystal's red blink, priorities, the stack
// guard.
#include "player_start.h"

#include "player_clock.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

#if !defined(STM32F4_SIM_REGISTERS)
extern "C" uint32_t _sstack;  // linker script: the lowest address of the stack
#endif

namespace discovery {
namespace {

namespace board = stm32f4::board;

constexpr uint32_t kFlashMs = 150;
constexpr uint32_t kPauseMs = 900;
constexpr int kFlashes = 3;

#if !defined(STM32F4_SIM_REGISTERS)
// The stack's first bytes are no-access to the MPU: an overflow faults there. The hard
// fault handler runs with the MPU off (HFNMIENA 0) and stacks its frame into the guard.
void guard_stack() {
    const uint32_t base = reinterpret_cast<uintptr_t>(&_sstack);
    constexpr uint32_t kSizeField = 7;  // 2^(7 + 1) = 256 bytes
    static_assert((2u << kSizeField) == board::kStackGuardBytes);
    MPU->RNR = 0;
    MPU->RBAR = base;
    MPU->RASR = MPU_RASR_XN | (kSizeField << MPU_RASR_SIZE_Pos) | MPU_RASR_ENABLE;
    MPU->CTRL = MPU_CTRL_PRIVDEFENA | MPU_CTRL_ENABLE;
    __DSB();
    __ISB();
}
#endif

}  // namespace

void blink_crystal_failure() {
    RCC_AHB1PeriphClockCmd(board::kClockGpioD, ENABLE);
    GPIO_InitTypeDef leds{};
    leds.GPIO_Pin = board::kLedAll;
    leds.GPIO_Mode = GPIO_Mode_OUT;
    leds.GPIO_Speed = GPIO_Speed_2MHz;
    leds.GPIO_OType = GPIO_OType_PP;
    leds.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOD, &leds);
    GPIO_ResetBits(GPIOD, board::kLedAll);
    for (;;) {
        for (int i = 0; i < kFlashes; ++i) {
            GPIO_SetBits(GPIOD, board::kLedRed);
            clock::wait_startup_ms(kFlashMs);
            GPIO_ResetBits(GPIOD, board::kLedRed);
            clock::wait_startup_ms(kFlashMs);
        }
        clock::wait_startup_ms(kPauseMs);
    }
}

void start_player_board() {
    if (!clock::start_player_clocks()) {
        blink_crystal_failure();
    }
#if !defined(STM32F4_SIM_REGISTERS)
    guard_stack();
#endif
}

}  // namespace discovery
