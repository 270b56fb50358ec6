// UTF-8 decoding for the texts the player shows: tag texts in UTF-8 and the FAT reader's long names.
#pragma once

#include <cstdint>

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The code point that starts at `p` (before `end`), and `p` moved past it. A byte that
// begins no well-formed sequence (a stray continuation, a cut or overlong sequence) is
// one character of its own, U+FFFD.
inline uint32_t next_utf8(const unsigned char*& p, const unsigned char* end) {
    const unsigned char lead = *p;
    uint32_t more = 0;
    uint32_t cp = lead;
    uint32_t min = 0;
    if (lead >= 0xC0 && lead < 0xE0) {
        more = 1, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        more = 2, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        more = 3, cp = lead & 0x07u, min = 0x10000;
    } else if (lead >= 0x80) {
        ++p;
        return kReplacementCharacter;
    }
    uint32_t i = 1;
    for (; i <= more && p + i < end && (p[i] & 0xC0) == 0x80; ++i) {
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if (i <= more || cp < min) {
        ++p;
        return kReplacementCharacter;
    }
    p += 1 + more;
    return cp;
}
