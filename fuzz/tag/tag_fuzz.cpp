// libFuzzer target for the tag reader: the input is the file, in memory behind the FAT calls.
//
// Checks that both text buffers stay terminated strings within their size, that
// nothing is written past them, where the file is left, and that the walk's reads
// are bounded by the tag's real bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mem_file.h"
#include "player.h"

// The tag walk reads the button; nobody presses it here.
bool button_pressed() {
    return false;
}

namespace {

constexpr size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;

[[noreturn]] void fail(const char* what, unsigned long long a, unsigned long long b) {
    std::fprintf(stderr, "tag reader: %s (%llu, %llu)\n", what, a, b);
    std::abort();
}

void check_text(const unsigned char* buffer, const char* name) {
    if (std::memchr(buffer, 0, kTagTextSize) == nullptr)
        fail(name, 0, 0);
    for (size_t i = kTagTextSize; i < kTagTextSize + kGuard; ++i) {
        if (buffer[i] != kGuardByte)
            fail("written past a text buffer", i, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mem_file::load(data, size);
    FIL f;
    if (f_open(&f, "/FUZZ.MP3", FA_READ) != FR_OK)
        std::abort();
    unsigned char artist[kTagTextSize + kGuard];
    unsigned char title[kTagTextSize + kGuard];
    std::memset(artist, kGuardByte, sizeof artist);
    std::memset(title, kGuardByte, sizeof title);
    artist[0] = 0;
    title[0] = 0;
    const uint32_t status = Mp3ReadId3V2Tag(&f, reinterpret_cast<char*>(artist), kTagTextSize,
                                            reinterpret_cast<char*>(title), kTagTextSize);
    check_text(artist, "artist buffer not terminated");
    check_text(title, "title buffer not terminated");

    if (f.fptr > size)
        fail("position past the end", f.fptr, size);
    if (size < 10) {
        if (f.fptr != size)
            fail("short file not left at its end", f.fptr, size);
        return 0;
    }
    if (std::memcmp(data, "ID3", 3) != 0) {
        if (f.fptr != 0 || status != 0)
            fail("file without a tag not left at 0", f.fptr, status);
        return 0;
    }
    const uint64_t tag_end =
        10 + ((uint64_t{data[6] & 0x7Fu} << 21) | (uint64_t{data[7] & 0x7Fu} << 14) |
              (uint64_t{data[8] & 0x7Fu} << 7) | uint64_t{data[9] & 0x7Fu});
    const uint64_t reachable = tag_end < size ? tag_end : size;
    if (status == 0 && f.fptr != reachable)
        fail("walk completed but not left at the tag's end", f.fptr, tag_end);
    // Header, extended header, two text bodies (two reads each), and one header read per
    // frame, every frame at least 11 bytes of the tag.
    const uint64_t bound = 8 + reachable / 11;
    if (mem_file::counters().reads > bound)
        fail("reads beyond the tag's bytes", mem_file::counters().reads, bound);
    return 0;
}
