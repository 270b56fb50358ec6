// USB user events of the board configuration: mount the stick, then tell the player.
#include "usbh_usr.h"

#include "fat/mount.h"
#include "usbh/msc_disk.h"

volatile UsrStick usr_stick = UsrStick::kAbsent;

namespace {

void device_attached() {
    usr_stick = UsrStick::kAttached;
    enum_done = 1;
}

void device_disconnected() {
    fat::unmount();
    usr_stick = UsrStick::kAbsent;
    enum_done = 0;
}

void device_not_supported() {
    usr_stick = UsrStick::kNotSupported;
}

void unrecovered_error() {
    // The stick stays plugged in but is of no use: nothing to walk until a replug.
    fat::unmount();
    usr_stick = UsrStick::kFailed;
    enum_done = 1;
}

void device_ready() {
    // The player may walk the root only once the volume is there.
    if (fat::mount(usbh::msc_disk()) == FR_OK) {
        usr_stick = UsrStick::kMounted;
        enum_done = 2;
    } else {
        usr_stick = UsrStick::kNoVolume;
        enum_done = 1;
    }
}

}  // namespace

StickState usr_stick_state() {
    switch (usr_stick) {
        case UsrStick::kAbsent:
            return StickState::kNone;
        case UsrStick::kMounted:
            return StickState::kMounted;
        default:
            return StickState::kSeen;
    }
}

const USBH_Usr_cb_TypeDef USR_Callbacks = {
    nullptr,               // Init
    device_attached,       // DeviceAttached
    device_disconnected,   // DeviceDisconnected
    nullptr,               // EnumerationDone
    device_not_supported,  // DeviceNotSupported
    unrecovered_error,     // UnrecoveredError
    device_ready,          // DeviceReady
};
