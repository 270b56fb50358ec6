// Streaming playback of one file: fill the stream buffer, start the audio, refill it while the
// callback drains it.
//
// The callback (audio interrupt) consumes from read_ptr while this file refills
// behind it. A refill masks the audio interrupt only for its two short updates of
// the shared state: the move of the unconsumed bytes to the buffer's start, and
// the count update after the read. The read itself runs unmasked; meanwhile the
// callback may go on consuming the bytes before the read's destination, which
// the read never touches, and the count update adds only what the read brought.
//
// The audio clock follows the file: the set-up values are those of the sample rate of
// its first frame (stream_start.h), before the start and again after the stop.
#include <cstring>

#include "Audio.h"
#include "now_playing.h"
#include "player.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "stream_start.h"

unsigned char file_read_buffer[kStreamBufferSize];
unsigned char* read_ptr = file_read_buffer;
volatile int32_t bytes_left = 0;
volatile int32_t stream_starved = 0;
FIL file;
HMP3Decoder hMP3Decoder = nullptr;
int32_t stream_rate_hz = 0;

bool button_pressed() {
    return (GPIOA->IDR & 0x1u) != 0;
}

namespace {

// A stretch of a file in which no frame decodes ends it as a failed read does: zeros, or
// junk that only looks like frame headers, would play as silence for as long as they
// last. The stretch is bounded twice. In bytes read into the stream, for junk without sync
// words, which the callback drops a buffer at a time: 1 MiB, plus a buffer's worth of
// bytes read but not yet looked at. And in the driver's requests, for junk that holds a
// header every few bytes and so drains at a few bytes a request: 192 requests are 5 s of
// audio at 1152 samples a block and 44.1 kHz (2.5 s at MPEG-2's 576). Either bound is far
// past what a real file holds between two frames that decode: a few frames whose main
// data lies before a cut, a tag the reader did not know.
constexpr uint32_t kJunkBytes = (1u << 20) + kStreamBufferSize;
constexpr uint32_t kJunkRequests = 192;

struct SinceFrame {
    uint32_t frames;    // frames_decoded when the stretch began
    uint32_t requests;  // audio_requests then
    uint32_t bytes;     // read into the stream since
};
SinceFrame since_frame;

void start_stretch(uint32_t bytes) {
    since_frame = SinceFrame{frames_decoded, audio_requests, bytes};
}

bool no_frame_for_too_long() {
    if (frames_decoded != since_frame.frames) {
        start_stretch(0);
        return false;
    }
    return since_frame.bytes >= kJunkBytes ||
           audio_requests - since_frame.requests >= kJunkRequests;
}

// Makes `count` freshly read bytes behind the unconsumed ones visible to the callback.
void add_to_stream(UINT count) {
    audio_irq_mask();
    bytes_left = bytes_left + static_cast<int32_t>(count);
    stream_starved = 0;
    audio_irq_unmask();
}

enum class Refill { kFull, kEndOfFile, kFailed };

// Moves the unconsumed bytes to the buffer's start and reads behind them up to its end.
Refill refill() {
    audio_irq_mask();
    const int32_t left = bytes_left;
    std::memmove(file_read_buffer, read_ptr, static_cast<size_t>(left));
    read_ptr = file_read_buffer;
    audio_irq_unmask();

    const UINT btr = static_cast<UINT>(kStreamBufferSize - left);
    UINT br = 0;
    const FRESULT res = f_read(&file, file_read_buffer + left, btr, &br);
    if (res != FR_OK) {
        return Refill::kFailed;
    }
    add_to_stream(br);
    since_frame.bytes += br;
    return br < btr ? Refill::kEndOfFile : Refill::kFull;
}

enum class Wait { kRoom, kStarved, kPressed, kJunk };

// Waits for the callback: until it leaves room for a refill, or finds no complete frame in
// what is left (once the file has ended, only that). A press ends the wait at once, and so
// does a file in which nothing has decoded for too long.
Wait wait_for_callback(bool at_end) {
    for (;;) {
        if (button_pressed()) {
            return Wait::kPressed;
        }
        if (no_frame_for_too_long()) {
            return Wait::kJunk;
        }
        if (stream_starved != 0) {
            return Wait::kStarved;
        }
        if (!at_end && bytes_left < kRefillThreshold) {
            return Wait::kRoom;
        }
        now_playing_step();
        audio_idle();
    }
}

}  // namespace

void play_mp3(char* filename) {
    bytes_left = kStreamBufferSize;
    read_ptr = file_read_buffer;

    if (f_open(&file, filename, FA_READ) != FR_OK) {
        return;
    }

    char szArtist[kTagTextSize];
    char szTitle[kTagTextSize];
    szArtist[0] = '\0';
    szTitle[0] = '\0';
    if (Mp3ReadId3V2Tag(&file, szArtist, kTagTextSize, szTitle, kTagTextSize) ==
        kTagStoppedByButton) {
        // Pressed before any audio: the file ends without it.
        f_close(&file);
        while (button_pressed()) {
            audio_idle();
        }
        return;
    }

    // Only what the initial read delivered counts: whatever else the buffer holds
    // belongs to an earlier file.
    UINT br = 0;
    if (f_read(&file, file_read_buffer, kStreamBufferSize, &br) != FR_OK) {
        f_close(&file);
        return;
    }
    const StreamStart start = examine_stream_start(file_read_buffer, static_cast<int>(br));
    read_ptr = file_read_buffer + start.skip;
    bytes_left = static_cast<int32_t>(br) - start.skip;
    stream_starved = 0;
    stream_rate_hz = start.rate_hz;
    bool at_end = br < static_cast<UINT>(kStreamBufferSize);
    const stm32f4::board::AudioClock& clock = stm32f4::board::audio_clock_for(start.rate_hz);
    start_stretch(br);

    hMP3Decoder = MP3InitDecoder();
    now_playing_track(filename, szTitle, szArtist);

    InitializeAudio(clock.plln, clock.pllr, clock.i2sdiv, clock.odd);
    SetAudioVolume(kPlayVolume);
    PlayAudioWithCallback(AudioCallback, nullptr);

    for (;;) {
        const Wait wait = wait_for_callback(at_end);
        if (wait == Wait::kPressed || wait == Wait::kJunk) {
            break;
        }
        if (at_end) {
            // The rest of the file was in the buffer: played out to its last complete frame.
            break;
        }
        if (bytes_left >= kRefillThreshold) {
            // The decoder is stuck on a full window: no refill can help.
            break;
        }
        const Refill result = refill();
        if (result == Refill::kFailed || button_pressed()) {
            break;
        }
        at_end = result == Refill::kEndOfFile;
    }

    StopAudio();
    InitializeAudio(clock.plln, clock.pllr, clock.i2sdiv, clock.odd);
    SetAudioVolume(0);
    f_close(&file);

    while (button_pressed()) {
        audio_idle();
    }
}
