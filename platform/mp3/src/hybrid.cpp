// Alias reduction, IMDCT with windowing and overlap-add, frequency inversion.
#include <array>
#include <cstring>

#include "fpu.h"
#include "state.h"
#include "tables.h"

namespace mp3 {

namespace {

#if defined(__arm__) && defined(__ARM_FP)
// The butterflies of one boundary: the 8 lines below it and the 8 above are one run of 16
// floats, so they come in with one VLDM and go out with two VSTMs. Each value is the same
// rounded products and sum as in the portable loop below.
#define MP3_ALIAS_BUTTERFLY(a, b, t, cs, ca)    \
    "vmul.f32 " t ", " b ", " cs "\n\t"       \
    "vmla.f32 " t ", " a ", " ca "\n\t"       \
    "vmul.f32 " a ", " a ", " cs "\n\t"       \
    "vmls.f32 " a ", " b ", " ca "\n\t"

void alias_reduce(float* xr, int boundaries) {
    const float* cs = tables::kAliasCs;
    const float* ca = tables::kAliasCa;
    for (int sb = 1; sb <= boundaries; ++sb) {
        float* run = xr + 18 * sb - 8;
        // s0..s7: lines 8 to 1 below the boundary; s8..s15: lines 0 to 7 above it;
        // s16..s23: the new lines above; butterfly i takes s(7 - i) and s(8 + i).
        asm volatile(
            "vldmia %[run], {s0-s15}\n\t"
            "vldmia %[cs], {s24-s27}\n\t"
            "vldmia %[ca], {s28-s31}\n\t"
            MP3_ALIAS_BUTTERFLY("s7", "s8", "s16", "s24", "s28")
            MP3_ALIAS_BUTTERFLY("s6", "s9", "s17", "s25", "s29")
            MP3_ALIAS_BUTTERFLY("s5", "s10", "s18", "s26", "s30")
            MP3_ALIAS_BUTTERFLY("s4", "s11", "s19", "s27", "s31")
            "vldmia %[cs4], {s24-s27}\n\t"
            "vldmia %[ca4], {s28-s31}\n\t"
            MP3_ALIAS_BUTTERFLY("s3", "s12", "s20", "s24", "s28")
            MP3_ALIAS_BUTTERFLY("s2", "s13", "s21", "s25", "s29")
            MP3_ALIAS_BUTTERFLY("s1", "s14", "s22", "s26", "s30")
            MP3_ALIAS_BUTTERFLY("s0", "s15", "s23", "s27", "s31")
            "vstmia %[run], {s0-s7}\n\t"
            "vstmia %[hi], {s16-s23}"
            :
            : [run] "r"(run), [hi] "r"(run + 8), [cs] "r"(cs), [ca] "r"(ca), [cs4] "r"(cs + 4),
              [ca4] "r"(ca + 4)
            : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
              "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24",
              "s25", "s26", "s27", "s28", "s29", "s30", "s31", "memory");
    }
}
#undef MP3_ALIAS_BUTTERFLY
#else
void alias_reduce(float* xr, int boundaries) {
    for (int sb = 1; sb <= boundaries; ++sb) {
        float* lo = xr + 18 * sb - 1;
        float* hi = xr + 18 * sb;
        #pragma GCC unroll 18
        for (int i = 0; i < 8; ++i) {
            float a = lo[-i];
            float b = hi[i];
            lo[-i] = a * tables::kAliasCs[i] - b * tables::kAliasCa[i];
            hi[i] = b * tables::kAliasCs[i] + a * tables::kAliasCa[i];
        }
    }
}
#endif

template <typename T>
struct Complex {
    T re;
    T im;
};

template <typename T>
inline Complex<T> cmul(Complex<T> a, const float* w) {
    const T w0 = splat<T>(w[0]);
    const T w1 = splat<T>(w[1]);
    return {msub(a.re * w0, a.im, w1), mac(a.re * w1, a.im, w0)};
}

// 3-point DFT in place on a[0], a[stride], a[2 stride].
template <typename T>
inline void dft3(Complex<T>* a, int stride) {
    const T half_sqrt3 = splat<T>(0x1.bb67aep-1f);
    const T half = splat<T>(0.5f);
    Complex<T> a0 = a[0];
    Complex<T> a1 = a[stride];
    Complex<T> a2 = a[2 * stride];
    Complex<T> s{a1.re + a2.re, a1.im + a2.im};
    Complex<T> d{(a1.re - a2.re) * half_sqrt3, (a1.im - a2.im) * half_sqrt3};
    Complex<T> m{a0.re - half * s.re, a0.im - half * s.im};
    a[0] = {a0.re + s.re, a0.im + s.im};
    a[stride] = {m.re + d.im, m.im - d.re};
    a[2 * stride] = {m.re - d.im, m.im + d.re};
}

// 18-point DCT-IV, t[n] = sum_k x[k] cos(pi/18 (n+1/2)(k+1/2)), through a 9-point complex
// DFT split 3 x 3: about a third of the multiplications of the direct sum.
template <typename T>
[[gnu::always_inline]] inline void dct4_18(const T* x, T* t) {
    Complex<T> w[9];
    #pragma GCC unroll 18
    for (int m = 0; m < 9; ++m) {
        w[m] = cmul(Complex<T>{x[2 * m], x[17 - 2 * m]}, tables::kDct4Pre + 2 * m);
    }
    // m = 3 m1 + m2: DFTs over m1 for each m2, twiddles, DFTs over m2.
    #pragma GCC unroll 18
    for (int m2 = 0; m2 < 3; ++m2) dft3(w + m2, 3);
    // w[3 p1 + m2] now holds A[m2][p1].
    w[4] = cmul(w[4], tables::kDct4Twiddle + 0);  // m2 = 1, p1 = 1
    w[7] = cmul(w[7], tables::kDct4Twiddle + 2);  // m2 = 1, p1 = 2
    w[5] = cmul(w[5], tables::kDct4Twiddle + 2);  // m2 = 2, p1 = 1
    w[8] = cmul(w[8], tables::kDct4Twiddle + 4);  // m2 = 2, p1 = 2
    #pragma GCC unroll 18
    for (int p1 = 0; p1 < 3; ++p1) dft3(w + 3 * p1, 1);
    // w[3 p1 + p2] holds W[p1 + 3 p2]. Both loops unrolled (GCC keeps the inner one and
    // w in memory otherwise); the imaginary part is negated as it is formed, which is
    // exactly -cmul(...).im.
    #pragma GCC unroll 3
    for (int p1 = 0; p1 < 3; ++p1) {
        #pragma GCC unroll 3
        for (int p2 = 0; p2 < 3; ++p2) {
            int q = p1 + 3 * p2;
            const Complex<T> a = w[3 * p1 + p2];
            const T w0 = splat<T>(tables::kDct4Post[2 * q]);
            const T w1 = splat<T>(tables::kDct4Post[2 * q + 1]);
            t[2 * q] = msub(a.re * w0, a.im, w1);
            t[17 - 2 * q] = msub(-(a.re * w1), a.im, w0);
        }
    }
}

// The overlap is kept as the 9 transform values it comes from, not as 18 windowed samples:
// for a long block t[0..8], for short blocks t[0..2] of window 1 and t[0..5] of window 2.
// It is windowed when the next granule uses it, with the window of the granule it came
// from (kind 0..2: rows of kImdctWindow, kShortKind: short windows).
constexpr uint8_t kShortKind = 3;

// Sample i goes to ov[i * kStride].
template <int kStride = 1>
void expand_overlap(const float* raw, int kind, float* ov_base) {
    auto ov = [ov_base](int i) -> float& { return ov_base[i * kStride]; };
    if (kind != kShortKind) {
        const float* win = tables::kImdctWindow[kind];
        for (int i = 0; i < 9; ++i) {
            ov(i) = -raw[8 - i] * win[18 + i];
            ov(9 + i) = -raw[i] * win[27 + i];
        }
        return;
    }
    const float* win = tables::kShortWindow;
    const float* t1 = raw;
    const float* t2 = raw + 3;
    #pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        ov(i) = (0.0f - t1[2 - i] * win[6 + i]) + t2[3 + i] * win[i];
        ov(3 + i) = (0.0f - t1[i] * win[9 + i]) - t2[5 - i] * win[3 + i];
        ov(6 + i) = 0.0f - t2[2 - i] * win[6 + i];
        ov(9 + i) = 0.0f - t2[i] * win[9 + i];
        ov(12 + i) = 0.0f;
        ov(15 + i) = 0.0f;
    }
}

// The long windows with their odd entries negated: odd subbands negate their odd output
// samples (frequency inversion for the filterbank), and taking the sign in both windows'
// products gives exactly the negated sums (up to the sign of a zero, which no 16-bit
// sample can tell).
constexpr std::array<std::array<float, 36>, 3> kImdctWindowOdd = [] {
    std::array<std::array<float, 36>, 3> t{};
    for (int k = 0; k < 3; ++k) {
        for (int n = 0; n < 36; ++n) {
            t[k][n] = (n & 1) ? -tables::kImdctWindow[k][n] : tables::kImdctWindow[k][n];
        }
    }
    return t;
}();

// Overlap values of a subband that has none.
constexpr float kNoOverlap[9] = {};

// Long block: io holds the 18 lines in, the 18 output samples out. The previous long
// block's overlap (its 9 transform values prev_raw, see expand_overlap) is windowed with
// its window prev_win where it is added; raw receives this block's (it may be prev_raw).
// Each sample is the same two rounded products as expand_overlap and the window give,
// added with one rounding.
void imdct_long(float* io, const float* prev_raw, float* raw, const float* prev_win,
                const float* win) {
    float t[18];
    dct4_18(io, t);
    float r[9];
    #pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) r[i] = prev_raw[i];
    // y[0..8] = t[9..17], y[9..26] = -t[17..0], y[27..35] = -t[0..8]; the previous block's
    // samples 18 + n are -r[8 - n] (n < 9) and -r[n - 9] (n >= 9), windowed.
    #pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
        io[i] = msub(t[9 + i] * win[i], r[8 - i], prev_win[18 + i]);
        io[9 + i] = msub(-(r[i] * prev_win[27 + i]), t[17 - i], win[9 + i]);
        raw[i] = t[i];
    }
}

#if MP3_HOST_SSE
// Rows r[0..3] (18 floats each) to lanes: v[k] lane l = r[l][k].
inline void rows_to_lanes(const float* const r[4], __m128* v) {
    for (int k = 0; k < 16; k += 4) {
        __m128 a = _mm_loadu_ps(r[0] + k);
        __m128 b = _mm_loadu_ps(r[1] + k);
        __m128 c = _mm_loadu_ps(r[2] + k);
        __m128 e = _mm_loadu_ps(r[3] + k);
        _MM_TRANSPOSE4_PS(a, b, c, e);
        v[k] = a;
        v[k + 1] = b;
        v[k + 2] = c;
        v[k + 3] = e;
    }
    v[16] = _mm_setr_ps(r[0][16], r[1][16], r[2][16], r[3][16]);
    v[17] = _mm_setr_ps(r[0][17], r[1][17], r[2][17], r[3][17]);
}

// The inverse of rows_to_lanes for v[0..n), n a multiple of 4: r[l][k] = v[k] lane l.
inline void lanes_to_rows(const __m128* v, int n, float* const r[4]) {
    for (int k = 0; k < n; k += 4) {
        __m128 a = v[k];
        __m128 b = v[k + 1];
        __m128 c = v[k + 2];
        __m128 e = v[k + 3];
        _MM_TRANSPOSE4_PS(a, b, c, e);
        _mm_storeu_ps(r[0] + k, a);
        _mm_storeu_ps(r[1] + k, b);
        _mm_storeu_ps(r[2] + k, c);
        _mm_storeu_ps(r[3] + k, e);
    }
}

// imdct_long on the four subbands at io (18 apart), first_odd telling whether the first of
// them is an odd subband; prev[i][l] is subband l's overlap sample i.
void imdct_long_x4(float* io, const float (*prev)[4], float (*raw)[9], const float* win,
                   bool first_odd) {
    const float* rows[4] = {io, io + 18, io + 36, io + 54};
    __m128 x[18];
    rows_to_lanes(rows, x);
    __m128 t[18];
    dct4_18(x, t);
    const __m128 odd_sign = first_odd ? _mm_setr_ps(-1.0f, 1.0f, -1.0f, 1.0f)
                                      : _mm_setr_ps(1.0f, -1.0f, 1.0f, -1.0f);
    __m128 y[18];
    #pragma GCC unroll 18
    for (int i = 0; i < 9; ++i) {
        __m128 a = mac(_mm_load_ps(prev[i]), t[9 + i], splat<__m128>(win[i]));
        __m128 b = msub(_mm_load_ps(prev[9 + i]), t[17 - i], splat<__m128>(win[9 + i]));
        y[i] = (i & 1) ? _mm_mul_ps(a, odd_sign) : a;
        y[9 + i] = (i & 1) ? b : _mm_mul_ps(b, odd_sign);
    }
    float* const out_rows[4] = {io, io + 18, io + 36, io + 54};
    lanes_to_rows(y, 16, out_rows);
    float* const raw_rows[4] = {raw[0], raw[1], raw[2], raw[3]};
    lanes_to_rows(t, 8, raw_rows);
    alignas(16) float tail[3][4];
    _mm_store_ps(tail[0], y[16]);
    _mm_store_ps(tail[1], y[17]);
    _mm_store_ps(tail[2], t[8]);
    for (int l = 0; l < 4; ++l) {
        io[18 * l + 16] = tail[0][l];
        io[18 * l + 17] = tail[1][l];
        raw[l][8] = tail[2][l];
    }
}
#endif

// 6-point DCT-IV, t[n] = sum_k x[k] cos(pi/6 (n+1/2)(k+1/2)), through one 3-point DFT.
[[gnu::always_inline]] inline void dct4_6(const float* x, float* t) {
    Complex<float> w[3];
    #pragma GCC unroll 18
    for (int m = 0; m < 3; ++m) {
        w[m] = cmul(Complex<float>{x[2 * m], x[5 - 2 * m]}, tables::kDct4Pre6 + 2 * m);
    }
    dft3(w, 1);
    #pragma GCC unroll 18
    for (int q = 0; q < 3; ++q) {
        Complex<float> u = cmul(w[q], tables::kDct4Post6 + 2 * q);
        t[2 * q] = u.re;
        t[5 - 2 * q] = -u.im;
    }
}

// Three short windows: each 12-point IMDCT y[0..2] = t[3..5], y[3..8] = -t[5..0],
// y[9..11] = -t[0..2], windowed and overlapped at 6 + 6 w of the 36-sample block.
// Window 0 and the first half of window 1 fall into this granule's output.
void imdct_short(float* io, const float* prev, float* raw, float odd_sign) {
    float t[3][6];
    for (int w = 0; w < 3; ++w) {
        float x[6];
        for (int k = 0; k < 6; ++k) x[k] = io[3 * k + w];
        dct4_6(x, t[w]);
    }
    const float* win = tables::kShortWindow;
    float z[18];
    #pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        z[i] = 0.0f;
        z[3 + i] = 0.0f;
        z[6 + i] = t[0][3 + i] * win[i];
        z[9 + i] = -(t[0][5 - i] * win[3 + i]);
        z[12 + i] = mac(-(t[0][2 - i] * win[6 + i]), t[1][3 + i], win[i]);
        z[15 + i] = msub(-(t[0][i] * win[9 + i]), t[1][5 - i], win[3 + i]);
    }
    #pragma GCC unroll 18
    for (int i = 0; i < 18; ++i) {
        float v = prev[i] + z[i];
        io[i] = (i & 1) ? v * odd_sign : v;
    }
    raw[0] = t[1][0];
    raw[1] = t[1][1];
    raw[2] = t[1][2];
    for (int k = 0; k < 6; ++k) raw[3 + k] = t[2][k];
}

}  // namespace

void hybrid_synthesis(Decoder& d, int gr, int ch) {
    const GranuleChannel& g = d.side.gr[gr][ch];
    float* xr = d.xr[ch];
    int sb_limit = (d.nonzero[ch] + 17) / 18;
    int long_sbs = 32;
    if (g.block_type == 2) {
        long_sbs = 0;
        if (g.mixed) long_sbs = tables::kSfbLong[d.hdr.sfb_table][d.hdr.lsf ? 6 : 8] / 18;
    }
    // Butterflies between neighbouring long subbands; the last one may spill into the
    // first all-zero subband.
    int boundaries = long_sbs == 32 ? 31 : long_sbs > 0 ? long_sbs - 1 : 0;
    if (boundaries > sb_limit) boundaries = sb_limit;
    alias_reduce(xr, boundaries);
    if (boundaries > 0 && boundaries == sb_limit && sb_limit < 32) ++sb_limit;

    float (*raw)[9] = d.overlap[ch];
    uint8_t* kinds = d.overlap_kind[ch];
    const int prev_limit = d.overlap_limit[ch];
    for (int sb = 0; sb < sb_limit; ++sb) {
#if MP3_HOST_SSE
        // Four long subbands of one window at a time (not the first two of a mixed block,
        // which take row 0).
        if (sb + 4 <= sb_limit && sb + 4 <= long_sbs && (sb >= 2 || !g.mixed)) {
            const int kind = g.block_type == 3 ? 2 : g.block_type == 2 ? 0 : g.block_type;
            alignas(16) float prev4[18][4];
            for (int l = 0; l < 4; ++l) {
                if (sb + l < prev_limit) {
                    expand_overlap<4>(raw[sb + l], kinds[sb + l], &prev4[0][l]);
                } else {
                    for (int i = 0; i < 18; ++i) prev4[i][l] = 0.0f;
                }
                kinds[sb + l] = static_cast<uint8_t>(kind);
            }
            imdct_long_x4(xr + 18 * sb, prev4, raw + sb, tables::kImdctWindow[kind], sb & 1);
            sb += 3;
            continue;
        }
#endif
        float* io = xr + 18 * sb;
        if (sb < long_sbs) {
            // Row 0 is the normal window; the long part of mixed blocks uses it.
            int bt = g.mixed && sb < 2 ? 0 : g.block_type == 2 ? 0 : g.block_type;
            int kind = bt == 3 ? 2 : bt;
            const bool has_prev = sb < prev_limit;
            const bool prev_long = has_prev && kinds[sb] != kShortKind;
            const int prev_kind = prev_long ? kinds[sb] : 0;
            float prev[18];
            if (has_prev && !prev_long) expand_overlap(raw[sb], kinds[sb], prev);
            const float* prev_win = (sb & 1) ? kImdctWindowOdd[prev_kind].data()
                                             : tables::kImdctWindow[prev_kind];
            const float* win = (sb & 1) ? kImdctWindowOdd[kind].data() : tables::kImdctWindow[kind];
            imdct_long(io, prev_long ? raw[sb] : kNoOverlap, raw[sb], prev_win, win);
            if (has_prev && !prev_long) {
                // After short blocks their overlap is added to the single products that
                // imdct_long gave (x - 0 is x): the sum the samples always had.
                for (int i = 0; i < 18; ++i) io[i] += (sb & i & 1) ? -prev[i] : prev[i];
            }
            kinds[sb] = static_cast<uint8_t>(kind);
            continue;
        }
        float prev[18];
        if (sb < prev_limit) {
            expand_overlap(raw[sb], kinds[sb], prev);
        } else {
            std::memset(prev, 0, sizeof prev);
        }
        float odd_sign = (sb & 1) ? -1.0f : 1.0f;
        imdct_short(io, prev, raw[sb], odd_sign);
        kinds[sb] = kShortKind;
    }
    // Above the data only the previous overlap remains.
    for (int sb = sb_limit; sb < prev_limit; ++sb) {
        float* io = xr + 18 * sb;
        expand_overlap(raw[sb], kinds[sb], io);
        if (sb & 1) {
            for (int i = 1; i < 18; i += 2) io[i] = -io[i];
        }
        std::memset(raw[sb], 0, sizeof raw[sb]);
    }
    d.overlap_limit[ch] = static_cast<uint8_t>(sb_limit);
}

namespace testing {

void dct4_18(const float* x, float* t) { mp3::dct4_18(x, t); }
void dct4_6(const float* x, float* t) { mp3::dct4_6(x, t); }

}  // namespace testing

}  // namespace mp3
