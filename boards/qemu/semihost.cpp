// Semihosting file calls of the QEMU images (see semihost.h).
#include "semihost.h"

#include <cstring>

namespace semihost {

// Packs each file request into a small stack array of 32-bit words and passes its address to
// call(), which returns the host's answer from r0. The array has to last only until call()
// returns, so the handle the caller keeps is all that links one request to the next.
int32_t open(const char* path, uint32_t mode) {
    const uint32_t block[3] = {reinterpret_cast<uint32_t>(path), mode, std::strlen(path)};
    return static_cast<int32_t>(call(kOpen, block));
}

uint32_t read(int32_t handle, void* buffer, uint32_t length) {
    const uint32_t block[3] = {static_cast<uint32_t>(handle), reinterpret_cast<uint32_t>(buffer),
                               length};
    // The call answers with the count of bytes it did not read.
    const uint32_t missing = call(kRead, block);
    // An answer above `length`, such as 0xFFFFFFFF, counts as nothing moved instead of wrapping
    // the subtraction. With length 512, an answer of 112 gives 400.
    return missing > length ? 0 : length - missing;
}

uint32_t write(int32_t handle, const void* data, uint32_t length) {
    const uint32_t block[3] = {static_cast<uint32_t>(handle), reinterpret_cast<uint32_t>(data),
                               length};
    const uint32_t missing = call(kWrite, block);
    return missing > length ? 0 : length - missing;
}

bool seek(int32_t handle, uint32_t offset) {
    const uint32_t block[2] = {static_cast<uint32_t>(handle), offset};
    return call(kSeek, block) == 0;
}

int32_t length(int32_t handle) {
    const uint32_t block[1] = {static_cast<uint32_t>(handle)};
    return static_cast<int32_t>(call(kFlen, block));
}

void close(int32_t handle) {
    const uint32_t block[1] = {static_cast<uint32_t>(handle)};
    call(kClose, block);
}

bool command_line(char* buffer, uint32_t size) {
    // Not const, because the host writes the command line's length back into the second word.
    uint32_t block[2] = {reinterpret_cast<uint32_t>(buffer), size};
    return call(kGetCmdline, block) == 0;
}

}  // namespace semihost
