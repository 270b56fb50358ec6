// Host block devices for the FAT reader over an image file or a buffer.
#include "sim/image_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace sim {

// Serves sector reads from a caller's buffer or from a file descriptor; a null data_ selects the
// file. Attaching either source closes the old descriptor, and a successful attach sets size_ and
// sector_count_, which read_sectors uses to bound a request and to zero the tail. A request is
// counted before it can fail, so injected faults follow the numbering of the statistics.
ImageDisk::~ImageDisk() {
    if (fd_ >= 0) close(fd_);
}

bool ImageDisk::open_file(const std::string& path) {
    if (fd_ >= 0) close(fd_);
    data_ = nullptr;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    // Rounds up so that a partial last sector counts: with 512-byte sectors, 1000 bytes give 2.
    const uint64_t sectors = (size_ + fat::kSectorSize - 1) / fat::kSectorSize;
    sector_count_ = sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
    return true;
}

void ImageDisk::use_memory(const uint8_t* data, size_t size) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    data_ = data;
    size_ = size;
    const uint64_t sectors = (size_ + fat::kSectorSize - 1) / fat::kSectorSize;
    sector_count_ = sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
}

bool ImageDisk::read_sectors(uint32_t lba, uint32_t count, uint8_t* dst) {
    const uint64_t request = stats_.requests++;
    stats_.sectors += count;
    if (request >= fail_from_) return false;
    if (count == 0 || static_cast<uint64_t>(lba) + count > sector_count_) return false;
    const uint64_t begin = static_cast<uint64_t>(lba) * fat::kSectorSize;
    const uint64_t length = static_cast<uint64_t>(count) * fat::kSectorSize;
    // Bytes the image holds of this request: with 512-byte sectors, sector 1 of a 1000-byte image
    // has 488, and 24 are zeroed.
    const uint64_t available = begin < size_ ? (size_ - begin < length ? size_ - begin : length) : 0;
    if (data_ != nullptr) {
        std::memcpy(dst, data_ + begin, available);
    } else {
        uint64_t done = 0;
        while (done < available) {
            const ssize_t n = pread(fd_, dst + done, available - done, static_cast<off_t>(begin + done));
            if (n <= 0) return false;
            done += static_cast<uint64_t>(n);
        }
    }
    std::memset(dst + available, 0, length - available);
    return true;
}

}  // namespace sim
