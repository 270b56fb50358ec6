// The decoder's public API rules that the player relies on: consumption, underflow, sync search,
// CRC, Info frames, free format, reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/streams.h"

namespace mp3test {
namespace {

const LameStream kJoint{"joint", Signal::kTones, 44100, 2, "-m j -b 128"};
const LameStream kCrc{"crc", Signal::kTones, 44100, 2, "-p -m j -b 128"};
// Layer III's bitrate table ends at 320 kbit/s, so 400 can only be written as free format.
const LameStream kFree{"free_format", Signal::kTones, 44100, 2, "--freeformat -b 400 -m s"};
const LameStream kMono{"mono", Signal::kTones, 44100, 1, "-m m -b 64"};

struct Output {
    short pcm[mp3feed::kBlockValues];
};

// One MP3Decode call on a copy of `bytes`, so that nothing past the window can be read.
struct Step {
    int result;
    int consumed;
    MP3FrameInfo info;
};
// MP3Decode advances the pointer and lowers the count it is given. The bytes used are taken from
// the pointer and checked against the count on each call, failed ones included. `info` is filled
// in after failures too, so callers should read it only when the result is ERR_MP3_NONE.
Step decode_once(HMP3Decoder decoder, const std::vector<uint8_t>& bytes, Output& out) {
    std::vector<uint8_t> window(bytes);
    window.reserve(1);  // a real pointer even for no bytes
    unsigned char* ptr = window.data();
    int left = static_cast<int>(window.size());
    Step step{};
    step.result = MP3Decode(decoder, &ptr, &left, out.pcm, 0);
    step.consumed = static_cast<int>(ptr - window.data());
    EXPECT_EQ(static_cast<int>(window.size()) - left, step.consumed)
        << "bytesLeft and inbuf disagree";
    MP3GetLastFrameInfo(decoder, &step.info);
    return step;
}

// `count` is cut at the end of the stream, so passing s.size() means everything from `from` on.
// `from` itself must not lie past the end.
std::vector<uint8_t> slice(const Bytes& s, size_t from, size_t count) {
    return std::vector<uint8_t>(s.begin() + static_cast<long>(from),
                                s.begin() + static_cast<long>(std::min(s.size(), from + count)));
}

TEST(Api, EachCallConsumesExactlyOneFrame) {
    const Bytes s = read_file(make_lame_stream(kJoint));
    const auto frames = walk_frames(s);
    ASSERT_GT(frames.size(), 50u);
    HMP3Decoder decoder = MP3InitDecoder();
    Output out;
    for (const Frame& f : frames) {
        // The decoder sees the whole rest of the stream, so stopping after one frame is its own
        // doing and not forced by a short window.
        const Step step = decode_once(decoder, slice(s, f.offset, s.size()), out);
        ASSERT_TRUE(step.result == ERR_MP3_NONE || step.result == ERR_MP3_MAINDATA_UNDERFLOW)
            << step.result << " at " << f.offset;
        // Holds for an underflow too: a frame that cannot be decoded yet must still be stepped
        // over.
        ASSERT_EQ(step.consumed, f.header.length) << "at " << f.offset;
        if (step.result == ERR_MP3_NONE) {
            // Two granules of 576 samples for each of two channels: 2 * 576 * 2 = 2304 values.
            EXPECT_EQ(step.info.outputSamps, 2304);
            EXPECT_EQ(step.info.nChans, 2);
            EXPECT_EQ(step.info.bitrate, 128000);
            EXPECT_EQ(step.info.samprate, 44100);
            EXPECT_EQ(step.info.bitsPerSample, 16);
            EXPECT_EQ(step.info.layer, 3);
            EXPECT_EQ(step.info.version, 0);
        }
    }
    MP3FreeDecoder(decoder);
}

TEST(Api, IncompleteFrameConsumesNothing) {
    const Bytes s = read_file(make_lame_stream(kJoint));
    const auto frames = walk_frames(s);
    const Frame& f = frames.at(20);
    HMP3Decoder decoder = MP3InitDecoder();
    Output out;
    // Nothing, part of a header, the bare header, a cut in the side information, just past it (4 +
    // 32 bytes in MPEG-1 stereo), half the frame, and one byte short.
    for (int have : {0, 1, 3, 4, 6, 40, f.header.length / 2, f.header.length - 1}) {
        const Step step = decode_once(decoder, slice(s, f.offset, static_cast<size_t>(have)), out);
        EXPECT_EQ(step.result, ERR_MP3_INDATA_UNDERFLOW) << "with " << have << " bytes";
        // A player can then append more input and offer the same frame again.
        EXPECT_EQ(step.consumed, 0) << "with " << have << " bytes";
    }
    MP3FreeDecoder(decoder);
}

TEST(Api, MissingMainDataGivesSilenceAndConsumesTheFrame) {
    const Bytes s = read_file(make_lame_stream(kJoint));
    const auto frames = walk_frames(s);
    // Start the decoder on a frame whose main data begins in an earlier frame, as after a cut.
    auto cut = std::find_if(frames.begin() + 5, frames.end(),
                            [&](const Frame& f) { return read_bits(s, f.main_data_begin) > 0; });
    ASSERT_NE(cut, frames.end());
    // A new decoder has no bytes from earlier frames, so a main data start greater than 0 points
    // at data it never received.
    HMP3Decoder decoder = MP3InitDecoder();
    Output out;
    // Filled with a non-zero value, so that zeros afterwards prove the decoder wrote them rather
    // than left the buffer alone.
    std::fill(std::begin(out.pcm), std::end(out.pcm), short{0x5555});
    const Step step = decode_once(decoder, slice(s, cut->offset, s.size()), out);
    EXPECT_EQ(step.result, ERR_MP3_MAINDATA_UNDERFLOW);
    EXPECT_EQ(step.consumed, cut->header.length);
    EXPECT_TRUE(std::all_of(out.pcm, out.pcm + 2304, [](short v) { return v == 0; }))
        << "not silent";
    MP3FreeDecoder(decoder);
}

struct Junk {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Bytes that look like a sync word but are no Layer III header.
const std::vector<Junk> kJunk = {
    {"zeros", std::vector<uint8_t>(1000, 0)},
    {"text", std::vector<uint8_t>{'R', 'I', 'F', 'F', ' ', 'n', 'o', 't', ' ', 'm', 'p', '3'}},
    {"ff_run", std::vector<uint8_t>(300, 0xFF)},
    {"free_and_bad_rate", {0xFF, 0xFB, 0xF0, 0x00, 0x11, 0xFF, 0xFB, 0x9C, 0x00}},
    {"layer_1_and_2", {0xFF, 0xFF, 0x90, 0x00, 0xFF, 0xFD, 0x90, 0x00}},
    {"reserved_version", {0xFF, 0xEB, 0x90, 0x00, 0x00}},
    {"lone_ff", {0x12, 0xFF, 0x00, 0xFF, 0x1F, 0xFF}},
};

TEST(Api, SyncSearchSkipsJunk) {
    const Bytes s = read_file(make_lame_stream(kJoint));
    for (const Junk& junk : kJunk) {
        std::vector<uint8_t> bytes = junk.bytes;
        bytes.insert(bytes.end(), s.begin(), s.begin() + 8192);
        // The hit must be exactly at the join. In the run of 0xFF the last junk byte pairs with
        // the first byte of the real header, but 0xFF 0xFF reads as Layer I, so the search has to
        // go on by one byte.
        EXPECT_EQ(MP3FindSyncWord(bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(junk.bytes.size()))
            << junk.name;
        EXPECT_LT(MP3FindSyncWord(bytes.data(), static_cast<int>(junk.bytes.size())), 0)
            << junk.name << " alone";
    }
}

TEST(Api, NoSyncWordInNoiseWithoutSyncBytes) {
    std::mt19937 rng(7);
    std::vector<uint8_t> noise(8192);
    for (auto& b : noise) {
        // The remainder is at most 254. A sync word begins with 0xFF, so any hit in this buffer
        // would be false.
        b = static_cast<uint8_t>(rng() % 255);  // never 0xFF
    }
    for (int n : {0, 1, 2, 3, 4, 100, 8192}) {
        EXPECT_LT(MP3FindSyncWord(noise.data(), n), 0) << n << " bytes";
    }
}

// A player's loop over junk, noise and cut streams always ends, with no contract broken.
TEST(Api, PlayerLoopEndsOnUndecodableData) {
    std::mt19937 rng(11);
    std::vector<uint8_t> noise(20000);
    for (auto& b : noise) {
        // Unlike the test above, 0xFF may occur here, so the loop also meets false sync words.
        b = static_cast<uint8_t>(rng());
    }
    const Bytes s = read_file(make_lame_stream(kJoint));
    // Covers no input at all, noise, endless 0xFF, less than one header, and a piece cut out at
    // arbitrary offsets.
    for (const auto& bytes : {std::vector<uint8_t>{}, noise, std::vector<uint8_t>(5000, 0xFF),
                              slice(s, 0, 3), slice(s, 1000, 9000)}) {
        const auto decode = decode_ours(bytes, false);
        // Decode errors on single frames are expected with such input; only a fault noted by the
        // feeding loop fails the test.
        EXPECT_EQ(decode.stats.fault, mp3feed::Fault::kNone)
            << mp3feed::fault_name(decode.stats.fault);
    }
}

TEST(Api, WrongCrcWordsStillPlay) {
    Bytes s = read_file(make_lame_stream(kCrc));
    const auto clean = decode_ours(s, false);
    const auto frames = walk_frames(s);
    ASSERT_GT(frames.size(), 50u);
    for (const Frame& f : frames) {
        ASSERT_TRUE(f.header.crc);
        // The CRC word is the two bytes after the 4-byte header. XOR with a non-zero value changes
        // each byte, so every frame ends up with a different CRC word while its side information
        // and audio stay intact.
        s[f.offset + 4] ^= 0x5A;
        s[f.offset + 5] ^= 0xC3;
    }
    const auto broken = decode_ours(s, false);
    ASSERT_EQ(broken.frames.size(), clean.frames.size());
    for (size_t i = 0; i < clean.frames.size(); ++i) {
        // Result codes are compared as well as samples, so a decoder that reports the mismatch but
        // still plays would fail.
        ASSERT_EQ(broken.frames[i].result, clean.frames[i].result) << "frame " << i;
        ASSERT_EQ(broken.frames[i].pcm, clean.frames[i].pcm) << "frame " << i;
    }
}

TEST(Api, InfoFrameDecodesAsSilence) {
    for (const LameStream& stream : {kJoint, kMono}) {
        const auto decode = decode_ours(read_file(make_lame_stream(stream)), false);
        ASSERT_FALSE(decode.frames.empty());
        const OurFrame& info = decode.frames.front();
        EXPECT_EQ(info.result, ERR_MP3_NONE) << stream.name;
        // The frame lame puts in front carries a tag instead of sound, yet it counts as a full
        // one: 1152 samples per channel, 2304 values for kJoint and 1152 for kMono.
        EXPECT_EQ(info.pcm.size(), static_cast<size_t>(1152 * info.channels)) << stream.name;
        EXPECT_TRUE(std::all_of(info.pcm.begin(), info.pcm.end(), [](int16_t v) { return v == 0; }))
            << stream.name;
    }
}

// Free format: the length comes from the next sync word, so a frame decodes only when
// the next header is among the bytes given; a lone frame reports ERR_MP3_FREE_BITRATE_SYNC.
TEST(Api, FreeFormatNeedsTheNextHeader) {
    const Bytes s = read_file(make_lame_stream(kFree));
    // The decoder's interface takes a non-const pointer, hence the cast.
    const int first = MP3FindSyncWord(const_cast<uint8_t*>(s.data()), static_cast<int>(s.size()));
    ASSERT_GE(first, 0);
    Header h;
    ASSERT_TRUE(parse_header(&s[static_cast<size_t>(first)], h));
    // A bitrate of 0 stands for free format. Without this check an ordinary stream would make the
    // test about something else.
    ASSERT_EQ(h.bitrate, 0) << "lame wrote no free-format stream";
    // The next sync word after the first header.
    size_t next = static_cast<size_t>(first) + 4;
    Header h2;
    // Audio data can contain a chance sync pattern, so the next header must also be free format
    // and have the same sample rate.
    while (next + 4 <= s.size() &&
           !(parse_header(&s[next], h2) && h2.bitrate == 0 && h2.samprate == h.samprate)) {
        ++next;
    }
    ASSERT_LT(next + 4, s.size());
    HMP3Decoder decoder = MP3InitDecoder();
    Output out;
    const Step lone = decode_once(
        decoder, slice(s, static_cast<size_t>(first), next - static_cast<size_t>(first)), out);
    EXPECT_EQ(lone.result, ERR_MP3_FREE_BITRATE_SYNC);
    // At least one byte has to go, or a player's loop would offer the same bytes forever.
    EXPECT_GE(lone.consumed, 1);
    decoder = MP3InitDecoder();
    const Step both = decode_once(decoder, slice(s, static_cast<size_t>(first), s.size()), out);
    EXPECT_TRUE(both.result == ERR_MP3_NONE || both.result == ERR_MP3_MAINDATA_UNDERFLOW)
        << both.result;
    // The frame length found by the decoder has to match the distance to the header found by the
    // scan above.
    EXPECT_EQ(both.consumed, static_cast<int>(next) - first);
    MP3FreeDecoder(decoder);
}

// MP3InitDecoder hands out a decoder in its initial state, whatever the last one did.
TEST(Api, InitDecoderStartsAfresh) {
    const Bytes a = read_file(make_lame_stream(kMono));
    const Bytes b = read_file(make_lame_stream(kJoint));
    // The same stream is decoded before and after a different one. Any state surviving from the
    // mono run, such as old main data or overlap, would change the early frames of the second
    // pass.
    const auto first = decode_ours(b, true);
    decode_ours(a, true, 37);  // leaves the decoder mid-stream, reservoir and overlap full
    const auto again = decode_ours(b, true);
    // Checked before the loop, which indexes both lists with the same i.
    ASSERT_EQ(first.frames.size(), again.frames.size());
    for (size_t i = 0; i < first.frames.size(); ++i) {
        ASSERT_EQ(first.frames[i].pcm, again.frames[i].pcm) << "frame " << i;
        ASSERT_EQ(first.frames[i].pcm_float, again.frames[i].pcm_float) << "frame " << i;
    }
}

}  // namespace
}  // namespace mp3test
