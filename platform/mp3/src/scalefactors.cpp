// Scalefactors of one granule and channel: MPEG-1 (with scfsi reuse) and LSF partitions.
#include "state.h"
#include "tables.h"

namespace mp3 {

namespace {

// Unpacks scalefac_compress into four bit widths, one per partition, plus the kLsfPartitions row
// that says how many scalefactors each partition holds. The ranges of sfc select the row, and
// within a range the widths are digits of a mixed-radix number. For a non-intensity channel, sfc
// 245 gives 245 >> 4 = 15, so widths 3 and 0, then low bits 5, so 1 and 1, in row 0.
void lsf_slens(int sfc, bool is_right, uint8_t slen[4], int& row, uint8_t& preflag) {
    preflag = 0;
    // Only the first range sets a fourth width; in the others the last partition reads zero bits.
    slen[3] = 0;
    if (!is_right) {
        if (sfc < 400) {
            slen[0] = static_cast<uint8_t>((sfc >> 4) / 5);
            slen[1] = static_cast<uint8_t>((sfc >> 4) % 5);
            slen[2] = static_cast<uint8_t>((sfc & 15) >> 2);
            slen[3] = static_cast<uint8_t>(sfc & 3);
            row = 0;
        } else if (sfc < 500) {
            int s = sfc - 400;
            slen[0] = static_cast<uint8_t>((s >> 2) / 5);
            slen[1] = static_cast<uint8_t>((s >> 2) % 5);
            slen[2] = static_cast<uint8_t>(s & 3);
            row = 1;
        } else {
            int s = sfc - 500;
            slen[0] = static_cast<uint8_t>(s / 3);
            slen[1] = static_cast<uint8_t>(s % 3);
            slen[2] = 0;
            row = 2;
            preflag = 1;
        }
    } else {
        // The low bit is not part of the widths: scalefactors_lsf keeps it as intensity_scale.
        int isc = sfc >> 1;
        if (isc < 180) {
            // Base 6 digits: isc 100 gives widths 2, 4 and 4.
            slen[0] = static_cast<uint8_t>(isc / 36);
            slen[1] = static_cast<uint8_t>((isc % 36) / 6);
            slen[2] = static_cast<uint8_t>((isc % 36) % 6);
            row = 3;
        } else if (isc < 244) {
            int s = isc - 180;
            slen[0] = static_cast<uint8_t>((s % 64) >> 4);
            slen[1] = static_cast<uint8_t>((s % 16) >> 2);
            slen[2] = static_cast<uint8_t>(s % 4);
            row = 4;
        } else {
            // 255 has no defined meaning; it is read like the 244..254 range.
            int s = isc - 244;
            slen[0] = static_cast<uint8_t>(s / 3);
            slen[1] = static_cast<uint8_t>(s % 3);
            slen[2] = 0;
            row = 5;
        }
    }
}

void scalefactors_mpeg1(Decoder& d, BitReader& br, int gr, int ch) {
    const GranuleChannel& g = d.side.gr[gr][ch];
    int slen1 = tables::kSlenMpeg1[g.scalefac_compress][0];
    int slen2 = tables::kSlenMpeg1[g.scalefac_compress][1];
    uint8_t* sl = d.scalefac_l[ch];
    uint8_t (*ss)[3] = d.scalefac_s[ch];
    if (g.block_type == 2) {
        int band = 0;
        // Eight long bands replace short bands 0 to 2, so the short ones resume at 3.
        if (g.mixed) {
            for (int b = 0; b < 8; ++b) sl[b] = static_cast<uint8_t>(br_get(br, slen1));
            band = 3;
        }
        for (int b = band; b < 12; ++b) {
            int n = b < 6 ? slen1 : slen2;
            for (int w = 0; w < 3; ++w) ss[b][w] = static_cast<uint8_t>(br_get(br, n));
        }
        // build_segments reads this band too, so a stale value would change its gain.
        ss[12][0] = ss[12][1] = ss[12][2] = 0;
        return;
    }
    static constexpr uint8_t kGroupStart[5] = {0, 6, 11, 16, 21};
    for (int group = 0; group < 4; ++group) {
        // The top scfsi bit belongs to group 0. A reused group consumes no bits and keeps what
        // granule 0 left in sl, so granule 0 must be decoded first. With scfsi 1010 in binary,
        // bands 0..5 and 11..15 are kept.
        bool reuse = gr == 1 && ((d.side.scfsi[ch] >> (3 - group)) & 1);
        if (reuse) continue;
        int n = group < 2 ? slen1 : slen2;
        for (int b = kGroupStart[group]; b < kGroupStart[group + 1]; ++b) {
            sl[b] = static_cast<uint8_t>(br_get(br, n));
        }
    }
    sl[21] = 0;
}

void scalefactors_lsf(Decoder& d, BitReader& br, int ch) {
    GranuleChannel& g = d.side.gr[0][ch];
    bool is_right = ch == 1 && d.hdr.mode == kJointStereo && (d.hdr.mode_ext & 1);
    uint8_t slen[4];
    int row = 0;
    lsf_slens(g.scalefac_compress, is_right, slen, row, g.preflag);
    if (is_right) d.intensity_scale = g.scalefac_compress & 1;
    int kind = g.block_type != 2 ? 0 : g.mixed ? 2 : 1;
    const uint8_t* nr = tables::kLsfPartitions[row][kind];
    uint8_t* sl = d.scalefac_l[ch];
    uint8_t (*ss)[3] = d.scalefac_s[ch];
    int n = 0;  // scalefactor index in transmission order
    for (int part = 0; part < 4; ++part) {
        int bits = slen[part];
        // The largest value the width can hold means "not intensity": 3 bits give 7. Zero bits
        // give 0, which equals the value read, so such a band is never intensity-coded. These
        // limits have no channel index, so stereo_process needs the right channel decoded last.
        uint8_t illegal = static_cast<uint8_t>((1u << bits) - 1u);
        for (int k = 0; k < nr[part]; ++k, ++n) {
            uint8_t v = static_cast<uint8_t>(br_get(br, bits));
            if (kind == 0) {
                sl[n] = v;
                d.is_illegal_l[n] = illegal;
            } else if (kind == 2 && n < 6) {
                sl[n] = v;
                d.is_illegal_l[n] = illegal;
            } else {
                // In a mixed block the six long bands come first and short data starts at band 3,
                // or slot 9: n = 17 gives s = 20, band 6, window 2.
                int s = kind == 2 ? n - 6 + 9 : n;
                ss[s / 3][s % 3] = v;
                d.is_illegal_s[s / 3] = illegal;
            }
        }
    }
    // Band 21 (long) and 12 (short) carry no scalefactor; intensity reuses the band below.
    sl[21] = 0;
    // stereo_process may test band 20's position against this entry, so both limits must agree.
    d.is_illegal_l[21] = d.is_illegal_l[20];
    ss[12][0] = ss[12][1] = ss[12][2] = 0;
    d.is_illegal_s[12] = d.is_illegal_s[11];
}

}  // namespace

// Needs the header and side info parsed, and leaves br at the first Huffman bit for
// decode_spectrum. The LSF path takes no gr because it reads granule 0 only.
void decode_scalefactors(Decoder& d, BitReader& br, int gr, int ch) {
    if (d.hdr.lsf) {
        scalefactors_lsf(d, br, ch);
    } else {
        scalefactors_mpeg1(d, br, gr, ch);
    }
}

namespace testing {

void lsf_slens(int sfc, bool is_right, uint8_t slen[4], int& row, uint8_t& preflag) {
    // The qualifier is required: an unqualified name would find this wrapper and recurse.
    mp3::lsf_slens(sfc, is_right, slen, row, preflag);
}

}  // namespace testing

}  // namespace mp3
