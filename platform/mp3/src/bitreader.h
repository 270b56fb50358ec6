// MSB-first bit reader over main data that lies in two pieces (bit reservoir, then this frame).
#pragma once

#include <cstdint>
#include <cstring>

namespace mp3 {

// Reads past the end yield zero bits, so broken lengths in a frame can never read outside
// the two pieces; callers compare position() with their limits.
struct BitReader {
    const uint8_t* p;
    const uint8_t* end;
    const uint8_t* next;
    const uint8_t* next_end;
    const uint8_t* first;
    int first_len;
    const uint8_t* second;
    int second_len;
    uint32_t cache;  // valid bits are left-aligned; below them zeros or the next bits
    int bits;        // number of valid bits in cache
    int fetched;     // bytes moved into the cache so far, zero fill included
};

inline void br_refill_slow(BitReader& br) {
    while (br.bits <= 24) {
        uint32_t byte = 0;
        if (br.p != br.end) {
            byte = *br.p++;
        } else if (br.next != nullptr) {
            br.p = br.next;
            br.end = br.next_end;
            br.next = nullptr;
            continue;
        }
        br.cache |= byte << (24 - br.bits);
        br.bits += 8;
        ++br.fetched;
    }
}

// Tops the cache up to at least 25 valid bits.
inline void br_refill(BitReader& br) {
    if (br.bits > 24) return;
    if (br.end - br.p < 4) {
        br_refill_slow(br);
        return;
    }
    // One big-endian word from the piece: the bits it leaves below the valid ones are the
    // stream's next bits, which the next refill ORs in again at the same place.
    uint32_t word;
    std::memcpy(&word, br.p, sizeof word);
    br.cache |= __builtin_bswap32(word) >> br.bits;
    const int n = (32 - br.bits) >> 3;
    br.p += n;
    br.bits += 8 * n;
    br.fetched += n;
}

// Positions the reader at bit `pos` of the concatenation first ++ second.
inline void br_seek(BitReader& br, int pos) {
    int byte = pos >> 3;
    br.next = nullptr;
    if (byte < br.first_len) {
        br.p = br.first + byte;
        br.end = br.first + br.first_len;
        br.next = br.second;
        br.next_end = br.second + br.second_len;
    } else {
        int in_second = byte - br.first_len;
        if (in_second > br.second_len) in_second = br.second_len;
        br.p = br.second + in_second;
        br.end = br.second + br.second_len;
    }
    br.cache = 0;
    br.bits = 0;
    br.fetched = byte;
    br_refill(br);
    int skip = pos & 7;
    br.cache <<= skip;
    br.bits -= skip;
}

inline void br_init(BitReader& br, const uint8_t* first, int first_len, const uint8_t* second,
                    int second_len) {
    br.first = first;
    br.first_len = first_len;
    br.second = second;
    br.second_len = second_len;
    br_seek(br, 0);
}

inline int br_position(const BitReader& br) { return br.fetched * 8 - br.bits; }

// n in 0..24.
inline uint32_t br_get(BitReader& br, int n) {
    if (n == 0) return 0;
    if (br.bits < n) br_refill(br);
    uint32_t v = br.cache >> (32 - n);
    br.cache <<= n;
    br.bits -= n;
    return v;
}

// Valid after br_refill for n <= 25.
inline uint32_t br_peek(const BitReader& br, int n) { return br.cache >> (32 - n); }

inline void br_skip(BitReader& br, int n) {
    br.cache <<= n;
    br.bits -= n;
}

}  // namespace mp3
