// Layer III frame headers and side-information fields, located bit by bit so tests can cut and
// mutate streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mp3test {

struct Header {
    int version = 0;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int bitrate = 0;  // bits per second, 0 for free format
    int samprate = 0;
    bool padding = false;
    bool crc = false;
    int mode = 0;  // 0 stereo, 1 joint, 2 dual, 3 mono
    int mode_extension = 0;
    int channels = 0;
    int length = 0;  // bytes, 0 for free format
    int granules = 0;
    int side_info_bytes = 0;
};

// A valid Layer III header at p (4 bytes).
bool parse_header(const uint8_t* p, Header& header);

// Side-information fields of one granule and channel, as absolute bit positions.
struct Field {
    long long bit = 0;  // position of the most significant bit in the stream
    int width = 0;
};
struct Granule {
    Field part2_3_length, big_values, global_gain, scalefac_compress, window_switching;
    Field block_type, mixed_block, table_select[3], region0_count, region1_count;
};
struct Frame {
    size_t offset = 0;
    Header header;
    Field main_data_begin;
    Field mode_extension;
    std::vector<Granule> granules;  // granule-major: [gr * channels + ch]
};

// Frames found by walking headers from the first one at `start` (fixed bit rate or VBR, not free
// format).
std::vector<Frame> walk_frames(const std::vector<uint8_t>& stream, size_t start = 0);

uint32_t read_bits(const std::vector<uint8_t>& stream, Field field);
void write_bits(std::vector<uint8_t>& stream, Field field, uint32_t value);

// Whether a granule's side information stays inside what the standard defines
// (decoders may legitimately differ on anything outside it).
bool granule_well_formed(const std::vector<uint8_t>& stream, const Frame& frame,
                         const Granule& granule);
// Every granule well formed, and their part2_3_lengths fit the main data the frame can reach.
bool frame_well_formed(const std::vector<uint8_t>& stream, const Frame& frame);

}  // namespace mp3test
