// Host decode speed of our decoder against libmpg123 (generic and default decoders) and libmad on
// the same streams.
#include <benchmark/benchmark.h>
#include <mad.h>
#include <mpg123.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mp3dec.h"

namespace {

// Filled once by main before the benchmarks run and only read by them, so file access is in none
// of the timings.
std::vector<unsigned char> g_stream;

// Our decoder, fed the way the player feeds it: an 8192-byte window refilled below 4096.
long long decode_ours(const std::vector<unsigned char>& s, long long& checksum) {
    static unsigned char window[8192];
    static short pcm[4096];
    HMP3Decoder decoder = MP3InitDecoder();
    size_t next = 0;
    int left = 0;
    unsigned char* ptr = window;
    long long frames = 0;
    for (;;) {
        // The unread bytes move to the front before new ones are appended. With 3000 left, up to
        // 5192 more are copied in and the window is full again at 8192.
        if (left < 4096 && next < s.size()) {
            // The two ranges can overlap, so this has to be memmove.
            std::memmove(window, ptr, static_cast<size_t>(left));
            const size_t take =
                std::min(s.size() - next, sizeof(window) - static_cast<size_t>(left));
            std::memcpy(window + left, s.data() + next, take);
            next += take;
            left += static_cast<int>(take);
            ptr = window;
        }
        const int sync = MP3FindSyncWord(ptr, left);
        if (sync < 0) {
            break;
        }
        ptr += sync;
        left -= sync;
        const int r = MP3Decode(decoder, &ptr, &left, pcm, 0);
        // An underflow is the end only when the whole stream has gone through the window; before
        // that the loop goes round to the refill.
        if (r == ERR_MP3_INDATA_UNDERFLOW) {
            if (next >= s.size()) {
                break;
            }
            continue;
        }
        // Other errors are not counted and do not stop the loop; the search for a sync word
        // resumes from where the decoder left ptr and left.
        if (r == ERR_MP3_NONE) {
            ++frames;
            checksum += pcm[100];
        }
    }
    MP3FreeDecoder(decoder);
    return frames;
}

// Hands libmpg123 the whole stream in one feed, without the window that decode_ours maintains. A
// null decoder name selects the library's default.
long long decode_mpg123(const std::vector<unsigned char>& s, const char* decoder,
                        long long& checksum) {
    mpg123_handle* mh = mpg123_new(decoder, nullptr);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clears the accepted formats so that only those added below remain: signed 16-bit output,
    // mono or stereo, at the nine listed rates. Without this the library could choose another
    // sample encoding and the work compared would differ.
    mpg123_format_none(mh);
    for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L}) {
        mpg123_format(mh, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    mpg123_open_feed(mh);
    mpg123_feed(mh, s.data(), s.size());
    long long frames = 0;
    for (;;) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
        // Announces the output format and carries no frame to count; the next call goes on with
        // the decoding.
        if (r == MPG123_NEW_FORMAT) {
            continue;
        }
        // Running out of input also ends here, as MPG123_NEED_MORE, because nothing more is fed.
        if (r != MPG123_OK) {
            break;
        }
        ++frames;
        // audio points to bytes, so this adds the single byte at offset 200, where 16-bit value
        // number 100 starts. The checksums keep the output in use; they cannot be compared between
        // decoders.
        checksum += bytes > 200 ? audio[200] : 0;
    }
    mpg123_delete(mh);
    return frames;
}

long long decode_mad(const std::vector<unsigned char>& s, long long& checksum) {
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, s.data(), s.size());
    long long frames = 0;
    for (;;) {
        if (mad_frame_decode(&frame, &stream) != 0) {
            // Recoverable errors, such as lost sync, let libmad carry on with the next frame.
            // Reaching the end of the buffer is not recoverable and so ends the loop.
            if (MAD_RECOVERABLE(stream.error)) {
                continue;
            }
            break;
        }
        // mad_frame_decode stops at subband samples; this step makes the PCM, which the other
        // decoders' calls already include.
        mad_synth_frame(&synth, &frame);
        ++frames;
        // libmad's samples are its own fixed-point values and are not converted to 16 bits here.
        checksum += synth.pcm.samples[0][100];
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return frames;
}

// Called after the timing loop, when the iteration count is final. frames is the count of one
// pass, so the rate uses frames times iterations: 1000 frames in 50 iterations over 2 s give 25000
// per second.
void report(benchmark::State& state, long long frames, long long checksum) {
    benchmark::DoNotOptimize(checksum);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// Each iteration decodes the whole stream with a new decoder, so creating and freeing it is timed
// too. frames is overwritten on each pass while checksum adds up over all of them.
void BM_ours(benchmark::State& state) {
    long long checksum = 0;
    long long frames = 0;
    for (auto _ : state) {
        frames = decode_ours(g_stream, checksum);
    }
    report(state, frames, checksum);
}

void BM_mpg123_generic(benchmark::State& state) {
    long long checksum = 0;
    long long frames = 0;
    for (auto _ : state) {
        frames = decode_mpg123(g_stream, "generic", checksum);
    }
    report(state, frames, checksum);
}

void BM_mpg123_default(benchmark::State& state) {
    long long checksum = 0;
    long long frames = 0;
    for (auto _ : state) {
        frames = decode_mpg123(g_stream, nullptr, checksum);
    }
    report(state, frames, checksum);
}

void BM_libmad(benchmark::State& state) {
    long long checksum = 0;
    long long frames = 0;
    for (auto _ : state) {
        frames = decode_mad(g_stream, checksum);
    }
    report(state, frames, checksum);
}

}  // namespace

BENCHMARK(BM_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mpg123_generic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mpg123_default)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libmad)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Takes the benchmark flags it knows out of argv, so the count checked next covers just the
    // program name and the stream.
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: mp3_host_bench [benchmark flags] STREAM.mp3\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    g_stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened and an empty one both end up here, as the iterators then yield
    // nothing.
    if (g_stream.empty()) {
        std::fprintf(stderr, "mp3_host_bench: cannot read %s\n", argv[1]);
        return 2;
    }
    // Must come before the first mpg123_new, which happens inside the benchmarks.
    mpg123_init();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
