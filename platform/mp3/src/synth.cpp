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
        for (int n = 0; n < H; ++n) {
            a[n] = x[n] + x[N - 1 - n];
            b[n] = (x[n] - x[N - 1 - n]) * fac[n];
        }
        dct2<H>(a, fac + H);
        dct2<H>(b, fac + H);
        for (int k = 0; k < H - 1; ++k) {
            x[2 * k] = a[k];
            x[2 * k + 1] = b[k] + b[k + 1];
        }
        x[N - 2] = a[H - 1];
        x[N - 1] = b[H - 1];
    }
}

}  // namespace

// xr[ch] holds 18 time samples per subband (xr[18 sb + t]); it is overwritten with PCM,
// sample 32 t + j at xr[18 j + t].
void polyphase_synthesis(Decoder& d, int ch) {
    float* xr = d.xr[ch];
    float (*ring)[32] = d.synth_ring[ch];
    int pos = d.synth_pos[ch];
    const float* rows[16];
    for (int t = 0; t < 18; ++t) {
        pos = (pos - 1) & 15;
        float* x = ring[pos];
        for (int sb = 0; sb < 32; ++sb) x[sb] = xr[18 * sb + t];
        dct2<32>(x, tables::kDct32Factors);
        for (int a = 0; a < 16; ++a) rows[a] = ring[(pos + a) & 15];

        const float* c = tables::kSynthWindow;
        float* out = xr + t;
        for (int j = 1; j < 16; ++j) {
            float s1 = 0.0f;
            float s2 = 0.0f;
            for (int a = 0; a < 16; a += 2) {
                float ve = rows[a][16 + j];
                float vo = rows[a + 1][16 - j];
                s1 = mac(s1, c[0], ve);
                s2 = mac(s2, c[1], ve);
                s1 = mac(s1, c[2], vo);
                s2 = mac(s2, c[3], vo);
                c += 4;
            }
            out[18 * j] = s1;
            out[18 * (32 - j)] = s2;
        }
        float s0 = 0.0f;
        for (int a = 0; a < 16; ++a) s0 = mac(s0, c[a], rows[a][16]);
        out[0] = s0;
        c += 16;
        float s16 = 0.0f;
        for (int i = 0; i < 8; ++i) s16 = mac(s16, c[i], rows[2 * i + 1][0]);
        out[18 * 16] = s16;
    }
    d.synth_pos[ch] = static_cast<uint8_t>(pos);
}

}  // namespace mp3
