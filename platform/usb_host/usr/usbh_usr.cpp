// USB user events of the board configuration: mount the stick, then tell the player.
#include "usbh_usr.h"

#include "fat/mount.h"
#include "usbh/msc_disk.h"

namespace {

void device_attached() { enum_done = 1; }

void device_disconnected() {
    fat::unmount();
    enum_done = 0;
}

void unrecovered_error() {
    // The stick stays plugged in but is of no use: nothing to walk until a replug.
    fat::unmount();
    enum_done = 1;
}

void device_ready() {
    // The player may walk the root only once the volume is there.
    if (fat::mount(usbh::msc_disk()) == FR_OK) {
        enum_done = 2;
    } else {
        enum_done = 1;
    }
}

}  // namespace

const USBH_Usr_cb_TypeDef USR_Callbacks = {
    nullptr,              // Init
    device_attached,      // DeviceAttached
    device_disconnected,  // DeviceDisconnected
    nullptr,              // EnumerationDone
    nullptr,              // DeviceNotSupported
    unrecovered_error,    // UnrecoveredError
    device_ready,         // DeviceReady
};
