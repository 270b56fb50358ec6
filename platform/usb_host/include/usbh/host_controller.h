// The one way from the host stack down to a USB host controller: port, pipes, transfers, time.
//
// The host core and the mass-storage class never touch registers; they open pipes
// and submit transfers here and poll for the outcome. The discovery board's OTG FS
// driver and the simulator's controller implement this; the board says which
// controller belongs to a core id through usbh::board_controller().
//
// What a register driver (the OTG FS core) owes this interface: frame_ms() is the
// frame number extended to 32 bits (HFNUM wraps at 2^14); a NAKed packet is re-armed
// by the driver and reported as kNak while the transfer stays armed; a transfer
// longer than one channel can take is split by the driver; TXERR retries are the
// driver's, and only their exhaustion is kError; a disconnect (DISCINT) is latched.
// The frame counter may stop while the port is down; the host then goes by the
// latched disconnect, not by its time-outs.
// All calls come from the main context; the driver's interrupt may do the work.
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

    // Free-running millisecond count (the frame number on the board); wraps.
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
    // Stops an armed transfer (the host gave up on it).
    virtual void cancel(uint8_t pipe) = 0;

protected:
    ~HostController() = default;
};

// Defined by the board: the controller behind a core id (USB_OTG_FS_CORE_ID).
HostController& board_controller(uint8_t core_id);

}  // namespace usbh
