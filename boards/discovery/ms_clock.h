// The USB host's free-running time base on TIM2: microseconds, and milliseconds from power-on.
//
// TIM2 counts microseconds with no interrupt, so neither the OTG port's state (the
// frame counter stops with the port) nor a long handler (the audio decode) can stop
// or slow it. The millisecond count is extended in software from the microsecond
// counter, which wraps every 71.6 minutes: it must be read more often than that,
// which the host's polling does many times a second. Main context only.
#pragma once

#include <cstdint>

namespace board {

// Starts TIM2 if it is not running yet (idempotent); the rate follows the clock tree in force.
void ms_clock_start();

// Raw microsecond count; wraps. Differences of two readings are exact below 71 minutes.
uint32_t clock_us();

// Milliseconds since ms_clock_start(); wraps at 2^32.
uint32_t clock_ms();

// Forgets that the clock was started (see otg_fs_power_on).
void ms_clock_power_on();

}  // namespace board
