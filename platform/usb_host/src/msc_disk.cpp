// Disk layer for the FAT reader over the mass-storage class of the firmware's USB host.
#include "usbh/msc_disk.h"

#include "usbh_msc_core.h"

namespace usbh {
namespace {

class MscDisk final : public fat::BlockDevice {
public:
    bool read_sectors(uint32_t lba, uint32_t count, uint8_t* dst) override {
        return msc_read(USB_OTG_Core, USB_Host, lba, count, dst);
    }
    uint32_t sector_count() const override {
        return msc_ready(USB_OTG_Core, USB_Host) ? USB_Host.msc.block_count : 0;
    }
    // The player's walk holds the main loop, so the detach callback that unmounts the
    // volume runs only after it: until then this is how the reader learns the stick is
    // gone (or given up) and stops serving what it cached.
    bool present() const override { return msc_ready(USB_OTG_Core, USB_Host); }
};

MscDisk disk;

}  // namespace

fat::BlockDevice& msc_disk() { return disk; }

}  // namespace usbh
