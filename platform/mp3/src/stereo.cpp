// Joint stereo: mid/side and intensity stereo (MPEG-1 and LSF) on the reordered spectrum.
#include "state.h"
#include "tables.h"

namespace mp3 {

namespace {

constexpr float kInvSqrt2 = 0x1.6a09e6p-1f;

// Lines [lo, hi) with the given stride (1 for long bands: a loop the host vectorises, and
// the M4 takes eight lines at a time with block loads and stores, the same operations).
void mid_side(float* l, float* r, int lo, int hi, int stride) {
    if (stride == 1) {
#if defined(__arm__) && defined(__ARM_FP)
        float* lp = l + lo;
        float* rp = r + lo;
        for (; lo + 8 <= hi; lo += 8) {
            asm volatile(
                "vldmia %[l], {s0-s7}\n\t"
                "vldmia %[r], {s8-s15}\n\t"
                "vadd.f32 s16, s0, s8\n\t"
                "vadd.f32 s17, s1, s9\n\t"
                "vadd.f32 s18, s2, s10\n\t"
                "vadd.f32 s19, s3, s11\n\t"
                "vadd.f32 s20, s4, s12\n\t"
                "vadd.f32 s21, s5, s13\n\t"
                "vadd.f32 s22, s6, s14\n\t"
                "vadd.f32 s23, s7, s15\n\t"
                "vsub.f32 s0, s0, s8\n\t"
                "vsub.f32 s1, s1, s9\n\t"
                "vsub.f32 s2, s2, s10\n\t"
                "vsub.f32 s3, s3, s11\n\t"
                "vsub.f32 s4, s4, s12\n\t"
                "vsub.f32 s5, s5, s13\n\t"
                "vsub.f32 s6, s6, s14\n\t"
                "vsub.f32 s7, s7, s15\n\t"
                "vmul.f32 s16, s16, %[k]\n\t"
                "vmul.f32 s17, s17, %[k]\n\t"
                "vmul.f32 s18, s18, %[k]\n\t"
                "vmul.f32 s19, s19, %[k]\n\t"
                "vmul.f32 s20, s20, %[k]\n\t"
                "vmul.f32 s21, s21, %[k]\n\t"
                "vmul.f32 s22, s22, %[k]\n\t"
                "vmul.f32 s23, s23, %[k]\n\t"
                "vmul.f32 s0, s0, %[k]\n\t"
                "vmul.f32 s1, s1, %[k]\n\t"
                "vmul.f32 s2, s2, %[k]\n\t"
                "vmul.f32 s3, s3, %[k]\n\t"
                "vmul.f32 s4, s4, %[k]\n\t"
                "vmul.f32 s5, s5, %[k]\n\t"
                "vmul.f32 s6, s6, %[k]\n\t"
                "vmul.f32 s7, s7, %[k]\n\t"
                "vstmia %[l]!, {s16-s23}\n\t"
                "vstmia %[r]!, {s0-s7}"
                : [l] "+r"(lp), [r] "+r"(rp)
                : [k] "t"(kInvSqrt2)
                : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
                  "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23",
                  "memory");
        }
#endif
        for (int i = lo; i < hi; ++i) {
            float m = l[i];
            float s = r[i];
            l[i] = (m + s) * kInvSqrt2;
            r[i] = (m - s) * kInvSqrt2;
        }
        return;
    }
    for (int i = lo; i < hi; i += stride) {
        float m = l[i];
        float s = r[i];
        l[i] = (m + s) * kInvSqrt2;
        r[i] = (m - s) * kInvSqrt2;
    }
}

void intensity(float* l, float* r, int lo, int hi, int stride, float kl, float kr) {
    for (int i = lo; i < hi; i += stride) {
        float v = l[i];
        l[i] = v * kl;
        r[i] = v * kr;
    }
}

bool any_nonzero(const float* x, int lo, int hi, int stride) {
    for (int i = lo; i < hi; i += stride) {
        if (x[i] != 0.0f) return true;
    }
    return false;
}

struct BandRule {
    bool ms;
    bool lsf;
    uint8_t intensity_scale;
};

// Intensity or M/S (or neither) for one band of the right channel at scalefactor is_pos.
void band(float* l, float* r, int lo, int hi, int stride, bool is_band, int is_pos, int illegal,
          const BandRule& rule) {
    if (is_band) {
        if (!rule.lsf && is_pos < 7) {
            intensity(l, r, lo, hi, stride, tables::kIsMpeg1[is_pos][0], tables::kIsMpeg1[is_pos][1]);
            return;
        }
        if (rule.lsf && is_pos != illegal) {
            // io^n with io = 2^(-1/4), or 2^(-1/2) for intensity_scale 1; odd positions
            // lower the left channel, even ones the right.
            int n = (is_pos + 1) >> 1;
            float k = pow2_quarters(-(n << rule.intensity_scale));
            if (is_pos & 1) {
                intensity(l, r, lo, hi, stride, k, 1.0f);
            } else {
                intensity(l, r, lo, hi, stride, 1.0f, k);
            }
            return;
        }
    }
    if (rule.ms) mid_side(l, r, lo, hi, stride);
}

// The top band (long 21, short 12) has no scalefactor. As in the ISO reference decoder it
// takes the position of the band below when that band is intensity-coded too; otherwise
// the position it starts from: "not intensity" (7) in MPEG-1, 0 (both gains 1) in LSF.
int last_band_position(int below, bool below_is_intensity, bool lsf) {
    if (below_is_intensity) return below;
    return lsf ? 0 : 7;
}

}  // namespace

void stereo_process(Decoder& d, int gr) {
    const FrameHeader& h = d.hdr;
    if (h.mode != kJointStereo || h.mode_ext == 0) return;
    const GranuleChannel& g = d.side.gr[gr][1];
    float* l = d.xr[0];
    float* r = d.xr[1];
    BandRule rule{(h.mode_ext & 2) != 0, h.lsf, d.intensity_scale};
    bool is_on = (h.mode_ext & 1) != 0;
    const uint16_t* lb = tables::kSfbLong[h.sfb_table];
    const uint8_t* sb = tables::kSfbShort[h.sfb_table];
    const uint8_t* sfl = d.scalefac_l[1];
    const uint8_t (*sfs)[3] = d.scalefac_s[1];
    int limit = d.nonzero[0] > d.nonzero[1] ? d.nonzero[0] : d.nonzero[1];

    if (g.block_type != 2) {
        // Intensity covers the bands above the right channel's last nonzero band.
        int first_is = 22;
        if (is_on) {
            first_is = 0;
            for (int b = 21; b >= 0; --b) {
                if (lb[b] < d.nonzero[1] && any_nonzero(r, lb[b], lb[b + 1], 1)) {
                    first_is = b + 1;
                    break;
                }
            }
            limit = d.nonzero[0];
            if (limit < d.nonzero[1]) limit = d.nonzero[1];
        }
        if (!is_on) {
            // M/S alone: the bands' rule is the same for all of them, so one run.
            int hi = 0;
            for (int b = 0; b < 22 && lb[b] < limit; ++b) hi = lb[b + 1];
            if (rule.ms) mid_side(l, r, 0, hi, 1);
            d.nonzero[0] = d.nonzero[1] = static_cast<uint16_t>(limit);
            return;
        }
        for (int b = 0; b < 22 && lb[b] < limit; ++b) {
            int pos = b < 21 ? sfl[b] : last_band_position(sfl[20], first_is <= 20, rule.lsf);
            band(l, r, lb[b], lb[b + 1], 1, b >= first_is, pos, d.is_illegal_l[b], rule);
        }
    } else {
        int first_short = g.mixed ? 3 : 0;
        bool short_data = false;
        for (int w = 0; w < 3; ++w) {
            int first_is = 13;
            if (is_on) {
                first_is = first_short;
                for (int b = 12; b >= first_short; --b) {
                    if (any_nonzero(r, 3 * sb[b] + w, 3 * sb[b + 1], 3)) {
                        first_is = b + 1;
                        short_data = true;
                        break;
                    }
                }
            }
            for (int b = first_short; b < 13 && 3 * sb[b] < limit; ++b) {
                int pos = b < 12 ? sfs[b][w] : last_band_position(sfs[11][w], first_is <= 11, rule.lsf);
                band(l, r, 3 * sb[b] + w, 3 * sb[b + 1], 3, b >= first_is, pos, d.is_illegal_s[b], rule);
            }
        }
        if (g.mixed) {
            // The long part is intensity-coded only above the last nonzero band of the right
            // channel, and only when no short window of it carries data.
            int long_bands = h.lsf ? 6 : 8;
            int first_is = long_bands;
            if (is_on && !short_data) {
                first_is = 0;
                for (int b = long_bands - 1; b >= 0; --b) {
                    if (any_nonzero(r, lb[b], lb[b + 1], 1)) {
                        first_is = b + 1;
                        break;
                    }
                }
            }
            for (int b = 0; b < long_bands && lb[b] < limit; ++b) {
                band(l, r, lb[b], lb[b + 1], 1, b >= first_is, sfl[b], d.is_illegal_l[b], rule);
            }
        }
    }
    d.nonzero[0] = d.nonzero[1] = static_cast<uint16_t>(limit);
}

}  // namespace mp3
