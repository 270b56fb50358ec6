// The player's walk over a big root directory through FAT, disk layer, mass-storage class and the
// simulated stick: the close-to-open gap per file.
//
// dirsize_bench IMAGE [LAST]: mounts the stick as the firmware does, then walks its root
// as the player does (f_readdir, the path "/" + name, f_open, the tag reader's first
// read and its seek back, the 8192-byte initial fill, f_close) up to file number LAST
// (default: all). Prints, for files 10, 100, 1000, ... and the last one, the modelled
// time from the previous file's f_close to this file's f_open returning, and the
// READ(10) commands in that gap.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ff.h"
#include "sim/usb_controller.h"
#include "usbh_core.h"
#include "usbh_msc_core.h"
#include "usbh_usr.h"

USB_OTG_CORE_HANDLE USB_OTG_Core;
USBH_HOST USB_Host;
volatile int32_t enum_done;

namespace {

struct Gap {
    uint32_t file;
    double ms;
    uint64_t reads;
};

bool reported(uint32_t n) {
    for (uint32_t p = 10; p <= 1000000; p *= 10) {
        if (n == p || n == 2 * p || n == 5 * p)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dirsize_bench IMAGE [LAST]\n");
        return 2;
    }
    const uint32_t last =
        argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : UINT32_MAX;
    std::string error;
    sim::SimUsb& usb = sim::usb();
    if (!usb.insert_file(argv[1], sim::StickQuirks{}, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    usb.plug();
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
    for (uint32_t calls = 0; enum_done < 2 && calls < 1'000'000; ++calls)
        USBH_Process(&USB_OTG_Core, &USB_Host);
    if (enum_done < 2) {
        std::fprintf(stderr, "stick not mounted\n");
        return 1;
    }

    static char lfn[256];
    static char path[300];
    static uint8_t buffer[8192];
    FILINFO info{};
    info.lfname = lfn;
    info.lfsize = sizeof lfn;
    DIR dir;
    if (f_opendir(&dir, "") != FR_OK)
        return 1;
    std::vector<Gap> gaps;
    uint32_t files = 0;
    uint64_t closed_ns = usb.now_ns();
    uint64_t closed_reads = usb.stick()->counters().read10;
    double total_ms = 0;
    double worst_ms = 0;
    Gap last_gap{0, 0, 0};
    while (files < last) {
        if (f_readdir(&dir, &info) != FR_OK || info.fname[0] == '\0')
            break;
        if (info.fattrib & AM_DIR)
            continue;
        std::snprintf(path, sizeof path, "/%s", lfn[0] != '\0' ? lfn : info.fname);
        FIL file;
        if (f_open(&file, path, FA_READ) != FR_OK) {
            std::fprintf(stderr, "cannot open %s\n", path);
            return 1;
        }
        ++files;
        const double ms = static_cast<double>(usb.now_ns() - closed_ns) / 1e6;
        const uint64_t reads = usb.stick()->counters().read10 - closed_reads;
        total_ms += ms;
        if (ms > worst_ms)
            worst_ms = ms;
        if (reported(files))
            gaps.push_back({files, ms, reads});
        last_gap = {files, ms, reads};
        UINT got = 0;
        f_read(&file, buffer, 10, &got);
        f_lseek(&file, 0);
        f_read(&file, buffer, sizeof buffer, &got);
        f_close(&file);
        closed_ns = usb.now_ns();
        closed_reads = usb.stick()->counters().read10;
    }
    if (gaps.empty() || gaps.back().file != files)
        gaps.push_back(last_gap);
    std::printf("%u files walked; close-to-open gap, modelled:\n", files);
    std::printf("  %8s  %10s  %9s\n", "file", "gap ms", "READ(10)");
    for (const Gap& g : gaps) {
        std::printf("  %8u  %10.2f  %9llu\n", g.file, g.ms,
                    static_cast<unsigned long long>(g.reads));
    }
    std::printf("  worst %.2f ms, all gaps together %.1f s\n", worst_ms, total_ms / 1000.0);
    return 0;
}
