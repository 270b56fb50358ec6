// Multiply-accumulate that is bit-identical on the host and the Cortex-M4.
#pragma once

#include <cstdint>
#if defined(__SSE2__) && !defined(__arm__)
#include <emmintrin.h>
// The host runs some transforms on four blocks at once, one per vector lane, each lane
// doing the scalar operations in their order (so the output stays bit for bit the same).
#define MP3_HOST_SSE 1
#endif

namespace mp3 {

// acc + a * b with the product rounded first (never fused). GCC emits no VMLA under
// -ffp-contract=off, so the M4 gets it by hand: VMLA.F32 rounds the product, which is
// exactly the host's separate multiply and add.
inline float mac(float acc, float a, float b) {
#if defined(__arm__) && defined(__ARM_FP)
    asm("vmla.f32 %0, %1, %2" : "+t"(acc) : "t"(a), "t"(b));
    return acc;
#else
    return acc + a * b;
#endif
}

// acc - a * b, likewise.
inline float msub(float acc, float a, float b) {
#if defined(__arm__) && defined(__ARM_FP)
    asm("vmls.f32 %0, %1, %2" : "+t"(acc) : "t"(a), "t"(b));
    return acc;
#else
    return acc - a * b;
#endif
}

// A constant as the operand type of a transform: a float, or four lanes of it.
template <typename T>
inline T splat(float f) {
    return f;
}

#if MP3_HOST_SSE
template <>
inline __m128 splat<__m128>(float f) {
    return _mm_set1_ps(f);
}

inline __m128 mac(__m128 acc, __m128 a, __m128 b) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
inline __m128 msub(__m128 acc, __m128 a, __m128 b) { return _mm_sub_ps(acc, _mm_mul_ps(a, b)); }
#endif

// Round to nearest (ties to even) and saturate to 16 bits.
inline short round_pcm16(float s) {
#if defined(__arm__) && defined(__ARM_FP)
    float r;
    int i;
    asm("vcvtr.s32.f32 %0, %1" : "=t"(r) : "t"(s));
    asm("vmov %0, %1" : "=r"(i) : "t"(r));
    asm("ssat %0, #16, %1" : "=r"(i) : "r"(i));
    return static_cast<short>(i);
#else
    if (s > 32767.0f) s = 32767.0f;
    if (s < -32768.0f) s = -32768.0f;
#if defined(__SSE__)
    return static_cast<short>(_mm_cvtss_si32(_mm_set_ss(s)));  // rounds to nearest even
#else
    return static_cast<short>(__builtin_lrintf(s));
#endif
#endif
}

// Two samples rounded and saturated as by round_pcm16, packed as they lie in memory
// (first in the low half: both targets are little-endian).
inline uint32_t pack_pcm16(float first, float second) {
#if defined(__arm__) && defined(__ARM_FP)
    float fa;
    float fb;
    uint32_t a;
    uint32_t b;
    uint32_t packed;
    asm("vcvtr.s32.f32 %0, %1" : "=t"(fa) : "t"(first));
    asm("vcvtr.s32.f32 %0, %1" : "=t"(fb) : "t"(second));
    asm("vmov %0, %1" : "=r"(a) : "t"(fa));
    asm("vmov %0, %1" : "=r"(b) : "t"(fb));
    asm("ssat %0, #16, %1" : "=r"(a) : "r"(a));
    asm("ssat %0, #16, %1" : "=r"(b) : "r"(b));
    asm("pkhbt %0, %1, %2, lsl #16" : "=r"(packed) : "r"(a), "r"(b));
    return packed;
#else
    uint16_t a = static_cast<uint16_t>(round_pcm16(first));
    uint16_t b = static_cast<uint16_t>(round_pcm16(second));
    return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 16);
#endif
}

}  // namespace mp3
