// Mounting the one volume (drive 0) the ff.h calls work on; called from the board's USB user callbacks.
#pragma once

#include "ff.h"
#include "fat/block_device.h"

namespace fat {

// Reads the boot sector (superfloppy) or the first FAT partition of an MBR, validates it
// and makes the volume current. FR_OK, FR_DISK_ERR or FR_NO_FILESYSTEM. A failed mount
// leaves nothing mounted. Every FIL and DIR opened before is invalid afterwards.
FRESULT mount(BlockDevice& device);

// Forgets the volume (stick removed); open FIL and DIR objects become invalid.
void unmount();

bool is_mounted();

// Geometry of the mounted volume, for tools and tests.
struct VolumeInfo {
    int fat_bits;                  // 12, 16 or 32, by cluster count
    uint32_t cluster_count;
    uint32_t sectors_per_cluster;
    uint32_t first_sector;         // LBA of the boot sector: 0 for a superfloppy
};
// False when nothing is mounted.
bool volume_info(VolumeInfo& info);

// Short upper-case name of a result code, e.g. "FR_NO_FILE", for tools and logs.
const char* result_name(FRESULT result);

}  // namespace fat
