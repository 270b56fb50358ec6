// Reset handler of the QEMU images: memory set-up, semihosting and C library start, exit(main()).
#include <cstdint>
#include <cstdlib>

#include "startup_memory.h"

namespace {

// Semihosting calls made directly, for the fault path where the C library may be broken.
constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;

uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

}  // namespace

extern "C" {

int main();
void initialise_monitor_handles();
void __libc_init_array();

// newlib's rdimon crt0 expects to run from RAM and would write into flash under
// QEMU, so the images start here instead.
[[noreturn]] void Reset_Handler() {
    startup::prepare_memory();
    initialise_monitor_handles();
    __libc_init_array();
    exit(main());
}

// A fault ends the run at once with a distinct exit code instead of the board's
// endless loop, so a test sees it without waiting for its time-out.
[[noreturn]] void HardFault_Handler() {
    semihost(kSysWrite0, "qemu image: hard fault\n");
    const uint32_t block[2] = {kAdpStoppedApplicationExit, 70};
    semihost(kSysExitExtended, block);
    for (;;) {
    }
}

// Called by __libc_init_array and at exit; the images have no crti/crtn.
void _init() {}
void _fini() {}

}  // extern "C"
