// Internal state and stage interfaces of the Layer III decoder (one static instance).
#pragma once

#include <cstdint>

#include "bitreader.h"
#include "mp3dec.h"

namespace mp3 {

inline constexpr int kMaxChannels = 2;
inline constexpr int kLines = 576;
inline constexpr int kReservoirBytes = 511;

enum class Version : uint8_t { kMpeg1 = 0, kMpeg2 = 1, kMpeg25 = 2 };

enum Mode : uint8_t { kStereo = 0, kJointStereo = 1, kDualChannel = 2, kMono = 3 };

struct FrameHeader {
    Version version;
    bool lsf;  // MPEG-2 or MPEG-2.5: one granule, LSF scalefactors
    bool crc;
    uint8_t bitrate_index;
    uint8_t samplerate_index;
    uint8_t padding;
    uint8_t mode;
    uint8_t mode_ext;
    uint8_t channels;
    uint8_t granules;
    uint8_t sfb_table;  // row of the scalefactor band tables
    int16_t side_bytes;
    int32_t samplerate;
    int32_t frame_bytes;  // 0 for free format until its length is known
};

struct GranuleChannel {
    uint16_t part2_3_length;
    uint16_t big_values;
    uint16_t scalefac_compress;
    uint8_t global_gain;
    uint8_t window_switching;
    uint8_t block_type;
    uint8_t mixed;
    uint8_t table_select[3];
    uint8_t subblock_gain[3];
    uint8_t region0_count;
    uint8_t region1_count;
    uint8_t preflag;
    uint8_t scalefac_scale;
    uint8_t count1_table;
};

struct SideInfo {
    uint16_t main_data_begin;
    uint8_t scfsi[kMaxChannels];
    GranuleChannel gr[2][kMaxChannels];
};

// One band (long) or band-and-window (short) in transmission order, sharing a gain.
// Transmitted line l of it goes to reordered index origin + l * stride, where the stride
// is 1 for the long bands, which come first, and 3 for the short ones, whose windows
// interleave.
struct Segment {
    float gain;
    int16_t origin;
    uint16_t end;  // transmitted line after the last one
};

using GranuleHook = void (*)(void* ctx, const float* const* pcm, int channels, int granule,
                             int granules);

struct Decoder {
    // Persistent across frames.
    float overlap[kMaxChannels][32][9];  // IMDCT overlap as transform values (see hybrid.cpp)
    uint8_t overlap_kind[kMaxChannels][32];  // window each subband's overlap belongs to
    float synth_ring[kMaxChannels][32][16];  // [DCT output index][slot]; host SSE: [slot][index]
    uint8_t synth_pos[kMaxChannels];
    uint8_t overlap_limit[kMaxChannels];  // subbands of overlap that may be nonzero
    uint8_t reservoir[kReservoirBytes + 1];
    int32_t reservoir_len;
    int32_t free_slot_bytes;  // free-format frame length without padding, 0 if unknown
    uint8_t free_header[3];   // bytes 1..2 (masked) of the free-format stream's header
    MP3FrameInfo info;

    // Scratch of the frame being decoded.
    FrameHeader hdr;
    SideInfo side;
    uint8_t scalefac_l[kMaxChannels][22];
    uint8_t scalefac_s[kMaxChannels][13][3];
    uint8_t is_illegal_l[22];  // LSF intensity: "not intensity" position per band, right ch
    uint8_t is_illegal_s[13];
    uint8_t intensity_scale;
    uint16_t nonzero[kMaxChannels];  // reordered lines that may be nonzero
    Segment segments[39];
    uint8_t long_segments;  // segments[0..long_segments) are long bands
    alignas(8) float xr[kMaxChannels][kLines];

    GranuleHook hook;
    void* hook_ctx;
};

// Stages, in decode order.
int parse_header(const uint8_t* p, FrameHeader& h);
bool header_plausible(const uint8_t* p);
int parse_side_info(Decoder& d, const uint8_t* p);
void decode_scalefactors(Decoder& d, BitReader& br, int gr, int ch);
void decode_spectrum(Decoder& d, BitReader& br, int gr, int ch, int part3_end);
void stereo_process(Decoder& d, int gr);
void hybrid_synthesis(Decoder& d, int gr, int ch);
void polyphase_synthesis(Decoder& d, int ch);
float pow43(int v);
float pow2_quarters(int q);

// Building blocks that the stages inline, callable from the white-box tests (unused, and so
// dropped, in firmware images).
namespace testing {
void dct4_18(const float* x, float* t);   // t[n] = sum x[k] cos(pi/18 (n+.5)(k+.5))
void dct4_6(const float* x, float* t);    // the same with 6 points
void dct32(const float* in, float* out);  // in[18 n] -> out[16 k]: DCT-II of 32 points
void lsf_slens(int sfc, bool is_right, uint8_t slen[4], int& row, uint8_t& preflag);
}  // namespace testing

}  // namespace mp3
