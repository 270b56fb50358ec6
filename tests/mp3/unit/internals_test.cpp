// White-box tests of the decoder's building blocks against direct double-precision formulas and the table data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mp3dec.h"
#include "state.h"
#include "tables.h"

namespace {

// Checks the decoder's transforms, requantisation, tables and filterbanks by recomputing the
// expected result in the plainest form, mostly double-precision sums, and comparing within a
// tolerance. Table tests take their expectations from text files that records() splits into
// fields. The hybrid and synthesis tests put random lines straight into a Decoder and run one
// stage. They keep a reference copy of that stage's history beside the decoder's own, so their
// granules must run in order. Fixed seeds make failures repeatable.
constexpr double kPi = 3.14159265358979323846;

// Splits each line at whitespace after cutting it at '#', and leaves out lines with no fields. A
// file that cannot be opened fails the test but still returns an empty list, so callers also check
// how many records they handled.
std::vector<std::vector<std::string>> records(const std::string& name) {
    std::ifstream in(std::string(MP3_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::vector<std::string> rec;
        for (std::string f; fields >> f;) rec.push_back(f);
        if (!rec.empty()) out.push_back(rec);
    }
    return out;
}

// Advances the caller's generator, so successive trials get different data from one seed.
std::vector<float> random_floats(std::mt19937& rng, int n) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = dist(rng);
    return v;
}

// Transforms against their defining sums.
struct DctCase {
    const char* name;
    int n;
};

class Dct4 : public testing::TestWithParam<DctCase> {};

// The reference is the unscaled DCT-IV, so a routine that builds in a scale factor would fail
// here.
TEST_P(Dct4, MatchesTheDirectSum) {
    const int n = GetParam().n;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> x = random_floats(rng, n);
        std::vector<float> t(static_cast<size_t>(n));
        // Sizes other than 18 go to the 6-point routine, so a new size needs its own branch as
        // well as a DctCase.
        if (n == 18) {
            mp3::testing::dct4_18(x.data(), t.data());
        } else {
            mp3::testing::dct4_6(x.data(), t.data());
        }
        for (int k = 0; k < n; ++k) {
            double ref = 0;
            for (int i = 0; i < n; ++i) ref += x[i] * std::cos(kPi / n * (k + 0.5) * (i + 0.5));
            EXPECT_NEAR(t[k], ref, 2e-6) << "n " << n << " k " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Dct4, testing::Values(DctCase{"n18", 18}, DctCase{"n6", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dct32, MatchesTheDirectSumWithItsStrides) {
    std::mt19937 rng(8);
    for (int trial = 0; trial < 50; ++trial) {
        // The input stride of 18 matches the decoder's layout of 18 time slots per subband, so
        // in[18 n] is one slot across all 32 subbands. The last index read is 18 * 31 = 558.
        std::vector<float> in = random_floats(rng, 18 * 32);  // in[18 n] are used
        std::vector<float> out(16 * 32, 0.0f);
        mp3::testing::dct32(in.data(), out.data());
        for (int k = 0; k < 32; ++k) {
            double ref = 0;
            for (int n = 0; n < 32; ++n) ref += in[18 * n] * std::cos(kPi * (2 * n + 1) * k / 64.0);
            // Results lie 16 apart, the last at 496; the entries between them are not checked.
            EXPECT_NEAR(out[16 * k], ref, 1e-5) << "k " << k;
        }
    }
}

// Requantisation without libm.
TEST(Requantisation, Pow43WithinTwoUlpForEveryCodableValue) {
    // 8191 is the largest 13-bit escape value, added to the 15 that announces it. At v = 0 the
    // bound is 0, so the result must be exactly 0. Elsewhere 2.5e-7 is just above two steps of
    // 2^-23, or 2.38e-7.
    for (int v = 0; v <= 8191 + 15; ++v) {
        const double ref = std::pow(static_cast<double>(v), 4.0 / 3.0);
        EXPECT_LE(std::fabs(mp3::pow43(v) - ref), ref * 2.5e-7) << v;
    }
}

TEST(Requantisation, Pow2QuartersIsCorrectlyRounded) {
    // The range runs from 2^-125 to 2^50, all normal floats, so converting the double reference
    // gives the nearest float and the comparison can be exact.
    for (int q = -500; q <= 200; ++q) {
        const double ref = std::exp2(q / 4.0);
        const float expect = ref < 0x1p-126 ? 0.0f : static_cast<float>(ref);
        if (q / 4.0 > 127) continue;
        EXPECT_EQ(mp3::pow2_quarters(q), expect) << q;
    }
}

// LSF scalefactor lengths against the table derived from the standard's rules.
TEST(Scalefactors, LsfLengthsMatchTheDerivedTable) {
    int checked = 0;
    for (const auto& r : records("lsf_scalefac_compress.txt")) {
        // Reserved rows have no lengths to compare and are not counted. In the others, fields 2 to
        // 5 are the four lengths, 6 the row and 7 the preflag.
        if (r.size() < 3 || r[2] == "reserved") continue;
        const bool is_right = r[0] == "1";
        const int sfc = std::stoi(r[1]);
        uint8_t slen[4];
        int row = -1;
        // 9 is not a valid preflag, so an output left unwritten shows up as a mismatch.
        uint8_t preflag = 9;
        mp3::testing::lsf_slens(sfc, is_right, slen, row, preflag);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(slen[i], std::stoi(r[2 + i])) << sfc << " " << i;
        EXPECT_EQ(row, std::stoi(r[6])) << sfc;
        EXPECT_EQ(preflag, std::stoi(r[7])) << sfc;
        ++checked;
    }
    // Catches a missing or shortened data file, which would otherwise pass with few or no
    // comparisons.
    EXPECT_EQ(checked, 512 + 510);
}

// Every code word of every big-values table decodes through the lookup to its pair.
uint32_t lookup_walk(const mp3::tables::HuffInfo& h, uint32_t bits_msb_first, int& used) {
    // All tables share one array; link offsets count from this table's own start.
    const uint16_t* lut = mp3::tables::kHuffLookup + h.start;
    uint32_t cache = bits_msb_first;
    used = 0;
    uint32_t e = lut[cache >> (32 - h.first_bits)];
    // The top bit marks a link: bits 11 to 14 give the width of the next index and the low 11 bits
    // its offset. 0x9820 means read 3 more bits at offset 32. Without the top bit the entry is a
    // leaf, with the length in bits 8 to 11 and the pair in the low byte: 0x0312 uses 3 bits and
    // yields x = 1, y = 2.
    if (e & 0x8000u) {
        cache <<= h.first_bits;
        used += h.first_bits;
        do {
            const int nb = (e >> 11) & 15;
            // Link widths must be at least 1, since shifting a 32-bit value by 32 is undefined.
            e = lut[(e & 0x7FFu) + (cache >> (32 - nb))];
            // The index bits are consumed only if another link follows. At a leaf, part of them
            // may belong to the next code, so the leaf's own length is added after the loop.
            if (e & 0x8000u) {
                cache <<= nb;
                used += nb;
            }
        } while (e & 0x8000u);
    }
    used += (e >> 8) & 15;
    return e & 0xFFu;
}

TEST(Huffman, EveryBigValuesCodeDecodes) {
    // Set by the "table" records, so one must come before the first code row.
    int table = -1;
    int codes = 0;
    for (const auto& r : records("huffman_big_values.txt")) {
        if (r[0] == "end") break;
        if (r[0] == "table") {
            table = std::stoi(r[1]);
            continue;
        }
        const int x = std::stoi(r[0]);
        const int y = std::stoi(r[1]);
        const std::string& code = r[3];
        uint32_t bits = 0;
        // Left-aligns the code as the lookup expects: "001" becomes 0x20000000. The ones tail is
        // then 0x1FFFFFFF, which fills the remaining bits without touching the code.
        for (size_t i = 0; i < code.size(); ++i) bits |= (code[i] == '1' ? 1u : 0u) << (31 - i);
        // Whatever follows the code must not matter.
        for (uint32_t tail : {0u, 0xFFFFFFFFu >> code.size()}) {
            int used = 0;
            const uint32_t v = lookup_walk(mp3::tables::kHuffInfo[table], bits | tail, used);
            // The length matters as much as the pair: one bit too many or too few would misplace
            // all the codes that follow.
            EXPECT_EQ(used, static_cast<int>(code.size())) << "table " << table << " " << code;
            EXPECT_EQ(v, static_cast<uint32_t>((x << 4) | y)) << "table " << table << " " << code;
        }
        ++codes;
    }
    EXPECT_GT(codes, 4000);
}

TEST(Huffman, EveryCount1ACodeDecodes) {
    bool in_a = false;
    int codes = 0;
    for (const auto& r : records("huffman_count1.txt")) {
        if (r[0] == "end") break;
        if (r[0] == "count1_table") {
            in_a = r[1] == "A";
            continue;
        }
        if (!in_a) continue;
        // Packs the four 0/1 values with the first on top: 1, 0, 1, 1 gives 11.
        const int v = std::stoi(r[0]) << 3 | std::stoi(r[1]) << 2 | std::stoi(r[2]) << 1 | std::stoi(r[3]);
        const std::string& code = r[5];
        int lead = 0;
        // The table is indexed by six bits, so a shorter code is padded with zeros on the right:
        // "0101" gives index 20. An entry holds the code length above the four value bits.
        for (size_t i = 0; i < code.size(); ++i) lead |= (code[i] == '1' ? 1 : 0) << (5 - i);
        const int e = mp3::tables::kQuadA[lead];
        EXPECT_EQ(e >> 4, static_cast<int>(code.size())) << code;
        EXPECT_EQ(e & 15, v) << code;
        ++codes;
    }
    EXPECT_EQ(codes, 16);
}

// Hybrid filterbank (alias reduction, IMDCT, windows, overlap, frequency inversion) against
// the standard's formulas, over granule sequences that switch block types.
struct Block {
    // 0 is the normal window, 1 start, 2 short and 3 stop.
    int type;
    bool mixed;
};

struct HybridCase {
    const char* name;
    int sfb_table;  // 0: MPEG-1 44.1 kHz, 8: MPEG-2.5 8 kHz
    // Run in order on one decoder, so each block also tests the overlap left by the one before it.
    std::vector<Block> blocks;
};

class Hybrid : public testing::TestWithParam<HybridCase> {};

// Covers the 36-sample long windows; short blocks apply their 12-sample sine in the test itself.
// Type 1 rises over 18 samples, holds 1 for 6, falls along half a short window for 6 (0.991 at i =
// 24) and ends in 6 zeros. Type 3 is its mirror image.
double window(int type, int i) {
    auto s36 = [](int k) { return std::sin(kPi / 36 * (k + 0.5)); };
    auto s12 = [](int k) { return std::sin(kPi / 12 * (k + 0.5)); };
    switch (type) {
    case 1:
        return i < 18 ? s36(i) : i < 24 ? 1.0 : i < 30 ? s12(i - 18) : 0.0;
    case 3:
        return i < 6 ? 0.0 : i < 12 ? s12(i - 6) : i < 18 ? 1.0 : s36(i);
    default:
        return s36(i);
    }
}

TEST_P(Hybrid, MatchesTheDirectFormulas) {
    const HybridCase& c = GetParam();
    auto& d = *static_cast<mp3::Decoder*>(MP3InitDecoder());
    // No header is parsed here, so the fields the stage depends on are set by hand. Band tables 0
    // to 2 belong to MPEG-1, the later ones to the lower rates.
    d.hdr.sfb_table = static_cast<uint8_t>(c.sfb_table);
    d.hdr.lsf = c.sfb_table >= 3;
    // Number of subbands in the long part of a mixed block, from the line where that part ends: 36
    // / 18 = 2 for MPEG-1, 72 / 18 = 4 at 8 kHz.
    const int mixed_long = mp3::tables::kSfbLong[c.sfb_table][d.hdr.lsf ? 6 : 8] / 18;
    std::vector<double> overlap(576, 0.0);
    std::mt19937 rng(11);
    static const double kC[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (const Block& b : c.blocks) {
        mp3::GranuleChannel& g = d.side.gr[0][0];
        g.block_type = static_cast<uint8_t>(b.type);
        g.mixed = b.mixed ? 1 : 0;
        g.window_switching = b.type != 0 || b.mixed;
        std::vector<float> lines = random_floats(rng, 576);
        std::memcpy(d.xr[0], lines.data(), sizeof d.xr[0]);
        // Random input fills the whole granule, so the count of possibly nonzero lines must be the
        // full 576.
        d.nonzero[0] = 576;
        // Overwrites d.xr[0] with its output, which is why the reference below starts from
        // `lines`.
        mp3::hybrid_synthesis(d, 0, 0);

        std::vector<double> x(lines.begin(), lines.end());
        const int long_sbs = b.type != 2 ? 32 : b.mixed ? mixed_long : 0;
        // Alias reduction applies between neighbouring long subbands: 31 boundaries for a long
        // block, 1 or 3 for a mixed short one and none for a pure short one.
        const int boundaries = long_sbs == 32 ? 31 : long_sbs > 0 ? long_sbs - 1 : 0;
        for (int sb = 1; sb <= boundaries; ++sb) {
            for (int i = 0; i < 8; ++i) {
                const double cs = 1 / std::sqrt(1 + kC[i] * kC[i]);
                const double ca = kC[i] * cs;
                const double lo = x[18 * sb - 1 - i];
                const double hi = x[18 * sb + i];
                x[18 * sb - 1 - i] = lo * cs - hi * ca;
                x[18 * sb + i] = hi * cs + lo * ca;
            }
        }
        double peak = 0;
        std::vector<double> out(576);
        for (int sb = 0; sb < 32; ++sb) {
            double z[36] = {};
            if (sb < long_sbs) {
                // The lowest two subbands of a mixed block use the normal window whatever the
                // block type. Further long subbands of a short mixed block do so too, while those
                // of start and stop blocks keep their own window.
                const int type = b.mixed && sb < 2 ? 0 : b.type == 2 ? 0 : b.type;
                for (int i = 0; i < 36; ++i) {
                    double y = 0;
                    for (int k = 0; k < 18; ++k) {
                        y += x[18 * sb + k] * std::cos(kPi / 72 * (2 * i + 19) * (2 * k + 1));
                    }
                    z[i] = y * window(type, i);
                }
            } else {
                // The three short transforms interleave their lines, so window w takes every third
                // one. Their outputs start at 6, 12 and 18 and overlap by half, hence the +=; the
                // first and last six samples of z stay 0.
                for (int w = 0; w < 3; ++w) {
                    for (int i = 0; i < 12; ++i) {
                        double y = 0;
                        for (int k = 0; k < 6; ++k) {
                            y += x[18 * sb + 3 * k + w] * std::cos(kPi / 24 * (2 * i + 7) * (2 * k + 1));
                        }
                        z[6 + 6 * w + i] += y * std::sin(kPi / 12 * (i + 0.5));
                    }
                }
            }
            for (int i = 0; i < 18; ++i) {
                double v = z[i] + overlap[18 * sb + i];
                // Frequency inversion negates odd time samples of odd subbands. It applies to the
                // output alone; the overlap is saved without it.
                if ((sb & 1) && (i & 1)) v = -v;
                out[18 * sb + i] = v;
                overlap[18 * sb + i] = z[18 + i];
                peak = std::max(peak, std::fabs(v));
            }
        }
        for (int i = 0; i < 576; ++i) {
            // The tolerance scales with the granule's peak, because rounding error follows the
            // large terms and small outputs cannot be held to their own size.
            EXPECT_NEAR(d.xr[0][i], out[i], 2e-6 * peak)
                << "type " << b.type << " mixed " << b.mixed << " line " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Hybrid,
    testing::Values(
        HybridCase{"long_start_short_stop", 0, {{0, false}, {1, false}, {2, false}, {2, false}, {3, false}, {0, false}}},
        HybridCase{"mixed_all_types", 0, {{2, true}, {1, true}, {2, false}, {3, true}, {2, true}, {0, false}}},
        // MPEG-2.5 8 kHz: the long part of a mixed block is long bands 0-5, 72 lines, so
        // subbands 0-3 take the long transform (0-1 the normal window, as everywhere).
        HybridCase{"mixed_8khz", 8, {{2, true}, {2, true}, {2, false}, {2, true}, {3, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Polyphase synthesis against the standard's matrixing and window.
TEST(Synthesis, MatchesTheDirectFilterbank) {
    auto& d = *static_cast<mp3::Decoder*>(MP3InitDecoder());
    std::vector<double> dwin(512);
    // The window is stored as integers scaled by 65536, in field 2, with the position in field 0.
    for (const auto& r : records("synth_window.txt")) dwin[std::stoi(r[0])] = std::stoi(r[2]) / 65536.0;
    std::vector<double> v(1024, 0.0);
    std::mt19937 rng(12);
    // The reference history holds 16 slots and a granule has 18, so several granules are needed to
    // check what carries over from one to the next.
    for (int gr = 0; gr < 4; ++gr) {
        std::vector<float> sub = random_floats(rng, 576);  // sub[18 sb + t]
        std::memcpy(d.xr[0], sub.data(), sizeof d.xr[0]);
        mp3::polyphase_synthesis(d, 0);
        for (int t = 0; t < 18; ++t) {
            // Makes room for 64 new values. Going downwards keeps each source intact until it has
            // been copied.
            for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
            for (int i = 0; i < 64; ++i) {
                double s = 0;
                for (int k = 0; k < 32; ++k) s += std::cos((16 + i) * (2 * k + 1) * kPi / 64) * sub[18 * k + t];
                v[i] = s;
            }
            for (int j = 0; j < 32; ++j) {
                double s = 0;
                for (int i = 0; i < 8; ++i) {
                    // Each output sample sums 16 products. Of every 128 history values, the first
                    // 32 and the last 32 are used: for i = 0, v[0..31] meets dwin[0..31] and
                    // v[96..127] meets dwin[32..63].
                    s += v[128 * i + j] * dwin[64 * i + j];
                    s += v[128 * i + 96 + j] * dwin[64 * i + 32 + j];
                }
                // The decoder leaves 16-bit full scale, sample 32 t + j at xr[18 j + t].
                const double ref = s * 32768.0;
                // Full-band random input is an extreme: its partial sums reach many times
                // full scale, and single precision keeps about 5e-6 of that.
                EXPECT_NEAR(d.xr[0][18 * j + t], ref, 5e-6 * std::max(32768.0, std::fabs(ref)))
                    << "granule " << gr << " t " << t << " j " << j;
            }
        }
    }
}

}  // namespace
