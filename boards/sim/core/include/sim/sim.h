// The simulated board: register backing, pins, virtual clock, interrupts as signals, the CPU
// thread.
//
// How a run works
// ---------------
// `sim::run(main_fn, options)` starts the "CPU thread", which calls the firmware's own
// `main` (compiled with -Dmain=<name>_main) and returns once the run ends. The
// firmware is unchanged: its register accesses (through stm32f4::Reg<T>) land in
// sim_register_write/read below, which record them and let the board models react
// (GPIO drives pins, RCC reports ready flags, SysTick schedules its tick, NVIC
// enables and disables interrupts).
//
// Interrupts. Every interrupt line that has a handler attached owns one real-time
// signal. Raising the line sets its pending bit and, if the bit was clear, sends the
// signal to the CPU thread. The signal preempts the main context at any instruction
// and runs the handler to completion (one level: no handler preempts another, as if
// all had the same priority). A line disabled through NVIC ICER (or by
// `InterruptsBlocked`) has its signal blocked, so delivery waits until it is enabled
// again. Like the NVIC's pending bit, raises that arrive while the line is already
// pending merge into one; a raise made after the handler started is a new one.
// Register accesses run with all interrupt signals blocked, so each is atomic, as a
// single bus access is on the chip.
//
// Time. There is one virtual clock, in nanoseconds, starting at 0 at power-on, and
// every model of the board keeps time on it (the USB controller, the audio stream, the
// button and plug schedules, the VCD, the register log). It advances only in modelled
// activities: `advance_ns` (the LCD driver's counted waits, USB packet slots, a glue's
// idle wait, ...) and a small cost per register access (`kRegisterWriteCycles`,
// `kRegisterReadCycles` core cycles; a polling loop may jump: sim/peripheral.h). Scheduled inputs (`at_ns`, `schedule_button`) run at the virtual instant
// they fall due, in the thread that moves the clock past it, one instant at a time:
// when that thread is the CPU thread (an advance_ns in the main context), an interrupt
// an action raises is taken right at that instant, inside the activity, before the
// clock moves on -- the preemption a real interrupt makes in the middle of a transfer.
//
// SysTick. While CTRL has ENABLE and TICKINT, the tick is a series of scheduled
// actions, one per period of the counter's clock (LOAD + 1 cycles of the core clock,
// or of its eighth), counted from the write that started it: each raises SysTick as
// the clock passes its instant, so the firmware's 1 ms tick runs wherever time is
// spent, at the same instants in every run. A write that changes the period, the
// clock source or the enable starts a new series from that instant.
//
// The spin mover. A main context that busy-waits on a tick counter touches nothing
// the board sees, so nothing would move the clock. While the tick runs, a board thread
// watches the clock; once it has stood still for a few hundred microseconds of real
// time, that thread moves it to the next tick itself (and waits until the handler has
// been entered before it looks again). Where such a move lands in the main context's
// work depends on real time, so a glue that moves the clock in the firmware's own
// waits, and wants the same output at every speed, turns it off
// (`RunOptions::spin_mover`); the thread then only warns, once, when the clock has
// stood still for seconds while the tick runs (the firmware spins where the glue does
// not move time).
//
// Outputs are deterministic as long as what the firmware computes depends on the
// virtual times at which things happen, not on real-time interleaving: raise
// interrupts from the clock (at_ns, or synchronously in a modelled activity on the
// CPU thread) rather than from free-running threads.
//
// Ending. The firmware's `main` never returns. A run ends when the clock reaches
// `run_for_ns`, when any thread calls `end_run()`, or when `main` returns. The CPU
// thread is then unwound by one more signal (blocked, like interrupts, while the board
// is locked) and `run` returns. Host code that runs on the CPU thread and is not
// async-signal-safe (malloc, stdio, a library) must hold `InterruptsBlocked`.
//
// The board state is global (there is one board); `run` resets it first. Everything
// set up for a run (inputs, listeners, knobs) is given after `reset()` and before
// `run()`, or from inside the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// ---- Virtual clock -------------------------------------------------------------

uint64_t now_ns();

// Spends virtual time: runs every scheduled input that falls due on the way, in time
// order. On the CPU thread it may end the run (when run_for is reached).
void advance_ns(uint64_t ns);

// `cycles` periods of a clock of `hz` hertz, in nanoseconds, rounded down. Exact for
// any count a run reaches: the product is taken in 128 bits (cycles x 1e9 overflows
// 64 bits after 18.4 s of a 1 GHz count, or 110 s of 1 ms ticks at 168 MHz).
inline uint64_t cycles_to_ns(uint64_t cycles, uint64_t hz) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(cycles) * 1'000'000'000u / hz);
}

// Spends `cycles` cycles of the core clock in force (16 MHz from reset, the PLL's
// frequency once the RCC model reports it as the system clock).
void spend_core_cycles(uint64_t cycles);

// The core clock as the RCC model stands now.
uint32_t core_clock_hz();

// Cycles charged for every register write the firmware makes: the least the code
// between two stores to a peripheral takes on the core (a call, a table load and the
// store itself; see the LCD driver's pin functions in the disassembly).
inline constexpr uint32_t kRegisterWriteCycles = 4;

// ---- Scheduled inputs ------------------------------------------------------------

// Runs `action` when the clock reaches `t_ns` (with the board locked: it may set
// inputs and raise interrupts, not wait). Actions at the same time run in the order
// they were scheduled.
void at_ns(uint64_t t_ns, std::function<void()> action);

// The user button (PA0, high while pressed): pressed at `press_ns` for `hold_ns`.
void schedule_button(uint64_t press_ns, uint64_t hold_ns);

// ---- Pins --------------------------------------------------------------------------

enum class Port : uint8_t { A, B, C, D, E, F, G, H, I };
inline constexpr int kPortCount = 9;

const char* port_name(Port port);

// Drives an input pin from outside (the button, a sensor, a fault flag). IDR shows it; from
// then on the driven level wins over the pin's internal pull-up or pull-down.
void set_input(Port port, int pin, bool level);

// The pin's level: the output latch for an output, the external level otherwise.
bool pin_level(Port port, int pin);

// Called on every change of a pin's level, in the thread that changed it, with the
// board locked (do not call back into the board from a listener).
using PinListener = std::function<void(uint64_t t_ns, Port port, int pin, bool level)>;
void add_pin_listener(PinListener listener);

// ---- Register log and anomalies --------------------------------------------------------

struct RegisterWrite {
    uint32_t address;
    uint8_t size;  // bytes
    uint32_t value;
    uint64_t t_ns;
};
std::vector<RegisterWrite> register_writes();

// Things the firmware did that the board's rules forbid (an ODR write, which is a
// read-modify-write of the whole port, ...). Each is also printed to stderr.
std::vector<std::string> anomalies();

// ---- Knobs (set after reset(), before run()) ---------------------------------------------

// Whether the crystal starts when HSEON is set (default yes; it is ready after its
// start-up time, see set_crystal_startup_ns). Without it HSERDY stays 0 and the
// firmware must fall back to the internal oscillator.
void set_crystal_starts(bool starts);

// ---- Interrupts ------------------------------------------------------------------

// irq as in IRQn_Type: -1 SysTick, 0..81 the device's lines.
using Handler = void (*)();
void attach_interrupt(int irq, Handler handler);

// Pends the line; any thread, also from a handler or an at_ns action. Ignored while
// no run is active or the line has no handler.
void raise_interrupt(int irq);

// Handler runs of the line since the run began.
uint64_t interrupts_taken(int irq);

// Whether the line is enabled in the NVIC model (SysTick: CTRL.TICKINT).
bool interrupt_enabled(int irq);

// Blocks every interrupt signal on the calling thread for the guard's lifetime
// (nests). On the CPU thread this is the board's "all interrupts masked".
class InterruptsBlocked {
  public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
};

// Masks or unmasks one line for the main context, independent of the NVIC enable
// (the audio driver's "mask the stream interrupt during a refill"). Like NVIC
// enables, it takes effect on the CPU thread's next board call; called on the CPU
// thread, at once.
void mask_interrupt(int irq, bool masked);

// The core's PRIMASK (CPSID/CPSIE) for the CPU thread: every interrupt waits while it is
// set. Not nesting.
void set_primask(bool on);

// The core's WFI on the CPU thread: the clock moves to the next scheduled instant until an
// interrupt has been taken, or one waits that would be taken but for PRIMASK.
void wait_for_interrupt();

// ---- The run ------------------------------------------------------------------------

struct RunOptions {
    uint64_t run_for_ns = 3'000'000'000ull;
    // Whether a board thread moves the clock to the next tick while the main context
    // spins without touching the board (see "The spin mover" above).
    bool spin_mover = true;
};

enum class RunEnd : uint8_t { TimeReached, Requested, MainReturned };

// Fresh board: registers at their reset values, pins low, clock 0, no inputs,
// listeners, handlers or knobs. `run` does not call it, so what a caller set up stays.
void reset();

// Runs `main_fn` on the CPU thread until the run ends.
RunEnd run(int (*main_fn)(), const RunOptions& options);

// Ends the run from any thread (also the CPU thread, also inside a handler).
void end_run();

bool on_cpu_thread();

// ---- An emulated CPU ------------------------------------------------------------------
//
// When the firmware is the ARM image in an instruction-set emulator (boards/emu) rather
// than host code, the run's main function is the emulator's loop, which holds
// InterruptsBlocked throughout: the emulator is the interrupt controller, and the clock
// moves by the instructions it counts.

// A raised line goes to `sink` (board locked, the raising thread) instead of a signal;
// nullptr restores signals. Cleared by reset().
void set_interrupt_sink(void (*sink)(int irq));

// The instant of the earliest scheduled input (UINT64_MAX: none): where a WFI sleeps to.
uint64_t next_scheduled_ns();

// Whether the run is ending (end_run, run_for reached): the emulator's loop stops.
bool run_ending();

}  // namespace sim
