// Stream fixtures and reference decodes shared by the decoder's tests.
#include "streams.h"

#include <mpg123.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace mp3test {

// Supplies the decoder's tests with input streams and with decodes to compare. Signals are
// synthesised, written as WAV and encoded by the lame command into the scratch directory, where
// later calls reuse them. decode_ours and decode_mpg123 turn the same bytes into lists of frames
// that carry their stream offset, so that frames can be paired, and Difference accumulates the
// error over such pairs. Files that cannot be opened and failed encodes throw std::runtime_error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Samples are little-endian whatever the host: bytes 34 12 give 0x1234, and FF FF gives -1. An odd
// trailing byte is dropped.
std::vector<int16_t> read_pcm16(const std::string& path) {
    const Bytes bytes = read_file(path);
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return pcm;
}

std::string vectors_dir() {
    const char* env = std::getenv("MP3_VECTORS");
    return env != nullptr ? env : MP3_VECTORS_DEFAULT;
}

// Creates the directory with its parents on each call; one that already exists is fine.
std::string scratch_dir() {
    const char* env = std::getenv("MP3_SCRATCH");
    const std::string dir = env != nullptr ? env : MP3_SCRATCH_DEFAULT;
    std::filesystem::create_directories(dir);
    return dir;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

void write_signal(const std::string& path, Signal signal, int rate, int channels) {
    const int frames = rate * 2;  // two seconds keep the tests quick and still span many frames
    std::vector<float> pcm(static_cast<size_t>(frames * channels));
    // The fixed seed makes the noise repeat. Values are drawn in sample order, then channel order,
    // so reordering the loops would change the signal.
    std::mt19937 noise(1234);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; ++c) {
            // Uncorrelated channels get different fundamentals: 220 Hz for channel 0 and 277.2 Hz
            // for channel 1.
            const double base = signal == Signal::kCorrelated ? 220.0 : 220.0 * (1 + 0.26 * c);
            double v = 0;
            for (int k = 1; k <= 6; ++k) {
                const double f = base * k * (1 + 0.003 * std::sin(2 * kPi * 5 * t));
                v += std::sin(2 * kPi * f * t + c * 0.7 * k) / (k * 1.6);
            }
            // The six partials sum to at most 2.45 / 1.6 = 1.53, and the slow envelope stays
            // between 0.2 and 1, so the tones stay below 0.54 of full scale.
            v *= 0.35 * (0.6 + 0.4 * std::sin(2 * kPi * 0.7 * t + c));
            if (signal == Signal::kCorrelated && c == 1) {
                v = v * 0.93 + 0.02 * std::sin(2 * kPi * 3100 * t);
            }
            if (signal == Signal::kTransients) {
                // A burst starts every 0.23 s, the first at t = 0, and lasts about 132 samples per
                // channel at 44.1 kHz.
                const double phase = std::fmod(t, 0.23);
                if (phase < 0.003) {
                    v += 0.8 * uniform(noise);
                }
            }
            pcm[static_cast<size_t>(i * channels + c)] = static_cast<float>(v);
        }
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (out == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    // The count is in frames, one sample per channel each, not in single floats.
    sf_writef_float(out, pcm.data(), frames);
    sf_close(out);
}

}  // namespace

// The name alone identifies a cached stream. After changing the signal, rates or flags, use a new
// name or delete the old file, or the old encode is returned.
std::string make_lame_stream(const LameStream& stream) {
    const std::string dir = scratch_dir();
    const std::string mp3 = dir + "/" + stream.name + ".mp3";
    if (std::filesystem::exists(mp3)) {
        return mp3;
    }
    // Parallel test processes may make the same stream: build under a private name, then rename.
    const std::string tag = std::to_string(getpid());
    const std::string wav = dir + "/" + stream.name + "." + tag + ".wav";
    const std::string tmp = mp3 + "." + tag;
    write_signal(wav, stream.signal, stream.input_rate, stream.input_channels);
    // The flags are unquoted so that the shell splits them into separate arguments. The paths are
    // in single quotes, so neither the directory nor the name may contain one.
    const std::string command =
        std::string("lame --quiet ") + stream.flags + " '" + wav + "' '" + tmp + "'";
    const int status = std::system(command.c_str());
    // Removed before the status check so that a failed encode does not leave the WAV behind.
    std::filesystem::remove(wav);
    if (status != 0) {
        throw std::runtime_error("failed: " + command);
    }
    // Both names are in the same directory, so the rename replaces the target in one step, and a
    // process that finds the final name sees a complete file.
    std::filesystem::rename(tmp, mp3);
    return mp3;
}

namespace {

// Callback for mp3feed::feed; ctx is the OurDecode being filled. Calls with other results are
// dropped, so frames can be fewer than calls, and offsets, not indices, tell which frame is which.
void collect(void* ctx, const mp3feed::Call& call) {
    auto& out = *static_cast<OurDecode*>(ctx);
    if (call.result != ERR_MP3_NONE && call.result != ERR_MP3_MAINDATA_UNDERFLOW) {
        return;
    }
    OurFrame frame;
    frame.offset = call.offset;
    frame.result = call.result;
    // After an underflow the channel count comes from float_channels instead of the frame info.
    frame.channels = call.result == ERR_MP3_NONE ? call.info.nChans : call.float_channels;
    frame.samprate = call.info.samprate;
    frame.version = call.info.version;
    frame.pcm.assign(call.pcm.begin(), call.pcm.end());
    frame.pcm_float.assign(call.pcm_float.begin(), call.pcm_float.end());
    out.frames.push_back(std::move(frame));
}

}  // namespace

OurDecode decode_ours(const Bytes& stream, bool with_float, long long max_calls) {
    OurDecode out;
    mp3feed::Options options;
    options.float_tap = with_float;
    options.max_calls = max_calls;
    out.stats = mp3feed::feed(stream, options, collect, &out);
    return out;
}

std::vector<RefFrame> decode_mpg123(const Bytes& stream, const char* decoder) {
    // A function-local static runs the library's initialisation once per process, before the first
    // handle is made.
    static const bool initialised = mpg123_init() == MPG123_OK;
    (void)initialised;
    std::vector<RefFrame> frames;
    mpg123_handle* mh = mpg123_new(decoder, nullptr);
    if (mh == nullptr) {
        throw std::runtime_error("mpg123_new failed");
    }
    // With gapless trimming off and the info frame treated as ordinary audio, the output keeps the
    // encoder delay and padding, and frames are not shortened or left out on their account.
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_IGNORE_INFOFRAME | MPG123_FORCE_FLOAT | MPG123_QUIET,
                 0);
    // Clears the default formats, then allows float alone at the nine Layer III rates, in mono and
    // stereo, so each stream comes out at its own rate and channel count.
    mpg123_format_none(mh);
    for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L}) {
        mpg123_format(mh, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    mpg123_open_feed(mh);
    mpg123_feed(mh, stream.data(), stream.size());
    for (;;) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
        // A format change is reported without audio; the next call delivers the frame.
        if (r == MPG123_NEW_FORMAT) {
            continue;
        }
        // The whole stream was fed at once, so a request for more data means the end. An error
        // also ends the loop, and the frames decoded so far are returned.
        if (r != MPG123_OK) {
            break;
        }
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        mpg123_getformat(mh, &rate, &channels, &encoding);
        RefFrame frame;
        frame.offset = mpg123_framepos(mh);
        frame.channels = channels;
        frame.samprate = rate;
        const auto* f = reinterpret_cast<const float*>(audio);
        // The audio buffer belongs to the handle and is reused, so the samples are copied before
        // the next call.
        frame.pcm.assign(f, f + bytes / sizeof(float));
        frames.push_back(std::move(frame));
    }
    mpg123_delete(mh);
    return frames;
}

// Compares the common prefix and ignores extra samples in the longer vector. For {0.5, 0.25}
// against {0.5, 0, 1}, values grows by 2, sum_squares by 0.0625, and max becomes at least 0.25.
void Difference::add(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const double e = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum_squares += e * e;
        max = std::max(max, std::fabs(e));
    }
    values += static_cast<long long>(n);
    ++frames;
}

// Returns 0 when nothing was compared, so a test should check values as well before it takes 0 for
// a match.
double Difference::rms() const {
    return values > 0 ? std::sqrt(sum_squares / static_cast<double>(values)) : 0.0;
}

}  // namespace mp3test
