// The start of a file's stream: the first frame's sample rate, and the encoder's information
// frame, which holds no audio.
//
// Encoders that write a Xing/Info tag (in the side-information slot after the header)
// or a VBRI tag (32 bytes after the header) put it in a frame of its own, whose main
// data is all zero. Decoded, it is one frame of silence at every file start; skipped,
// the first sample played is the stream's first sample of audio.
#include "stream_start.h"

#include <cstring>

#include "mp3dec.h"

namespace {

// Sample rates by version (MPEG-1, MPEG-2, MPEG-2.5) and the header's rate index.
constexpr int32_t kSampleRates[3][3] = {
    {44'100, 48'000, 32'000},
    {22'050, 24'000, 16'000},
    {11'025, 12'000, 8'000},
};
// Layer III bit rates in kbit/s by the header's index (0 is free format, 15 forbidden).
// clang-format off
constexpr int16_t kBitRatesMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int16_t kBitRatesMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
// clang-format on

constexpr int kHeaderBytes = 4;
constexpr int kCrcBytes = 2;
constexpr int kVbriOffset = kHeaderBytes + 32;
constexpr int kTagBytes = 4;

struct Header {
    int32_t rate_hz = 0;
    int length = 0;      // bytes of the whole frame; 0 for free format
    int tag_offset = 0;  // where a Xing/Info tag starts: after the header, CRC and side information
};

// The header at p, which the sync search has already accepted as Layer III.
bool parse_header(const unsigned char* p, Header& h) {
    const int id = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    const int bit_rate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || id == 1 || ((p[1] >> 1) & 3) != 1 ||
        bit_rate_index == 15 || rate_index == 3) {
        return false;
    }
    const int version = id == 3 ? 0 : id == 2 ? 1 : 2;
    const bool mono = (p[3] >> 6) == 3;
    const bool crc = (p[1] & 1) == 0;
    h.rate_hz = kSampleRates[version][rate_index];
    const int kbps = (version == 0 ? kBitRatesMpeg1 : kBitRatesMpeg2)[bit_rate_index];
    const int padding = (p[2] >> 1) & 1;
    h.length = kbps == 0 ? 0 : (version == 0 ? 144'000 : 72'000) * kbps / h.rate_hz + padding;
    const int side_info = version == 0 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    h.tag_offset = kHeaderBytes + (crc ? kCrcBytes : 0) + side_info;
    return true;
}

bool tag_at(const unsigned char* frame, int offset, const char* tag) {
    return std::memcmp(frame + offset, tag, kTagBytes) == 0;
}

}  // namespace

StreamStart examine_stream_start(const unsigned char* bytes, int count) {
    StreamStart start;
    if (bytes == nullptr || count < kHeaderBytes) {
        return start;
    }
    // The decoder's own search: a Layer III header whose successor, where the bytes
    // reach it, is one too; it only reads the bytes.
    const int offset = MP3FindSyncWord(const_cast<unsigned char*>(bytes), count);
    Header h;
    if (offset < 0 || count - offset < kHeaderBytes || !parse_header(bytes + offset, h)) {
        return start;
    }
    start.rate_hz = h.rate_hz;
    // Only a frame the bytes hold whole can be stepped over.
    const unsigned char* frame = bytes + offset;
    if (h.length == 0 || h.length > count - offset) {
        return start;
    }
    const bool xing = h.tag_offset + kTagBytes <= h.length &&
                      (tag_at(frame, h.tag_offset, "Xing") || tag_at(frame, h.tag_offset, "Info"));
    const bool vbri = kVbriOffset + kTagBytes <= h.length && tag_at(frame, kVbriOffset, "VBRI");
    if (xing || vbri) {
        start.skip = offset + h.length;
    }
    return start;
}
