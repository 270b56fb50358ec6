// memmove for the ARM images: newlib-nano's moves one byte at a time, too slow for the
// player's refill, which moves up to 4 KiB with the audio interrupt masked.
#include "block_move.h"

extern "C" void* memmove(void* dst, const void* src, size_t n) {
    return discovery::block_move(dst, src, n);
}
