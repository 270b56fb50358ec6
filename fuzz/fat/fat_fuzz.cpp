// libFuzzer target for the FAT reader: a sparse stick image is mounted, listed and read throughout.
//
// Input: a little-endian u32 sector count, then records of a u32 LBA and 512 bytes. Sectors
// no record names read as zeros, so a seed of a 33 MiB FAT32 stick stays a few KiB.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fat/mount.h"
#include "ff.h"
#include "support.h"

namespace {

class SparseDisk final : public fat::BlockDevice {
public:
    SparseDisk(const uint8_t* data, size_t size) : data_(data), size_(size) {
        if (size_ >= 4) std::memcpy(&sectors_, data_, 4);
    }

    bool read_sectors(uint32_t lba, uint32_t count, uint8_t* dst) override {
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

private:
    const uint8_t* data_;
    size_t size_;
    uint32_t sectors_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseDisk disk(data, size);
    if (fat::mount(disk) == FR_OK) {
        fat_test::WalkLimits limits;
        limits.depth = 4;
        limits.entries_per_dir = 40;
        limits.bytes_per_file = 256 * 1024;
        fat_test::walk_everything(limits);
    }
    fat::unmount();
    return 0;
}
