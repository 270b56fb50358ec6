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
// storage (about 12 KiB): every call resets and returns that same one, so a previously
// handed-out handle is reset too. No heap is used; this never returns NULL.
HMP3Decoder MP3InitDecoder(void);

// Nothing to release (the storage is static); detaches a test tap. The handle stays
// usable until the next MP3InitDecoder.
void MP3FreeDecoder(HMP3Decoder decoder);

// Offset of the first real Layer III frame header in buf[0..nBytes): MPEG-1, 2 or 2.5,
// layer III, bit-rate index not 15, sample-rate index not 3. When the frame's length is
// known and the bytes after it are among the nBytes, they must start another such
// header (or an ID3/TAG/APE tag), so that junk before the first frame is skipped.
// Returns -1 when there is none.
int MP3FindSyncWord(unsigned char* buf, int nBytes);

// Decodes the one frame at *inbuf (its header at offset 0) into outbuf: interleaved
// signed 16-bit, rounded to nearest (ties to even) and saturated; outbuf must hold
// outputSamps values (at most 2304). useSize is ignored (0 in this system).
//   ERR_MP3_NONE                 frame decoded; *inbuf and *bytesLeft moved past it.
//   ERR_MP3_MAINDATA_UNDERFLOW   the frame needs bit-reservoir bytes the decoder does not
//                                have (stream start, after a cut): outbuf gets outputSamps
//                                zeros, the frame is consumed and its data kept for the
//                                next frames. MP3GetLastFrameInfo describes it.
//   ERR_MP3_INDATA_UNDERFLOW     fewer than 4 bytes, or the frame is not all there:
//                                nothing is consumed.
//   ERR_MP3_INVALID_FRAMEHEADER  no valid header at *inbuf (or a free-format length too
//                                short for the side information): 1 byte is consumed.
//   ERR_MP3_FREE_BITRATE_SYNC    free format whose length is unknown: no matching sync
//                                word follows among the bytes and none was seen before.
//                                1 byte is consumed. (Free-format frames decode when the
//                                next frame's header is among the bytes, and the last one
//                                of a stream with the length learnt from earlier frames.)
//   ERR_MP3_INVALID_SIDEINFO     the side information cannot be right (window switching
//                                with block type 0, big_values over 288, granules longer
//                                than the bits present): the frame is consumed, nothing
//                                is written, its data is kept for the reservoir.
//   ERR_MP3_NULL_POINTER         a NULL argument; nothing is consumed.
// CRC words are stepped over and not checked. Xing/Info frames decode as silence.
int MP3Decode(HMP3Decoder decoder, unsigned char** inbuf, int* bytesLeft, short* outbuf,
              int useSize);

// The description of the last frame that decoded (or underflowed).
void MP3GetLastFrameInfo(HMP3Decoder decoder, MP3FrameInfo* info);

#ifdef __cplusplus
}
#endif
