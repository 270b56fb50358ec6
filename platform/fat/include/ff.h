// FatFs-style calls through which the firmware reads the FAT volume of a USB stick (read-only).
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t UINT;
typedef uint32_t DWORD;

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,            // the block device failed a read
    FR_INT_ERR,             // the volume's structures are inconsistent (broken chain, loop)
    FR_NOT_READY,           // the device has gone since the mount
    FR_NO_FILE,             // the last path element does not exist or is not a file
    FR_NO_PATH,             // an inner path element does not exist or is not a directory
    FR_INVALID_NAME,        // empty or malformed path
    FR_DENIED,              // object not opened for reading
    FR_EXIST,
    FR_INVALID_OBJECT,      // FIL or DIR not open, or opened before the last mount
    FR_WRITE_PROTECTED,     // any mode that would write: the reader never writes
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,         // no volume mounted
    FR_NO_FILESYSTEM,       // no acceptable FAT boot sector found
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
} FRESULT;

// Open modes. Only FA_READ (with FA_OPEN_EXISTING, which is 0) is accepted.
#define FA_READ 0x01
#define FA_OPEN_EXISTING 0x00
#define FA_WRITE 0x02
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10

// Attribute bits of FILINFO::fattrib.
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_VOL 0x08
#define AM_DIR 0x10
#define AM_ARC 0x20

// An open file. Callers read `fptr` and `fsize`; the rest belongs to the reader.
typedef struct {
    DWORD fptr;              // position in bytes from the file's start
    DWORD fsize;             // file size in bytes
    uint32_t mount_id;       // volume generation this file was opened on; 0 when closed
    uint32_t start_cluster;
    uint32_t cluster;        // cluster number holding cluster index `cluster_index`, 0 = none yet
    uint32_t cluster_index;
    uint32_t buf_lba;        // sector held in `buf`
    uint32_t buf_epoch;      // the volume's cache epoch `buf` was filled in
    uint32_t tortoise;       // loop detection's resting cluster on the walk to `cluster`
    BYTE mode;
    alignas(4) BYTE buf[512];
} FIL;

// An open directory. Small on purpose: the walker keeps it on its stack while a file plays.
typedef struct {
    uint32_t mount_id;
    uint32_t start_cluster;  // 0 = the fixed root directory of FAT12/16
    uint32_t index;          // next entry to look at
    uint32_t cluster;        // cluster holding entry `index`, chained directories only
    uint32_t cluster_index;  // position of `cluster` in the chain
    uint32_t tortoise;       // loop detection's resting cluster on the walk to `cluster`
} DIR;

// One directory entry as f_readdir delivers it.
typedef struct {
    DWORD fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    char fname[13];          // 8.3 short name with its dot, NUL-terminated; empty at the end
    char* lfname;            // caller's buffer for the long name as UTF-8, or nullptr
    int lfsize;              // size of `lfname` in bytes; a name that does not fit leaves it empty
} FILINFO;

FRESULT f_opendir(DIR* dp, const char* path);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_open(FIL* fp, const char* path, BYTE mode);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_lseek(FIL* fp, DWORD ofs);
FRESULT f_close(FIL* fp);
