// The simulator's audio driver behind Audio.h: a two-slot stream paced by a virtual clock.
//
// The stream
// ----------
// PlayAudioWithCallback asks for slot 0 at once, starts playing it and asks for
// slot 1; from then on, each time the slot playing ends, the other slot starts and
// the one that ended is asked for again. Asking is raising the audio interrupt
// (kIrq); its handler calls the player's callback with the slot, which answers with
// ProvideAudioBuffer or with nothing. A slot that starts without a block plays
// silence of the last block's length and counts as an underrun. A slot of 0 values
// holds the stream for kEmptySlotFrames sample periods (so that a stream of empty
// answers still moves on in time) and adds nothing to the output. StopAudio ends the
// stream at once; a block handed over but not yet started is dropped.
//
// Time
// ----
// The driver reads the time from the board glue's clock (set_clock) and does its
// work in service(), which the glue calls on the CPU thread, in the main context,
// whenever that clock has moved: the slot boundaries that fell due are played in
// order, and each request's interrupt is delivered before the next boundary is
// looked at. The glue moves the clock only in modelled activities (USB transfers)
// and in audio_idle(), the main context's idle wait, so the preemption points, and
// with them the output, depend on nothing but the stick, the firmware and the
// scenario.
//
// Output
// ------
// Every sample frame that starts playing (blocks as handed over, and the silence of
// underruns) goes to the sink in order; the frame counter is the index of the next
// frame in that output. Driver calls and underruns go to the event sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Audio.h"

namespace sim::audio {

// DMA1 stream 7 carries SPI3/I2S3's transmit requests on the board; its interrupt
// is the stream's "next block" request.
inline constexpr int kIrq = 47;
inline constexpr uint32_t kEmptySlotFrames = 1152;

struct Event {
    std::string name;       // audio_init, volume, play, stop, underrun, mask, unmask
    std::vector<int> args;  // audio_init: the four values; volume: the value; underrun: the slot
};

struct Stats {
    uint64_t requests = 0;
    uint64_t blocks = 0;  // blocks handed over that started playing
    uint64_t underruns = 0;
    uint64_t frames = 0;  // sample frames sent to the output
    int volume = 0;
    uint64_t rate_millihz = 0;  // of the last InitializeAudio
};

using Clock = uint64_t (*)();
using SampleSink = std::function<void(const int16_t* values, uint32_t frames)>;
using EventSink = std::function<void(const Event& event)>;
using IdleHook = std::function<void()>;

// Fresh driver: stopped, nothing recorded. Attaches the interrupt handler, so call
// it after sim::reset() and before sim::run().
void reset();

void set_clock(Clock clock);
void set_sample_sink(SampleSink sink);
void set_event_sink(EventSink sink);
// What audio_idle() does: the glue moves its clock on (at most to next_boundary_ns()).
void set_idle_hook(IdleHook hook);

// Plays the slot boundaries due by the clock's time. CPU thread, main context.
void service();

bool playing();
// Time of the next slot boundary; UINT64_MAX while stopped.
uint64_t next_boundary_ns();
uint64_t frames();
const Stats& stats();

// The sample rate PLLI2S N and R, I2SDIV and ODD give on the board, in millihertz;
// 0 for values the I2S prescaler does not accept.
uint64_t i2s_rate_millihz(int plln, int pllr, int i2sdiv, int odd);

// Free-running requests, for stress tests of the firmware's shared state: the stream
// no longer follows the clock; instead every run of the interrupt handler that finds
// no request queued asks for the next slot in turn, so that a host thread raising
// kIrq at random instants preempts the main context anywhere. Set before run().
void set_free_running(bool on);

// Every block handed over (by ProvideAudioBuffer, whether it comes to play or not) is
// appended to `store`, up to the capacity it has been given beforehand: the handler
// does not allocate.
void capture_handovers(std::vector<int16_t>* store);

// ---- The board's own driver in this one's place ---------------------------------------
//
// stickplayer-sim can run the evaluation board's audio driver (boards/discovery) over the
// register-level models instead of this one. Both implement Audio.h's names, so the
// names stay here and pass each call on to the board driver's functions while one is
// set. The event sink still sees the calls (audio_init, play, stop, mask, unmask; the
// volume is the glue's, from the codec's registers), and what the board's stream puts
// out comes back through board_output, so the sample sink, frames() and stats() read as
// they do for this driver.
struct BoardDriver {
    void (*initialize)(int plln, int pllr, int i2sdiv, int odd);
    void (*set_volume)(int volume);
    void (*play)(AudioCallbackFunction* callback, void* context);
    void (*provide)(void* samples, int numsamples);
    void (*stop)();
    void (*irq_mask)();
    void (*irq_unmask)();
};

// After reset(), before run(); nullptr goes back to this driver. Not owned.
void use_board_driver(const BoardDriver* driver);

// Sample frames the board's stream shifted out, at the rate it runs at.
void board_output(const int16_t* values, uint32_t frames, uint64_t rate_millihz);

// A slot of the board's stream that started without a block: counted and sent as an event.
void board_underrun(int slot);

// The blocks the board's stream has started so far, for stats().
void board_blocks(uint64_t blocks);

// The last ProvideAudioBuffer call, as it was made (for tests of the callback).
struct Handover {
    const int16_t* samples = nullptr;
    int count = -1;
};
Handover last_handover();

}  // namespace sim::audio
