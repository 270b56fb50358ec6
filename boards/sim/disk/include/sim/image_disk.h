// Host block devices for the FAT reader: a stick image in a file or in memory, with request counts and fault injection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fat/block_device.h"

namespace sim {

struct DiskStats {
    uint64_t requests = 0;  // read_sectors calls
    uint64_t sectors = 0;   // sectors they asked for
};

class ImageDisk final : public fat::BlockDevice {
public:
    ImageDisk() = default;
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;
    ~ImageDisk();

    // Opens an image file read-only. False when it cannot be opened.
    bool open_file(const std::string& path);
    // Serves sectors from a caller-owned buffer that outlives the disk. A short last
    // sector reads as zeros beyond the buffer's end.
    void use_memory(const uint8_t* data, size_t size);

    bool read_sectors(uint32_t lba, uint32_t count, uint8_t* dst) override;
    uint32_t sector_count() const override { return sector_count_; }

    const DiskStats& stats() const { return stats_; }
    void reset_stats() { stats_ = {}; }
    // Every request from number `n` on (counting from 0 after the last reset) fails,
    // as when the stick is pulled out.
    void fail_from_request(uint64_t n) { fail_from_ = n; }

private:
    int fd_ = -1;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint32_t sector_count_ = 0;
    uint64_t fail_from_ = UINT64_MAX;
    DiskStats stats_;
};

}  // namespace sim
