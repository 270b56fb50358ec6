// The FAT reader's view of a disk: 512-byte sectors, read-only.
#pragma once

#include <cstdint>

namespace fat {

inline constexpr uint32_t kSectorSize = 512;

class BlockDevice {
public:
    // Reads `count` consecutive sectors starting at `lba` into `dst`
    // (count * 512 bytes) as one request. False when the device failed.
    virtual bool read_sectors(uint32_t lba, uint32_t count, uint8_t* dst) = 0;
    // Number of sectors the device reports.
    virtual uint32_t sector_count() const = 0;
    // False once the device is known to be gone (unplugged): the reader then serves
    // nothing from its caches and fails every call until the next mount.
    virtual bool present() const { return true; }

protected:
    ~BlockDevice() = default;
};

}  // namespace fat
