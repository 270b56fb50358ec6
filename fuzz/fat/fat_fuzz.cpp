// libFuzzer target for the FAT reader: a sparse stick image is mounted, listed and read throughout.
//
// Input: a little-endian u32 sector count, then records of a u32 LBA and 512 bytes. Sectors
// no record names read as zeros, so a seed of a 33 MiB FAT32 stick stays a few KiB.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fat/mount.h"
#include "fat/names.h"
#include "ff.h"
#include "support.h"

namespace {

class SparseDisk final : public fat::BlockDevice {
public:
    SparseDisk(const uint8_t* data, size_t size) : data_(data), size_(size) {
        if (size_ >= 4) std::memcpy(&sectors_, data_, 4);
    }

    bool read_sectors(uint32_t lba, uint32_t count, uint8_t* dst) override {
        ++reads;
        if (count == 0 || static_cast<uint64_t>(lba) + count > sectors_) return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* out = dst + static_cast<size_t>(i) * fat::kSectorSize;
            std::memset(out, 0, fat::kSectorSize);
            for (size_t at = 4; at + 4 + fat::kSectorSize <= size_; at += 4 + fat::kSectorSize) {
                uint32_t record = 0;
                std::memcpy(&record, data_ + at, 4);
                if (record == lba + i) std::memcpy(out, data_ + at + 4, fat::kSectorSize);
            }
        }
        return true;
    }
    uint32_t sector_count() const override { return sectors_; }
    uint64_t reads = 0;

private:
    const uint8_t* data_;
    size_t size_;
    uint32_t sectors_ = 0;
};

// The player's walk: every entry listed is opened by the name it was listed under, at
// once, and must be the entry listed (never another one that a name holding a separator
// would reach); a file never yields more bytes than its size.
void walk_as_the_player(SparseDisk& disk) {
    DIR dir;
    if (f_opendir(&dir, "") != FR_OK) return;
    static char lfn[256];
    FILINFO info{};
    info.lfname = lfn;
    info.lfsize = sizeof lfn;
    for (int n = 0; n < 200; ++n) {
        const FRESULT listed = f_readdir(&dir, &info);
        if (listed != FR_OK || info.fname[0] == '\0') return;
        if (info.fattrib & AM_DIR) continue;
        // The player's choice of name: the long one if it is one path element, else the
        // short one if that is, else none.
        const char* name = fat::is_path_element(lfn) ? lfn : info.fname;
        if (!fat::is_path_element(name)) continue;
        char path[300];
        std::snprintf(path, sizeof path, "/%s", name);
        FIL f;
        const uint64_t before = disk.reads;
        const FRESULT opened = f_open(&f, path, FA_READ);
        if (opened == FR_OK && f.fsize != info.fsize) {
            std::fprintf(stderr, "%s opened with size %u, listed with %u\n", path, f.fsize, info.fsize);
            std::abort();
        }
        if (opened != FR_INT_ERR && disk.reads != before) {
            std::fprintf(stderr, "opening %s, just listed, read the stick\n", path);
            std::abort();
        }
        if (opened != FR_OK) continue;
        static uint8_t buf[4096];
        uint64_t total = 0;
        for (int i = 0; i < 16; ++i) {
            UINT got = 0;
            const FRESULT r = f_read(&f, buf, sizeof buf, &got);
            total += got;
            if (r != FR_OK || got < sizeof buf) break;
        }
        if (total > f.fsize) std::abort();
        f_close(&f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseDisk disk(data, size);
    if (fat::mount(disk) == FR_OK) {
        walk_as_the_player(disk);
        fat_test::WalkLimits limits;
        limits.depth = 4;
        limits.entries_per_dir = 40;
        limits.bytes_per_file = 256 * 1024;
        fat_test::walk_everything(limits);
    }
    fat::unmount();
    return 0;
}
