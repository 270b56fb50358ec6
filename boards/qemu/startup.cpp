// Reset handler of the QEMU images: memory set-up, semihosting and C library start, exit(main()).
#include <cstdint>
#include <cstdlib>

#include "semihost.h"
#include "startup_memory.h"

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
    semihost::write0("qemu image: hard fault\n");
    semihost::exit(70);
}

// Called by __libc_init_array and at exit; the images have no crti/crtn.
void _init() {}
void _fini() {}

}  // extern "C"
