// memmove for the ARM images: newlib-nano's moves one byte at a time, and the player's refill
// moves up to 4 KiB with the audio interrupt masked (16 k instructions that way).
//
// This one moves a word per load and store: the Cortex-M4 does unaligned LDR/STR in one
// access each (CCR.UNALIGN_TRP is clear out of reset), so the source and the destination
// may sit at any offset. Built with -fno-tree-loop-distribute-patterns, so the compiler
// cannot turn the loops back into a call of memmove.
#include <cstddef>
#include <cstdint>

namespace {

inline uint32_t load_word(const unsigned char* p) {
    uint32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

inline void store_word(unsigned char* p, uint32_t w) {
    __builtin_memcpy(p, &w, 4);
}

}  // namespace

extern "C" void* memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d == s || n == 0)
        return dst;
    if (d < s || d >= s + n) {
        // Forward: a word read ahead of the one written is never a byte already moved.
        for (; n >= 4; n -= 4, d += 4, s += 4)
            store_word(d, load_word(s));
        while (n-- > 0)
            *d++ = *s++;
    } else {
        // Backward, from the end: the destination overlaps the source's tail.
        d += n;
        s += n;
        for (; n >= 4; n -= 4) {
            d -= 4;
            s -= 4;
            store_word(d, load_word(s));
        }
        while (n-- > 0)
            *--d = *--s;
    }
    return dst;
}
