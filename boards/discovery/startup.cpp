// Reset handler of the board images: memory set-up, the image's own start-up hook, then main.
//
// charshow has no hook (its main calls SystemInit); the player's image brings one
// (player_start.cpp) that sets its clocks up before main.
#include <cerrno>
#include <cstddef>

#include "startup_memory.h"

extern "C" {

int main();

// Weak and empty: an image that needs nothing before main leaves it out.
[[gnu::weak]] void board_start_before_main() {}

extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

[[noreturn]] void Reset_Handler() {
    startup::prepare_memory();
    board_start_before_main();
    // Our firmware keeps its globals constant-initialised, so this range is empty
    // (the build checks it for charshow); it is walked for any C++ code that is not.
    for (auto* ctor = __init_array_start; ctor < __init_array_end; ++ctor) {
        (*ctor)();
    }
    main();
    for (;;) {
    }
}

// newlib's __libc_init_array calls these; the images have no crti/crtn.
void _init() {}
void _fini() {}

// No heap: an allocation through newlib fails cleanly instead of growing into the stack.
void* _sbrk(ptrdiff_t) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
}

}  // extern "C"
