// Polyphase synthesis filterbank: 32-point DCT by recursive halving, then the 512-tap window.
#include "fpu.h"
#include "state.h"
#include "tables.h"

namespace mp3 {

namespace {

// In place: x[k] = sum_n x[n] cos(pi (2n+1) k / (2N)). fac holds 1/(2cos) of this size first.
template <int N>
inline void dct2(float* x, const float* fac) {
    if constexpr (N == 1) {
        (void)x;
        (void)fac;
    } else {
        constexpr int H = N / 2;
        float a[H];
        float b[H];
#pragma GCC unroll 16
        for (int n = 0; n < H; ++n) {
            a[n] = x[n] + x[N - 1 - n];
            b[n] = (x[n] - x[N - 1 - n]) * fac[n];
        }
        dct2<H>(a, fac + H);
        dct2<H>(b, fac + H);
#pragma GCC unroll 16
        for (int k = 0; k < H - 1; ++k) {
            x[2 * k] = a[k];
            x[2 * k + 1] = b[k] + b[k + 1];
        }
        x[N - 2] = a[H - 1];
        x[N - 1] = b[H - 1];
    }
}

// The 32-point DCT of the subband samples in[18 sb], written to out[16 k]: the first
// halving reads the granule in place and the last recombination stores into the ring.
void dct32(const float* in, float* out) {
    float a[16];
    float b[16];
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) {
        float lo = in[18 * n];
        float hi = in[18 * (31 - n)];
        a[n] = lo + hi;
        b[n] = (lo - hi) * tables::kDct32Factors[n];
    }
    dct2<16>(a, tables::kDct32Factors + 16);
    dct2<16>(b, tables::kDct32Factors + 16);
#pragma GCC unroll 16
    for (int k = 0; k < 15; ++k) {
        out[16 * (2 * k)] = a[k];
        out[16 * (2 * k + 1)] = b[k] + b[k + 1];
    }
    out[16 * 30] = a[15];
    out[16 * 31] = b[15];
}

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
    float (*ring)[16] = d.synth_ring[ch];
    int pos = d.synth_pos[ch];
    for (int t = 0; t < 18; ++t) {
        pos = (pos - 1) & 15;
        dct32(xr + t, &ring[0][pos]);

        const int parity = pos & 1;
        const int be = pos >> 1;                // position of age 0 among its parity's slots
        const int bo = ((pos + 1) & 15) >> 1;   // position of age 1 among the others
        const float* w = tables::kSynthWindow;
        float* out = xr + t;
        for (int j = 1; j < 16; ++j, w += 32) {
            const float* e = ring[16 + j] + parity;
            const float* o = ring[16 - j] + (parity ^ 1);
            const float* ce1 = w + 8 - be;
            const float* co1 = w + 24 - bo;
            const float* co2 = w + 23 + be;
            const float* ce2 = w + 7 + bo;
            // Opaque to the optimiser, so that it addresses by constant offsets from these six
            // pointers instead of keeping one induction variable per load (which spills).
            asm("" : "+r"(e), "+r"(o), "+r"(ce1), "+r"(co1), "+r"(co2), "+r"(ce2));
            float s1 = 0.0f;
            float s2 = 0.0f;
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m) {
                float ve = e[2 * m];
                float vo = o[2 * m];
                s1 = mac(s1, ce1[m], ve);
                s2 = msub(s2, co2[-m], ve);
                s1 = mac(s1, co1[m], vo);
                s2 = mac(s2, ce2[-m], vo);
            }
            out[18 * j] = s1;
            out[18 * (32 - j)] = s2;
        }
        float s0 = 0.0f;
        for (int a = 0; a < 16; ++a) s0 = mac(s0, w[a], ring[16][(pos + a) & 15]);
        w += 16;
        float s16 = 0.0f;
        for (int k = 0; k < 8; ++k) s16 = mac(s16, w[k], ring[0][(pos + 2 * k + 1) & 15]);
        out[0] = s0;
        out[18 * 16] = s16;
    }
    d.synth_pos[ch] = static_cast<uint8_t>(pos);
}

}  // namespace mp3
