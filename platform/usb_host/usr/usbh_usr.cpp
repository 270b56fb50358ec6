// USB user events of the board configuration: mount the stick, then tell the player.
#include "usbh_usr.h"

#include "fat/mount.h"
#include "usbh/msc_disk.h"

namespace {

// Written and read in the main context only (the host stack's steps run the events).
StickState stick_state = StickState::kNone;

void device_attached() {
    stick_state = StickState::kSeen;
    enum_done = 1;
}

void device_disconnected() {
    fat::unmount();
    stick_state = StickState::kNone;
    enum_done = 0;
}

void device_not_supported() { stick_state = StickState::kSeen; }

void unrecovered_error() {
    // The stick stays plugged in but is of no use: nothing to walk until a replug.
    fat::unmount();
    stick_state = StickState::kSeen;
    enum_done = 1;
}

void device_ready() {
    // The player may walk the root only once the volume is there.
    if (fat::mount(usbh::msc_disk()) == FR_OK) {
        stick_state = StickState::kMounted;
        enum_done = 2;
    } else {
        stick_state = StickState::kSeen;
        enum_done = 1;
    }
}

}  // namespace

StickState usr_stick_state() { return stick_state; }

const USBH_Usr_cb_TypeDef USR_Callbacks = {
    nullptr,               // Init
    device_attached,       // DeviceAttached
    device_disconnected,   // DeviceDisconnected
    nullptr,               // EnumerationDone
    device_not_supported,  // DeviceNotSupported
    unrecovered_error,     // UnrecoveredError
    device_ready,          // DeviceReady
};
