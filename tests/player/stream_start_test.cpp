// The player's look at a file's start: the rate of its first frame, and the encoder's
// information frame stepped over; streams of bare headers made here, one case a row.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "stream_start.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Format {
    unsigned char b1, b2, b3;  // header bytes 1..3 after 0xFF
    int length;                // bytes per frame
    int tag_offset;            // where a Xing/Info tag goes: header, CRC, side information
};

// MPEG-1 128 kbit/s 44.1 kHz stereo; the same with CRC; MPEG-1 mono; MPEG-1 48 kHz;
// MPEG-2 64 kbit/s 22.05 kHz stereo; MPEG-2.5 8 kbit/s 8 kHz mono.
constexpr Format kStereo44{0xFB, 0x90, 0x00, 417, 4 + 32};
constexpr Format kStereo44Crc{0xFA, 0x90, 0x00, 417, 4 + 2 + 32};
constexpr Format kMono44{0xFB, 0x90, 0xC0, 417, 4 + 17};
constexpr Format kStereo48{0xFB, 0x94, 0x00, 384, 4 + 32};
constexpr Format kMpeg2Stereo22{0xF3, 0x80, 0x00, 208, 4 + 17};
constexpr Format kMpeg25Mono8{0xE3, 0x18, 0xC0, 72, 4 + 9};

Bytes frames(const Format& f, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes frame(static_cast<size_t>(f.length), 0);
        frame[0] = 0xFF;
        frame[1] = f.b1;
        frame[2] = f.b2;
        frame[3] = f.b3;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// The stream with `tag` written into its first frame at `offset`.
Bytes tagged(const Format& f, const char* tag, int offset, int count = 4) {
    Bytes out = frames(f, count);
    std::memcpy(out.data() + offset, tag, 4);
    return out;
}

Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* name;
    Bytes stream;
    int count;  // bytes of it the fill holds; -1 for all
    int32_t rate_hz;
    int skip;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Case> cases() {
    const Bytes junk(300, 0x5A);
    // A sync word in junk that claims 48 kHz, with no header where its frame would end.
    Bytes stray = junk;
    stray[100] = 0xFF;
    stray[101] = kStereo48.b1;
    stray[102] = kStereo48.b2;
    stray[103] = kStereo48.b3;
    const Bytes info44 = tagged(kStereo44, "Info", kStereo44.tag_offset);
    return {
        {"PlainFrames", frames(kStereo44, 4), -1, 44'100, 0},
        {"Mpeg1At48k", frames(kStereo48, 4), -1, 48'000, 0},
        {"StraySyncInJunkDoesNotPickTheRate", join(stray, frames(kStereo44, 4)), -1, 44'100, 0},
        {"InfoFrameStereo", info44, -1, 44'100, 417},
        {"InfoFrameAfterJunk", join(junk, info44), -1, 44'100, 300 + 417},
        {"XingFrameMono", tagged(kMono44, "Xing", kMono44.tag_offset), -1, 44'100, 417},
        {"InfoFrameWithCrc", tagged(kStereo44Crc, "Info", kStereo44Crc.tag_offset), -1, 44'100,
         417},
        {"InfoFrameMpeg2", tagged(kMpeg2Stereo22, "Info", kMpeg2Stereo22.tag_offset), -1, 22'050,
         208},
        {"InfoFrameMpeg25Mono", tagged(kMpeg25Mono8, "Info", kMpeg25Mono8.tag_offset), -1, 8'000,
         72},
        {"VbriFrame", tagged(kStereo48, "VBRI", 36), -1, 48'000, 384},
        {"TagElsewhereIsAudio", tagged(kStereo44, "Info", kStereo44.tag_offset + 1), -1, 44'100, 0},
        {"MonoOffsetInStereoIsAudio", tagged(kStereo44, "Xing", kMono44.tag_offset), -1, 44'100, 0},
        {"InfoFrameCutByTheFill", info44, 416, 44'100, 0},
        {"InfoFrameExactlyInTheFill", info44, 417, 44'100, 417},
        {"JunkOnly", junk, -1, 0, 0},
        {"TooShort", frames(kStereo44, 1), 3, 0, 0},
    };
}

class StreamStartCases : public ::testing::TestWithParam<Case> {};

TEST_P(StreamStartCases, RateAndSkip) {
    const Case& c = GetParam();
    const int count = c.count < 0 ? static_cast<int>(c.stream.size()) : c.count;
    const Bytes before = c.stream;
    const StreamStart start = examine_stream_start(c.stream.data(), count);
    EXPECT_EQ(start.rate_hz, c.rate_hz);
    EXPECT_EQ(start.skip, c.skip);
    EXPECT_LE(start.skip, count);
    EXPECT_EQ(c.stream, before) << "the bytes were written";
}

INSTANTIATE_TEST_SUITE_P(Starts, StreamStartCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST(StreamStart, NothingToLookAt) {
    EXPECT_EQ(examine_stream_start(nullptr, 100).rate_hz, 0);
    const unsigned char byte = 0xFF;
    EXPECT_EQ(examine_stream_start(&byte, 0).skip, 0);
}

}  // namespace
