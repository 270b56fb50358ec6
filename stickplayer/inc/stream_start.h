// What the start of a file's stream tells the player before the decoder sees it: the sample
// rate, and how many bytes lead up to the first frame of audio.
#pragma once

#include <cstdint>

struct StreamStart {
    // Of the first valid frame header (confirmed by the next one where the bytes hold
    // it); 0 when the bytes hold no frame.
    int32_t rate_hz = 0;
    // Bytes to drop ahead of the first frame of audio: 0, or the end of the encoder's
    // information frame (Xing, Info or VBRI) when the stream starts with one.
    int skip = 0;
};

// Looks at the first `count` bytes of a stream, as the initial fill holds them. Reads only.
StreamStart examine_stream_start(const unsigned char* bytes, int count);
