// The decoder against libmpg123 on streams lame makes at test time: every mode, rate and stream
// feature lame can write.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/streams.h"

namespace mp3test {
namespace {

// Tight enough to catch real faults, well inside full accuracy.
constexpr double kTightRms = 1e-6;
// Pcm floats scale by 32768 to 16-bit steps, so 1e-5 is about a third of one step (0.33).
constexpr double kTightMax = 1e-5;

// The expected format is written by hand, not derived from the lame flags. A new row must state
// what the decoder will report, or the format test fails.
struct Case {
    LameStream stream;
    int version;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int channels;
    int samprate;
};

// Version has to follow from the sample rate: 32000 to 48000 is MPEG-1, 16000 to 24000 MPEG-2, and
// 8000 to 12000 MPEG-2.5.
const std::vector<Case> kCases = {
    {{"mono", Signal::kTones, 44100, 1, "-m m -b 64"}, 0, 1, 44100},
    {{"stereo", Signal::kTones, 44100, 2, "-m s -b 128"}, 0, 2, 44100},
    {{"joint", Signal::kTones, 44100, 2, "-m j -b 128"}, 0, 2, 44100},
    {{"forced_ms", Signal::kCorrelated, 44100, 2, "-m f -b 128"}, 0, 2, 44100},
    {{"dual", Signal::kTones, 44100, 2, "-m d -b 160"}, 0, 2, 44100},
    {{"short_blocks", Signal::kTransients, 44100, 2, "-m j -b 128"}, 0, 2, 44100},
    {{"short_blocks_mono", Signal::kTransients, 44100, 1, "-m m -b 96"}, 0, 1, 44100},
    {{"mpeg1_48k", Signal::kTransients, 48000, 2, "-m j -b 192"}, 0, 2, 48000},
    {{"mpeg1_32k_largest", Signal::kTones, 32000, 2, "-m s -b 320 --resample 32"}, 0, 2, 32000},
    {{"mpeg2_22k", Signal::kTransients, 22050, 2, "-m j -b 64 --resample 22.05"}, 1, 2, 22050},
    {{"mpeg2_24k", Signal::kTones, 24000, 2, "-m s -b 96 --resample 24"}, 1, 2, 24000},
    {{"mpeg2_16k_mono", Signal::kTransients, 16000, 1, "-m m -b 32 --resample 16"}, 1, 1, 16000},
    {{"mpeg25_11k", Signal::kTones, 11025, 2, "-m j -b 32 --resample 11.025"}, 2, 2, 11025},
    {{"mpeg25_12k", Signal::kTransients, 12000, 1, "-m m -b 24 --resample 12"}, 2, 1, 12000},
    {{"mpeg25_8k", Signal::kTones, 8000, 2, "-m j -b 16 --resample 8"}, 2, 2, 8000},
    {{"vbr", Signal::kTransients, 44100, 2, "-V 2"}, 0, 2, 44100},
    {{"abr", Signal::kTones, 44100, 2, "--abr 96 --resample 44.1"}, 0, 2, 44100},
    {{"crc", Signal::kTones, 44100, 2, "-p -m j -b 128"}, 0, 2, 44100},
    {{"nores", Signal::kTransients, 44100, 2, "--nores -m j -b 128"}, 0, 2, 44100},
    {{"free_format", Signal::kTones, 44100, 2, "--freeformat -b 400 -m s"}, 0, 2, 44100},
    {{"id3v2_no_info", Signal::kTones, 44100, 2,
      "-t -b 128 --add-id3v2 --pad-id3v2-size 300 --tt Title --ta Artist"},
     0,
     2,
     44100},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure prints the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.stream.name << " (lame " << c.stream.flags << ")";
}

// The name is used unchanged, so each case name must be unique and hold only letters, digits and
// underscores, as GoogleTest requires.
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.stream.name;
}

class LameStreams : public testing::TestWithParam<Case> {
  protected:
    // Runs before each test on a fresh fixture, so the tests of one case share no bytes.
    void SetUp() override { bytes_ = read_file(make_lame_stream(GetParam().stream)); }
    Bytes bytes_;
};

TEST_P(LameStreams, MatchesLibmpg123FloatTightly) {
    const auto ours = decode_ours(bytes_, true);
    ASSERT_EQ(ours.stats.fault, mp3feed::Fault::kNone) << mp3feed::fault_name(ours.stats.fault);
    const auto ref = decode_mpg123(bytes_);
    // Fatal because the loop below indexes our frames by libmpg123's count.
    ASSERT_EQ(ours.frames.size(), ref.size());
    // Guards against a pass on a nearly empty decode, where the differences would be tiny for want
    // of data.
    ASSERT_GT(ref.size(), 10u);
    Difference diff;
    for (size_t i = 0; i < ref.size(); ++i) {
        const OurFrame& frame = ours.frames[i];
        ASSERT_EQ(frame.result, ERR_MP3_NONE) << "frame " << i << " at " << frame.offset;
        // Equal offsets show that index i means the same frame on both sides; a skipped frame
        // would otherwise be compared with its neighbour.
        ASSERT_EQ(frame.offset, ref[i].offset) << "frame " << i;
        ASSERT_EQ(frame.pcm_float.size(), ref[i].pcm.size()) << "frame " << i;
        diff.add(frame.pcm_float, ref[i].pcm);
    }
    EXPECT_LE(diff.rms(), kTightRms);
    EXPECT_LE(diff.max, kTightMax);
}

// Format reported per frame, and the 16-bit output is the float output rounded to
// nearest and clipped (a tie may go either way).
TEST_P(LameStreams, SixteenBitIsRoundedFloatAndFormatIsReported) {
    const auto ours = decode_ours(bytes_, true);
    ASSERT_EQ(ours.stats.fault, mp3feed::Fault::kNone);
    const Case& c = GetParam();
    // MPEG-1 frames carry two granules of 576 samples, the others one. A stereo MPEG-2 frame thus
    // holds 576 * 2 = 1152 values.
    const int per_channel = c.version == 0 ? 1152 : 576;
    long long mismatches = 0;
    for (const OurFrame& frame : ours.frames) {
        ASSERT_EQ(frame.result, ERR_MP3_NONE);
        ASSERT_EQ(frame.version, c.version);
        ASSERT_EQ(frame.channels, c.channels);
        ASSERT_EQ(frame.samprate, c.samprate);
        ASSERT_EQ(frame.pcm.size(), static_cast<size_t>(per_channel * c.channels));
        ASSERT_EQ(frame.pcm_float.size(), frame.pcm.size());
        for (size_t i = 0; i < frame.pcm.size(); ++i) {
            // Scaling a float by a power of two in double is exact, so the comparisons with 0.5
            // below need no tolerance.
            const double scaled = static_cast<double>(frame.pcm_float[i]) * 32768.0;
            // The clamp covers full scale: 1.0 becomes 32768 and is expected as 32767.
            const double expected = std::clamp(std::nearbyint(scaled), -32768.0, 32767.0);
            const bool tie = std::fabs(scaled - std::trunc(scaled)) == 0.5;
            // For scaled 2.5, nearbyint gives 2 in the default rounding mode; 3 also passes, being
            // 0.5 away, while 4 counts as a mismatch.
            if (frame.pcm[i] != expected && !(tie && std::fabs(frame.pcm[i] - scaled) == 0.5)) {
                ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Lame, LameStreams, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace mp3test
