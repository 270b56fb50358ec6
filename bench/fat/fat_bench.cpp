// Read-efficiency report of the FAT reader: block-device requests and sectors against the ideal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fat/mount.h"
#include "ff.h"
#include "sim/image_disk.h"

namespace {

// One way of reading the file: the label printed for it and the byte count asked of each f_read.
struct Row {
    const char* label;
    UINT piece;
};

// Mounts the image, reads the file once per row and prints a line for each. The caller supplies
// extents, the number of runs of consecutive clusters the file occupies; it is not measured here
// and only sets the ideal for the single big read.
void report(const std::string& image, const char* title, const char* path, uint32_t extents) {
    sim::ImageDisk disk;
    if (!disk.open_file(image) || fat::mount(disk) != FR_OK) {
        std::printf("%s: cannot mount %s\n", title, image.c_str());
        return;
    }
    fat::VolumeInfo info{};
    fat::volume_info(info);
    // Static, so the 8 MiB are allocated once and reused by later calls. The size is also the
    // second row's piece, so only a file that fits is read by one call.
    static std::vector<uint8_t> buf(8u << 20);
    const Row rows[] = {{"4096-byte reads", 4096}, {"one read of it all", static_cast<UINT>(buf.size())}};
    for (const Row& row : rows) {
        FIL f;
        if (f_open(&f, path, FA_READ) != FR_OK) {
            std::printf("%s: no %s\n", title, path);
            break;
        }
        // Cleared after f_open, so the requests for mounting and finding the path stay out of the
        // figures.
        disk.reset_stats();
        UINT got = 0;
        uint32_t calls = 0;
        FRESULT r = FR_OK;
        // A short read ends the loop. With 4096-byte pieces a 10000-byte file gives 4096, 4096 and
        // 1808, so calls is 3; an 8192-byte file needs a third f_read that returns 0 bytes and is
        // not counted.
        do {
            r = f_read(&f, buf.data(), row.piece, &got);
            if (got > 0) ++calls;
        } while (r == FR_OK && got == row.piece);
        // Whole sectors can only be one request per run of consecutive clusters.
        const uint32_t ideal_requests = row.piece == 4096 ? calls : extents + ((f.fsize % 512) != 0);
        // Rounds up to whole sectors: 10000 bytes give 10511 / 512 = 20.
        const uint64_t ideal_sectors = (f.fsize + 511) / 512;
        std::printf("%-34s FAT%-2d %5u B clusters  %-18s  requests %6llu (ideal %5u)  sectors %6llu (ideal %6llu)%s\n",
                    title, info.fat_bits, info.sectors_per_cluster * 512, row.label,
                    static_cast<unsigned long long>(disk.stats().requests), ideal_requests,
                    static_cast<unsigned long long>(disk.stats().sectors),
                    static_cast<unsigned long long>(ideal_sectors), r == FR_OK ? "" : "  READ FAILED");
        f_close(&f);
    }
    // A failed f_open breaks out of the loop instead of returning, so it also gets here and the
    // volume is unmounted before the local disk is destroyed.
    fat::unmount();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::fprintf(stderr, "usage: fat_bench IMAGE TITLE PATH EXTENTS [IMAGE TITLE PATH EXTENTS ...]\n");
        return 2;
    }
    std::printf("Reading a file through f_read: block-device requests and sectors, from f_open on.\n"
                "Ideal requests: one per f_read call, or for one big read one per run of consecutive\n"
                "clusters (and the partial last sector); ideal sectors: the file's own. The rest is FAT sectors.\n");
    // Each group of four arguments is one independent report with its own disk and mount.
    for (int i = 1; i + 3 < argc; i += 4) {
        report(argv[i], argv[i + 1], argv[i + 2], static_cast<uint32_t>(std::strtoul(argv[i + 3], nullptr, 10)));
    }
    return 0;
}
