// The firmware globals the host stack and its user callbacks expect, for the test binaries.
#include "usbh_core.h"
#include "usbh_usr.h"

USB_OTG_CORE_HANDLE USB_OTG_Core;
USBH_HOST USB_Host;
volatile int32_t enum_done;
