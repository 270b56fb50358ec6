// The decoder against the shared streams: within 1 LSB of their reference PCM, and ISO full accuracy against libmpg123.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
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

// A reference named STREAM_ofsN is a shifted decode of STREAM.
std::string stream_of(const std::string& pcm_name) {
    const auto cut = pcm_name.rfind("_ofs");
    return cut == std::string::npos ? pcm_name : pcm_name.substr(0, cut);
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

// The shift (our index minus reference index) that lines up a loud stretch of the reference.
bool find_lag(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref, long long& lag) {
    constexpr long long kWindow = 512;
    constexpr long long kMaxLag = 16 * 2304;
    if (static_cast<long long>(ref.size()) < kWindow) {
        return false;
    }
    long long anchor = 0;
    double loudest = -1;
    const long long last = std::min<long long>(static_cast<long long>(ref.size()) - kWindow, 400000);
    for (long long p = 0; p <= last; p += kWindow) {
        double energy = 0;
        for (long long i = 0; i < kWindow; ++i) {
            energy += std::abs(static_cast<double>(ref[static_cast<size_t>(p + i)]));
        }
        if (energy > loudest) {
            loudest = energy;
            anchor = p;
        }
    }
    for (long long l = -kMaxLag; l <= kMaxLag; ++l) {
        const long long start = anchor + l;
        if (start < 0 || start + kWindow > static_cast<long long>(ours.size())) {
            continue;
        }
        bool match = true;
        for (long long i = 0; i < kWindow && match; ++i) {
            match = std::abs(ours[static_cast<size_t>(start + i)] - ref[static_cast<size_t>(anchor + i)]) <= 1;
        }
        if (match) {
            lag = l;
            return true;
        }
    }
    return false;
}

class ReferencePcm : public testing::TestWithParam<std::string> {};

// Within 1 LSB of the reference over the aligned overlap, and the overlap is most of the reference.
TEST_P(ReferencePcm, WithinOneLsbOverTheOverlap) {
    const std::string dir = vectors_dir();
    const auto ref = read_pcm16(dir + "/" + GetParam() + ".pcm");
    const auto decode = decode_ours(read_file(dir + "/" + stream_of(GetParam()) + ".bit"), false);
    ASSERT_EQ(decode.stats.fault, mp3feed::Fault::kNone) << mp3feed::fault_name(decode.stats.fault);
    const Sequence ours = our_sequence(decode);

    if (std::all_of(ref.begin(), ref.end(), [](int16_t v) { return v == 0; })) {
        // Nothing audible to line up with: the decoder must not invent sound either.
        EXPECT_TRUE(std::all_of(ours.pcm.begin(), ours.pcm.end(), [](int16_t v) { return v == 0; }))
            << "reference is silent or empty, our output is not";
        return;
    }
    long long lag = 0;
    ASSERT_TRUE(find_lag(ours.pcm, ref, lag)) << "no alignment within 16 frames";

    long long compared = 0;
    long long over = 0;
    long long first_bad = -1;
    int worst = 0;
    for (long long r = 0; r < static_cast<long long>(ref.size()); ++r) {
        const long long o = r + lag;
        if (o < 0 || o >= static_cast<long long>(ours.pcm.size()) || !ours.comparable[static_cast<size_t>(o)]) {
            continue;
        }
        const int d = std::abs(ours.pcm[static_cast<size_t>(o)] - ref[static_cast<size_t>(r)]);
        worst = std::max(worst, d);
        if (d > 1) {
            ++over;
            if (first_bad < 0) {
                first_bad = r;
            }
        }
        ++compared;
    }
    EXPECT_EQ(over, 0) << "values off by more than 1 LSB, worst " << worst << ", first at reference index "
                       << first_bad << " (lag " << lag << ")";
    EXPECT_GE(compared, static_cast<long long>(ref.size()) * 9 / 10)
        << "overlap too small: " << compared << " of " << ref.size() << " (lag " << lag << ")";
}

INSTANTIATE_TEST_SUITE_P(Vectors, ReferencePcm, testing::ValuesIn(reference_pcm_files()), test_name);

// The ISO/IEC 11172-4 and 13818-4 conformance streams (the non-standard ones excluded).
const std::vector<std::string> kConformance = {
    "l3-compl", "l3-he_32khz", "l3-he_44khz", "l3-he_48khz", "l3-he_free",   "l3-he_mode", "l3-hecommon",
    "l3-si",    "l3-si_block", "l3-si_huff",  "l3-sin1k0db", "l3-test45",    "l3-test46",
};

// Full accuracy: rms below 2^-15/sqrt(12) and no value off by more than 2^-14 of full scale.
constexpr double kFullAccuracyRms = 8.81e-6;
constexpr double kFullAccuracyMax = 6.10e-5;

class FullAccuracy : public testing::TestWithParam<std::string> {};

TEST_P(FullAccuracy, AgainstLibmpg123Float) {
    const Bytes stream = read_file(vectors_dir() + "/" + GetParam() + ".bit");
    const auto ours = decode_ours(stream, true);
    ASSERT_EQ(ours.stats.fault, mp3feed::Fault::kNone) << mp3feed::fault_name(ours.stats.fault);
    const auto ref = decode_mpg123(stream);
    ASSERT_FALSE(ref.empty());

    // Both give one output per frame (underflow frames as silence), so frames pair up in order.
    // Skipped on purpose: our underflow frames and the frame after them (libmpg123 makes
    // up the missing main data differently), and the first frame after a change between
    // one and two channels (l3-he_mode), where libmpg123 departs from the ISO reference.
    Difference diff;
    long long skipped = 0;
    const size_t n = std::min(ours.frames.size(), ref.size());
    EXPECT_LE(std::max(ours.frames.size(), ref.size()) - n, 1u)
        << "frame counts: ours " << ours.frames.size() << ", libmpg123 " << ref.size();
    for (size_t i = 0; i < n; ++i) {
        const OurFrame& frame = ours.frames[i];
        const bool after_underflow = i > 0 && ours.frames[i - 1].result == ERR_MP3_MAINDATA_UNDERFLOW;
        const bool after_switch = i > 0 && ours.frames[i - 1].result == ERR_MP3_NONE &&
                                  frame.result == ERR_MP3_NONE && ours.frames[i - 1].channels != frame.channels;
        if (frame.result != ERR_MP3_NONE || after_underflow || after_switch) {
            ++skipped;
            continue;
        }
        ASSERT_EQ(frame.offset, ref[i].offset) << "frame " << i << " starts elsewhere";
        ASSERT_EQ(frame.pcm_float.size(), ref[i].pcm.size()) << "frame " << i;
        diff.add(frame.pcm_float, ref[i].pcm);
    }
    EXPECT_GE(diff.frames, static_cast<long long>(n) * 9 / 10) << skipped << " of " << n << " frames skipped";
    EXPECT_LT(diff.rms(), kFullAccuracyRms) << "over " << diff.frames << " frames";
    EXPECT_LE(diff.max, kFullAccuracyMax) << "over " << diff.frames << " frames";
    RecordProperty("rms", std::to_string(diff.rms()));
    RecordProperty("max", std::to_string(diff.max));
}

INSTANTIATE_TEST_SUITE_P(Conformance, FullAccuracy, testing::ValuesIn(kConformance), test_name);

}  // namespace
}  // namespace mp3test
