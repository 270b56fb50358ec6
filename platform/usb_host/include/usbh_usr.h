// The board configuration's table of USB user events, and the player flag it raises.
#pragma once

#include <cstdint>

#include "usbh_core.h"

// Mounts the stick's FAT volume when the class reports it ready and only then sets
// enum_done to 2; on detach unmounts and sets it to 0. 1 means a device is attached
// but not usable (yet): enumerating, unsupported, failed or not mountable.
extern const USBH_Usr_cb_TypeDef USR_Callbacks;

// What became of the device in the socket, for a player that shows it; written by the
// user events in the main context (USBH_Process), read there too.
enum class UsrStick : uint8_t {
    kAbsent,        // nothing attached
    kAttached,      // being enumerated and brought up
    kNotSupported,  // the host or its class cannot serve it
    kFailed,        // enumeration or the class's bring-up failed for good
    kNoVolume,      // ready, but no FAT volume mounted
    kMounted,       // ready and mounted
};
extern volatile UsrStick usr_stick;

// The same, in the three states the green LED tells apart on a board: nothing; a device
// seen but not of use (enumerating, or enumeration failed, refused, unsupported, no FAT
// volume); a stick with its volume mounted.
enum class StickState : uint8_t { kNone, kSeen, kMounted };
StickState usr_stick_state();

// Defined by the firmware.
extern volatile int32_t enum_done;
