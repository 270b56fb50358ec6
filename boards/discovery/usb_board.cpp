// The board's answer to the host stack's question "which controller": the OTG FS core.
#include "otg_fs.h"

usbh::HostController& usbh::board_controller(uint8_t) {
    return board::otg_fs();
}
