// stickplayer-sim --wav-dir: one WAV per played file, each at the rate its samples went out at.
//
// The run's WAV keeps every sample in one file at one rate; with files of several rates
// on a stick a listener hears each at its own rate only here. A file's WAV holds what
// played from its PlayAudioWithCallback to its StopAudio, at the rate the stream ran at
// (the driver's clock from the set-up values, or the I2S model's from its registers),
// rounded to the hertz: 47 991 Hz for a 48 kHz file.
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "run.h"

namespace player_sim {
namespace {

struct FileWavs {
    std::string dir;
    std::string next_path;  // of the file playing, until its first samples open its WAV
    SNDFILE* wav = nullptr;
    int count = 0;
};

FileWavs& fw() {
    static FileWavs w;
    return w;
}

// "/Track 01.mp3", the 3rd played -> "003-Track_01.mp3.wav".
std::string wav_name(int index, const std::string& path) {
    std::string name;
    for (char c : path.substr(path.empty() || path[0] != '/' ? 0 : 1)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03d-", index);
    return prefix + name + ".wav";
}

}  // namespace

bool file_wavs_open(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        error = "cannot make the folder " + dir + " for --wav-dir";
        return false;
    }
    fw().dir = dir;
    return true;
}

void file_wav_begin(const std::string& path) {
    FileWavs& w = fw();
    if (w.dir.empty()) {
        return;
    }
    file_wav_end();
    w.next_path = w.dir + "/" + wav_name(++w.count, path);
}

SNDFILE* open_stereo_wav(const std::string& path, uint64_t rate_millihz) {
    SF_INFO info{};
    info.samplerate = static_cast<int>((rate_millihz + 500) / 1000);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* wav = sf_open(path.c_str(), SFM_WRITE, &info);
    if (wav == nullptr) {
        std::fprintf(stderr, "stickplayer-sim: cannot write %s\n", path.c_str());
    }
    return wav;
}

void file_wav_frames(const int16_t* values, uint32_t frames, uint64_t rate_millihz) {
    FileWavs& w = fw();
    if (w.wav == nullptr && !w.next_path.empty() && rate_millihz > 0) {
        w.wav = open_stereo_wav(w.next_path, rate_millihz);
        w.next_path.clear();
    }
    if (w.wav != nullptr) {
        sf_writef_short(w.wav, values, frames);
    }
}

void file_wav_end() {
    FileWavs& w = fw();
    if (w.wav != nullptr) {
        sf_close(w.wav);
        w.wav = nullptr;
    }
    w.next_path.clear();
}

}  // namespace player_sim
