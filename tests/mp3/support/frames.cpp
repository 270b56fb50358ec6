// Header and side-information walking for the decoder's tests.
#include "frames.h"

namespace mp3test {
namespace {

// Finds Layer III frames in a byte stream and records where their side-information fields lie, so
// tests can read or overwrite them in place. walk_frames steps from one header to the next by the
// length that parse_header computes, and lay_out fills in each frame's fields as absolute bit
// positions. read_bits and write_bits act on those positions, and the well-formed checks read
// current values from the stream they are given, so they see edits made after the walk. Positions
// are not recomputed: after changing a window-switching flag, walk again.
constexpr int kBitrates[2][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
};
// Indexed by Header::version, then by the header's rate index; index 3 is rejected before the
// lookup.
constexpr int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

}  // namespace

// The caller guarantees four readable bytes. On false, h is left as it was. Example: FF FB 90 00
// gives version 0, no CRC, 128000 bit/s, 44100 Hz and two channels, so length is 144 * 128000 /
// 44100 = 417 and the side information takes 32 bytes.
bool parse_header(const uint8_t* p, Header& h) {
    // Eleven sync bits are tested, not twelve, because MPEG-2.5 clears the twelfth.
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return false;
    }
    const int version_bits = (p[1] >> 3) & 3;
    const int layer_bits = (p[1] >> 1) & 3;
    const int bitrate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    // Rejects the reserved version, layers other than III, and the two invalid indices. This also
    // keeps the -1 bitrates and an out-of-range rate index away from the lookups below.
    if (version_bits == 1 || layer_bits != 1 || bitrate_index == 15 || rate_index == 3) {
        return false;
    }
    h.version = version_bits == 3 ? 0 : version_bits == 2 ? 1 : 2;
    // The header bit is inverted: 0 means a 16-bit CRC follows the header.
    h.crc = (p[1] & 1) == 0;
    h.bitrate = kBitrates[h.version == 0 ? 0 : 1][bitrate_index] * 1000;
    h.samprate = kRates[h.version][rate_index];
    h.padding = (p[2] >> 1) & 1;
    h.mode = p[3] >> 6;
    h.mode_extension = (p[3] >> 4) & 3;
    h.channels = h.mode == 3 ? 1 : 2;
    h.granules = h.version == 0 ? 2 : 1;
    const int slots = h.version == 0 ? 144 : 72;
    // The division must truncate before the padding byte is added. A free-format header gets
    // length 0, which ends walk_frames.
    h.length = h.bitrate == 0 ? 0 : slots * h.bitrate / h.samprate + (h.padding ? 1 : 0);
    h.side_info_bytes = h.version == 0 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    return true;
}

// Reads the most significant bit first and may cross bytes. Nothing checks bounds, so the field
// must lie inside the stream and be at most 32 bits wide. A default Field has width 0 and reads as
// 0.
uint32_t read_bits(const std::vector<uint8_t>& stream, Field field) {
    uint32_t v = 0;
    for (int i = 0; i < field.width; ++i) {
        const long long bit = field.bit + i;
        v = (v << 1) | ((stream[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1u);
    }
    return v;
}

// Stores the low `width` bits of value and keeps the neighbouring bits of shared bytes; higher
// bits of value are ignored.
void write_bits(std::vector<uint8_t>& stream, Field field, uint32_t value) {
    for (int i = 0; i < field.width; ++i) {
        const long long bit = field.bit + i;
        const uint8_t mask = static_cast<uint8_t>(1u << (7 - bit % 8));
        const bool set = (value >> (field.width - 1 - i)) & 1u;
        auto& byte = stream[static_cast<size_t>(bit / 8)];
        byte = static_cast<uint8_t>(set ? byte | mask : byte & ~mask);
    }
}

namespace {

// Lays out the side information of the frame at `offset`; the layout depends on the
// window-switching flags, so they are read as the walk goes.
void lay_out(const std::vector<uint8_t>& s, Frame& f) {
    const Header& h = f.header;
    // Side information starts after the 32 header bits and, if present, the 16 CRC bits.
    long long bit = static_cast<long long>(f.offset) * 8 + 32 + (h.crc ? 16 : 0);
    // Returns the field at the cursor and moves past it, so the calls below must stay in bitstream
    // order. Calls whose result is dropped just skip bits.
    auto take = [&](int width) {
        Field field{bit, width};
        bit += width;
        return field;
    };
    f.mode_extension = Field{static_cast<long long>(f.offset) * 8 + 26, 2};
    const bool lsf = h.version != 0;
    f.main_data_begin = take(lsf ? 8 : 9);
    take(lsf ? (h.channels == 1 ? 1 : 2) : (h.channels == 1 ? 5 : 3));  // private bits
    if (!lsf) {
        take(4 * h.channels);  // scfsi
    }
    for (int gr = 0; gr < h.granules; ++gr) {
        for (int ch = 0; ch < h.channels; ++ch) {
            Granule g;
            g.part2_3_length = take(12);
            g.big_values = take(9);
            g.global_gain = take(8);
            g.scalefac_compress = take(lsf ? 9 : 4);
            g.window_switching = take(1);
            // Both branches consume 22 bits, so the flag changes the meaning of these bits but not
            // where the next granule starts. Fields that a branch does not set keep width 0.
            if (read_bits(s, g.window_switching) != 0) {
                g.block_type = take(2);
                g.mixed_block = take(1);
                g.table_select[0] = take(5);
                g.table_select[1] = take(5);
                take(9);  // subblock gains
            } else {
                g.table_select[0] = take(5);
                g.table_select[1] = take(5);
                g.table_select[2] = take(5);
                g.region0_count = take(4);
                g.region1_count = take(3);
            }
            take(lsf ? 2 : 3);  // (preflag,) scalefac_scale, count1table_select
            f.granules.push_back(g);
        }
    }
}

}  // namespace

std::vector<Frame> walk_frames(const std::vector<uint8_t>& stream, size_t start) {
    std::vector<Frame> frames;
    size_t pos = start;
    Header h;
    // The size test comes first so that parse_header has its four bytes, and a positive length
    // guarantees progress. There is no resync: the walk ends at the first position without a
    // usable header.
    while (pos + 4 <= stream.size() && parse_header(&stream[pos], h) && h.length > 0) {
        const size_t side_end =
            pos + 4 + (h.crc ? 2u : 0u) + static_cast<size_t>(h.side_info_bytes);
        // lay_out reads flags without bounds checks, so the side information must be complete. The
        // main data may still run past the end of the stream.
        if (side_end > stream.size()) {
            break;
        }
        Frame f;
        f.offset = pos;
        f.header = h;
        lay_out(stream, f);
        frames.push_back(f);
        pos += static_cast<size_t>(h.length);
    }
    return frames;
}

bool granule_well_formed(const std::vector<uint8_t>& s, const Frame& f, const Granule& g) {
    // Big values are coded in pairs, so 288 already covers all 576 lines.
    if (read_bits(s, g.big_values) > 288) {
        return false;
    }
    const int tables = read_bits(s, g.window_switching) != 0 ? 2 : 3;
    for (int i = 0; i < tables; ++i) {
        const uint32_t t = read_bits(s, g.table_select[i]);
        // Tables 4 and 14 are not defined by the standard.
        if (t == 4 || t == 14) {
            return false;
        }
    }
    // With window switching on, block type 0 is reserved. Otherwise the two region counts, each
    // stored minus one, must fit in the 22 long bands: 13 + 7 + 2 = 22 passes, 15 + 7 + 2 = 24
    // fails.
    if (read_bits(s, g.window_switching) != 0) {
        const uint32_t type = read_bits(s, g.block_type);
        if (type == 0) {
            return false;
        }
        // Mixed blocks at 8 kHz have no agreed band layout.
        if (read_bits(s, g.mixed_block) != 0 && f.header.samprate == 8000) {
            return false;
        }
    } else if (read_bits(s, g.region0_count) + read_bits(s, g.region1_count) + 2 > 22) {
        return false;
    }
    return true;
}

bool frame_well_formed(const std::vector<uint8_t>& s, const Frame& f) {
    long long bits = 0;
    for (const Granule& g : f.granules) {
        if (!granule_well_formed(s, f, g)) {
            return false;
        }
        bits += read_bits(s, g.part2_3_length);
    }
    const Header& h = f.header;
    // Bytes of main data in the frame itself: 417 - 4 - 32 = 381 for a 417-byte stereo MPEG-1
    // frame without CRC. A main_data_begin of 100 raises the limit to 481 bytes, or 3848 bits.
    const long long own = h.length - 4 - (h.crc ? 2 : 0) - h.side_info_bytes;
    return bits <= (static_cast<long long>(read_bits(s, f.main_data_begin)) + own) * 8;
}

}  // namespace mp3test
