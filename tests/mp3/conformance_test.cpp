// The decoder against the shared streams: within 1 LSB of their reference PCM, and ISO full
// accuracy against libmpg123.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/streams.h"

namespace mp3test {
namespace {

std::vector<std::string> reference_pcm_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vectors_dir(), ec)) {
        if (entry.path().extension() == ".pcm") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A reference named STREAM_ofsN is the decode of STREAM from its byte N on, as after a seek.
std::string stream_of(const std::string& pcm_name) {
    const auto cut = pcm_name.rfind("_ofs");
    return cut == std::string::npos ? pcm_name : pcm_name.substr(0, cut);
}
size_t start_of(const std::string& pcm_name) {
    const auto cut = pcm_name.rfind("_ofs");
    return cut == std::string::npos ? 0 : std::stoul(pcm_name.substr(cut + 4));
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// Our 16-bit output in the stream's own channels, with a flag per value saying whether
// it may be compared: main-data underflow frames and the frame after them cannot match.
struct Sequence {
    std::vector<int16_t> pcm;
    std::vector<bool> comparable;
};

Sequence our_sequence(const OurDecode& decode) {
    Sequence seq;
    bool after_underflow = false;
    for (const OurFrame& frame : decode.frames) {
        if (frame.result == ERR_MP3_MAINDATA_UNDERFLOW) {
            after_underflow = true;
            continue;
        }
        seq.pcm.insert(seq.pcm.end(), frame.pcm.begin(), frame.pcm.end());
        seq.comparable.insert(seq.comparable.end(), frame.pcm.size(), !after_underflow);
        after_underflow = false;
    }
    return seq;
}

struct Overlap {
    long long compared = 0;
    long long over = 0;  // values more than 1 LSB apart
    long long first_bad = -1;
    long long compared_before_bad = 0;
    int worst = 0;
};

// Reference values from `from` on against ours shifted by `lag`.
// Stops early once more than `give_up` values are off (negative: never).
Overlap compare(const Sequence& ours, const std::vector<int16_t>& ref, long long lag,
                long long from = 0, long long give_up = -1) {
    Overlap o;
    for (long long r = from; r < static_cast<long long>(ref.size()); ++r) {
        const long long i = r + lag;
        if (i < 0 || i >= static_cast<long long>(ours.pcm.size()) ||
            !ours.comparable[static_cast<size_t>(i)]) {
            continue;
        }
        const int d = std::abs(ours.pcm[static_cast<size_t>(i)] - ref[static_cast<size_t>(r)]);
        o.worst = std::max(o.worst, d);
        if (d > 1) {
            ++o.over;
            if (o.first_bad < 0) {
                o.first_bad = r;
                o.compared_before_bad = o.compared;
            }
            if (give_up >= 0 && o.over > give_up) {
                break;
            }
        }
        ++o.compared;
    }
    return o;
}

// The shift (our index minus reference index) that lines the two up best: the shifts at
// which a loud stretch of the reference matches are judged over the rest of the overlap
// (a periodic signal matches at many; a reference trimmed for gapless playback does not
// start on a frame boundary).
bool find_lag(const Sequence& ours, const std::vector<int16_t>& ref, long long& lag,
              long long from = 0) {
    constexpr long long kWindow = 512;
    constexpr long long kMaxLag = 16 * 2304;
    if (static_cast<long long>(ref.size()) < kWindow) {
        return false;
    }
    long long anchor = from;
    double loudest = -1;
    const long long last =
        std::min<long long>(static_cast<long long>(ref.size()) - kWindow, from + 400000);
    for (long long p = from; p <= last; p += kWindow) {
        double energy = 0;
        for (long long i = 0; i < kWindow; ++i) {
            energy += std::abs(static_cast<double>(ref[static_cast<size_t>(p + i)]));
        }
        if (energy > loudest) {
            loudest = energy;
            anchor = p;
        }
    }
    std::vector<long long> candidates;
    for (long long l = -kMaxLag; l <= kMaxLag; ++l) {
        const long long start = anchor + l;
        if (start < 0 || start + kWindow > static_cast<long long>(ours.pcm.size())) {
            continue;
        }
        bool match = true;
        for (long long i = 0; i < kWindow && match; ++i) {
            match = std::abs(ours.pcm[static_cast<size_t>(start + i)] -
                             ref[static_cast<size_t>(anchor + i)]) <= 1;
        }
        if (match) {
            candidates.push_back(l);
        }
    }
    // Fewest values off; among equals, the widest overlap.
    long long best_over = -1;
    long long best_compared = 0;
    for (long long l : candidates) {
        const Overlap o = compare(ours, ref, l, from, best_over);
        if (o.compared > 0 && (best_over < 0 || o.over < best_over ||
                               (o.over == best_over && o.compared > best_compared))) {
            best_over = o.over;
            best_compared = o.compared;
            lag = l;
        }
    }
    return best_over >= 0;
}

class ReferencePcm : public testing::TestWithParam<std::string> {};

// Within 1 LSB of the reference over the aligned overlap, and the overlap is most of the reference.
TEST_P(ReferencePcm, WithinOneLsbOverTheOverlap) {
    const std::string dir = vectors_dir();
    const auto ref = read_pcm16(dir + "/" + GetParam() + ".pcm");
    Bytes stream = read_file(dir + "/" + stream_of(GetParam()) + ".bit");
    stream.erase(stream.begin(),
                 stream.begin() + static_cast<long>(std::min(start_of(GetParam()), stream.size())));
    const auto decode = decode_ours(stream, false);
    ASSERT_EQ(decode.stats.fault, mp3feed::Fault::kNone) << mp3feed::fault_name(decode.stats.fault);
    const Sequence ours = our_sequence(decode);

    if (std::all_of(ref.begin(), ref.end(), [](int16_t v) { return v == 0; })) {
        // Nothing audible to line up with: the decoder must not invent sound either.
        EXPECT_TRUE(std::all_of(ours.pcm.begin(), ours.pcm.end(), [](int16_t v) { return v == 0; }))
            << "reference is silent or empty, our output is not";
        return;
    }
    long long lag = 0;
    ASSERT_TRUE(find_lag(ours, ref, lag)) << "no alignment within 16 frames";
    // Either side may leave frames out mid-stream (the reference drops what its decoder
    // could not reconstruct, or decodes a frame we refuse), which shifts the alignment. A
    // mismatch is accepted only where the rest lines up at a different shift, found a
    // frame or a few past it; a mismatch at an unchanged shift is a wrong sample.
    constexpr long long kFrame = 1152;
    long long compared = 0;
    long long from = 0;
    std::string gaps;
    for (int realigned = 0;; ++realigned) {
        const Overlap o = compare(ours, ref, lag, from);
        if (o.first_bad < 0) {
            compared += o.compared;
            break;
        }
        compared += o.compared_before_bad;
        long long next = lag;
        long long resume = o.first_bad;
        for (int k = 1; k <= 3 && next == lag; ++k) {
            resume = o.first_bad + k * kFrame;
            if (!find_lag(ours, ref, next, resume)) {
                next = lag;
            }
        }
        if (next == lag || realigned == 4) {
            ADD_FAILURE() << "values off by more than 1 LSB, worst " << o.worst
                          << ", first at reference index " << o.first_bad << " (lag " << lag << ")"
                          << gaps;
            break;
        }
        gaps += "; realigned at reference index " + std::to_string(o.first_bad) + " from lag " +
                std::to_string(lag) + " to " + std::to_string(next);
        lag = next;
        from = resume;
    }
    if (!gaps.empty()) {
        std::cout << GetParam() << gaps << "\n";
    }
    EXPECT_GE(compared, static_cast<long long>(ref.size()) * 9 / 10)
        << "overlap too small: " << compared << " of " << ref.size() << gaps;
}

INSTANTIATE_TEST_SUITE_P(Vectors, ReferencePcm, testing::ValuesIn(reference_pcm_files()),
                         test_name);
// Without the shared vectors there is nothing to list (FullAccuracy then skips).
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReferencePcm);

// The ISO/IEC 11172-4 and 13818-4 conformance streams (the non-standard ones excluded).
const std::vector<std::string> kConformance = {
    "l3-compl",    "l3-he_32khz", "l3-he_44khz", "l3-he_48khz", "l3-he_free",
    "l3-he_mode",  "l3-hecommon", "l3-si",       "l3-si_block", "l3-si_huff",
    "l3-sin1k0db", "l3-test45",   "l3-test46",
};

// Full accuracy: rms below 2^-15/sqrt(12) and no value off by more than 2^-14 of full scale.
constexpr double kFullAccuracyRms = 8.81e-6;
constexpr double kFullAccuracyMax = 6.10e-5;

class FullAccuracy : public testing::TestWithParam<std::string> {};

// Frames on which libmpg123 can stand as the oracle: those whose 16-bit rounding stays
// within 1 LSB of the ISO reference PCM. It departs from the ISO reference on the first
// frame after a change between one and two channels (l3-he_mode) and on part of the
// MPEG-2 intensity-stereo frames (l3-test45, l3-test46); there the 1 LSB test against the
// ISO reference is the check.
// Our frames line up with the ISO reference (the 1 LSB test checks that), and libmpg123's
// frames pair with ours, so our alignment places libmpg123's frames against the reference.
std::vector<bool> trusted_frames(const std::vector<RefFrame>& ref, const OurDecode& ours,
                                 const std::string& name) {
    std::vector<bool> trusted(ref.size(), true);
    const std::string path = vectors_dir() + "/" + name + ".pcm";
    if (!std::filesystem::exists(path)) {
        return trusted;
    }
    const auto iso = read_pcm16(path);
    const Sequence seq = our_sequence(ours);
    long long lag = 0;
    if (!find_lag(seq, iso, lag)) {
        ADD_FAILURE() << "our decode does not line up with the ISO reference";
        return trusted;
    }
    long long position = 0;  // of our frame k in the sequence
    for (size_t k = 0; k < ours.frames.size() && k < ref.size(); ++k) {
        const OurFrame& frame = ours.frames[k];
        if (frame.result != ERR_MP3_NONE) {
            continue;
        }
        for (size_t j = 0; j < ref[k].pcm.size(); ++j) {
            const long long r = position + static_cast<long long>(j) - lag;
            if (r < 0 || r >= static_cast<long long>(iso.size())) {
                continue;
            }
            const double theirs =
                std::clamp(std::nearbyint(ref[k].pcm[j] * 32768.0), -32768.0, 32767.0);
            if (std::fabs(theirs - iso[static_cast<size_t>(r)]) > 1) {
                trusted[k] = false;
                break;
            }
        }
        position += static_cast<long long>(frame.pcm.size());
    }
    return trusted;
}

TEST_P(FullAccuracy, AgainstLibmpg123Float) {
    if (!std::filesystem::exists(vectors_dir() + "/" + GetParam() + ".bit")) {
        GTEST_SKIP() << "no " << GetParam() << " in " << vectors_dir();
    }
    const Bytes stream = read_file(vectors_dir() + "/" + GetParam() + ".bit");
    const auto ours = decode_ours(stream, true);
    ASSERT_EQ(ours.stats.fault, mp3feed::Fault::kNone) << mp3feed::fault_name(ours.stats.fault);
    const auto ref = decode_mpg123(stream);
    ASSERT_FALSE(ref.empty());
    const auto trusted = trusted_frames(ref, ours, GetParam());

    // Both give one output per frame (underflow frames as silence), so frames pair up in
    // order. Skipped on purpose: our main-data underflow frames and the frame after them
    // (libmpg123 makes up the missing main data differently), and frames where libmpg123
    // is no oracle (above) together with the frame after each, which shares its overlap.
    Difference diff;
    long long untrusted = 0;
    const size_t n = std::min(ours.frames.size(), ref.size());
    EXPECT_LE(std::max(ours.frames.size(), ref.size()) - n, 1u)
        << "frame counts: ours " << ours.frames.size() << ", libmpg123 " << ref.size();
    for (size_t i = 0; i < n; ++i) {
        const OurFrame& frame = ours.frames[i];
        const bool after_underflow =
            i > 0 && ours.frames[i - 1].result == ERR_MP3_MAINDATA_UNDERFLOW;
        if (frame.result != ERR_MP3_NONE || after_underflow) {
            continue;
        }
        if (!trusted[i] || (i > 0 && !trusted[i - 1])) {
            ++untrusted;
            continue;
        }
        ASSERT_EQ(frame.offset, ref[i].offset) << "frame " << i << " starts elsewhere";
        ASSERT_EQ(frame.pcm_float.size(), ref[i].pcm.size()) << "frame " << i;
        diff.add(frame.pcm_float, ref[i].pcm);
    }
    std::cout << GetParam() << ": " << diff.frames << " frames compared, " << untrusted
              << " left to the ISO reference; rms " << diff.rms() << ", max " << diff.max << "\n";
    EXPECT_GE(diff.frames, static_cast<long long>(n) / 4) << "too few frames to judge";
    EXPECT_LT(diff.rms(), kFullAccuracyRms) << "over " << diff.frames << " frames";
    EXPECT_LE(diff.max, kFullAccuracyMax) << "over " << diff.frames << " frames";
    RecordProperty("rms", std::to_string(diff.rms()));
    RecordProperty("max", std::to_string(diff.max));
}

INSTANTIATE_TEST_SUITE_P(Conformance, FullAccuracy, testing::ValuesIn(kConformance), test_name);

}  // namespace
}  // namespace mp3test
