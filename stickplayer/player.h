// What the player firmware's files share: the stream buffer, the open file, the decoder.
//
// Contexts: the main context (main loop, walk, tag reader, file player) and the
// audio interrupt (AudioCallback). Everything here is owned by one file and only
// touched from the other as its comment says.
#pragma once

#include <cstdint>

#include "ff.h"
#include "mp3dec.h"

inline constexpr int kStreamBufferSize = 8192;
inline constexpr int kRefillThreshold = 4096;  // refill once fewer bytes are left
inline constexpr int kAudioArrayValues = 4096;
inline constexpr int kPlayVolume = 175;
inline constexpr unsigned kTagTextSize = 120;
inline constexpr unsigned kPathSize = 200;
inline constexpr unsigned kLongNameSize = 256;

// Stream buffer (play.cpp), consumed by the callback. Invariant whenever the
// callback can run: the bytes_left bytes from read_ptr on lie inside the buffer
// and are the next unconsumed bytes of the file.
extern unsigned char file_read_buffer[kStreamBufferSize];
extern unsigned char* read_ptr;
extern volatile int32_t bytes_left;

// Set by the callback when the bytes_left bytes hold no complete frame it could
// decode; cleared by the file player, masked, each time it adds bytes. Once the file
// has ended, this is how the file player learns that nothing playable is left.
extern volatile int32_t stream_starved;

// Counted by the callback, read by the file player: the driver's requests, and the frames
// that decoded. A file in which nothing decodes for too long is ended with them (play.cpp).
extern volatile uint32_t audio_requests;
extern volatile uint32_t frames_decoded;

// The user button (PA0, read straight from its input register): 1 while pressed. Read by the
// file player while it waits for the callback and by the tag walk, so that a press ends
// the file within milliseconds whatever the stream.
bool button_pressed();

// Mp3ReadId3V2Tag's status when the walk stopped at a press of the button (0 and 1: the
// walk's end, a failed read or seek).
inline constexpr uint32_t kTagStoppedByButton = 2;

extern FIL file;
extern HMP3Decoder hMP3Decoder;
// The sample rate the audio is set up for (play.cpp, written while the audio is stopped):
// the callback plays only frames at this rate. 0 when the file's start showed none: then
// every frame plays.
extern int32_t stream_rate_hz;
extern MP3FrameInfo mp3FrameInfo;

// Milliseconds since start-up, counted by the tick (main.cpp).
extern volatile uint32_t time_var2;

FRESULT play_directory(const char* path, unsigned char seek);
// How many files play_directory would hand to the file player, by the same rule.
int count_mp3_files(const char* path);
void play_mp3(char* filename);
uint32_t Mp3ReadId3V2Tag(FIL* pInFile, char* pszArtist, uint32_t unArtistSize, char* pszTitle,
                         uint32_t unTitleSize);
uint32_t Mp3ReadId3V2Text(FIL* pInFile, uint32_t unDataLen, char* pszBuffer, uint32_t unBufferSize);
extern "C" void AudioCallback(void* context, int buffer);
