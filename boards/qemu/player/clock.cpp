// The QEMU player board's clock: TIM2 counting nanoseconds of virtual time, widened to 64 bits.
#include "board.h"
#include "stm32f4xx.h"

namespace qemu_board {
namespace {

// QEMU 7.2 clocks netduinoplus2's TIM2..5 at 1 GHz of virtual time, whatever RCC says;
// with no prescaler a count is a nanosecond and the 32-bit counter wraps every 4.3 s.
uint32_t last_count = 0;
uint64_t high = 0;
double per_instruction_ns = 0;

[[gnu::noinline]] void spin(uint32_t n) {
    asm volatile(
        "1: subs %0, %0, #1\n"
        "   bne 1b\n"
        : "+r"(n)
        :
        : "cc");
}

}  // namespace

void clock_start() {
    TIM2->PSC = 0;
    TIM2->ARR = 0xFFFFFFFFu;
    TIM2->EGR = 1;  // load the prescaler now
    TIM2->CR1 = 1;
    last_count = TIM2->CNT;
    high = 0;
    // Two instructions a pass; the difference of two runs leaves the call's cost out.
    constexpr uint32_t kPasses = 100000;
    uint64_t t0 = now_ns();
    spin(1);
    const uint64_t base = now_ns() - t0;
    t0 = now_ns();
    spin(kPasses + 1);
    const uint64_t spun = now_ns() - t0;
    per_instruction_ns = static_cast<double>(spun - base) / (2.0 * kPasses);
}

uint64_t now_ns() {
    // The wrap bookkeeping must not be torn by an interrupt that reads the clock too.
    uint32_t primask;
    asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
    const uint32_t count = TIM2->CNT;
    if (count < last_count) {
        high += uint64_t{1} << 32;
    }
    last_count = count;
    const uint64_t t = high | count;
    asm volatile("msr primask, %0" ::"r"(primask) : "memory");
    return t;
}

double ns_per_instruction() {
    return per_instruction_ns;
}

}  // namespace qemu_board
