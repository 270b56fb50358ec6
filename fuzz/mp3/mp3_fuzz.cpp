// libFuzzer target: arbitrary bytes through the player's loop (find sync, decode, advance).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mp3feed/feed.h"

// The loop checks after every MP3Decode call that it either consumed input (at least the
// frame's first byte, or the whole frame on success and main-data underflow) or reported
// input underflow without consuming anything, and that the frame info is sane.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const mp3feed::Stats stats = mp3feed::feed({data, size}, mp3feed::Options{}, nullptr, nullptr);
    if (stats.fault != mp3feed::Fault::kNone) {
        std::fprintf(stderr, "decoder contract broken at offset %lld: %s\n", stats.fault_offset,
                     mp3feed::fault_name(stats.fault));
        std::abort();
    }
    return 0;
}
