// mp3dec: decodes an MP3 file through the decoder's public API exactly as the player feeds it.
#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "mp3feed/feed.h"
#include "stick_cli/cli.h"

namespace {

// The caller prints the number beside the name, so a code that falls to the default can still be
// told apart.
const char* result_name(int code) {
    switch (code) {
        case ERR_MP3_NONE:
            return "ERR_MP3_NONE";
        case ERR_MP3_INDATA_UNDERFLOW:
            return "ERR_MP3_INDATA_UNDERFLOW";
        case ERR_MP3_MAINDATA_UNDERFLOW:
            return "ERR_MP3_MAINDATA_UNDERFLOW";
        case ERR_MP3_FREE_BITRATE_SYNC:
            return "ERR_MP3_FREE_BITRATE_SYNC";
        case ERR_MP3_OUT_OF_MEMORY:
            return "ERR_MP3_OUT_OF_MEMORY";
        case ERR_MP3_NULL_POINTER:
            return "ERR_MP3_NULL_POINTER";
        case ERR_MP3_INVALID_FRAMEHEADER:
            return "ERR_MP3_INVALID_FRAMEHEADER";
        case ERR_MP3_INVALID_SIDEINFO:
            return "ERR_MP3_INVALID_SIDEINFO";
        case ERR_MP3_INVALID_SCALEFACT:
            return "ERR_MP3_INVALID_SCALEFACT";
        case ERR_MP3_INVALID_HUFFCODES:
            return "ERR_MP3_INVALID_HUFFCODES";
        case ERR_MP3_INVALID_DEQUANTIZE:
            return "ERR_MP3_INVALID_DEQUANTIZE";
        case ERR_MP3_INVALID_IMDCT:
            return "ERR_MP3_INVALID_IMDCT";
        case ERR_MP3_INVALID_SUBBAND:
            return "ERR_MP3_INVALID_SUBBAND";
        case ERR_UNKNOWN:
            return "ERR_UNKNOWN";
        default:
            return "unlisted code";
    }
}

// The argument is the decoder's own numbering, which starts at 0 for MPEG-1.
const char* version_name(int version) {
    switch (version) {
        case 0:
            return "MPEG-1";
        case 1:
            return "MPEG-2";
        case 2:
            return "MPEG-2.5";
        default:
            return "MPEG-?";
    }
}

// The output, written as the decode goes (a whole stream's PCM is never held).
struct Run {
    bool native = false;
    bool want_float = false;
    bool raw = false;
    std::string path;  // empty: no output
    mp3feed::Handover handover;
    int channels = 0;  // of the output
    // 0 also means that no frame has decoded yet; on_call() tests it to recognise the first one.
    int samprate = 0;  // of the first decoded frame
    bool format_changed = false;
    MP3FrameInfo first{};
    // Set only for raw output to a path; it may be stdout, which finish_output() must not close.
    std::FILE* raw_out = nullptr;
    // Stays null until emit() has values to write, or until finish_output() if it never had any.
    SNDFILE* wav = nullptr;
    bool failed = false;  // a write went wrong
};

// The WAV's format is the first decoded frame's, so it is opened with the first output.
bool open_wav(Run& run) {
    // The fallback rate and channel count serve a WAV opened before any decoded frame has set
    // them, as when finish_output() writes an empty file.
    SF_INFO info{};
    info.samplerate = run.samprate > 0 ? run.samprate : 44100;
    info.channels = run.channels > 0 ? run.channels : 2;
    info.format = SF_FORMAT_WAV | (run.want_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    run.wav = sf_open(run.path.c_str(), SFM_WRITE, &info);
    return run.wav != nullptr;
}

// Writes one block of interleaved values to whichever output is open. After the first failure
// later blocks are dropped, and finish_output() reports it.
template <typename T>
void emit(Run& run, std::span<const T> values) {
    if (run.path.empty() || run.failed || values.empty()) {
        return;
    }
    if (run.raw) {
        // Plain assignment cannot hide an earlier failure, because the function has already
        // returned if failed was set.
        run.failed =
            std::fwrite(values.data(), sizeof(T), values.size(), run.raw_out) != values.size();
        return;
    }
    if (run.wav == nullptr && !open_wav(run)) {
        run.failed = true;
        return;
    }
    // libsndfile counts frames, one value per channel: 2304 values in 2 channels are 1152 frames.
    // The channel count must be set before this, or the division is by zero.
    const auto frames = static_cast<sf_count_t>(values.size() / static_cast<size_t>(run.channels));
    sf_count_t written = 0;
    // Each write function takes one sample type, so the branch for the other type must be
    // discarded at compile time.
    if constexpr (std::is_same_v<T, float>) {
        written = sf_writef_float(run.wav, values.data(), frames);
    } else {
        written = sf_writef_short(run.wav, values.data(), frames);
    }
    run.failed = written != frames;
}

// The sink given to feed(), with the Run as ctx. It runs for failed decoder calls as well as good
// ones. The format is recorded before anything is emitted, since emit() divides by the channel
// count and open_wav() puts it in the header.
void on_call(void* ctx, const mp3feed::Call& call) {
    auto& run = *static_cast<Run*>(ctx);
    if (call.result == ERR_MP3_NONE) {
        if (run.samprate == 0) {
            run.samprate = call.info.samprate;
            run.first = call.info;
            run.channels = run.native ? call.info.nChans : 2;
        } else if (call.info.samprate != run.first.samprate ||
                   call.info.nChans != run.first.nChans) {
            // Only noted for the statistics; the output goes on.
            run.format_changed = true;
        }
    }
    // No test of the result is needed: pcm_float is empty unless the tap ran in this call, and
    // emit() ignores an empty block.
    if (run.want_float) {
        if (run.channels == 0 && call.float_channels > 0) {
            run.channels = call.float_channels;
        }
        emit(run, call.pcm_float);
        return;
    }
    if (run.native) {
        emit(run, call.pcm);
        return;
    }
    // Failed calls go through as well, because block() decides which of them become silence and
    // which give nothing.
    emit(run, run.handover.block(call));
}

// Closes the output; with nothing decoded, a WAV is still written (empty).
bool finish_output(Run& run) {
    if (run.path.empty()) {
        return true;
    }
    if (run.raw) {
        // Buffered samples may fail to reach the file only now, so the flush or close counts as
        // part of writing. It comes before the test of failed, so a file is closed even after a
        // bad write.
        const bool flushed =
            run.path == "-" ? std::fflush(run.raw_out) == 0 : std::fclose(run.raw_out) == 0;
        return flushed && !run.failed;
    }
    // After a failed open or write, a second open is not tried.
    if (run.wav == nullptr && !run.failed && !open_wav(run)) {
        return false;
    }
    // sf_close() returns 0 on success. It is called before failed is looked at, so the handle is
    // released in either case.
    const bool closed = run.wav == nullptr || sf_close(run.wav) == 0;
    return closed && !run.failed;
}

}  // namespace

// Reads the whole input, prepares the output, lets feed() drive on_call(), prints the statistics
// and closes the output. The exit status is then chosen in a fixed order: an output that could not
// be written, a broken decoder contract, no decoded frame, success.
int main(int argc, char** argv) {
    CLI::App app{
        "Decodes an MP3 file through the decoder's public API the way the player feeds it:\n"
        "an 8192-byte window refilled below 4096 bytes, sync search, one frame per call.\n"
        "The 16-bit output is what the player hands to the audio driver: the encoder's\n"
        "information frame (Xing, Info, VBRI) at the start stepped over, decoded frames,\n"
        "mono widened to two channels, main-data underflow frames and frames at another\n"
        "rate than the first as silence of the previous block's length (none before the\n"
        "first decoded frame), nothing for other errors. --native and --float give every\n"
        "decoded frame as the decoder makes it. Statistics go to standard error."};
    std::string input;
    std::string output;
    bool raw = false;
    bool want_float = false;
    bool native = false;
    bool quiet = false;
    app.add_option("input", input, "MP3 file")->required();
    app.add_option("output", output, "WAV file to write (with --raw: raw samples, '-' for stdout)");
    app.add_flag("--raw", raw, "write raw little-endian samples instead of WAV");
    app.add_flag("--float", want_float,
                 "write the decoder's float output (full scale 1.0, before rounding) of every call "
                 "that produced output, in the stream's own channels");
    app.add_flag("--native", native,
                 "16-bit output in the stream's own channels, only decoded frames");
    app.add_flag("-q,--quiet", quiet, "print nothing unless something is wrong");
    app.footer(stick_cli::exit_status_help(
        "the decoder broke its contract with the player",
        "the input cannot be read or no frame of it decodes; the output cannot be written"));
    // A negative value means go on; anything else is the exit status to return.
    const int parsed = stick_cli::parse(app, argc, argv);
    if (parsed >= 0) {
        return parsed;
    }

    // Opening at the end lets tellg() give the size. errno is saved at once because the calls that
    // follow may change it.
    std::ifstream in(input, std::ios::binary | std::ios::ate);
    const int open_errno = errno;
    std::error_code ec;
    // Tested separately because on some systems a directory opens as a stream without an error.
    if (std::filesystem::is_directory(input, ec)) {
        std::cerr << "mp3dec: cannot read " << stick_cli::file_error(input, EISDIR) << "\n";
        return stick_cli::kInput;
    }
    // A stream that did not open gives an empty vector, and it is still in the failed state at the
    // test below.
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in) {
        std::cerr << "mp3dec: cannot read " << stick_cli::file_error(input, open_errno) << "\n";
        return stick_cli::kInput;
    }
    // Fails if fewer bytes arrive than the size promised. An empty file passes and is reported
    // after decoding, as having no frame.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        std::cerr << "mp3dec: cannot read " << input << "\n";
        return stick_cli::kInput;
    }

    Run run;
    run.native = native;
    run.want_float = want_float;
    run.raw = raw;
    run.path = output;
    // A bad output path is reported before any decoding. A raw file is opened here; a WAV is only
    // checked, as its header needs the format of the stream.
    if (!output.empty()) {
        std::string error;
        if (raw) {
            run.raw_out = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
            if (run.raw_out == nullptr) {
                std::cerr << "mp3dec: cannot write " << stick_cli::file_error(output, errno) << "\n";
                return stick_cli::kInput;
            }
        } else if (!stick_cli::check_writable(output, error)) {
            std::cerr << "mp3dec: " << error << "\n";
            return stick_cli::kInput;
        }
    }
    mp3feed::Options options;
    options.float_tap = want_float;
    // With --native or --float the stream's start is not examined, so no information frame is
    // stepped over and no rate is set for comparison.
    options.as_player = !native && !want_float;
    const mp3feed::Stats stats = mp3feed::feed(bytes, options, on_call, &run);

    // A fault prints the statistics even with --quiet.
    if (!quiet || stats.fault != mp3feed::Fault::kNone) {
        std::cerr << "frames decoded: " << stats.frames << "\n";
        for (const auto& [code, count] : stats.errors) {
            std::cerr << "  " << result_name(code) << " (" << code << "): " << count << "\n";
        }
        if (stats.any_frame) {
            const MP3FrameInfo& f = stats.first_info;
            std::cerr << "format: " << version_name(f.version) << " layer " << f.layer << ", "
                      << f.samprate << " Hz, " << f.nChans
                      << (f.nChans == 1 ? " channel, " : " channels, ") << f.bitrate / 1000
                      << " kbps, " << f.outputSamps << " values per frame"
                      << (run.format_changed ? " (changes within the stream)" : "") << "\n";
        } else {
            std::cerr << "format: no frame decoded\n";
        }
        std::cerr << "bytes skipped by sync search: " << stats.bytes_skipped << "\n";
        if (stats.fault != mp3feed::Fault::kNone) {
            std::cerr << "decoder contract broken at offset " << stats.fault_offset << ": "
                      << mp3feed::fault_name(stats.fault) << "\n";
        }
    }
    // Runs before the fault is turned into a status, so what was decoded up to the fault is still
    // closed properly.
    if (!finish_output(run)) {
        std::cerr << "mp3dec: cannot write " << output << "\n";
        return stick_cli::kInput;
    }
    if (stats.fault != mp3feed::Fault::kNone) {
        return stick_cli::kFault;
    }
    // By now a WAV output exists, without samples if no block was emitted.
    if (!stats.any_frame) {
        std::cerr << "mp3dec: no frame of " << input << " decodes: not an MP3 stream\n";
        return stick_cli::kInput;
    }
    return stick_cli::kOk;
}
