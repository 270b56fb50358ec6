// The USB host stack's API for the firmware: core handle, host state, init and one step.
//
// The firmware owns the storage (globals USB_OTG_Core and USB_Host, zero at start);
// everything inside them belongs to this library. USBH_Process is one non-blocking
// step of the host state machine; every wait in it is measured on the controller's
// millisecond time base, never on the firmware's tick.
#pragma once

#include <cstdint>

#include "usbh/host_controller.h"
#include "usbh/msc_state.h"
#include "usbh/wire.h"

inline constexpr uint8_t USB_OTG_FS_CORE_ID = 1;

enum USBH_Status : uint8_t {
    USBH_OK = 0,
    USBH_BUSY,
    USBH_FAIL,
    USBH_NOT_SUPPORTED,
};

struct USB_OTG_CORE_HANDLE {
    uint8_t core_id;
    usbh::HostController* controller;
};

struct USBH_HOST;

// A device class: claims a configured device and brings it to use step by step.
struct USBH_Class_cb_TypeDef {
    // USBH_OK to claim the configured device, USBH_NOT_SUPPORTED to refuse it.
    USBH_Status (*Init)(USB_OTG_CORE_HANDLE* core, USBH_HOST* host);
    void (*DeInit)(USB_OTG_CORE_HANDLE* core, USBH_HOST* host);
    // One step: USBH_BUSY while bringing the device up, USBH_OK once it is ready for
    // use, USBH_FAIL when it cannot be used.
    USBH_Status (*Process)(USB_OTG_CORE_HANDLE* core, USBH_HOST* host);
};

// Events for the board's configuration. Every member may be null.
struct USBH_Usr_cb_TypeDef {
    void (*Init)();
    void (*DeviceAttached)();
    void (*DeviceDisconnected)();
    void (*EnumerationDone)();
    void (*DeviceNotSupported)();
    void (*UnrecoveredError)();
    // The class reports the device ready for use (once per attach).
    void (*DeviceReady)();
};

namespace usbh {

enum class HostState : uint8_t {
    kIdle,  // waiting for a device
    kDebounce,
    kResetHold,
    kResetRecovery,
    kEnumerate,
    kClass,  // class bring-up
    kReady,
    kStopped,  // unsupported or failed device: wait for it to go
    kPortOff,  // over-current: VBUS off until the fault has gone
};

enum class EnumState : uint8_t {
    kDeviceHead,
    kSetAddress,
    kAddressRecovery,
    kDeviceFull,
    kConfigHead,
    kConfigFull,
    kSetConfiguration,
};

enum class CtrlStage : uint8_t { kIdle, kSetup, kData, kStatus };
enum class StepResult : uint8_t { kBusy, kDone, kStall, kFail };

struct ControlXfer {
    uint8_t setup[8];
    uint8_t* data;
    uint16_t length;
    bool data_in;
    CtrlStage stage;
    bool armed;
    uint32_t last_progress_ms;
    uint32_t last_actual;
    uint32_t actual;  // data stage bytes
};

inline constexpr uint8_t kPipeControl = 0;
inline constexpr uint8_t kPipeBulkIn = 1;
inline constexpr uint8_t kPipeBulkOut = 2;
inline constexpr uint8_t kDeviceAddress = 1;
inline constexpr uint16_t kConfigBufferSize = 256;

struct DeviceInfo {
    Speed speed;
    uint8_t address;
    uint8_t max_packet0;
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t config_value;
    uint16_t config_length;  // bytes of the configuration we hold
    bool has_msc;
    MscInterface msc;
};

}  // namespace usbh

struct USBH_HOST {
    usbh::HostState state;
    usbh::EnumState enum_state;
    uint8_t enum_attempts;
    bool gone;  // the device went away and the state machine has not caught up yet
    uint32_t timer_ms;
    usbh::ControlXfer control;
    usbh::DeviceInfo device;
    uint8_t config_buffer[usbh::kConfigBufferSize];
    const USBH_Class_cb_TypeDef* class_cb;
    const USBH_Usr_cb_TypeDef* usr_cb;
    usbh::MscState msc;
    bool moved;  // the last USBH_Process changed a stage: the next step is due at once
};

void USBH_Init(USB_OTG_CORE_HANDLE* core, uint8_t core_id, USBH_HOST* host,
               const USBH_Class_cb_TypeDef* class_cb, const USBH_Usr_cb_TypeDef* usr_cb);
void USBH_Process(USB_OTG_CORE_HANDLE* core, USBH_HOST* host);

// Defined by the firmware; the disk layer finds the host through them.
extern USB_OTG_CORE_HANDLE USB_OTG_Core;
extern USBH_HOST USB_Host;

namespace usbh {

// Timing, all on the controller's time base. Its count moves in whole milliseconds, so
// a wait that must last at least N ms waits for more than N counts.
inline constexpr uint32_t kDebounceMs = 100;      // attach debounce (USB 2.0 TATTDB)
inline constexpr uint32_t kResetHoldMs = 50;      // TDRSTR of a root port (TDRST, 10 ms, is per pulse)
inline constexpr uint32_t kResetRecoveryMs = 10;  // TRSTRCY
inline constexpr uint32_t kPortEnableTimeoutMs = 100;  // after the reset, for the port to come up
inline constexpr uint32_t kPowerOffMs = 1000;     // after an over-current: the fault gone this long
inline constexpr uint32_t kAddressRecoveryMs = 2; // TSETADDR
inline constexpr uint32_t kControlTimeoutMs = 500;  // per stage, without progress
inline constexpr uint32_t kBulkTimeoutMs = 1000;    // per phase, without progress
inline constexpr uint8_t kEnumAttempts = 3;

// Control transfers, shared by the core and the class (one engine for both).
void control_start(USBH_HOST& host, const SetupPacket& setup, uint8_t* data);
StepResult control_step(USB_OTG_CORE_HANDLE& core, USBH_HOST& host);

// Waits on one armed transfer: kBusy or kNak while it is still running, kTimeout once
// it has made no progress for timeout_ms (then it is cancelled), else its end.
XferResult wait_step(HostController& hc, uint8_t pipe, uint32_t timeout_ms, uint32_t& last_progress_ms,
                     uint32_t& last_actual, uint32_t& actual);

// True once the device is known to be gone; latches host.gone so the state machine
// takes the detach path on its next step even if a new device is already there.
bool device_gone(USB_OTG_CORE_HANDLE& core, USBH_HOST& host);

// Between two USBH_Process steps with nothing else to do: returns at once when the last
// step moved the state machine on, else sleeps until the controller has something new (a
// transfer ended, a device came or went) or about a millisecond passed.
void wait_for_event(USB_OTG_CORE_HANDLE& core, USBH_HOST& host);

}  // namespace usbh
