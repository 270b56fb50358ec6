// The ID3v2 tag reader: skips the tag at the head of the open file, reading artist and title on the
// way, both left as ISO-8859-1 for the display.
#include <cstring>

#include "player.h"
#include "utf8.h"

namespace {

constexpr uint32_t kHeaderSize = 10;

uint32_t synchsafe(const unsigned char* b) {
    return (uint32_t{b[0] & 0x7Fu} << 21) | (uint32_t{b[1] & 0x7Fu} << 14) |
           (uint32_t{b[2] & 0x7Fu} << 7) | uint32_t{b[3] & 0x7Fu};
}

uint32_t big_endian(const unsigned char* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Reads exactly `count` bytes; false on an error or a short read.
bool read_exact(FIL* fp, void* dst, UINT count) {
    UINT got = 0;
    return f_read(fp, dst, count, &got) == FR_OK && got == count;
}

// Seeks `distance` bytes forward of the current position. A target that does not
// fit 32 bits fails like a failed seek: wrapping would send the walk back to a
// header it has already read, and round it would go for ever.
bool skip_forward(FIL* fp, uint32_t distance) {
    const uint64_t target = uint64_t{fp->fptr} + distance;
    if (target > UINT32_MAX) {
        return false;
    }
    return f_lseek(fp, static_cast<DWORD>(target)) == FR_OK;
}


// The texts go to the display, which takes ISO-8859-1: every encoding is converted to
// it in place (no character comes out longer than it went in), and a character that
// ISO-8859-1 does not have comes out as SUB, which the display shows as its placeholder.
constexpr char kNotLatin1 = 0x1A;

void put_code_point(char* buffer, uint32_t& w, uint32_t cp) {
    buffer[w++] = cp <= 0xFF ? static_cast<char>(cp) : kNotLatin1;
}

// UTF-16 with a byte-order mark, or without one: big-endian when `big_endian`
// (encoding 2) or when the text's zero bytes stand first in its units, as they do in
// big-endian Latin text; otherwise little-endian.
uint32_t utf16_to_latin1(char* buffer, uint32_t length, bool big_endian) {
    const auto* b = reinterpret_cast<const unsigned char*>(buffer);
    uint32_t r = 0;
    if (length >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        r = 2;
        big_endian = false;
    } else if (length >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        r = 2;
        big_endian = true;
    } else if (!big_endian) {
        uint32_t zero_first = 0;
        uint32_t zero_second = 0;
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            zero_first += b[i] == 0 ? 1u : 0u;
            zero_second += b[i + 1] == 0 ? 1u : 0u;
        }
        big_endian = zero_first > zero_second;
    }
    uint32_t w = 0;
    while (r + 1 < length) {
        const uint32_t unit = big_endian ? (uint32_t{b[r]} << 8) | b[r + 1]
                                         : b[r] | (uint32_t{b[r + 1]} << 8);
        r += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && r + 1 < length) {
            const uint32_t next = big_endian ? (uint32_t{b[r]} << 8) | b[r + 1]
                                             : b[r] | (uint32_t{b[r + 1]} << 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                r += 2;  // one character beyond the first plane
            }
        }
        put_code_point(buffer, w, unit);
    }
    return w;
}

// UTF-8 (encoding 3).
uint32_t utf8_to_latin1(char* buffer, uint32_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer);
    const unsigned char* const end = p + length;
    uint32_t w = 0;
    while (p < end) {
        put_code_point(buffer, w, next_utf8(p, end));
    }
    return w;
}

}  // namespace

uint32_t Mp3ReadId3V2Text(FIL* pInFile, uint32_t unDataLen, char* pszBuffer,
                          uint32_t unBufferSize) {
    unsigned char byEncoding = 0;
    if (!read_exact(pInFile, &byEncoding, 1)) {
        if (unBufferSize > 0) {
            pszBuffer[0] = '\0';
        }
        return 1;
    }
    // A frame size of 0 has no text length at all; it comes out as 2^32 - 1 here
    // and fails as an oversized skip.
    const uint32_t L = unDataLen - 1;
    if (L >= unBufferSize) {
        return skip_forward(pInFile, L) ? 0 : 1;
    }
    if (!read_exact(pInFile, pszBuffer, L)) {
        // Part of the text may have arrived: leave a string, not its unterminated start.
        pszBuffer[0] = '\0';
        return 1;
    }
    if (byEncoding == 0) {
        pszBuffer[L] = '\0';
        return 0;
    }
    if (byEncoding == 1 || byEncoding == 2) {
        const uint32_t w = utf16_to_latin1(pszBuffer, L, byEncoding == 2);
        pszBuffer[w] = '\0';
        return 0;
    }
    if (byEncoding == 3) {
        const uint32_t w = utf8_to_latin1(pszBuffer, L);
        pszBuffer[w] = '\0';
        return 0;
    }
    // An encoding we do not convert leaves no half-read bytes behind.
    pszBuffer[0] = '\0';
    return 0;
}

// 0 once the walk has made its final seek (or there is no tag), 1 when a failed read
// or seek stopped it where it was.
uint32_t Mp3ReadId3V2Tag(FIL* pInFile, char* pszArtist, uint32_t unArtistSize, char* pszTitle,
                         uint32_t unTitleSize) {
    unsigned char id3hd[kHeaderSize];
    if (!read_exact(pInFile, id3hd, kHeaderSize)) {
        return 1;
    }
    if (id3hd[0] != 0x49 || id3hd[1] != 0x44 || id3hd[2] != 0x33) {
        f_lseek(pInFile, 0);
        return 0;
    }
    const uint8_t unVersion = id3hd[3];
    const uint32_t unSkip = synchsafe(&id3hd[6]);

    if ((id3hd[5] & 0x40) != 0) {
        unsigned char exhd[4];
        if (!read_exact(pInFile, exhd, sizeof exhd)) {
            return 1;
        }
        const uint32_t size = synchsafe(exhd);
        // 14 + (S - 4) = 10 + S: a size below 4 lands inside the four size bytes.
        if (f_lseek(pInFile, kHeaderSize + size) != FR_OK) {
            return 1;
        }
    }

    // The walk also ends where the tag does, and at a frame of size 0 (no frame is
    // empty): otherwise a tag of empty frames, or one without padding, is walked ten
    // bytes per read, through the tag and on into the audio.
    const uint64_t unTagEnd = uint64_t{kHeaderSize} + unSkip;
    uint32_t nFramesToRead = 2;
    while (nFramesToRead > 0 && pInFile->fptr < unTagEnd) {
        // A tag of many small frames takes seconds to walk: a press is seen here too.
        if (button_pressed()) {
            return kTagStoppedByButton;
        }
        unsigned char frhd[kHeaderSize];
        if (!read_exact(pInFile, frhd, kHeaderSize)) {
            return 1;
        }
        if (frhd[0] == 0) {
            break;
        }
        if (frhd[0] == '3' && frhd[1] == 'D' && frhd[2] == 'I') {
            break;
        }
        char szFrameId[5];
        std::memcpy(szFrameId, frhd, 4);
        szFrameId[4] = '\0';
        uint32_t unFrameSize = 0;
        if (unVersion == 3) {
            unFrameSize = big_endian(&frhd[4]);
        } else if (unVersion == 4) {
            unFrameSize = synchsafe(&frhd[4]);
        }
        if (unFrameSize == 0) {
            break;
        }
        if (std::strcmp(szFrameId, "TPE1") == 0) {
            if (Mp3ReadId3V2Text(pInFile, unFrameSize, pszArtist, unArtistSize) != 0) {
                break;
            }
            nFramesToRead--;
        } else if (std::strcmp(szFrameId, "TIT2") == 0) {
            if (Mp3ReadId3V2Text(pInFile, unFrameSize, pszTitle, unTitleSize) != 0) {
                break;
            }
            nFramesToRead--;
        } else if (!skip_forward(pInFile, unFrameSize)) {
            return 1;
        }
    }
    f_lseek(pInFile, kHeaderSize + unSkip);
    return 0;
}
