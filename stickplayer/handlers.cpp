// Interrupt handlers of the player firmware that the board's vector table reaches by name.
#include "stickplayer.h"

extern "C" void SysTick_Handler(void) {
    TimingDelay_Decrement();
}
