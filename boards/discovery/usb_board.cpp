// The board's answer to the host stack's question "which controller": the OTG FS core, and its
// interrupt handler.
#include "otg_fs.h"

usbh::HostController& usbh::board_controller(uint8_t) {
    return board::otg_fs();
}

// The vector table's entry for the core (weak in vectors.cpp).
extern "C" void OTG_FS_IRQHandler() {
    board::otg_fs_interrupt();
}
