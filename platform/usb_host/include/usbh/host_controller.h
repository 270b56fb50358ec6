// The one way from the host stack down to a USB host controller: port, pipes, transfers, time.
//
// The host core and the mass-storage class never touch registers; they open pipes
// and submit transfers here and poll for the outcome. The discovery board's OTG FS
// driver and the simulator's controller implement this; the board says which
// controller belongs to a core id through usbh::board_controller().
//
// What a controller owes the host beyond the calls' own comments:
// - frame_ms() is a free-running millisecond clock. It runs from power-on whatever the
//   port does and no interrupt can stop or slow it (on the board a hardware timer, not
//   the OTG frame number: HFNUM counts only while SOFs go out on an enabled port, and
//   the attach debounce and the port reset are timed before that).
// - The port is enabled (port_enabled()) some time after a reset ends; the host
//   addresses no device before, and gives up the attempt if it does not happen in time.
// - Over-current is reported by port_overcurrent() until the host powers the port off;
//   the host then unmounts and keeps it off until the fault has been gone a while.
// - A NAKed packet is tried again by the controller (the core's own retry, or a re-arm
//   by the driver paced so that a NAKing device cannot take the whole CPU or bus) and
//   reported as kNak while the transfer stays armed; a transfer
//   longer than one channel can take is split by the driver; transaction-error retries
//   are the driver's, and only their exhaustion is kError.
// - An IN packet longer than the room left in the transfer (a device sending 64 bytes
//   where 13 were asked) ends it in kError; no byte is written past `length`.
// - cancel() returns within a bounded time, and the buffer is not touched after it.
// - A disconnect is latched.
// All calls come from the main context; the driver's interrupt may do the work, and then
// wait_for_event() sleeps in between.
#pragma once

#include <cstdint>

namespace usbh {

enum class Speed : uint8_t { kFull, kLow };
enum class EpType : uint8_t { kControl, kBulk };
enum class Token : uint8_t { kSetup, kIn, kOut };

// Outcome of a transfer as seen by poll(). kBusy and kNak leave the transfer armed
// (the controller retries a NAKed packet by itself); the others end it. kTimeout is
// never produced by a controller: the host decides it from the time base.
enum class XferResult : uint8_t { kBusy, kNak, kAck, kStall, kError, kTimeout };

struct PipeConfig {
    uint8_t dev_addr;     // 0..127
    uint8_t ep_num;       // endpoint number without direction bit
    EpType type;
    uint16_t max_packet;  // 8..64 on full speed
    Speed speed;
};

inline constexpr uint8_t kPipeCount = 4;

class HostController {
public:
    // Port. A disconnect is latched until port_take_disconnect() reads it, so a quick
    // unplug and replug between two looks is still seen as a new device.
    virtual bool port_connected() = 0;
    virtual bool port_take_disconnect() = 0;
    virtual void port_reset(bool drive) = 0;
    virtual Speed port_speed() = 0;

    // True once the port is enabled after a reset: a device may be addressed.
    virtual bool port_enabled() = 0;
    // Switches the port's VBUS; off, no device is seen.
    virtual void port_power(bool on) = 0;
    // True from an over-current until port_power(false), and after that while it lasts.
    virtual bool port_overcurrent() = 0;

    // Free-running millisecond count from power-on, whatever the port does; wraps.
    virtual uint32_t frame_ms() = 0;

    // Pipes 0..kPipeCount-1. Opening (again) sets the next data PID to DATA0.
    virtual bool open_pipe(uint8_t pipe, const PipeConfig& config) = 0;
    // Next data PID DATA0: after SET_CONFIGURATION or CLEAR_FEATURE(HALT).
    virtual void reset_toggle(uint8_t pipe) = 0;

    // Arms one transfer of `length` bytes (0 allowed). A SETUP is 8 bytes and sets
    // both directions of a control pipe to DATA1 for the stages that follow. An IN
    // transfer ends early at a short packet. The buffer must outlive the transfer.
    virtual bool submit(uint8_t pipe, Token token, uint8_t* buffer, uint32_t length) = 0;
    // State of the pipe's transfer; `actual` is the byte count moved so far.
    virtual XferResult poll(uint8_t pipe, uint32_t& actual) = 0;
    // Stops an armed transfer (the host gave up on it), within a bounded time; the
    // buffer is not touched afterwards.
    virtual void cancel(uint8_t pipe) = 0;

    // Nothing to do but wait for the controller: sleeps until it has ended a transfer or
    // seen a port change, or a while (at most about a millisecond) has passed, so that the
    // host's time-outs still run. A controller that is polled returns at once.
    virtual void wait_for_event() {}

protected:
    ~HostController() = default;
};

// Defined by the board: the controller behind a core id (USB_OTG_FS_CORE_ID).
HostController& board_controller(uint8_t core_id);

}  // namespace usbh
