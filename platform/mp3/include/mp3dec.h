// Public interface of our MPEG audio Layer III decoder, as the player calls it.
#pragma once

#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HMP3Decoder;

enum {
    ERR_MP3_NONE = 0,
    ERR_MP3_INDATA_UNDERFLOW = -1,
    ERR_MP3_MAINDATA_UNDERFLOW = -2,
    ERR_MP3_FREE_BITRATE_SYNC = -3,
    ERR_MP3_OUT_OF_MEMORY = -4,
    ERR_MP3_NULL_POINTER = -5,
    ERR_MP3_INVALID_FRAMEHEADER = -6,
    ERR_MP3_INVALID_SIDEINFO = -7,
    ERR_MP3_INVALID_SCALEFACT = -8,
    ERR_MP3_INVALID_HUFFCODES = -9,
    ERR_MP3_INVALID_DEQUANTIZE = -10,
    ERR_MP3_INVALID_IMDCT = -11,
    ERR_MP3_INVALID_SUBBAND = -12,
    ERR_UNKNOWN = -9999
};

// Description of the last decoded frame.
typedef struct {
    int32_t bitrate;        // bits per second
    int32_t nChans;         // 1 or 2
    int32_t samprate;       // Hz
    int32_t bitsPerSample;  // 16
    int32_t outputSamps;    // samples per channel x channels
    int32_t layer;          // 3
    int32_t version;        // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
} MP3FrameInfo;

// Hands out the decoder in its initial state. There is one decoder in static
// storage: every call resets and returns that same one (no heap is used).
HMP3Decoder MP3InitDecoder(void);
void MP3FreeDecoder(HMP3Decoder decoder);

// Offset of the first valid Layer III frame header in buf[0..nBytes), or -1.
int MP3FindSyncWord(unsigned char* buf, int nBytes);

// Decodes the frame at *inbuf into outbuf (interleaved 16-bit). useSize is 0.
int MP3Decode(HMP3Decoder decoder, unsigned char** inbuf, int* bytesLeft, short* outbuf,
              int useSize);

void MP3GetLastFrameInfo(HMP3Decoder decoder, MP3FrameInfo* info);

#ifdef __cplusplus
}
#endif
