// Alias reduction, IMDCT with windowing and overlap-add, frequency inversion.
#include <cstring>

#include "state.h"
#include "tables.h"

namespace mp3 {

namespace {

void alias_reduce(float* xr, int boundaries) {
    for (int sb = 1; sb <= boundaries; ++sb) {
        float* lo = xr + 18 * sb - 1;
        float* hi = xr + 18 * sb;
        for (int i = 0; i < 8; ++i) {
            float a = lo[-i];
            float b = hi[i];
            lo[-i] = a * tables::kAliasCs[i] - b * tables::kAliasCa[i];
            hi[i] = b * tables::kAliasCs[i] + a * tables::kAliasCa[i];
        }
    }
}

// 18-point DCT-IV: t[n] = sum_k x[k] cos(pi/18 (n+1/2)(k+1/2)).
void dct4_18(const float* x, float* t) {
    const float* c = tables::kDct4_18;
    for (int n = 0; n < 18; ++n, c += 18) {
        float s = 0.0f;
        for (int k = 0; k < 18; ++k) s += x[k] * c[k];
        t[n] = s;
    }
}

// Long block: io holds the 18 lines in, the 18 output samples out.
void imdct_long(float* io, float* overlap, const float* win) {
    float t[18];
    dct4_18(io, t);
    // y[0..8] = t[9..17], y[9..26] = -t[17..0], y[27..35] = -t[0..8].
    for (int i = 0; i < 9; ++i) {
        io[i] = overlap[i] + t[9 + i] * win[i];
        io[9 + i] = overlap[9 + i] - t[17 - i] * win[9 + i];
        overlap[i] = -t[8 - i] * win[18 + i];
        overlap[9 + i] = -t[i] * win[27 + i];
    }
}

void imdct_short(float* io, float* overlap) {
    float z[36];
    std::memset(z, 0, sizeof z);
    for (int w = 0; w < 3; ++w) {
        const float* c = tables::kShortCos;
        for (int i = 0; i < 12; ++i, c += 6) {
            float s = 0.0f;
            for (int k = 0; k < 6; ++k) s += io[3 * k + w] * c[k];
            z[6 + 6 * w + i] += s * tables::kShortWindow[i];
        }
    }
    for (int i = 0; i < 18; ++i) {
        io[i] = overlap[i] + z[i];
        overlap[i] = z[18 + i];
    }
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

    float (*ov)[18] = d.overlap[ch];
    for (int sb = 0; sb < sb_limit; ++sb) {
        float* io = xr + 18 * sb;
        if (sb < long_sbs) {
            int bt = g.mixed && sb < 2 ? 0 : g.block_type;
            imdct_long(io, ov[sb], tables::kImdctWindow[bt]);
        } else {
            imdct_short(io, ov[sb]);
        }
    }
    // Above the data only the previous overlap remains.
    int prev = d.overlap_limit[ch];
    for (int sb = sb_limit; sb < prev; ++sb) {
        std::memcpy(xr + 18 * sb, ov[sb], sizeof ov[sb]);
        std::memset(ov[sb], 0, sizeof ov[sb]);
    }
    d.overlap_limit[ch] = static_cast<uint8_t>(sb_limit);
    int used = sb_limit > prev ? sb_limit : prev;
    for (int sb = 1; sb < used; sb += 2) {
        float* io = xr + 18 * sb;
        for (int i = 1; i < 18; i += 2) io[i] = -io[i];
    }
}

}  // namespace mp3
