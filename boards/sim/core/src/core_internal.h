// Internal state shared by the simulator core's parts: the lock, the clock and the signal plumbing.
#pragma once

#include <csignal>
#include <cstdint>
#include <mutex>

namespace sim::detail {

// One lock for the whole board. It is recursive because scheduled actions run with
// it held and may call back into the board (set an input, raise an interrupt).
std::recursive_mutex& board_mutex();

// Blocks every simulator signal on this thread while alive; on the way out restores
// the mask the thread should have now (interrupt enables may have changed meanwhile).
class SignalGuard {
  public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
};

// Locks the board after blocking signals: the order that keeps a handler from
// waiting on a lock its own thread holds.
class BoardLock {
  public:
    BoardLock() : lock_(board_mutex()) {}

  private:
    SignalGuard guard_;
    std::unique_lock<std::recursive_mutex> lock_;
};

// Moves the clock to t_ns one instant at a time: the actions due at the earliest
// instant run (board locked), then the lock is dropped, so that an interrupt they
// raise on the CPU thread is taken at that instant, before the clock moves on.
void advance_to(uint64_t t_ns);
// One such step (board lock held); true once t_ns is reached or the run is over.
bool advance_step_locked(uint64_t t_ns);

// Clock internals (board lock held).
void reset_clock_locked();
void set_run_limit_locked(uint64_t limit_ns);

// Interrupt internals.
void reset_interrupts_locked();
void raise_locked(int irq);
void set_enabled_locked(int irq, bool enabled);
void clear_pending_locked(int irq);
void request_end_locked();
bool end_requested_locked();
void refresh_cpu_mask();

// The SysTick model (board lock held): CTRL or LOAD written.
void systick_configured_locked(uint32_t ctrl, uint32_t load);

// The bus address of a host object of the firmware (0: none), see peripheral.h.
uint32_t bus_address_of(const void* object);

// Register/model internals.
void reset_registers_locked();
void reset_pins_locked();

}  // namespace sim::detail
