// What the parts of the QEMU player board share: the board's clock, its options and its books.
//
// Time is QEMU's virtual time under -icount: one instruction takes 2^shift ns, and
// TIM2, which QEMU clocks at 1 GHz of that time, is the board's free-running clock.
// Every figure the image reports is taken from it.
#pragma once

#include <cstdint>

#include "stick.h"

namespace qemu_board {

// ---- time -------------------------------------------------------------------

void clock_start();
// Nanoseconds of virtual time since clock_start(); any context.
uint64_t now_ns();
// Virtual time of one instruction, measured once at start-up by a loop of known length.
double ns_per_instruction();

// ---- options (from the command line QEMU passes through semihosting) ---------

inline constexpr uint32_t kPathChars = 200;
inline constexpr uint32_t kPlugEvents = 8;

struct PlugEvent {
    uint64_t at_ns;
    bool plug;  // false: pulled out
};

struct Options {
    char stick[kPathChars] = {};
    char pcm[kPathChars] = {};
    StickFaults faults;
    // Unplugs and replugs at virtual times, in the order given.
    PlugEvent plug_events[kPlugEvents] = {};
    uint32_t plug_event_count = 0;
    // The user button: pressed once the output reaches this sample frame, held so long.
    bool press = false;
    uint64_t press_frame = 0;
    uint32_t press_hold_ms = 300;
    // The main context on its own stack, apart from the handlers', to measure each.
    bool split_stacks = false;
    // The run ends after this many walks once no plug event is left, or after this many
    // seconds of virtual time.
    uint32_t walks = 1;
    uint32_t timeout_s = 600;
};

const Options& options();

// Ends the run with QEMU's exit code, after the figures.
[[noreturn]] void finish_run(uint32_t code);
// From the SysTick handler: ends the run at the time-out, or when no walk has begun
// within 10 s (a stick that is never mounted).
void check_time_out(uint64_t now_ns);

// ---- books: where the virtual time went ---------------------------------------

struct Books {
    uint64_t audio_ns = 0;      // in the audio interrupt (the decode callback and its driver)
    uint64_t audio_max_ns = 0;  // its longest run
    uint64_t audio_runs = 0;
    uint64_t tick_ns = 0;   // in the SysTick handler, the stream's schedule with it
    uint64_t model_ns = 0;  // in the stick model (the device's side of each transaction)
    uint64_t idle_ns = 0;   // asleep in audio_idle
    // The longest stretch of the main context with the audio interrupt masked.
    uint64_t mask_max_ns = 0;
    uint64_t masks = 0;
    uint64_t bus_wait_polls = 0;  // polls that found the bus still busy with the last transaction
    // The display's steps in the main context (interrupts taken out), and the longest.
    uint64_t display_steps = 0;
    uint64_t display_step_max_ns = 0;
    uint64_t transactions = 0;    // packet slots used on the bus
};

Books& books();
// The same, summed over the spans between PlayAudioWithCallback and StopAudio.
const Books& playback_books();

// Interrupt handlers add their time here as they leave, so that the main context
// can take it out of its own stretches.
uint64_t interrupt_ns();
// The lowest stack pointer the audio interrupt's handler started with: how deep the
// contexts it preempted were at most when a decode began on top of them.
uint32_t lowest_request_sp();

// ---- the audio stream, as the run's end reads it ------------------------------

struct AudioStats {
    uint64_t requests = 0;
    uint64_t blocks = 0;
    uint64_t underruns = 0;
    uint64_t frames = 0;
    uint64_t play_ns = 0;  // virtual time between PlayAudioWithCallback and StopAudio
    uint64_t rate_millihz = 0;
};

const AudioStats& audio_stats();
// Called from the SysTick handler: plays the slot boundaries that fell due.
void audio_service();
bool audio_open_output(const char* path);
void audio_close_output();

// ---- the button ------------------------------------------------------------------

// Arms the trap on GPIOA when a press is scheduled; before main.
void button_start();
// From the audio schedule, with the count of sample frames output so far.
void button_at_frame(uint64_t frames);

// ---- the stick -----------------------------------------------------------------

bool stick_insert(const char* path);
// Whether an unplug or replug is still to come.
bool plug_events_pending();
uint64_t stick_blocks_read();

// ---- log lines on the host's stdout ----------------------------------------------

// Collects text and decimal numbers; written with a newline when it goes out of scope.
class Line {
  public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line();
    Line& operator<<(const char* text);
    Line& operator<<(uint64_t value);

  private:
    char text_[kPathChars + 64] = {};
    uint32_t length_ = 0;
};

}  // namespace qemu_board
