// Polyphase synthesis filterbank: 32-point DCT by recursive halving, then the 512-tap window.
#include <array>
#include <cstring>

#include "fpu.h"
#include "hot_tables.h"
#include "state.h"
#include "tables.h"


namespace mp3 {

namespace {

// In place: x[k] = sum_n x[n] cos(pi (2n+1) k / (2N)). fac holds 1/(2cos) of this size first.
template <typename T, int N>
[[gnu::always_inline]] inline void dct2(T* x, const float* fac) {
    if constexpr (N == 1) {
        (void)x;
        (void)fac;
    } else {
        constexpr int H = N / 2;
        T a[H];
        T b[H];
#pragma GCC unroll 16
        for (int n = 0; n < H; ++n) {
            a[n] = x[n] + x[N - 1 - n];
            b[n] = (x[n] - x[N - 1 - n]) * splat<T>(fac[n]);
        }
        dct2<T, H>(a, fac + H);
        dct2<T, H>(b, fac + H);
#pragma GCC unroll 16
        for (int k = 0; k < H - 1; ++k) {
            x[2 * k] = a[k];
            x[2 * k + 1] = b[k] + b[k + 1];
        }
        x[N - 2] = a[H - 1];
        x[N - 1] = b[H - 1];
    }
}

// The 32-point DCT of load(0..31), handed to store(k, value): the first halving reads the
// granule in place and the last recombination stores where the caller keeps the result.
template <typename T, typename Load, typename Store>
[[gnu::always_inline]] inline void dct32(Load load, Store store) {
    T a[16];
    T b[16];
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) {
        T lo = load(n);
        T hi = load(31 - n);
        a[n] = lo + hi;
        b[n] = (lo - hi) * splat<T>(tables::kDct32Factors[n]);
    }
    dct2<T, 16>(a, tables::kDct32Factors + 16);
    dct2<T, 16>(b, tables::kDct32Factors + 16);
#pragma GCC unroll 16
    for (int k = 0; k < 15; ++k) {
        store(2 * k, a[k]);
        store(2 * k + 1, b[k] + b[k + 1]);
    }
    store(30, a[15]);
    store(31, b[15]);
}

// The subband samples in[18 sb] to out[16 k].
[[gnu::always_inline]] inline void dct32(const float* in, float* out) {
    dct32<float>([in](int n) { return in[18 * n]; }, [out](int k, float v) { out[16 * k] = v; });
}

#if MP3_HOST_SSE
// Four neighbouring slots, in[18 sb + 0..3], to out[0..3][k].
inline void dct32_x4(const float* in, float (*out)[32]) {
    __m128 v[32];
    dct32<__m128>([in](int n) { return _mm_loadu_ps(in + 18 * n); },
                  [&v](int k, __m128 x) { v[k] = x; });
    for (int k = 0; k < 32; k += 4) {
        _MM_TRANSPOSE4_PS(v[k], v[k + 1], v[k + 2], v[k + 3]);
        for (int l = 0; l < 4; ++l) _mm_store_ps(&out[l][k], v[k + l]);
    }
}
#endif

}  // namespace

namespace {

// Where slot s of the ring is stored: the even slots first, then the odd ones, so that
// the eight slots of one parity (which have ages of one parity) lie side by side.
inline int slot_index(int s) { return ((s & 1) << 3) | (s >> 1); }

// s1 = sum ce1[m] e[m] + sum co1[m] o[m];  s2 = -sum co2[7-m] e[m] + sum ce2[7-m] o[m].
// Each of the four sums runs in m order and the halves are added last, on every target
// (four independent chains also keep the host's floating-point units busy).
[[maybe_unused]] inline void window_pair(const float* e, const float* o, const float* ce1,
                                         const float* co1, const float* co2, const float* ce2,
                                         float* s1_out, float* s2_out) {
#if defined(__arm__) && defined(__ARM_FP)
    register float s1 asm("s24");
    register float s2 asm("s25");
    asm("vldmia %[e], {s0-s7}\n\t"
        "vldmia %[o], {s8-s15}\n\t"
        "vldmia %[ce1], {s16-s23}\n\t"
        "vmul.f32 s24, s16, s0\n\t"
        "vmla.f32 s24, s17, s1\n\t"
        "vmla.f32 s24, s18, s2\n\t"
        "vmla.f32 s24, s19, s3\n\t"
        "vmla.f32 s24, s20, s4\n\t"
        "vmla.f32 s24, s21, s5\n\t"
        "vmla.f32 s24, s22, s6\n\t"
        "vmla.f32 s24, s23, s7\n\t"
        "vldmia %[co1], {s16-s23}\n\t"
        "vmul.f32 s26, s16, s8\n\t"
        "vmla.f32 s26, s17, s9\n\t"
        "vmla.f32 s26, s18, s10\n\t"
        "vmla.f32 s26, s19, s11\n\t"
        "vmla.f32 s26, s20, s12\n\t"
        "vmla.f32 s26, s21, s13\n\t"
        "vmla.f32 s26, s22, s14\n\t"
        "vmla.f32 s26, s23, s15\n\t"
        "vldmia %[co2], {s16-s23}\n\t"
        "vnmul.f32 s25, s23, s0\n\t"
        "vmls.f32 s25, s22, s1\n\t"
        "vmls.f32 s25, s21, s2\n\t"
        "vmls.f32 s25, s20, s3\n\t"
        "vmls.f32 s25, s19, s4\n\t"
        "vmls.f32 s25, s18, s5\n\t"
        "vmls.f32 s25, s17, s6\n\t"
        "vmls.f32 s25, s16, s7\n\t"
        "vldmia %[ce2], {s16-s23}\n\t"
        "vmul.f32 s27, s23, s8\n\t"
        "vmla.f32 s27, s22, s9\n\t"
        "vmla.f32 s27, s21, s10\n\t"
        "vmla.f32 s27, s20, s11\n\t"
        "vmla.f32 s27, s19, s12\n\t"
        "vmla.f32 s27, s18, s13\n\t"
        "vmla.f32 s27, s17, s14\n\t"
        "vmla.f32 s27, s16, s15\n\t"
        "vadd.f32 s24, s24, s26\n\t"
        "vadd.f32 s25, s25, s27"
        : "=t"(s1), "=t"(s2)
        : [e] "r"(e), [o] "r"(o), [ce1] "r"(ce1), [co1] "r"(co1), [co2] "r"(co2), [ce2] "r"(ce2)
        : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
          "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s26",
          "s27", "memory");
#else
    float a = ce1[0] * e[0];
    float b = co1[0] * o[0];
    float c = -(co2[7] * e[0]);
    float d = ce2[7] * o[0];
    for (int m = 1; m < 8; ++m) {
        a += ce1[m] * e[m];
        b += co1[m] * o[m];
        c -= co2[7 - m] * e[m];
        d += ce2[7 - m] * o[m];
    }
    float s1 = a + b;
    float s2 = c + d;
#endif
    *s1_out = s1;
    *s2_out = s2;
}

// sum ce1[m] e[m] + sum co1[m] o[m], as s1 of window_pair.
[[maybe_unused]] inline float window_single(const float* e, const float* o, const float* ce1,
                                            const float* co1) {
#if defined(__arm__) && defined(__ARM_FP)
    register float s asm("s24");
    asm("vldmia %[e], {s0-s7}\n\t"
        "vldmia %[o], {s8-s15}\n\t"
        "vldmia %[ce1], {s16-s23}\n\t"
        "vmul.f32 s24, s16, s0\n\t"
        "vmla.f32 s24, s17, s1\n\t"
        "vmla.f32 s24, s18, s2\n\t"
        "vmla.f32 s24, s19, s3\n\t"
        "vmla.f32 s24, s20, s4\n\t"
        "vmla.f32 s24, s21, s5\n\t"
        "vmla.f32 s24, s22, s6\n\t"
        "vmla.f32 s24, s23, s7\n\t"
        "vldmia %[co1], {s16-s23}\n\t"
        "vmul.f32 s26, s16, s8\n\t"
        "vmla.f32 s26, s17, s9\n\t"
        "vmla.f32 s26, s18, s10\n\t"
        "vmla.f32 s26, s19, s11\n\t"
        "vmla.f32 s26, s20, s12\n\t"
        "vmla.f32 s26, s21, s13\n\t"
        "vmla.f32 s26, s22, s14\n\t"
        "vmla.f32 s26, s23, s15\n\t"
        "vadd.f32 s24, s24, s26"
        : "=t"(s)
        : [e] "r"(e), [o] "r"(o), [ce1] "r"(ce1), [co1] "r"(co1)
        : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
          "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s26",
          "memory");
    return s;
#else
    float a = ce1[0] * e[0];
    float b = co1[0] * o[0];
    for (int m = 1; m < 8; ++m) {
        a += ce1[m] * e[m];
        b += co1[m] * o[m];
    }
    return a + b;
#endif
}

#if MP3_HOST_SSE
// The host computes four outputs j at a time, one per lane, each lane doing exactly the
// operations of window_pair (output 0: window_single) in the same order; so the result is
// bit for bit that of the scalar code and of the M4. It keeps the ring slot-major,
// ring[slot][i], so that DCT values 16 + j of four neighbouring j are one load; and the
// window transposed: kWindowLanes[k][j] is coefficient k of output j's row (row 15 for
// output 0, whose single sum is window_pair's first half with both operands in row 16).
alignas(16) constexpr std::array<std::array<float, 16>, 32> kWindowLanes = [] {
    std::array<std::array<float, 16>, 32> t{};
    for (int k = 0; k < 32; ++k) {
        for (int j = 0; j < 16; ++j) t[k][j] = tables::kSynthWindow[32 * (j == 0 ? 15 : j - 1) + k];
    }
    return t;
}();

// Outputs 0..31 of one slot into out[18 j].
inline void window_all(const float (*ring)[32], int even_at, int odd_at, int be, int bo,
                       float* out) {
    const __m128 sign = _mm_set1_ps(-0.0f);
#pragma GCC unroll 4
    for (int j0 = 0; j0 < 16; j0 += 4) {
        // e[m] lane l: value 16 + j of even-age slot m; o[m]: value 16 - j of odd-age slot m.
        __m128 e[8];
        __m128 o[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            e[m] = _mm_loadu_ps(&ring[even_at + m][16 + j0]);
            __m128 r = _mm_loadu_ps(&ring[odd_at + m][13 - j0]);
            o[m] = _mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3));
        }
        auto coef = [j0](int k) { return _mm_load_ps(&kWindowLanes[k][j0]); };
        __m128 a = _mm_mul_ps(coef(8 - be), e[0]);
        __m128 b = _mm_mul_ps(coef(24 - bo), o[0]);
        __m128 c = _mm_xor_ps(_mm_mul_ps(coef(16 + be + 7), e[0]), sign);
        __m128 d = _mm_mul_ps(coef(bo + 7), o[0]);
#pragma GCC unroll 8
        for (int m = 1; m < 8; ++m) {
            a = _mm_add_ps(a, _mm_mul_ps(coef(8 - be + m), e[m]));
            b = _mm_add_ps(b, _mm_mul_ps(coef(24 - bo + m), o[m]));
            c = _mm_sub_ps(c, _mm_mul_ps(coef(16 + be + 7 - m), e[m]));
            d = _mm_add_ps(d, _mm_mul_ps(coef(bo + 7 - m), o[m]));
        }
        alignas(16) float s1[4];
        alignas(16) float s2[4];
        _mm_store_ps(s1, _mm_add_ps(a, b));
        _mm_store_ps(s2, _mm_add_ps(c, d));
#pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) {
            const int j = j0 + l;
            out[18 * j] = s1[l];
            if (j != 0) out[18 * (32 - j)] = s2[l];
        }
    }
    // Output 16: window_odd over value 0 of the odd-age slots.
    const float* co1 = synth_window() + 16 * 32 + 8 - bo;
    float s = co1[0] * ring[odd_at][0];
    for (int m = 1; m < 8; ++m) s = mac(s, co1[m], ring[odd_at + m][0]);
    out[18 * 16] = s;
}
#else
// sum co1[m] o[m] in m order.
inline float window_odd(const float* o, const float* co1) {
#if defined(__arm__) && defined(__ARM_FP)
    register float s asm("s24");
    asm("vldmia %[o], {s0-s7}\n\t"
        "vldmia %[co1], {s16-s23}\n\t"
        "vmul.f32 s24, s16, s0\n\t"
        "vmla.f32 s24, s17, s1\n\t"
        "vmla.f32 s24, s18, s2\n\t"
        "vmla.f32 s24, s19, s3\n\t"
        "vmla.f32 s24, s20, s4\n\t"
        "vmla.f32 s24, s21, s5\n\t"
        "vmla.f32 s24, s22, s6\n\t"
        "vmla.f32 s24, s23, s7"
        : "=t"(s)
        : [o] "r"(o), [co1] "r"(co1)
        : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s16", "s17", "s18", "s19", "s20",
          "s21", "s22", "s23", "memory");
    return s;
#else
    float s = co1[0] * o[0];
    for (int m = 1; m < 8; ++m) s = mac(s, co1[m], o[m]);
    return s;
#endif
}
#endif

}  // namespace

// xr[ch] holds 18 time samples per subband (xr[18 sb + t]); it is overwritten with PCM,
// sample 32 t + j at xr[18 j + t].
//
// The ring keeps the 32-point DCT of the last 16 slots, transposed (ring[i][slot]), the
// newest at pos and older ones above it, wrapping. Output j needs DCT value 16 + j of the
// slots of even age and 16 - j of those of odd age; output 32 - j needs the same values
// with output j's coefficients in reverse age order. So the two come from one set of
// 16 coefficients and 16 loads, and walking the slots in memory order only rotates where
// the loop starts in the doubled coefficient runs.
void polyphase_synthesis(Decoder& d, int ch) {
    float* xr = d.xr[ch];
    int pos = d.synth_pos[ch];
#if MP3_HOST_SSE
    // The same storage, slot-major (see window_all). Transforms of four slots at a time,
    // taken before their columns of xr turn into PCM; the last four overlap the previous
    // ones (slots 14..17).
    float (*ring)[32] = reinterpret_cast<float (*)[32]>(&d.synth_ring[ch][0][0]);
    alignas(16) float dct[4][32];
    int t0 = -4;
#else
    float (*ring)[16] = d.synth_ring[ch];
#endif
    for (int t = 0; t < 18; ++t) {
        pos = (pos - 1) & 15;
#if MP3_HOST_SSE
        if (t >= t0 + 4) {
            t0 = t < 14 ? t : 14;
            dct32_x4(xr + t0, dct);
        }
        const int slot = slot_index(pos);
        std::memcpy(ring[slot], dct[t - t0], sizeof dct[0]);
#else
        dct32(xr + t, &ring[0][slot_index(pos)]);
#endif

        const int even_at = (pos & 1) << 3;     // slots of even age
        const int odd_at = even_at ^ 8;         // slots of odd age
        const int be = pos >> 1;                // age 0 among the even-age slots
        const int bo = ((pos + 1) & 15) >> 1;   // age 1 among the odd-age slots
        float* out = xr + t;
#if MP3_HOST_SSE
        window_all(ring, even_at, odd_at, be, bo, out);
#else
        const float* w = synth_window();
        for (int j = 1; j < 16; ++j, w += 32) {
            window_pair(ring[16 + j] + even_at, ring[16 - j] + odd_at, w + 8 - be, w + 24 - bo,
                        w + 16 + be, w + bo, out + 18 * j, out + 18 * (32 - j));
        }
        out[0] = window_single(ring[16] + even_at, ring[16] + odd_at, w + 8 - be, w + 24 - bo);
        w += 32;
        out[18 * 16] = window_odd(ring[0] + odd_at, w + 8 - bo);
#endif
    }
    d.synth_pos[ch] = static_cast<uint8_t>(pos);
}

namespace testing {

void dct32(const float* in, float* out) { mp3::dct32(in, out); }

}  // namespace testing

}  // namespace mp3
