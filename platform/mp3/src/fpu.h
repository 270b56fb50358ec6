// Multiply-accumulate that is bit-identical on the host and the Cortex-M4.
#pragma once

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
    return static_cast<short>(__builtin_lrintf(s));
#endif
}

}  // namespace mp3
