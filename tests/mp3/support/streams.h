// Test streams for the decoder's tests: the shared vectors, lame-made streams, and decodes of both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mp3feed/feed.h"

namespace mp3test {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path);
std::vector<int16_t> read_pcm16(const std::string& path);
std::string vectors_dir();  // the shared conformance and non-standard streams
std::string scratch_dir();  // where test-time streams are made

// A signal for lame to encode, made here so that it is the same on every machine.
enum class Signal {
    kTones,       // a few partials with slow vibrato, different per channel
    kCorrelated,  // both channels nearly equal (mid/side territory)
    kTransients,  // tones with 3 ms noise bursts (forces short blocks)
};

struct LameStream {
    const char* name;
    Signal signal;
    int input_rate;
    int input_channels;
    const char* flags;  // lame's command-line flags
};

// Makes (once) and returns the path of the stream encoded from `stream`.
std::string make_lame_stream(const LameStream& stream);

// One frame of the decoder under test, as the player's loop produced it.
struct OurFrame {
    long long offset = 0;
    int result = 0;
    int channels = 0;
    int samprate = 0;
    int version = 0;
    std::vector<int16_t> pcm;
    std::vector<float> pcm_float;
};
struct OurDecode {
    std::vector<OurFrame> frames;  // calls that returned ERR_MP3_NONE or ERR_MP3_MAINDATA_UNDERFLOW
    mp3feed::Stats stats;
};
OurDecode decode_ours(const Bytes& stream, bool with_float, long long max_calls = -1);

// One frame of libmpg123 (float, full scale 1.0).
struct RefFrame {
    long long offset = 0;
    int channels = 0;
    long samprate = 0;
    std::vector<float> pcm;
};
// `decoder` is "generic" (plain C) or nullptr for libmpg123's default (SIMD) choice.
std::vector<RefFrame> decode_mpg123(const Bytes& stream, const char* decoder = "generic");

// Error of one float decode against another, full scale 1.0.
struct Difference {
    double sum_squares = 0;
    double max = 0;
    long long values = 0;
    long long frames = 0;
    void add(const std::vector<float>& a, const std::vector<float>& b);
    double rms() const;
};

}  // namespace mp3test
