// The simulator's audio driver: Audio.h on a virtual clock, with the request as a real interrupt.
#include "sim/audio.h"

#include <algorithm>

#include "Audio.h"
#include "sim/sim.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"

namespace sim::audio {
namespace {

// Keeps one Driver object, reached through d(), on which the Audio.h functions, the glue's calls
// and the interrupt handler all work. PlayAudioWithCallback raises the request for slot 0 and runs
// service(), which plays the boundaries that are due; a boundary sends a filled slot or silence to
// output() and raises the request for the other slot. on_request() takes the requests, and the
// callback fills the slot through ProvideAudioBuffer, which learns the slot from `asking`.
// InitializeAudio must set a valid rate before a stream can start. While a board driver is set,
// playback calls go to it instead.
struct Slot {
    const int16_t* samples = nullptr;
    int count = 0;
    bool filled = false;
};

// Shared with the interrupt handler: written there only through ProvideAudioBuffer.
struct Stream {
    AudioCallbackFunction* callback = nullptr;
    void* context = nullptr;
    volatile bool playing = false;
    Slot slots[2];
    volatile int asking = -1;  // slot whose request the handler is serving
    int pending[4] = {};       // requests raised and not yet served, in order
    // Head and tail only count up and are reduced modulo 4 on access; equal means empty. Head 5
    // and tail 6 leave one request, in pending[1].
    volatile int pending_head = 0;
    volatile int pending_tail = 0;
};

struct Driver {
    Stream stream;
    Clock clock = &sim::now_ns;
    SampleSink sample_sink;
    EventSink event_sink;
    IdleHook idle_hook;
    Stats stats;
    uint64_t start_ns = 0;       // when the stream started
    uint64_t stream_frames = 0;  // sample periods since then, empty slots included
    // UINT64_MAX stands for no boundary at all, as while stopped.
    uint64_t next_boundary = UINT64_MAX;
    int to_start = 0;    // the slot that starts at the next boundary
    int last_count = 0;  // values of the last block that started
    std::vector<int16_t> silence;
    Handover last;
    bool free_running = false;
    int next_free_slot = 0;
    std::vector<int16_t>* captured = nullptr;
    const BoardDriver* board = nullptr;
};

Driver& d() {
    static Driver driver;
    return driver;
}

void emit(const char* name, std::vector<int> args = {}) {
    if (d().event_sink) {
        // Keeps the handler from preempting the sink halfway through an event.
        sim::InterruptsBlocked blocked;
        d().event_sink(Event{name, std::move(args)});
    }
}

// Works from the stream's start instead of adding up block lengths, so rounding does not build up.
// At 44,100,000 mHz, frame 1152 falls 26,122,448 ns after start_ns.
uint64_t time_of_frame(uint64_t frames) {
    const uint64_t rate = d().stats.rate_millihz;
    if (rate == 0) {
        return UINT64_MAX;
    }
    // The product passes 64 bits after about 18.4 million frames, some seven minutes at 44.1 kHz,
    // hence the 128-bit type.
    const unsigned __int128 ns =
        static_cast<unsigned __int128>(frames) * 1'000'000'000'000ull / rate;
    return d().start_ns + static_cast<uint64_t>(ns);
}

// The request's handler: serves every request raised so far, oldest first.
void on_request() {
    Stream& s = d().stream;
    if (d().free_running && s.playing && s.pending_head == s.pending_tail) {
        const int slot = d().next_free_slot;
        d().next_free_slot = 1 - slot;
        s.asking = slot;
        s.callback(s.context, slot);
        s.asking = -1;
        return;
    }
    while (s.playing && s.pending_head != s.pending_tail) {
        const int slot = s.pending[s.pending_head % 4];
        // Moves on before the callback runs: a StopAudio inside it sets head equal to tail, and a
        // later increment would step past the tail.
        s.pending_head = s.pending_head + 1;
        // If the callback hands nothing over, the slot stays unfilled and its turn becomes an
        // underrun.
        s.slots[slot].filled = false;
        s.asking = slot;
        s.callback(s.context, slot);
        // Outside a request ProvideAudioBuffer must find -1, or it would overwrite a slot nobody
        // asked for.
        s.asking = -1;
    }
}

void ask_for(int slot) {
    Stream& s = d().stream;
    {
        sim::InterruptsBlocked blocked;
        s.pending[s.pending_tail % 4] = slot;
        s.pending_tail = s.pending_tail + 1;
        ++d().stats.requests;
    }
    // Raised only after the entry is queued, since the handler may run at once and has to find it.
    sim::raise_interrupt(kIrq);
}

void output(const int16_t* values, uint32_t frames) {
    if (frames == 0) {
        return;
    }
    sim::InterruptsBlocked blocked;
    // Counted before the sink is called, so frames() read from inside the sink already includes
    // this batch.
    d().stats.frames += frames;
    if (d().sample_sink) {
        d().sample_sink(values, frames);
    }
}

// The slot boundary: `to_start` begins playing, the slot that ended is asked for.
void play_boundary() {
    Driver& dr = d();
    Slot& slot = dr.stream.slots[dr.to_start];
    uint32_t frames = 0;
    if (slot.filled) {
        // Two values make a frame; an odd last value is dropped, so 2305 values give 1152 frames.
        frames = static_cast<uint32_t>(slot.count / 2);
        dr.last_count = slot.count;
        ++dr.stats.blocks;
        output(slot.samples, frames);
    } else {
        ++dr.stats.underruns;
        emit("underrun", {dr.to_start});
        frames = static_cast<uint32_t>(dr.last_count / 2);
        {
            sim::InterruptsBlocked blocked;
            // The buffer only grows and holds nothing but zeros, so a longer one also serves
            // shorter gaps.
            if (dr.silence.size() < 2u * frames) {
                dr.silence.assign(2u * frames, 0);
            }
        }
        output(dr.silence.data(), frames);
    }
    slot.filled = false;
    dr.stream_frames += frames > 0 ? frames : kEmptySlotFrames;
    dr.next_boundary = time_of_frame(dr.stream_frames);
    const int ended = 1 - dr.to_start;
    // The next boundary and slot are settled before asking, because the callback may run inside
    // ask_for() and stop the stream; setting them afterwards would undo that.
    dr.to_start = ended;
    ask_for(ended);
}

void stop_stream() {
    Driver& dr = d();
    sim::InterruptsBlocked blocked;
    dr.stream.playing = false;
    // Drops requests raised but not yet served.
    dr.stream.pending_head = dr.stream.pending_tail;
    dr.stream.slots[0].filled = false;
    dr.stream.slots[1].filled = false;
    dr.next_boundary = UINT64_MAX;
}

}  // namespace

uint64_t i2s_rate_millihz(int plln, int pllr, int i2sdiv, int odd) {
    // Checked while the values are still signed; a negative one would turn into a huge number in
    // the casts below.
    if (!stm32f4::board::i2s_setup_valid(plln, pllr, i2sdiv, odd)) {
        return 0;
    }
    return stm32f4::board::i2s_sample_rate_millihz(
        static_cast<uint32_t>(plln), static_cast<uint32_t>(pllr), static_cast<uint32_t>(i2sdiv),
        static_cast<uint32_t>(odd));
}

// The silence buffer stays, being all zeros, and old pending entries go unread because head and
// tail both return to 0.
void reset() {
    Driver& dr = d();
    dr.stream.callback = nullptr;
    dr.stream.context = nullptr;
    dr.stream.playing = false;
    dr.stream.slots[0] = {};
    dr.stream.slots[1] = {};
    dr.stream.asking = -1;
    dr.stream.pending_head = 0;
    dr.stream.pending_tail = 0;
    dr.clock = &sim::now_ns;
    dr.sample_sink = nullptr;
    dr.event_sink = nullptr;
    dr.idle_hook = nullptr;
    dr.stats = {};
    dr.start_ns = 0;
    dr.stream_frames = 0;
    dr.next_boundary = UINT64_MAX;
    dr.to_start = 0;
    dr.last_count = 0;
    dr.last = {};
    dr.free_running = false;
    dr.next_free_slot = 0;
    dr.captured = nullptr;
    dr.board = nullptr;
    sim::attach_interrupt(kIrq, &on_request);
}

void set_clock(Clock clock) {
    d().clock = clock;
}
void set_sample_sink(SampleSink sink) {
    d().sample_sink = std::move(sink);
}
void set_event_sink(EventSink sink) {
    d().event_sink = std::move(sink);
}
void set_idle_hook(IdleHook hook) {
    d().idle_hook = std::move(hook);
}

void set_free_running(bool on) {
    d().free_running = on;
}
void capture_handovers(std::vector<int16_t>* store) {
    d().captured = store;
}

void service() {
    Driver& dr = d();
    // Catches up one boundary per pass when the clock has jumped over several. `playing` is tested
    // each time because a callback may stop the stream in between.
    while (!dr.free_running && dr.stream.playing && dr.next_boundary <= dr.clock()) {
        play_boundary();
    }
}

void use_board_driver(const BoardDriver* driver) {
    d().board = driver;
}

void board_output(const int16_t* values, uint32_t frames, uint64_t rate_millihz) {
    d().stats.rate_millihz = rate_millihz;
    output(values, frames);
}

void board_underrun(int slot) {
    ++d().stats.underruns;
    emit("underrun", {slot});
}

void board_blocks(uint64_t blocks) {
    // A running total that replaces the old value, unlike the underruns, which are counted one by
    // one.
    d().stats.blocks = blocks;
}

bool playing() {
    return d().stream.playing;
}
uint64_t next_boundary_ns() {
    return d().stream.playing && !d().free_running ? d().next_boundary : UINT64_MAX;
}
uint64_t frames() {
    return d().stats.frames;
}
const Stats& stats() {
    return d().stats;
}
Handover last_handover() {
    return d().last;
}

}  // namespace sim::audio

using sim::audio::d;

extern "C" void InitializeAudio(int plln, int pllr, int i2sdiv, int odd) {
    if (const auto* board = d().board) {
        sim::audio::emit("audio_init", {plln, pllr, i2sdiv, odd});
        board->initialize(plln, pllr, i2sdiv, odd);
        return;
    }
    // Stops first, so that no boundary is worked out from frames counted at the old rate.
    sim::audio::stop_stream();
    NVIC_EnableIRQ(static_cast<IRQn_Type>(sim::audio::kIrq));
    // A refused setup gives 0, and PlayAudioWithCallback then starts nothing.
    d().stats.rate_millihz = sim::audio::i2s_rate_millihz(plln, pllr, i2sdiv, odd);
    sim::audio::emit("audio_init", {plln, pllr, i2sdiv, odd});
}

extern "C" void SetAudioVolume(int volume) {
    if (const auto* board = d().board) {
        board->set_volume(volume);
        return;
    }
    d().stats.volume = std::clamp(volume, 0, 255);
    // The event carries the value as passed: 300 is reported as 300, while the stats hold 255.
    sim::audio::emit("volume", {volume});
}

extern "C" void PlayAudioWithCallback(AudioCallbackFunction* callback, void* context) {
    auto& dr = d();
    if (const auto* board = dr.board) {
        sim::audio::emit("play");
        board->play(callback, context);
        return;
    }
    // Comes before the checks, so a call with a null callback still ends a running stream.
    sim::audio::stop_stream();
    sim::audio::emit("play");
    if (callback == nullptr || dr.stats.rate_millihz == 0) {
        return;  // an unset-up codec plays nothing
    }
    {
        sim::InterruptsBlocked blocked;
        dr.stream.callback = callback;
        dr.stream.context = context;
        dr.stream.playing = true;
        dr.start_ns = dr.clock();
        dr.stream_frames = 0;
        dr.to_start = 0;
        // The first boundary is due at once, so the service() call below starts slot 0 without any
        // time passing.
        dr.next_boundary = dr.start_ns;
        dr.next_free_slot = 0;
    }
    if (dr.free_running) {
        return;  // requests come from outside
    }
    // Must come before service(), so that the callback can fill slot 0 before its boundary is
    // played.
    sim::audio::ask_for(0);
    sim::audio::service();
}

extern "C" void ProvideAudioBuffer(void* samples, int numsamples) {
    if (const auto* board = d().board) {
        board->provide(samples, numsamples);
        return;
    }
    auto& s = d().stream;
    // Recorded unclamped, and even when no request is being answered.
    d().last = {static_cast<const int16_t*>(samples), numsamples};
    const int slot = s.asking;
    if (slot < 0) {
        return;  // not answering a request: nothing to queue it for
    }
    // Only the pointer is kept; the caller's buffer must stay unchanged until the slot starts.
    s.slots[slot].samples = static_cast<const int16_t*>(samples);
    s.slots[slot].count = std::clamp(numsamples, 0, 65535);  // the DMA counter's range
    // A count of 0 still fills the slot: it plays as an empty slot, not as an underrun.
    s.slots[slot].filled = true;
    std::vector<int16_t>* store = d().captured;
    const size_t n = static_cast<size_t>(s.slots[slot].count);
    // Takes whole blocks only. With a capacity of 5000, two blocks of 2304 values fit and a third
    // is left out.
    if (store != nullptr && store->size() + n <= store->capacity()) {
        store->insert(store->end(), s.slots[slot].samples, s.slots[slot].samples + n);
    }
}

extern "C" void StopAudio(void) {
    if (const auto* board = d().board) {
        board->stop();
        sim::audio::emit("stop");
        return;
    }
    sim::audio::stop_stream();
    sim::audio::emit("stop");
}

void audio_irq_mask() {
    if (const auto* board = d().board) {
        board->irq_mask();
        sim::audio::emit("mask");
        return;
    }
    sim::mask_interrupt(sim::audio::kIrq, true);
    sim::audio::emit("mask");
}
void audio_irq_unmask() {
    // Sent before unmasking, because a waiting request may run its handler inside the unmask call
    // and its events would otherwise come first.
    sim::audio::emit("unmask");
    if (const auto* board = d().board) {
        board->irq_unmask();
        return;
    }
    sim::mask_interrupt(sim::audio::kIrq, false);
}

// With the board's driver the core's WFI has no meaning here; the glue's idle hook moves
// the clock, and the models act on it.
void audio_idle() {
    if (d().idle_hook) {
        d().idle_hook();
    }
    if (d().board != nullptr) {
        return;
    }
    // Plays what fell due while the idle hook moved the clock.
    sim::audio::service();
}
