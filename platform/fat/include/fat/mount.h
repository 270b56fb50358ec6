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

// Short upper-case name of a result code, e.g. "FR_NO_FILE", for tools and logs.
const char* result_name(FRESULT result);

}  // namespace fat
