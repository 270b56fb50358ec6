// The board images' memmove: the player's refill moves up to 4 KiB with the audio interrupt
// masked, so a forward move runs several words per loop pass.
//
// Forward moves (the refill's direction) align the destination byte by byte first. A source
// that is then word aligned too moves 8 words per LDM and STM. A source at an odd
// offset is read as aligned words, each output word put together from two of them by
// shifts: the core splits an unaligned LDR into several aligned bus accesses (Cortex-M4
// TRM, load/store timings), and LDM takes no unaligned address at all. No aligned word is read that holds
// a byte outside the source, so the move never touches memory beyond its operands.
//
// Overlap: every pass loads before it stores, and a forward move's stores stay below the
// bytes still to be loaded (the destination lies below the source). A destination above
// an overlapping source takes the backward loop, a word at a time.
//
// Built with -fno-tree-loop-distribute-patterns (-fno-builtin for the host's test), so the
// compiler cannot turn the loops back into a call of memmove.
#include "block_move.h"

#include <cstdint>

namespace discovery {
namespace {

using Word = uint32_t __attribute__((may_alias));

inline uint32_t load_word(const unsigned char* p) {
    uint32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

inline void store_word(unsigned char* p, uint32_t w) {
    __builtin_memcpy(p, &w, 4);
}

// One pass of a loop below: 8 words from an aligned source to an aligned destination, both
// pointers advanced. On the core an LDM and an STM of 8 registers (1 + 8 cycles each, where 8
// LDR/STR between other instructions take 2 each: Cortex-M4 TRM 3.3, table 3-1), in assembly because
// the registers of an LDM/STM list must be fixed and ascending. The host build (the tests)
// runs the same passes in C.
#if defined(__arm__)
[[gnu::always_inline]] inline void copy_eight(Word*& d, const Word*& s) {
    asm volatile(
        "ldmia %[s]!, {r3, r4, r5, r6, r7, r8, r9, r10}\n\t"
        "stmia %[d]!, {r3, r4, r5, r6, r7, r8, r9, r10}"
        : [d] "+r"(d), [s] "+r"(s)
        :
        : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "memory");
}

// Output word i is (w[i-1] >> kDown) | (w[i] << kUp), with w[-1] >> kDown the carry; each is
// made in its input's register, the part kept for the next word alternating between r12 and
// the carry.
template <unsigned kDown>
[[gnu::always_inline]] inline void shift_eight(Word*& d, const Word*& s, uint32_t& carry) {
    asm volatile(
        "ldmia %[s]!, {r3, r4, r5, r6, r7, r8, r9, r10}\n\t"
        "lsr r12, r3, #%c[down]\n\t"
        "orr r3, %[c], r3, lsl #%c[up]\n\t"
        "lsr %[c], r4, #%c[down]\n\t"
        "orr r4, r12, r4, lsl #%c[up]\n\t"
        "lsr r12, r5, #%c[down]\n\t"
        "orr r5, %[c], r5, lsl #%c[up]\n\t"
        "lsr %[c], r6, #%c[down]\n\t"
        "orr r6, r12, r6, lsl #%c[up]\n\t"
        "lsr r12, r7, #%c[down]\n\t"
        "orr r7, %[c], r7, lsl #%c[up]\n\t"
        "lsr %[c], r8, #%c[down]\n\t"
        "orr r8, r12, r8, lsl #%c[up]\n\t"
        "lsr r12, r9, #%c[down]\n\t"
        "orr r9, %[c], r9, lsl #%c[up]\n\t"
        "lsr %[c], r10, #%c[down]\n\t"
        "orr r10, r12, r10, lsl #%c[up]\n\t"
        "stmia %[d]!, {r3, r4, r5, r6, r7, r8, r9, r10}"
        : [d] "+r"(d), [s] "+r"(s), [c] "+r"(carry)
        : [down] "i"(kDown), [up] "i"(32 - kDown)
        : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r12", "memory");
}
#else
inline void copy_eight(Word*& d, const Word*& s) {
    uint32_t w[8];
    for (int i = 0; i < 8; ++i)
        w[i] = s[i];
    for (int i = 0; i < 8; ++i)
        d[i] = w[i];
    d += 8;
    s += 8;
}

template <unsigned kDown>
inline void shift_eight(Word*& d, const Word*& s, uint32_t& carry) {
    uint32_t w[8];
    for (int i = 0; i < 8; ++i)
        w[i] = s[i];
    for (int i = 0; i < 8; ++i) {
        d[i] = carry | (w[i] << (32 - kDown));
        carry = w[i] >> kDown;
    }
    d += 8;
    s += 8;
}
#endif

// Both pointers word aligned.
void forward_aligned(unsigned char*& d, const unsigned char*& s, size_t& n) {
    auto* wd = reinterpret_cast<Word*>(d);
    const auto* ws = reinterpret_cast<const Word*>(s);
    if (n >= 32) {
        const Word* const end = ws + 8 * (n / 32);
        n %= 32;
        do {
            copy_eight(wd, ws);
        } while (ws != end);
    }
    for (; n >= 4; n -= 4)
        *wd++ = *ws++;
    d = reinterpret_cast<unsigned char*>(wd);
    s = reinterpret_cast<const unsigned char*>(ws);
}

// d word aligned, s kOffset bytes past a word boundary (little endian: a word's first byte
// is its lowest). `carry` holds the source bytes of the aligned word under s, shifted down.
template <unsigned kOffset>
void forward_shifted(unsigned char*& d, const unsigned char*& s, size_t& n) {
    constexpr unsigned kDown = 8 * kOffset;
    constexpr unsigned kUp = 32 - kDown;
    constexpr size_t kHead = 4 - kOffset;  // bytes of s in the aligned word under it
    uint32_t carry = 0;
    for (unsigned i = 0; i < kHead; ++i)
        carry |= uint32_t{s[i]} << (8 * i);
    auto* wd = reinterpret_cast<Word*>(d);
    const auto* ws = reinterpret_cast<const Word*>(s + kHead);
    // An output word needs the aligned word after the carry's in full: kHead + 4 bytes.
    if (n >= 32 + kHead) {
        const size_t passes = (n - kHead) / 32;
        const Word* const end = ws + 8 * passes;
        n -= 32 * passes;
        do {
            shift_eight<kDown>(wd, ws, carry);
        } while (ws != end);
    }
    for (; n >= 4 + kHead; n -= 4) {
        const uint32_t w = *ws++;
        *wd++ = carry | (w << kUp);
        carry = w >> kDown;
    }
    d = reinterpret_cast<unsigned char*>(wd);
    s = reinterpret_cast<const unsigned char*>(ws) - kHead;
}

}  // namespace

void* block_move(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d == s || n == 0)
        return dst;
    if (d < s || d >= s + n) {
        for (; n > 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0; --n)
            *d++ = *s++;
        switch (reinterpret_cast<uintptr_t>(s) & 3) {
            case 0: forward_aligned(d, s, n); break;
            case 1: forward_shifted<1>(d, s, n); break;
            case 2: forward_shifted<2>(d, s, n); break;
            default: forward_shifted<3>(d, s, n); break;
        }
        while (n-- > 0)
            *d++ = *s++;
    } else {
        // Backward, from the end: the destination overlaps the source's tail. The core
        // takes unaligned LDR/STR (CCR.UNALIGN_TRP is clear out of reset).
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

}  // namespace discovery
