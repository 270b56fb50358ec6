// The decoder's public entry points: frame framing, bit reservoir, granule loop, PCM output.
#include <cstring>

#include "mp3dec.h"
#include "mp3/testing.h"
#include "fpu.h"
#include "hot_tables.h"
#include "state.h"
#include "tables.h"

#if defined(MP3_STAGE_MARKS)
#define MP3_STAGE(s) mp3_stage_mark(mp3::testing::s)
#else
#define MP3_STAGE(s) ((void)0)
#endif

namespace mp3 {

#if defined(__arm__)
// .ccmram is neither loaded nor zeroed by the start-up code: place_hot_tables fills these.
[[gnu::section(".ccmram.mp3")]] float g_synth_window[sizeof tables::kSynthWindow /
                                                     sizeof tables::kSynthWindow[0]];
[[gnu::section(".ccmram.mp3")]] uint16_t g_huff_lookup[sizeof tables::kHuffLookup /
                                                       sizeof tables::kHuffLookup[0]];
#endif

void place_hot_tables() {
#if defined(__arm__)
    std::memcpy(g_synth_window, tables::kSynthWindow, sizeof g_synth_window);
    std::memcpy(g_huff_lookup, tables::kHuffLookup, sizeof g_huff_lookup);
#endif
}

namespace {

Decoder g_decoder;

constexpr int kHeaderBytes = 4;

// The header fields that stay fixed along a stream, for matching the next frame.
bool same_stream(const uint8_t* a, const uint8_t* b) {
    return a[1] == b[1] && (a[2] & 0x0C) == (b[2] & 0x0C);
}

bool is_tag_start(const uint8_t* p, int n) {
    if (n >= 3 && p[0] == 'T' && p[1] == 'A' && p[2] == 'G') return true;
    if (n >= 3 && p[0] == 'I' && p[1] == 'D' && p[2] == '3') return true;
    if (n >= 4 && p[0] == 'A' && p[1] == 'P' && p[2] == 'E' && p[3] == 'T') return true;
    return false;
}

// Free-format frames longer than those of 640 kbit/s at 32 kHz are not taken: the
// player's window (at least 4096 bytes when it decodes) always holds a whole frame then,
// so a frame length made up by junk cannot stall it in input underflow.
constexpr int kMaxFreeFrameBytes = 2881;

// Length of the free-format frame at buf, from the next matching sync word; 0 if unknown.
int free_format_length(Decoder& d, const uint8_t* buf, int n, const FrameHeader& h) {
    int min_len = kHeaderBytes + (h.crc ? 2 : 0) + h.side_bytes;
    if (n > kMaxFreeFrameBytes + kHeaderBytes) n = kMaxFreeFrameBytes + kHeaderBytes;
    for (int i = min_len; i + kHeaderBytes <= n; ++i) {
        if (buf[i] == 0xFF && same_stream(buf, buf + i) && (buf[i + 2] >> 4) == 0) {
            d.free_slot_bytes = i - h.padding;
            std::memcpy(d.free_header, buf, 3);
            return i;
        }
    }
    if (d.free_slot_bytes > 0 && same_stream(d.free_header, buf)) {
        return d.free_slot_bytes + h.padding;
    }
    return 0;
}

void save_reservoir(Decoder& d, const uint8_t* md, int md_len) {
    if (md_len >= kReservoirBytes) {
        std::memcpy(d.reservoir, md + md_len - kReservoirBytes, kReservoirBytes);
        d.reservoir_len = kReservoirBytes;
        return;
    }
    int keep = kReservoirBytes - md_len;
    if (keep > d.reservoir_len) keep = d.reservoir_len;
    std::memmove(d.reservoir, d.reservoir + d.reservoir_len - keep, static_cast<size_t>(keep));
    std::memcpy(d.reservoir + keep, md, static_cast<size_t>(md_len));
    d.reservoir_len = keep + md_len;
}

#if MP3_HOST_SSE
// Rows p[18 m + 0..3] for m = 0..3, transposed (v[k] lane m = p[18 m + k]) and rounded to
// 16-bit values, each in the low half of its 32-bit lane sign-extended, as round_pcm16
// gives them (its clamps with the same operand order, so NaN stays NaN and becomes 0).
inline void pcm16_columns(const float* p, __m128i v[4]) {
    __m128 a = _mm_loadu_ps(p);
    __m128 b = _mm_loadu_ps(p + 18);
    __m128 c = _mm_loadu_ps(p + 36);
    __m128 e = _mm_loadu_ps(p + 54);
    _MM_TRANSPOSE4_PS(a, b, c, e);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    const __m128 rows[4] = {a, b, c, e};
    for (int k = 0; k < 4; ++k) {
        __m128i i = _mm_cvtps_epi32(_mm_max_ps(lo, _mm_min_ps(hi, rows[k])));
        v[k] = _mm_srai_epi32(_mm_slli_epi32(i, 16), 16);
    }
}
#endif

#if defined(__arm__) && defined(__ARM_FP)
// Rounds s0..s7 and stores them as 16-bit pairs (s0, s1), (s2, s3), ... in four words at out,
// as pack_pcm16 does: the conversions pair up in the moves (VMOV of two singles) and the
// words go out in one STM.
#define MP3_PCM16_PACK8                     \
    "vcvtr.s32.f32 s0, s0\n\t"             \
    "vcvtr.s32.f32 s1, s1\n\t"             \
    "vcvtr.s32.f32 s2, s2\n\t"             \
    "vcvtr.s32.f32 s3, s3\n\t"             \
    "vcvtr.s32.f32 s4, s4\n\t"             \
    "vcvtr.s32.f32 s5, s5\n\t"             \
    "vcvtr.s32.f32 s6, s6\n\t"             \
    "vcvtr.s32.f32 s7, s7\n\t"             \
    "vmov r4, r5, s0, s1\n\t"              \
    "vmov r6, r7, s2, s3\n\t"              \
    "vmov r8, r9, s4, s5\n\t"              \
    "vmov r10, r11, s6, s7\n\t"            \
    "ssat r4, #16, r4\n\t"                 \
    "ssat r5, #16, r5\n\t"                 \
    "ssat r6, #16, r6\n\t"                 \
    "ssat r7, #16, r7\n\t"                 \
    "ssat r8, #16, r8\n\t"                 \
    "ssat r9, #16, r9\n\t"                 \
    "ssat r10, #16, r10\n\t"               \
    "ssat r11, #16, r11\n\t"               \
    "pkhbt r4, r4, r5, lsl #16\n\t"        \
    "pkhbt r6, r6, r7, lsl #16\n\t"        \
    "pkhbt r8, r8, r9, lsl #16\n\t"        \
    "pkhbt r10, r10, r11, lsl #16\n\t"     \
    "stmia %[out], {r4, r6, r8, r10}"

// Left and right of four neighbouring samples: l[18 k], r[18 k] for k = 0..3.
inline void pcm16_stereo4(const float* l, const float* r, short* out) {
    asm volatile(
        "vldr s0, [%[l]]\n\t"
        "vldr s1, [%[r]]\n\t"
        "vldr s2, [%[l], #72]\n\t"
        "vldr s3, [%[r], #72]\n\t"
        "vldr s4, [%[l], #144]\n\t"
        "vldr s5, [%[r], #144]\n\t"
        "vldr s6, [%[l], #216]\n\t"
        "vldr s7, [%[r], #216]\n\t" MP3_PCM16_PACK8
        :
        : [l] "r"(l), [r] "r"(r), [out] "r"(out)
        : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "s0", "s1", "s2", "s3", "s4", "s5",
          "s6", "s7", "memory");
}

// Eight neighbouring samples of one channel: m[18 k] for k = 0..7.
inline void pcm16_mono8(const float* m, short* out) {
    asm volatile(
        "vldr s0, [%[m]]\n\t"
        "vldr s1, [%[m], #72]\n\t"
        "vldr s2, [%[m], #144]\n\t"
        "vldr s3, [%[m], #216]\n\t"
        "vldr s4, [%[m], #288]\n\t"
        "vldr s5, [%[m], #360]\n\t"
        "vldr s6, [%[m], #432]\n\t"
        "vldr s7, [%[m], #504]\n\t" MP3_PCM16_PACK8
        :
        : [m] "r"(m), [out] "r"(out)
        : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "s0", "s1", "s2", "s3", "s4", "s5",
          "s6", "s7", "memory");
}
#undef MP3_PCM16_PACK8
#endif

// The synthesis leaves PCM scaled to 16-bit full scale, sample 32 t + j at xr[18 j + t].
void write_granule(Decoder& d, short* out, int nch) {
    const float* l = d.xr[0];
#if defined(__arm__) && defined(__ARM_FP)
    const bool word_aligned = (reinterpret_cast<uintptr_t>(out) & 3u) == 0;
#endif
    if (nch == 1) {
        int t = 0;
#if MP3_HOST_SSE
        for (; t + 4 <= 16; t += 4) {
            for (int j = 0; j < 32; j += 8) {
                __m128i a[4];
                __m128i b[4];
                pcm16_columns(l + 18 * j + t, a);
                pcm16_columns(l + 18 * (j + 4) + t, b);
                for (int k = 0; k < 4; ++k) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k + j),
                                     _mm_packs_epi32(a[k], b[k]));
                }
            }
            out += 4 * 32;
        }
#endif
#if defined(__arm__) && defined(__ARM_FP)
        // STM needs a word-aligned buffer; the API promises only a short's alignment.
        for (; word_aligned && t < 18; ++t) {
            for (int j = 0; j < 32; j += 8, out += 8) pcm16_mono8(l + 18 * j + t, out);
        }
#endif
        for (; t < 18; ++t) {
            for (int j = 0; j < 32; ++j) *out++ = round_pcm16(l[18 * j + t]);
        }
        return;
    }
    const float* r = d.xr[1];
    int t = 0;
#if MP3_HOST_SSE
    // Four slots of four subbands at a time: a 4 x 4 transpose brings four neighbouring
    // samples of a channel into one vector, rounded like round_pcm16 lane by lane.
    for (; t + 4 <= 16; t += 4) {
        for (int j = 0; j < 32; j += 4) {
            __m128i lv[4];
            __m128i rv[4];
            pcm16_columns(l + 18 * j + t, lv);
            pcm16_columns(r + 18 * j + t, rv);
            for (int k = 0; k < 4; ++k) {
                __m128i lo = _mm_packs_epi32(_mm_unpacklo_epi32(lv[k], rv[k]),
                                             _mm_unpackhi_epi32(lv[k], rv[k]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (32 * k + j)), lo);
            }
        }
        out += 4 * 64;
    }
#endif
#if defined(__arm__) && defined(__ARM_FP)
    for (; word_aligned && t < 18; ++t) {
        for (int j = 0; j < 32; j += 4, out += 8) {
            pcm16_stereo4(l + 18 * j + t, r + 18 * j + t, out);
        }
    }
#endif
    for (; t < 18; ++t) {
        for (int j = 0; j < 32; ++j) {
            uint32_t pair = pack_pcm16(l[18 * j + t], r[18 * j + t]);
            std::memcpy(out, &pair, sizeof pair);
            out += 2;
        }
    }
}

void fill_info(Decoder& d, const FrameHeader& h, int frame_bytes) {
    MP3FrameInfo& fi = d.info;
    int samples = h.granules * kLines;
    if (h.bitrate_index != 0) {
        fi.bitrate = tables::kBitrateKbps[h.lsf ? 1 : 0][h.bitrate_index] * 1000;
    } else {
        fi.bitrate = static_cast<int32_t>(static_cast<int64_t>(frame_bytes - h.padding) * 8 *
                                          h.samplerate / samples);
    }
    fi.nChans = h.channels;
    fi.samprate = h.samplerate;
    fi.bitsPerSample = 16;
    fi.outputSamps = samples * h.channels;
    fi.layer = 3;
    fi.version = static_cast<int32_t>(h.version);
}

}  // namespace

}  // namespace mp3

using mp3::Decoder;

extern "C" {

HMP3Decoder MP3InitDecoder(void) {
    // All zero is the initial state: empty reservoir, silent overlap and filterbank, no tap.
    std::memset(&mp3::g_decoder, 0, sizeof mp3::g_decoder);
    mp3::place_hot_tables();
    return &mp3::g_decoder;
}

void MP3FreeDecoder(HMP3Decoder decoder) {
    // The storage is static; freeing only detaches a test hook.
    if (decoder != nullptr) static_cast<Decoder*>(decoder)->hook = nullptr;
}

int MP3FindSyncWord(unsigned char* buf, int nBytes) {
    if (buf == nullptr) return -1;
    for (int i = 0; i + mp3::kHeaderBytes <= nBytes; ++i) {
        const uint8_t* p = buf + i;
        if (p[0] != 0xFF || !mp3::header_plausible(p)) continue;
        mp3::FrameHeader h;
        mp3::parse_header(p, h);
        int len = h.frame_bytes;
        int rest = nBytes - i;
        // Confirm with the next header when it lies among the bytes: junk seldom has one.
        if (len > 0 && len + mp3::kHeaderBytes <= rest) {
            const uint8_t* q = p + len;
            if (!mp3::header_plausible(q) && !mp3::is_tag_start(q, rest - len)) continue;
        }
        return i;
    }
    return -1;
}

int MP3Decode(HMP3Decoder decoder, unsigned char** inbuf, int* bytesLeft, short* outbuf,
              int useSize) {
    (void)useSize;
    if (decoder == nullptr || inbuf == nullptr || *inbuf == nullptr || bytesLeft == nullptr ||
        outbuf == nullptr) {
        return ERR_MP3_NULL_POINTER;
    }
    Decoder& d = *static_cast<Decoder*>(decoder);
    const uint8_t* buf = *inbuf;
    int avail = *bytesLeft;
    if (avail < mp3::kHeaderBytes) return ERR_MP3_INDATA_UNDERFLOW;

    auto consume = [&](int n) {
        *inbuf += n;
        *bytesLeft -= n;
    };

    mp3::FrameHeader h;
    if (mp3::parse_header(buf, h) != ERR_MP3_NONE) {
        consume(1);
        return ERR_MP3_INVALID_FRAMEHEADER;
    }
    int head = mp3::kHeaderBytes + (h.crc ? 2 : 0);
    int frame_bytes = h.frame_bytes;
    if (frame_bytes == 0) {
        frame_bytes = mp3::free_format_length(d, buf, avail, h);
        if (frame_bytes == 0) {
            consume(1);
            return ERR_MP3_FREE_BITRATE_SYNC;
        }
    }
    if (frame_bytes < head + h.side_bytes) {
        consume(1);
        return ERR_MP3_INVALID_FRAMEHEADER;
    }
    if (frame_bytes > avail) return ERR_MP3_INDATA_UNDERFLOW;
    h.frame_bytes = frame_bytes;
    d.hdr = h;

    const uint8_t* md = buf + head + h.side_bytes;
    int md_len = frame_bytes - head - h.side_bytes;
    int err = mp3::parse_side_info(d, buf + head);
    if (err != ERR_MP3_NONE) {
        mp3::save_reservoir(d, md, md_len);
        consume(frame_bytes);
        return err;
    }
    mp3::fill_info(d, h, frame_bytes);
    int nch = h.channels;
    int out_count = h.granules * mp3::kLines * nch;

    int mdb = d.side.main_data_begin;
    if (mdb > d.reservoir_len) {
        std::memset(outbuf, 0, sizeof(short) * static_cast<size_t>(out_count));
        mp3::save_reservoir(d, md, md_len);
        consume(frame_bytes);
        return ERR_MP3_MAINDATA_UNDERFLOW;
    }

    // Granules claiming more bits than the frame and the reservoir hold belong to a
    // damaged frame; decoding them would only produce noise.
    int bits_claimed = 0;
    for (int gr = 0; gr < h.granules; ++gr) {
        for (int ch = 0; ch < nch; ++ch) bits_claimed += d.side.gr[gr][ch].part2_3_length;
    }
    if (bits_claimed > (mdb + md_len) * 8) {
        mp3::save_reservoir(d, md, md_len);
        consume(frame_bytes);
        return ERR_MP3_INVALID_SIDEINFO;
    }

    mp3::BitReader br;
    mp3::br_init(br, d.reservoir + d.reservoir_len - mdb, mdb, md, md_len);
    int bitpos = 0;
    for (int gr = 0; gr < h.granules; ++gr) {
        for (int ch = 0; ch < nch; ++ch) {
            const mp3::GranuleChannel& g = d.side.gr[gr][ch];
            mp3::br_seek(br, bitpos);
            int end = bitpos + g.part2_3_length;
            MP3_STAGE(kStageHuffman);
            mp3::decode_scalefactors(d, br, gr, ch);
            mp3::decode_spectrum(d, br, gr, ch, end);
            bitpos = end;
        }
        MP3_STAGE(kStageStereo);
        mp3::stereo_process(d, gr);
        for (int ch = 0; ch < nch; ++ch) {
            MP3_STAGE(kStageHybrid);
            mp3::hybrid_synthesis(d, gr, ch);
            MP3_STAGE(kStageSynthesis);
            mp3::polyphase_synthesis(d, ch);
        }
        MP3_STAGE(kStagePcm);
        mp3::write_granule(d, outbuf + gr * mp3::kLines * nch, nch);
        MP3_STAGE(kStageFrame);
        if (d.hook != nullptr) {
            const float* pcm[2] = {d.xr[0], d.xr[1]};
            d.hook(d.hook_ctx, pcm, nch, gr, h.granules);
        }
    }
    mp3::save_reservoir(d, md, md_len);
    consume(frame_bytes);
    return ERR_MP3_NONE;
}

void MP3GetLastFrameInfo(HMP3Decoder decoder, MP3FrameInfo* info) {
    if (decoder == nullptr || info == nullptr) return;
    *info = static_cast<Decoder*>(decoder)->info;
}

}  // extern "C"
