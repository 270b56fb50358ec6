// Self-test of the QEMU start-up: data copied, bss zeroed, constructors run, FPU on, host files,
// exit code.
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

volatile uint32_t initialised = 0x5EED1234u;
volatile uint32_t zeroed;
volatile float scale = 1.5f;

struct Constructed {
    Constructed() : value(0xC0FFEEu) {}
    volatile uint32_t value;
};
Constructed constructed;

// Host files through semihosting: write, seek, read back, remove (the decoder
// benchmark reads its streams this way).
bool host_file_round_trip() {
    // One name per image: CTest runs the two self-tests side by side in one folder.
#if defined(SELFTEST_FAULT)
    const char* const path = "qemu-selftest-fault.tmp";
#else
    const char* const path = "qemu-selftest.tmp";
#endif
    const char text[] = "0123456789abcdef";
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr)
        return false;
    const bool written = std::fwrite(text, 1, sizeof text, out) == sizeof text;
    std::fclose(out);
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        return false;
    char back[sizeof text] = {};
    const bool sought = std::fseek(in, 10, SEEK_SET) == 0;
    const bool read = std::fread(back, 1, 6, in) == 6;
    std::fclose(in);
    std::remove(path);
    return written && sought && read && std::memcmp(back, text + 10, 6) == 0;
}

}  // namespace

int main() {
    int failures = 0;
    if (initialised != 0x5EED1234u) {
        std::printf("FAIL: .data not copied\n");
        ++failures;
    }
    if (zeroed != 0) {
        std::printf("FAIL: .bss not zeroed\n");
        ++failures;
    }
    if (constructed.value != 0xC0FFEEu) {
        std::printf("FAIL: constructors not run\n");
        ++failures;
    }
    const float product = scale * 3.0f;  // traps with NOCP if the FPU were still off
    if (product != 4.5f) {
        std::printf("FAIL: float arithmetic\n");
        ++failures;
    }
    if (!host_file_round_trip()) {
        std::printf("FAIL: host file through semihosting\n");
        ++failures;
    }
#if defined(SELFTEST_FAULT)
    // An access outside every memory region: must end the run through HardFault_Handler.
    failures += static_cast<int>(*reinterpret_cast<volatile uint32_t*>(0x30000000u));
#endif
    std::printf("qemu selftest: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures;
}
