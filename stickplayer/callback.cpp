// The audio decode callback: one frame from the stream buffer into the slot's sample array, per
// request.
#include <cstring>

#include "Audio.h"
#include "player.h"
#include "stm32f4xx_gpio.h"

MP3FrameInfo mp3FrameInfo;
volatile uint32_t audio_requests = 0;
volatile uint32_t frames_decoded = 0;

namespace {

// A Layer III frame has at most 1152 samples per channel.
constexpr int kMaxFrameValues = 2 * 1152;
// A frame header may straddle the window's end: keep its start for the next refill.
constexpr int32_t kKeepAfterFailedSync = 3;

// Word-aligned, so that the decoder on the M4 writes its PCM with block stores.
alignas(4) int16_t audio_buffer0[kAudioArrayValues];
alignas(4) int16_t audio_buffer1[kAudioArrayValues];

// Silence of the last decoded frame's length, so that the stream keeps its pace.
void hand_over_silence(int16_t* samples) {
    std::memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(mp3FrameInfo.outputSamps));
    ProvideAudioBuffer(samples, mp3FrameInfo.outputSamps);
}

}  // namespace

extern "C" void AudioCallback(void* context, int buffer) {
    (void)context;
    audio_requests = audio_requests + 1;
    int16_t* samples;
    if (buffer != 0) {
        GPIO_SetBits(GPIOD, GPIO_Pin_13);
        GPIO_ResetBits(GPIOD, GPIO_Pin_14);
        samples = audio_buffer0;
    } else {
        GPIO_SetBits(GPIOD, GPIO_Pin_14);
        GPIO_ResetBits(GPIOD, GPIO_Pin_13);
        samples = audio_buffer1;
    }

    int left = bytes_left;
    const int offset = MP3FindSyncWord(read_ptr, left);
    if (offset < 0) {
        // Nothing here starts a frame: let the file player bring more bytes.
        const int drop = left > kKeepAfterFailedSync ? left - kKeepAfterFailedSync : 0;
        read_ptr += drop;
        bytes_left = left - drop;
        stream_starved = 1;
        return;
    }
    read_ptr += offset;
    left -= offset;

    unsigned char* const frame = read_ptr;
    const int err = MP3Decode(hMP3Decoder, &read_ptr, &left, samples, 0);
    bytes_left = left;

    if (err == ERR_MP3_NONE) {
        MP3FrameInfo info;
        MP3GetLastFrameInfo(hMP3Decoder, &info);
        const int n = info.outputSamps;
        const int limit = info.nChans == 1 ? kMaxFrameValues / 2 : kMaxFrameValues;
        if (n < 0 || n > limit) {
            return;  // not a frame the arrays were sized for; hand over nothing
        }
        if (stream_rate_hz != 0 && info.samprate != stream_rate_hz) {
            // A frame of another rate (a splice) would play at the wrong pitch and speed:
            // silence in its place.
            hand_over_silence(samples);
            return;
        }
        mp3FrameInfo = info;
        frames_decoded = frames_decoded + 1;
        if (mp3FrameInfo.nChans == 1) {
            for (int i = n - 1; i >= 0; --i) {
                samples[2 * i] = samples[i];
                samples[2 * i + 1] = samples[i];
            }
            mp3FrameInfo.outputSamps = 2 * n;
        }
        ProvideAudioBuffer(samples, mp3FrameInfo.outputSamps);
    } else if (err == ERR_MP3_MAINDATA_UNDERFLOW) {
        // The frame needs data the decoder never had: a block of silence, of the length
        // the last decoded frame gave, keeps the stream's pace.
        hand_over_silence(samples);
    } else if (err == ERR_MP3_INDATA_UNDERFLOW) {
        stream_starved = 1;
    } else if (read_ptr == frame && left > 0) {
        // The decoder promises to move past a frame it rejects; should it not, step
        // over the sync word so that no byte is tried for ever.
        read_ptr += 1;
        bytes_left = left - 1;
    }
}
