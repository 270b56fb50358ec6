// Scalefactors, Huffman decoding and requantisation of one granule and channel.
#include <bit>
#include <cstring>

#include "hot_tables.h"
#include "state.h"
#include "tables.h"

namespace mp3 {

namespace {

using tables::kSfbLong;
using tables::kSfbShort;

// Long bands ahead of the short ones: all 22, or those of a mixed block's long part.
int long_band_count(const Decoder& d, const GranuleChannel& g) {
    return g.block_type != 2 ? 22 : d.hdr.lsf ? 6 : 8;
}

int first_short_band(const GranuleChannel& g) { return g.mixed ? 3 : 0; }

// Gain runs in transmission order for the granule; returns their number.
int build_segments(Decoder& d, const GranuleChannel& g, int ch) {
    const uint16_t* lb = kSfbLong[d.hdr.sfb_table];
    const uint8_t* sb = kSfbShort[d.hdr.sfb_table];
    const uint8_t* sl = d.scalefac_l[ch];
    const uint8_t (*ss)[3] = d.scalefac_s[ch];
    int base_q = static_cast<int>(g.global_gain) - 210;
    int shift = 1 + g.scalefac_scale;
    Segment* seg = d.segments;
    int n = 0;
    int line = 0;
    d.long_segments = 0;
    if (g.block_type != 2 || g.mixed) {
        int long_bands = long_band_count(d, g);
        for (int b = 0; b < long_bands; ++b) {
            int pre = g.preflag ? tables::kPretab[b] : 0;
            Segment& s = seg[n++];
            s.end = lb[b + 1];
            s.origin = 0;
            s.gain = pow2_quarters(base_q - ((sl[b] + pre) << shift));
        }
        d.long_segments = static_cast<uint8_t>(n);
        if (g.block_type != 2) return n;
        line = lb[long_bands];
    }
    for (int b = first_short_band(g); b < 13; ++b) {
        int width = sb[b + 1] - sb[b];
        for (int w = 0; w < 3; ++w) {
            Segment& s = seg[n++];
            s.end = static_cast<uint16_t>(line + width);
            s.origin = static_cast<int16_t>(3 * sb[b] + w - 3 * line);
            s.gain = pow2_quarters(base_q - 8 * g.subblock_gain[w] - (ss[b][w] << shift));
            line += width;
        }
    }
    return n;
}

// Reordered lines up to the end of segment k's band: all that may be nonzero after it.
int segment_out_end(const Decoder& d, const GranuleChannel& g, int k) {
    if (k < d.long_segments) return kSfbLong[d.hdr.sfb_table][k + 1];
    int b = first_short_band(g) + (k - d.long_segments) / 3;
    return 3 * kSfbShort[d.hdr.sfb_table][b + 1];
}

}  // namespace

namespace {

// v^(4/3) for v of 16 and above, v * cbrt(v) by Newton steps.
float pow43_newton(int v) {
    float f = static_cast<float>(v);
    float y = std::bit_cast<float>(std::bit_cast<uint32_t>(f) / 3u + 709921077u);
    for (int i = 0; i < 4; ++i) y = (y + y + f / (y * y)) * (1.0f / 3.0f);
    return f * y;
}

#if !defined(__arm__)
// The host keeps the Newton results of every value linbits can give (15 + 8191), filled
// once from the same function, so they are bit for bit what the M4 computes; its chain
// of dependent divisions would otherwise take a good part of the decode time.
constexpr int kPow43Values = 15 + 8191 + 1;
float g_pow43_big[kPow43Values];
bool g_pow43_ready = false;

void fill_pow43() {
    for (int v = 16; v < kPow43Values; ++v) g_pow43_big[v] = pow43_newton(v);
    g_pow43_ready = true;
}
#endif

// Set bits of a 4-bit value in two steps (the M4 has no popcount instruction; the library
// call would cost more than the quadruple).
inline int nibble_popcount(uint32_t q) {
    uint32_t pairs = q - ((q >> 1) & 5u);
    return static_cast<int>((pairs & 3u) + (pairs >> 2));
}

}  // namespace

// |v|^(4/3): a table for the values without linbits, a cube root by Newton steps above.
float pow43(int v) {
    if (v < 16) return tables::kPow43[v];
#if !defined(__arm__)
    if (v < kPow43Values) {
        if (!g_pow43_ready) fill_pow43();
        return g_pow43_big[v];
    }
#endif
    return pow43_newton(v);
}

void decode_spectrum(Decoder& d, BitReader& br_state, int gr, int ch, int part3_end) {
    // A local copy keeps the reader in registers through the loops.
    BitReader br = br_state;
    const GranuleChannel& g = d.side.gr[gr][ch];
    float* xr = d.xr[ch];
    std::memset(xr, 0, sizeof(d.xr[ch]));
    d.nonzero[ch] = 0;
    int nseg = build_segments(d, g, ch);
    const Segment* seg = d.segments;
    const Segment* seg_last = d.segments + nseg - 1;
    const Segment* first_short = d.segments + d.long_segments;
    if (br_position(br) >= part3_end) return;  // nothing decoded, reader state unchanged

    const uint16_t* lb = kSfbLong[d.hdr.sfb_table];
    int region_end[3];
    if (g.window_switching) {
        region_end[0] = g.block_type == 2 && !g.mixed ? 3 * kSfbShort[d.hdr.sfb_table][3] : lb[8];
        region_end[1] = kLines;
    } else {
        int r1 = g.region0_count + 1;
        int r2 = g.region0_count + g.region1_count + 2;
        region_end[0] = lb[r1 > 22 ? 22 : r1];
        region_end[1] = lb[r2 > 22 ? 22 : r2];
    }
    region_end[2] = kLines;
    int bv_end = g.big_values * 2;

    int line = 0;
    for (int r = 0; r < 3 && line < bv_end; ++r) {
        int end = region_end[r] < bv_end ? region_end[r] : bv_end;
        if (end <= line) continue;
        const tables::HuffInfo& h = tables::kHuffInfo[g.table_select[r]];
        if (h.first_bits == 0) {  // table 0, or 4 and 14 which do not exist: all zero
            line = end;
            continue;
        }
        const uint16_t* lut = huff_lookup() + h.start;
        const int first_bits = h.first_bits;
        const int linbits = h.linbits;
        // Runs of pairs that share a gain and an output stride (bands have even widths).
        while (line < end) {
            while (line >= seg->end && seg != seg_last) ++seg;
            int run_end = seg->end < end ? seg->end : end;
            if (run_end <= line) run_end = end;  // past the last band: cannot happen, but stay bounded
            const float gain = seg->gain;
            const int stride = seg < first_short ? 1 : 3;
            float* out = xr + seg->origin + line * stride;
            for (; line < run_end; line += 2, out += 2 * stride) {
                br_refill(br);
                uint32_t e = lut[br_peek(br, first_bits)];
                if (e & 0x8000u) {
                    br_skip(br, first_bits);
                    do {
                        int nb = (e >> 11) & 15;
                        e = lut[(e & 0x7FFu) + br_peek(br, nb)];
                        if (e & 0x8000u) br_skip(br, nb);
                    } while (e & 0x8000u);
                }
                br_skip(br, (e >> 8) & 15);
                int x = (e >> 4) & 15;
                int y = e & 15;
                if (linbits == 0) {
                    // Code and both signs fit in the 25 bits a refill guarantees.
                    if (x) {
                        float v = tables::kPow43[x] * gain;
                        out[0] = (br.cache & 0x80000000u) ? -v : v;
                        br_skip(br, 1);
                    }
                    if (y) {
                        float v = tables::kPow43[y] * gain;
                        out[stride] = (br.cache & 0x80000000u) ? -v : v;
                        br_skip(br, 1);
                    }
                    continue;
                }
                if (x) {
                    if (x == 15) x += static_cast<int>(br_get(br, linbits));
                    float v = pow43(x) * gain;
                    out[0] = br_get(br, 1) ? -v : v;
                }
                if (y) {
                    if (y == 15) y += static_cast<int>(br_get(br, linbits));
                    float v = pow43(y) * gain;
                    out[stride] = br_get(br, 1) ? -v : v;
                }
            }
        }
    }
    line = bv_end;

    // count1 region: quadruples of 0/1 until the granule's bits end.
    const bool table_b = g.count1_table != 0;
    while (line < kLines && br_position(br) < part3_end) {
        br_refill(br);
        uint32_t q;
        if (table_b) {
            q = ~br_peek(br, 4) & 15u;
            br_skip(br, 4);
        } else {
            uint32_t e = tables::kQuadA[br_peek(br, 6)];
            q = e & 15u;
            br_skip(br, static_cast<int>(e >> 4));
        }
        // A quadruple that runs past the granule's end is not part of it. Its sign bits
        // (one per nonzero value, at most 4) are already in the cache.
        if (br_position(br) + nibble_popcount(q) > part3_end) break;
        for (int i = 0; q != 0 && i < 4; ++i) {
            if (!(q & (8u >> i))) continue;
            int l = line + i;
            if (l >= kLines) break;
            while (l >= seg->end && seg != seg_last) ++seg;
            float v = (br.cache & 0x80000000u) ? -seg->gain : seg->gain;
            br_skip(br, 1);
            xr[seg->origin + l * (seg < first_short ? 1 : 3)] = v;
        }
        line += 4;
    }
    if (line > kLines) line = kLines;
    if (line > 0) {
        int last = line - 1;
        while (last >= seg->end && seg != seg_last) ++seg;
        d.nonzero[ch] = static_cast<uint16_t>(segment_out_end(d, g, static_cast<int>(seg - d.segments)));
    }
    br_state = br;
}

}  // namespace mp3
