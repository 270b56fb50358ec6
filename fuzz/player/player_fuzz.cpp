// libFuzzer target for the file player: the real play.cpp, callback.cpp and id3.cpp over an
// in-memory file, with the audio interrupt injected inside reads.
//
// Input: four control bytes, then the file. Byte 0 sets the piece size in which f_read
// copies (the audio interrupt may run after each piece), byte 1 how many interrupts
// run there, byte 2 the read from which every f_read fails (0: none), byte 3 when the
// button is pressed (0: never). The audio driver here calls the callback once per
// audio_idle and at those points, never while masked (a request then waits for the
// unmask), and only between PlayAudioWithCallback and StopAudio.
//
// Checked at every interrupt, before and after the callback: read_ptr and bytes_left
// inside the stream buffer, and the bytes there the file's next unconsumed bytes in
// file order. Checked for every block: one of two arrays, a count from 0 to 4096 that
// is even. Checked per file: reads and interrupts bounded by the file's size, the
// volume 175 while playing and 0 after, and no audio left running.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Audio.h"
#include "mem_file.h"
#include "player.h"
#include "sim/sim.h"
#include "stm32f4/board.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

namespace {

constexpr size_t kControlBytes = 4;

struct Driver {
    AudioCallbackFunction* callback = nullptr;
    bool playing = false;
    bool in_callback = false;
    int mask_depth = 0;
    bool pending = false;
    int slot = 1;
    int volume = -1;
    const void* arrays[2] = {nullptr, nullptr};
    int per_piece = 0;
    uint64_t interrupts = 0;
    uint64_t interrupt_bound = 0;
    uint64_t idles = 0;
    uint64_t press_at = 0;
    bool pressed = false;
};

Driver g_driver;
const uint8_t* g_file = nullptr;
size_t g_file_size = 0;

[[noreturn]] void fail(const char* what, long long a, long long b) {
    std::fprintf(stderr, "player: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

void check_stream() {
    const unsigned char* start = file_read_buffer;
    const unsigned char* end = file_read_buffer + kStreamBufferSize;
    const int32_t left = bytes_left;
    if (read_ptr < start || read_ptr > end)
        fail("read_ptr outside the buffer", read_ptr - start, 0);
    if (left < 0 || left > end - read_ptr)
        fail("bytes_left beyond the buffer", left, end - read_ptr);
    const long long at = static_cast<long long>(mem_file::stream_position(file)) - left;
    if (at < 0 || static_cast<size_t>(at) + static_cast<size_t>(left) > g_file_size) {
        fail("unconsumed bytes that are not in the file", at, left);
    }
    if (std::memcmp(read_ptr, g_file + at, static_cast<size_t>(left)) != 0) {
        fail("unconsumed bytes are not the file's next bytes", at, left);
    }
}

void interrupt() {
    Driver& d = g_driver;
    if (!d.playing || d.in_callback)
        return;
    if (d.mask_depth > 0) {
        d.pending = true;
        return;
    }
    if (++d.interrupts > d.interrupt_bound)
        fail("interrupts without end", static_cast<long long>(d.interrupts), 0);
    check_stream();
    d.in_callback = true;
    d.callback(nullptr, d.slot);
    d.in_callback = false;
    d.slot ^= 1;
    check_stream();
}

void during_read(UINT done) {
    (void)done;
    for (int i = 0; i < g_driver.per_piece; ++i)
        interrupt();
}

}  // namespace

// The display is write-only and has its own tests; here it is left out.
void now_playing_track(const char*, const char*, const char*) {}
void now_playing_step() {}

extern "C" {

void InitializeAudio(int plln, int pllr, int i2sdiv, int odd) {
    bool in_table = false;
    for (const auto& clock : stm32f4::board::kAudioClocks)
        in_table = in_table || (plln == clock.plln && pllr == clock.pllr &&
                                i2sdiv == clock.i2sdiv && odd == clock.odd);
    if (!in_table)
        fail("audio set-up values", plln, i2sdiv);
    if (g_driver.playing)
        fail("audio set up while playing", 0, 0);
}

void SetAudioVolume(int volume) {
    g_driver.volume = volume;
}

void PlayAudioWithCallback(AudioCallbackFunction* callback, void* context) {
    (void)context;
    if (g_driver.volume != kPlayVolume)
        fail("playing at volume", g_driver.volume, 0);
    g_driver.callback = callback;
    g_driver.playing = true;
}

void ProvideAudioBuffer(void* samples, int numsamples) {
    Driver& d = g_driver;
    if (!d.in_callback)
        fail("block handed over outside the callback", 0, 0);
    if (numsamples < 0 || numsamples > kAudioArrayValues || numsamples % 2 != 0)
        fail("block length", numsamples, 0);
    const int kind = d.slot != 0 ? 0 : 1;
    if (d.arrays[kind] == nullptr)
        d.arrays[kind] = samples;
    if (d.arrays[kind] != samples || d.arrays[0] == d.arrays[1])
        fail("block from an unexpected array", kind, 0);
}

void StopAudio(void) {
    g_driver.playing = false;
}

}  // extern "C"

void audio_irq_mask() {
    ++g_driver.mask_depth;
}

void audio_irq_unmask() {
    Driver& d = g_driver;
    if (--d.mask_depth < 0)
        fail("unmask without mask", d.mask_depth, 0);
    if (d.mask_depth == 0 && d.pending) {
        d.pending = false;
        interrupt();
    }
}

void audio_idle() {
    Driver& d = g_driver;
    ++d.idles;
    if (d.press_at != 0 && d.idles == d.press_at) {
        sim::set_input(sim::Port::A, 0, true);
        d.pressed = true;
    } else if (d.pressed && !d.playing) {
        sim::set_input(sim::Port::A, 0, false);
        d.pressed = false;
    }
    interrupt();
    if (d.idles > d.interrupt_bound + 1000)
        fail("waiting without end", static_cast<long long>(d.idles), 0);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim::reset();
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA | RCC_AHB1Periph_GPIOD, ENABLE);
    GPIO_InitTypeDef leds{};
    leds.GPIO_Pin = 0xF000;
    leds.GPIO_Mode = GPIO_Mode_OUT;
    leds.GPIO_Speed = GPIO_Speed_100MHz;
    GPIO_Init(GPIOD, &leds);
    GPIO_InitTypeDef button{};
    button.GPIO_Pin = GPIO_Pin_0;
    button.GPIO_Mode = GPIO_Mode_IN;
    GPIO_Init(GPIOA, &button);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes)
        return 0;
    g_file = data + kControlBytes;
    g_file_size = size - kControlBytes;
    const void* arrays[2] = {g_driver.arrays[0], g_driver.arrays[1]};
    g_driver = Driver{};
    g_driver.arrays[0] = arrays[0];
    g_driver.arrays[1] = arrays[1];
    g_driver.per_piece = data[1] & 3;
    // Every interrupt consumes a byte, starves or waits for more: the file's bytes bound
    // them, with room for the buffer's leftovers, the starts of refills and the end.
    g_driver.interrupt_bound = 2 * static_cast<uint64_t>(g_file_size) + 20000;
    g_driver.press_at = static_cast<uint64_t>(data[3]) * 8;
    UINT piece = 1u << (data[0] & 0x0F);
    if (data[0] & 0x10)
        piece += 3;
    mem_file::load(g_file, g_file_size);
    mem_file::set_piece_hook(piece, during_read);
    if (data[2] != 0)
        mem_file::fail_reads_from(data[2]);

    char name[] = "/FUZZ.MP3";
    play_mp3(name);

    if (g_driver.playing)
        fail("audio left running", 0, 0);
    if (g_driver.volume != 0 && g_driver.callback != nullptr)
        fail("volume after the file", g_driver.volume, 0);
    if (g_driver.mask_depth != 0)
        fail("audio interrupt left masked", g_driver.mask_depth, 0);
    // The tag's headers (one read per 11 bytes at most), then refills of more than 4096
    // bytes each, and the drain.
    const uint64_t bound = 10 + g_file_size / 11 + 2 * (g_file_size / 4096 + 2);
    if (mem_file::counters().reads > bound)
        fail("reads beyond the file's size", static_cast<long long>(mem_file::counters().reads),
             static_cast<long long>(bound));
    sim::set_input(sim::Port::A, 0, false);
    return 0;
}
