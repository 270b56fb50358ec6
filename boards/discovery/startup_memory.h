// What every reset handler of ours does before C++ code may run: FPU on, .data copied, .bss zeroed.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

// Symbols of the linker scripts (boards/discovery/stm32f407vg.ld, boards/qemu/*.ld).
extern "C" {
extern uint32_t _sidata;  // load address of .data in flash
extern uint32_t _sdata;
extern uint32_t _edata;
extern uint32_t _sbss;
extern uint32_t _ebss;
}

namespace startup {

// Plain word loops; the start-up objects are built with
// -fno-tree-loop-distribute-patterns so that they stay loops rather than calls
// into the C library. No floating-point instruction may run before CPACR is set.
[[gnu::always_inline]] inline void prepare_memory() {
    SCB->CPACR |= SCB_CPACR_FPU_FULL;
    __DSB();
    __ISB();

    const uint32_t* from = &_sidata;
    for (uint32_t* to = &_sdata; to < &_edata;) {
        *to++ = *from++;
    }
    for (uint32_t* to = &_sbss; to < &_ebss;) {
        *to++ = 0;
    }
}

}  // namespace startup
