// The evaluation board's USB host controller: the OTG FS core in host mode, driven by its
// interrupt.
//
// One port, pipes 0..kPipeCount-1 on host channels of the same numbers, no DMA (the FS
// core has none, so it runs in slave mode: one request per IN packet). The core's
// interrupt (OTG_FS_IRQHandler, priority kPriorityOtgFs in board.h) pops the packets,
// queues the next requests, halts and restarts channels; the calls of
// usbh::HostController come from the main context and hold that interrupt off in the
// NVIC while they run, so the two never work on the driver's state at once. The host's
// waits sleep in wait_for_event(). The same source runs on the chip and, over the
// simulator's register model of the core, on the host.
#pragma once

#include <cstdint>

#include "usbh/host_controller.h"

namespace board {

// What the driver has seen since start-up, for benchmarks and tests.
struct OtgFsCounters {
    uint32_t nak_rearms;     // channels halted after a NAK and enabled again
    uint32_t txerr_retries;  // channels halted after a TXERR or DTERR and enabled again
    uint32_t halt_timeouts;  // channels that did not report halted in time
    uint32_t long_packets;   // IN packets longer than the room left
};

usbh::HostController& otg_fs();
// The OTG FS interrupt's work (OTG_FS_IRQHandler calls it).
void otg_fs_interrupt();
const OtgFsCounters& otg_fs_counters();

// Back to the state after reset, for a simulated board that is powered on again in
// the same process (tests); the chip gets it from its reset.
void otg_fs_power_on();

}  // namespace board
