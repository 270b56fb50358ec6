// The mass-storage class (bulk-only transport, SCSI) and its block access for the disk layer.
#pragma once

#include <cstdint>

#include "usbh_core.h"

extern const USBH_Class_cb_TypeDef USBH_MSC_cb;

namespace usbh {

// True while a stick is brought up, ready and not known to be gone.
bool msc_ready(USB_OTG_CORE_HANDLE& core, USBH_HOST& host);

// READ(10) / WRITE(10) of `count` 512-byte blocks as one command, serviced here until
// it completes: the caller's main loop is not stepping the host meanwhile. Retried a
// bounded number of times after a failed or garbled command; false when the stick
// is gone, out of range, or keeps failing.
bool msc_read(USB_OTG_CORE_HANDLE& core, USBH_HOST& host, uint32_t lba, uint32_t count, uint8_t* dst);
bool msc_write(USB_OTG_CORE_HANDLE& core, USBH_HOST& host, uint32_t lba, uint32_t count, const uint8_t* src);

// One bulk-only command, stepped: bot_start arms it, bot_step advances it without
// blocking and returns kBusy until it has ended.
void bot_start(USBH_HOST& host, const uint8_t* cb, uint8_t cb_length, uint8_t* data, uint32_t length,
               bool data_in);
BotResult bot_step(USB_OTG_CORE_HANDLE& core, USBH_HOST& host);

}  // namespace usbh
