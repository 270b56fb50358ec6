// mp3dec: decodes an MP3 file through the decoder's public API exactly as the player feeds it.
#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "mp3feed/feed.h"

namespace {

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

struct Run {
    bool native = false;
    bool want_float = false;
    mp3feed::Handover handover;
    std::vector<short> pcm;
    std::vector<float> pcm_float;
    int channels = 0;  // of the output
    int samprate = 0;  // of the first decoded frame
    bool format_changed = false;
    MP3FrameInfo first{};
};

void on_call(void* ctx, const mp3feed::Call& call) {
    auto& run = *static_cast<Run*>(ctx);
    if (call.result == ERR_MP3_NONE) {
        if (run.samprate == 0) {
            run.samprate = call.info.samprate;
            run.first = call.info;
            run.channels = run.native ? call.info.nChans : 2;
        } else if (call.info.samprate != run.first.samprate ||
                   call.info.nChans != run.first.nChans) {
            run.format_changed = true;
        }
    }
    if (run.want_float) {
        run.pcm_float.insert(run.pcm_float.end(), call.pcm_float.begin(), call.pcm_float.end());
        if (run.channels == 0 && call.float_channels > 0) {
            run.channels = call.float_channels;
        }
        return;
    }
    if (run.native) {
        run.pcm.insert(run.pcm.end(), call.pcm.begin(), call.pcm.end());
        return;
    }
    const auto block = run.handover.block(call);
    run.pcm.insert(run.pcm.end(), block.begin(), block.end());
}

bool write_output(const Run& run, const std::string& path, bool raw) {
    const size_t count = run.want_float ? run.pcm_float.size() : run.pcm.size();
    const void* data = run.want_float ? static_cast<const void*>(run.pcm_float.data())
                                      : static_cast<const void*>(run.pcm.data());
    const size_t value_size = run.want_float ? sizeof(float) : sizeof(short);
    if (raw) {
        std::FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            return false;
        }
        const bool ok = std::fwrite(data, value_size, count, out) == count;
        return (path == "-" ? std::fflush(out) == 0 : std::fclose(out) == 0) && ok;
    }
    SF_INFO info{};
    info.samplerate = run.samprate > 0 ? run.samprate : 44100;
    info.channels = run.channels > 0 ? run.channels : 2;
    info.format = SF_FORMAT_WAV | (run.want_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (out == nullptr) {
        return false;
    }
    const auto frames = static_cast<sf_count_t>(count / static_cast<size_t>(info.channels));
    sf_count_t written = run.want_float ? sf_writef_float(out, run.pcm_float.data(), frames)
                                        : sf_writef_short(out, run.pcm.data(), frames);
    return sf_close(out) == 0 && written == frames;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Decodes an MP3 file through the decoder's public API the way the player feeds it:\n"
        "an 8192-byte window refilled below 4096 bytes, sync search, one frame per call.\n"
        "The 16-bit output is what the player hands to the audio driver: decoded frames,\n"
        "mono widened to two channels, main-data underflow frames as silence of the\n"
        "previous block's length (none before the first decoded frame), nothing for other\n"
        "errors. Statistics go to standard error."};
    std::string input;
    std::string output;
    bool raw = false;
    bool want_float = false;
    bool native = false;
    bool quiet = false;
    app.add_option("input", input, "MP3 file")->required()->check(CLI::ExistingFile);
    app.add_option("output", output, "WAV file to write (with --raw: raw samples, '-' for stdout)");
    app.add_flag("--raw", raw, "write raw little-endian samples instead of WAV");
    app.add_flag("--float", want_float,
                 "write the decoder's float output (full scale 1.0, before rounding) of every call "
                 "that produced output, in the stream's own channels");
    app.add_flag("--native", native,
                 "16-bit output in the stream's own channels, only decoded frames");
    app.add_flag("-q,--quiet", quiet, "print nothing unless something is wrong");
    CLI11_PARSE(app, argc, argv);

    std::ifstream in(input, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()))) {
        std::cerr << "mp3dec: cannot read " << input << "\n";
        return 2;
    }

    Run run;
    run.native = native;
    run.want_float = want_float;
    mp3feed::Options options;
    options.float_tap = want_float;
    const mp3feed::Stats stats = mp3feed::feed(bytes, options, on_call, &run);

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
    if (!output.empty() && !write_output(run, output, raw)) {
        std::cerr << "mp3dec: cannot write " << output << "\n";
        return 2;
    }
    return stats.fault == mp3feed::Fault::kNone ? 0 : 1;
}
