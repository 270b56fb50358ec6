// The evaluation board's USB host controller: the OTG FS core in host mode, polled from the main
// context.
//
// One port, pipes 0..kPipeCount-1 on host channels of the same numbers, no DMA (the
// FS core has none). Everything happens in the calls of usbh::HostController, from
// the main context: the core's interrupt stays off, so no handler competes with the
// audio interrupt and nothing needs a lock. The same source runs on the chip and, over
// the simulator's register model of the core, on the host.
#pragma once

#include <cstdint>

#include "usbh/host_controller.h"

namespace board {

// What the driver has seen since start-up, for benchmarks and tests.
struct OtgFsCounters {
    uint32_t nak_rearms;  // channels halted after a NAK and enabled again
    uint32_t txerr_retries;
    uint32_t halt_timeouts;  // channels that did not report halted in time
    uint32_t long_packets;   // IN packets longer than the room left
};

usbh::HostController& otg_fs();
const OtgFsCounters& otg_fs_counters();

// Back to the state after reset, for a simulated board that is powered on again in
// the same process (tests); the chip gets it from its reset.
void otg_fs_power_on();

}  // namespace board
