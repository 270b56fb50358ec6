// Cortex-M4 benchmark image (QEMU, -icount): decodes a stream the player's way, counting
// instructions per frame (and, built with MP3_STAGE_MARKS, per stage).
//
// The stream is stream.mp3 in QEMU's working directory, read through semihosting into the
// player's 8 KiB window between frames (outside the timed calls).
// Instructions are counted with SysTick on the core clock. Under -icount shift=N one
// instruction takes 2^N ns of virtual time and SysTick runs at 168 MHz of that time,
// so a calibration loop of known length gives the ticks per instruction. The deepest
// stack is found by painting the stack below main's frame before decoding. The 16-bit
// output goes to mp3-m4.pcm in QEMU's working directory (semihosting), for the
// comparison with the host's decode.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mp3/testing.h"
#include "mp3dec.h"

extern "C" uint32_t _sstack;  // lowest address of the stack (linker script)

namespace {

struct SysTickRegs {
    volatile uint32_t ctrl, load, val, calib;
};
SysTickRegs& systick() {
    return *reinterpret_cast<SysTickRegs*>(0xE000E010u);
}

constexpr uint32_t kPaint = 0xC0FFEE11u;

unsigned char window[8192];
// Built with MP3_BENCH_ODD_OUTPUT the output starts one short into a word, which the
// decoder's API allows and its word-store paths must handle.
alignas(4) short pcm_buffer[4096 + 2];
#if defined(MP3_BENCH_ODD_OUTPUT)
short* const pcm = pcm_buffer + 1;
#else
short* const pcm = pcm_buffer;
#endif

// The counter runs down and wraps at 2^24.
uint32_t ticks_between(uint32_t start, uint32_t end) {
    return (start - end) & 0xFFFFFFu;
}

[[gnu::noinline]] void spin(uint32_t n) {
    asm volatile(
        "1: subs %0, %0, #1\n"
        "   bne 1b\n"
        : "+r"(n)
        :
        : "cc");
}

// Ticks for a known number of instructions: 2 per pass of spin's loop.
double ticks_per_instruction() {
    constexpr uint32_t kPasses = 200000;
    uint32_t t0 = systick().val;
    spin(1);
    uint32_t t1 = systick().val;
    const uint32_t base = ticks_between(t0, t1);
    t0 = systick().val;
    spin(kPasses + 1);
    t1 = systick().val;
    return static_cast<double>(ticks_between(t0, t1) - base) / (2.0 * kPasses);
}

[[gnu::noinline]] uint32_t* stack_pointer() {
    uint32_t* sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

#if defined(MP3_STAGE_MARKS)
// Ticks per stage of the frame being decoded, and where the current stage began.
uint32_t g_stage_ticks[mp3::testing::kStageCount];
int g_stage = mp3::testing::kStageFrame;
uint32_t g_stage_start;

void stages_begin() {
    for (uint32_t& t : g_stage_ticks)
        t = 0;
    g_stage = mp3::testing::kStageFrame;
    g_stage_start = systick().val;
}
#endif

}  // namespace

#if defined(MP3_STAGE_MARKS)
extern "C" void mp3_stage_mark(int stage) {
    const uint32_t now = systick().val;
    g_stage_ticks[g_stage] += ticks_between(g_stage_start, now);
    g_stage = stage;
    g_stage_start = now;
}
#endif

int main() {
    systick().load = 0xFFFFFFu;
    systick().val = 0;
    systick().ctrl = 5;  // on, core clock, no interrupt
    const double per_instruction = ticks_per_instruction();
    if (per_instruction <= 0) {
        std::printf("mp3-m4-bench: SysTick does not count\n");
        return 1;
    }

    // Paint 8 KiB of stack below this frame; the decoder's deepest call shows as the
    // lowest word that no longer holds the paint.
    uint32_t* const top = stack_pointer() - 16;
    uint32_t* bottom = top - 2048;
    if (bottom < &_sstack) {
        bottom = &_sstack;
    }
    for (uint32_t* p = bottom; p < top; ++p) {
        *p = kPaint;
    }

    std::FILE* in = std::fopen("stream.mp3", "rb");
    std::FILE* out = std::fopen("mp3-m4.pcm", "wb");
    if (in == nullptr || out == nullptr) {
        std::printf("mp3-m4-bench: cannot open stream.mp3 or mp3-m4.pcm\n");
        return 1;
    }

    bool more = true;
    unsigned char* ptr = window;
    int left = 0;
    HMP3Decoder decoder = MP3InitDecoder();
    long frames = 0;
    long errors = 0;
    double sum = 0;
    double max = 0;
    double min = 1e12;
    long max_frame = 0;
    long over_300k = 0;
#if defined(MP3_STAGE_MARKS)
    double stage_sum[mp3::testing::kStageCount] = {};
#endif
    for (;;) {
        if (left < 4096 && more) {
            std::memmove(window, ptr, static_cast<size_t>(left));
            const size_t want = sizeof(window) - static_cast<size_t>(left);
            const size_t got = std::fread(window + left, 1, want, in);
            more = got == want;
            left += static_cast<int>(got);
            ptr = window;
        }
        const int sync = MP3FindSyncWord(ptr, left);
        if (sync < 0) {
            break;
        }
        ptr += sync;
        left -= sync;
#if defined(MP3_STAGE_MARKS)
        stages_begin();
#endif
        const uint32_t t0 = systick().val;
        const int result = MP3Decode(decoder, &ptr, &left, pcm, 0);
        const uint32_t t1 = systick().val;
#if defined(MP3_STAGE_MARKS)
        mp3_stage_mark(mp3::testing::kStageFrame);
#endif
        if (result == ERR_MP3_INDATA_UNDERFLOW) {
            if (!more) {
                break;
            }
            continue;
        }
        if (result != ERR_MP3_NONE) {
            ++errors;
            continue;
        }
        MP3FrameInfo info;
        MP3GetLastFrameInfo(decoder, &info);
        std::fwrite(pcm, sizeof(short), static_cast<size_t>(info.outputSamps), out);
        // The Info frame at the start is silence and says nothing about decoding cost.
        if (frames > 0) {
            const double instructions = ticks_between(t0, t1) / per_instruction;
            sum += instructions;
            if (instructions > max) {
                max = instructions;
                max_frame = frames;
            }
            over_300k += instructions > 300000 ? 1 : 0;
            min = instructions < min ? instructions : min;
#if defined(MP3_STAGE_MARKS)
            for (int k = 0; k < mp3::testing::kStageCount; ++k) {
                stage_sum[k] += g_stage_ticks[k] / per_instruction;
            }
#endif
        }
        ++frames;
    }
    std::fclose(out);
    std::fclose(in);
    MP3FreeDecoder(decoder);

    uint32_t* deepest = bottom;
    while (deepest < top && *deepest == kPaint) {
        ++deepest;
    }
    const long stack_bytes =
        static_cast<long>(reinterpret_cast<uintptr_t>(top) - reinterpret_cast<uintptr_t>(deepest));

    const long timed = frames > 1 ? frames - 1 : 1;
    std::printf("frames %ld errors %ld\n", frames, errors);
    std::printf("ticks_per_instruction %.4f\n", per_instruction);
    std::printf("instructions_per_frame mean %.0f max %.0f min %.0f\n", sum / timed, max, min);
    std::printf("slowest_frame %ld frames_over_300k %ld\n", max_frame, over_300k);
    std::printf("stack_bytes %ld%s\n", stack_bytes,
                deepest == bottom ? " (paint exhausted: deeper)" : "");
#if defined(MP3_STAGE_MARKS)
    // Each mark's own few instructions fall into the stages around it.
    std::printf("stages_per_frame");
    for (double s : stage_sum)
        std::printf(" %.0f", s / timed);
    std::printf("\n");
#endif
    return frames > 1 && errors == 0 ? 0 : 1;
}
