// Frame header and side information of Layer III frames.
#include <bit>

#include "state.h"
#include "tables.h"

namespace mp3 {

namespace {

// Side information is read straight from the frame, which is known to be long enough.
struct SideReader {
    const uint8_t* p;
    uint32_t pos;
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
            ++pos;
        }
        return v;
    }
};

}  // namespace

// 2^(q/4), built from the exponent bits so that no libm call is needed.
float pow2_quarters(int q) {
    int e = q >> 2;  // floor division
    if (e < -126) return 0.0f;
    if (e > 127) e = 127;
    float two_e = std::bit_cast<float>(static_cast<uint32_t>(e + 127) << 23);
    return tables::kPow2Quarter[q & 3] * two_e;
}

bool header_plausible(const uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    if (((p[1] >> 3) & 3) == 1) return false;  // reserved version
    if (((p[1] >> 1) & 3) != 1) return false;  // not Layer III
    if ((p[2] >> 4) == 15) return false;
    if (((p[2] >> 2) & 3) == 3) return false;
    return true;
}

// Fills h from the 4 header bytes; frame_bytes stays 0 for free format. Returns 0 or an error.
int parse_header(const uint8_t* p, FrameHeader& h) {
    if (!header_plausible(p)) return ERR_MP3_INVALID_FRAMEHEADER;
    int vbits = (p[1] >> 3) & 3;
    h.version = vbits == 3 ? Version::kMpeg1 : vbits == 2 ? Version::kMpeg2 : Version::kMpeg25;
    h.lsf = h.version != Version::kMpeg1;
    h.crc = (p[1] & 1) == 0;
    h.bitrate_index = p[2] >> 4;
    h.samplerate_index = (p[2] >> 2) & 3;
    h.padding = (p[2] >> 1) & 1;
    h.mode = p[3] >> 6;
    h.mode_ext = (p[3] >> 4) & 3;
    h.channels = h.mode == kMono ? 1 : 2;
    h.granules = h.lsf ? 1 : 2;
    int v = static_cast<int>(h.version);
    h.sfb_table = static_cast<uint8_t>(v * 3 + h.samplerate_index);
    h.samplerate = tables::kSampleRate[v][h.samplerate_index];
    if (h.lsf) {
        h.side_bytes = h.channels == 1 ? 9 : 17;
    } else {
        h.side_bytes = h.channels == 1 ? 17 : 32;
    }
    h.frame_bytes = 0;
    if (h.bitrate_index != 0) {
        int kbps = tables::kBitrateKbps[h.lsf ? 1 : 0][h.bitrate_index];
        int per = h.lsf ? 72000 : 144000;
        h.frame_bytes = per * kbps / h.samplerate + h.padding;
    }
    return ERR_MP3_NONE;
}

// p points at the side information. Returns 0 or ERR_MP3_INVALID_SIDEINFO.
int parse_side_info(Decoder& d, const uint8_t* p) {
    const FrameHeader& h = d.hdr;
    SideInfo& si = d.side;
    SideReader r{p, 0};
    int nch = h.channels;
    if (h.lsf) {
        si.main_data_begin = static_cast<uint16_t>(r.get(8));
        r.get(nch == 1 ? 1 : 2);
        si.scfsi[0] = si.scfsi[1] = 0;
    } else {
        si.main_data_begin = static_cast<uint16_t>(r.get(9));
        r.get(nch == 1 ? 5 : 3);
        for (int ch = 0; ch < nch; ++ch) si.scfsi[ch] = static_cast<uint8_t>(r.get(4));
    }
    int result = ERR_MP3_NONE;
    for (int gr = 0; gr < h.granules; ++gr) {
        for (int ch = 0; ch < nch; ++ch) {
            GranuleChannel& g = si.gr[gr][ch];
            g.part2_3_length = static_cast<uint16_t>(r.get(12));
            g.big_values = static_cast<uint16_t>(r.get(9));
            g.global_gain = static_cast<uint8_t>(r.get(8));
            g.scalefac_compress = static_cast<uint16_t>(r.get(h.lsf ? 9 : 4));
            g.window_switching = static_cast<uint8_t>(r.get(1));
            if (g.window_switching) {
                g.block_type = static_cast<uint8_t>(r.get(2));
                g.mixed = static_cast<uint8_t>(r.get(1));
                g.table_select[0] = static_cast<uint8_t>(r.get(5));
                g.table_select[1] = static_cast<uint8_t>(r.get(5));
                g.table_select[2] = 0;
                for (int w = 0; w < 3; ++w) g.subblock_gain[w] = static_cast<uint8_t>(r.get(3));
                // Region boundaries are implicit; see decode_spectrum.
                g.region0_count = 0;
                g.region1_count = 0;
                // Window switching announces a non-normal block: type 0 here is invalid.
                if (g.block_type == 0) result = ERR_MP3_INVALID_SIDEINFO;
            } else {
                g.block_type = 0;
                g.mixed = 0;
                for (int i = 0; i < 3; ++i) g.table_select[i] = static_cast<uint8_t>(r.get(5));
                g.subblock_gain[0] = g.subblock_gain[1] = g.subblock_gain[2] = 0;
                g.region0_count = static_cast<uint8_t>(r.get(4));
                g.region1_count = static_cast<uint8_t>(r.get(3));
            }
            g.preflag = h.lsf ? 0 : static_cast<uint8_t>(r.get(1));
            g.scalefac_scale = static_cast<uint8_t>(r.get(1));
            g.count1_table = static_cast<uint8_t>(r.get(1));
            // More than 576 lines cannot be coded: the side information is broken.
            if (g.big_values > kLines / 2) result = ERR_MP3_INVALID_SIDEINFO;
        }
    }
    return result;
}

}  // namespace mp3
