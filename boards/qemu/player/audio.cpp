// The QEMU player board's audio driver behind Audio.h: a two-slot stream on the board's clock,
// its requests a real interrupt, its output a host file.
//
// The stream is the simulator's (boards/sim/audio): PlayAudioWithCallback asks for
// slot 0 at once and, once that request is served, plays the first slot boundary,
// the start; each later one lies one block's sample frames further at the I2S rate
// InitializeAudio's arguments give. At each boundary the slot due starts playing (its block goes to
// the output, or, if it has none, silence of the last block's length, counted as an underrun) and
// the slot that ended is asked for. Asking is pending DMA1 stream 7's interrupt line, the board's
// audio request, whose handler calls the player's callback; it is set above SysTick, which walks
// the schedule every millisecond, so the decode preempts the main context and the tick alike, and a
// request that falls due while the main context masks the line waits for the unmask. audio_idle
// sleeps in WFI until the next interrupt; that time is the player's idle time.
#include "Audio.h"
#include "board.h"
#include "semihost.h"
#include "stickplayer.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"

namespace qemu_board {
namespace {

constexpr IRQn_Type kIrq = DMA1_Stream7_IRQn;
constexpr uint32_t kIrqPriority = 14;  // above SysTick's 15
constexpr uint32_t kEmptySlotFrames = 1152;
constexpr int kMaxBlockValues = 65535;  // the DMA counter's range

struct Slot {
    const int16_t* samples = nullptr;
    int count = 0;
    bool filled = false;
};

// Written by the main context with the interrupts off, or by the handlers.
struct Stream {
    AudioCallbackFunction* callback = nullptr;
    void* context = nullptr;
    volatile bool playing = false;
    Slot slots[2];
    volatile int asking = -1;
    int pending[4] = {};
    volatile uint32_t pending_head = 0;
    volatile uint32_t pending_tail = 0;
    uint64_t start_ns = 0;
    uint64_t stream_frames = 0;
    uint64_t next_boundary_ns = UINT64_MAX;
    int to_start = 0;
    int last_count = 0;
};

Stream stream;
AudioStats stats;
int32_t output_file = -1;
constexpr uint32_t kSilenceFrames = 288;
const int16_t silence[kSilenceFrames * 2] = {};

uint64_t interrupt_total_ns = 0;
uint32_t lowest_entry_sp = UINT32_MAX;
uint64_t mask_start_ns = 0;
uint64_t mask_start_interrupt_ns = 0;
uint64_t play_start_ns = 0;
Books at_play;
Books during_play;

void add_play_span() {
    const Books& now = books();
    during_play.audio_ns += now.audio_ns - at_play.audio_ns;
    during_play.audio_runs += now.audio_runs - at_play.audio_runs;
    during_play.tick_ns += now.tick_ns - at_play.tick_ns;
    during_play.model_ns += now.model_ns - at_play.model_ns;
    during_play.idle_ns += now.idle_ns - at_play.idle_ns;
    during_play.bus_wait_polls += now.bus_wait_polls - at_play.bus_wait_polls;
    during_play.transactions += now.transactions - at_play.transactions;
}

class InterruptsOff {
  public:
    InterruptsOff() { asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask_)::"memory"); }
    ~InterruptsOff() { asm volatile("msr primask, %0" ::"r"(primask_) : "memory"); }

  private:
    uint32_t primask_;
};

uint64_t time_of_frame(uint64_t frames) {
    if (stats.rate_millihz == 0)
        return UINT64_MAX;
    // frames * 10^12 / rate in two steps, so that no product leaves 64 bits.
    const uint64_t scaled = frames * 1'000'000'000u;
    const uint64_t whole = scaled / stats.rate_millihz;
    const uint64_t rest = scaled % stats.rate_millihz;
    return stream.start_ns + whole * 1000u + rest * 1000u / stats.rate_millihz;
}

// Out of line, so that the log's buffer is on the stack only while it is written and
// the painted depth stays the player's.
[[gnu::noinline]] void log_underrun(int slot, uint64_t frames) {
    Line() << "underrun " << static_cast<uint64_t>(slot) << " at " << frames;
}

// Each set-up with the rate it gives (millihertz), where the output and the clock are: the
// stream of a file paces at the rate of the set-up before its play.
[[gnu::noinline]] void log_audio_init(int plln, int pllr, int i2sdiv, int odd) {
    Line() << "audio_init " << static_cast<uint64_t>(plln) << " " << static_cast<uint64_t>(pllr)
           << " " << static_cast<uint64_t>(i2sdiv) << " " << static_cast<uint64_t>(odd) << " rate "
           << stats.rate_millihz << " at " << stats.frames << " ns " << now_ns();
}

void ask_for(int slot) {
    {
        InterruptsOff off;
        stream.pending[stream.pending_tail % 4] = slot;
        stream.pending_tail = stream.pending_tail + 1;
        ++stats.requests;
    }
    NVIC_SetPendingIRQ(kIrq);
}

void output(const int16_t* values, uint32_t frames) {
    stats.frames += frames;
    if (output_file >= 0)
        semihost::write(output_file, values, frames * 4u);
}

void output_silence(uint32_t frames) {
    stats.frames += frames;
    while (frames > 0 && output_file >= 0) {
        const uint32_t n = frames < kSilenceFrames ? frames : kSilenceFrames;
        semihost::write(output_file, silence, n * 4u);
        frames -= n;
    }
}

void play_boundary() {
    Slot& slot = stream.slots[stream.to_start];
    uint32_t frames = 0;
    if (slot.filled) {
        frames = static_cast<uint32_t>(slot.count / 2);
        stream.last_count = slot.count;
        ++stats.blocks;
        output(slot.samples, frames);
    } else {
        ++stats.underruns;
        log_underrun(stream.to_start, stats.frames);
        frames = static_cast<uint32_t>(stream.last_count / 2);
        output_silence(frames);
    }
    slot.filled = false;
    button_at_frame(stats.frames);
    stream.stream_frames += frames > 0 ? frames : kEmptySlotFrames;
    stream.next_boundary_ns = time_of_frame(stream.stream_frames);
    const int ended = 1 - stream.to_start;
    stream.to_start = ended;
    ask_for(ended);
}

void stop_stream() {
    InterruptsOff off;
    if (stream.playing) {
        stats.play_ns += now_ns() - play_start_ns;
        add_play_span();
    }
    stream.playing = false;
    stream.pending_head = stream.pending_tail;
    stream.slots[0].filled = false;
    stream.slots[1].filled = false;
    stream.next_boundary_ns = UINT64_MAX;
}

}  // namespace

const Books& playback_books() {
    return during_play;
}

const AudioStats& audio_stats() {
    return stats;
}

uint64_t interrupt_ns() {
    return interrupt_total_ns;
}

uint32_t lowest_request_sp() {
    return lowest_entry_sp;
}

bool audio_open_output(const char* path) {
    output_file = semihost::open(path, semihost::kModeWriteBinary);
    return output_file >= 0;
}

void audio_close_output() {
    if (output_file >= 0)
        semihost::close(output_file);
    output_file = -1;
}

void audio_service() {
    const uint64_t now = now_ns();
    while (stream.playing && stream.next_boundary_ns <= now) {
        play_boundary();
    }
}

}  // namespace qemu_board

using qemu_board::books;
using qemu_board::now_ns;
using qemu_board::stream;

extern "C" void DMA1_Stream7_IRQHandler(void) {
    uint32_t sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    if (sp < qemu_board::lowest_entry_sp)
        qemu_board::lowest_entry_sp = sp;
    const uint64_t t0 = now_ns();
    while (stream.playing && stream.pending_head != stream.pending_tail) {
        const int slot = stream.pending[stream.pending_head % 4];
        stream.pending_head = stream.pending_head + 1;
        stream.slots[slot].filled = false;
        stream.asking = slot;
        stream.callback(stream.context, slot);
        stream.asking = -1;
    }
    const uint64_t spent = now_ns() - t0;
    books().audio_ns += spent;
    books().audio_runs += 1;
    if (spent > books().audio_max_ns)
        books().audio_max_ns = spent;
    qemu_board::interrupt_total_ns += spent;
}

extern "C" void SysTick_Handler(void) {
    const uint64_t nested_before = qemu_board::interrupt_total_ns;
    const uint64_t t0 = now_ns();
    TimingDelay_Decrement();
    qemu_board::audio_service();
    qemu_board::check_time_out(t0);
    const uint64_t spent = now_ns() - t0 - (qemu_board::interrupt_total_ns - nested_before);
    books().tick_ns += spent;
    qemu_board::interrupt_total_ns += spent;
}

extern "C" void InitializeAudio(int plln, int pllr, int i2sdiv, int odd) {
    qemu_board::stop_stream();
    NVIC_SetPriority(qemu_board::kIrq, qemu_board::kIrqPriority);
    NVIC_EnableIRQ(qemu_board::kIrq);
    const bool valid = stm32f4::board::i2s_setup_valid(plln, pllr, i2sdiv, odd);
    qemu_board::stats.rate_millihz =
        valid ? stm32f4::board::i2s_sample_rate_millihz(
                    static_cast<uint32_t>(plln), static_cast<uint32_t>(pllr),
                    static_cast<uint32_t>(i2sdiv), static_cast<uint32_t>(odd))
              : 0;
    qemu_board::log_audio_init(plln, pllr, i2sdiv, odd);
}

extern "C" void SetAudioVolume(int volume) {
    (void)volume;  // nothing on this board plays the samples aloud
}

extern "C" void PlayAudioWithCallback(AudioCallbackFunction* callback, void* context) {
    qemu_board::stop_stream();
    if (callback == nullptr || qemu_board::stats.rate_millihz == 0)
        return;
    {
        qemu_board::InterruptsOff off;
        stream.callback = callback;
        stream.context = context;
        stream.playing = true;
        stream.start_ns = now_ns();
        qemu_board::play_start_ns = stream.start_ns;
        qemu_board::at_play = books();
        stream.stream_frames = 0;
        stream.to_start = 0;
        stream.next_boundary_ns = stream.start_ns;
    }
    qemu_board::ask_for(0);
    // The request is served before the start's boundary plays, as the stream begins
    // with slot 0; the barriers let the pended line be taken right here.
    __DSB();
    __ISB();
    qemu_board::InterruptsOff off;
    qemu_board::audio_service();
}

extern "C" void ProvideAudioBuffer(void* samples, int numsamples) {
    const int slot = stream.asking;
    if (slot < 0)
        return;  // not answering a request: nothing to queue it for
    qemu_board::Slot& s = stream.slots[slot];
    s.samples = static_cast<const int16_t*>(samples);
    s.count =
        numsamples < 0
            ? 0
            : (numsamples > qemu_board::kMaxBlockValues ? qemu_board::kMaxBlockValues : numsamples);
    s.filled = true;
}

extern "C" void StopAudio(void) {
    qemu_board::stop_stream();
}

void audio_irq_mask() {
    NVIC_DisableIRQ(qemu_board::kIrq);
    // SysTick may still come; the 64-bit sum must not be read torn.
    qemu_board::InterruptsOff off;
    qemu_board::mask_start_interrupt_ns = qemu_board::interrupt_total_ns;
    qemu_board::mask_start_ns = now_ns();
}

void audio_irq_unmask() {
    uint64_t masked;
    {
        qemu_board::InterruptsOff off;
        masked = now_ns() - qemu_board::mask_start_ns -
                 (qemu_board::interrupt_total_ns - qemu_board::mask_start_interrupt_ns);
    }
    books().masks += 1;
    if (masked > books().mask_max_ns)
        books().mask_max_ns = masked;
    NVIC_EnableIRQ(qemu_board::kIrq);
}

void audio_idle() {
    // With PRIMASK set, WFI still wakes on the next interrupt but its handler waits
    // until the time asleep has been booked.
    asm volatile("cpsid i" ::: "memory");
    const uint64_t t0 = now_ns();
    asm volatile("dsb\n wfi" ::: "memory");
    books().idle_ns += now_ns() - t0;
    asm volatile("cpsie i" ::: "memory");
}
