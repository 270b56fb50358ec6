// The board configuration's table of USB user events, and the player flag it raises.
#pragma once

#include <cstdint>

#include "usbh_core.h"

// Mounts the stick's FAT volume when the class reports it ready and only then sets
// enum_done to 2; on detach unmounts and sets it to 0. 1 means a device is attached
// but not usable (yet): enumerating, unsupported, failed or not mountable.
extern const USBH_Usr_cb_TypeDef USR_Callbacks;

// What the socket holds, as the user events last said: nothing; a device seen but not of
// use (enumerating, or enumeration failed, refused, unsupported, no FAT volume); a stick
// with its volume mounted. For the green LED, which tells the three apart on a board.
enum class StickState : uint8_t { kNone, kSeen, kMounted };
StickState usr_stick_state();

// Defined by the firmware.
extern volatile int32_t enum_done;
