// The disk layer under the FAT reader: drive 0 is the mass-storage stick of USB_Host.
#pragma once

#include "fat/block_device.h"

namespace usbh {

// 512-byte sectors, the count the stick reported; a read of n sectors is one
// READ(10). Reaches the host through the firmware's USB_OTG_Core and USB_Host.
fat::BlockDevice& msc_disk();

}  // namespace usbh
