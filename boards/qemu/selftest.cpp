// Self-test of the QEMU start-up: data copied, bss zeroed, constructors run, FPU on, stdio and exit code.
#include <cstdint>
#include <cstdio>

namespace {

volatile uint32_t initialised = 0x5EED1234u;
volatile uint32_t zeroed;
volatile float scale = 1.5f;

struct Constructed {
    Constructed() : value(0xC0FFEEu) {}
    volatile uint32_t value;
};
Constructed constructed;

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
#if defined(SELFTEST_FAULT)
    // An access outside every memory region: must end the run through HardFault_Handler.
    failures += static_cast<int>(*reinterpret_cast<volatile uint32_t*>(0x30000000u));
#endif
    std::printf("qemu selftest: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures;
}
