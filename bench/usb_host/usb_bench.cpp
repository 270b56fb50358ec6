// Reads one file through FAT -> disk layer -> mass-storage class -> simulated stick and reports the USB cost.
//
// usb_host_bench IMAGE PATH EXPECTED [CHUNK]: reads PATH from the stick image in
// CHUNK-byte f_read calls (default 4096, the player's refill size), checks the
// bytes against EXPECTED (mtype's output) and prints READ(10) commands and
// modelled transfer time per MiB. Exit status 0 only if the bytes match.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ff.h"
#include "sim/usb_controller.h"
#include "usbh_core.h"
#include "usbh_msc_core.h"
#include "usbh_usr.h"

USB_OTG_CORE_HANDLE USB_OTG_Core;
USBH_HOST USB_Host;
// main never writes this; it changes while USBH_Process runs, and main takes a value of 2 as
// mounted.
volatile int32_t enum_done;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: usb_host_bench IMAGE PATH EXPECTED [CHUNK]\n");
        return 2;
    }
    const size_t chunk = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4096;
    std::ifstream want_in(argv[3], std::ios::binary);
    const std::vector<uint8_t> want((std::istreambuf_iterator<char>(want_in)), std::istreambuf_iterator<char>());

    std::string error;
    sim::SimUsb& usb = sim::usb();
    // The image goes into the simulated stick before plug, and both come before USBH_Init, so the
    // host finds a stick with contents when it starts.
    if (!usb.insert_file(argv[1], sim::StickQuirks{}, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    usb.plug();
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
    uint32_t calls = 0;
    // Ends on a mounted stick, on a stopped host or after a million calls, so a stick that never
    // mounts cannot hang the run. The check below tells success from the other two.
    while (enum_done < 2 && calls < 1'000'000 && USB_Host.state != usbh::HostState::kStopped) {
        USBH_Process(&USB_OTG_Core, &USB_Host);
        ++calls;
    }
    if (enum_done < 2) {
        std::fprintf(stderr, "stick not mounted\n");
        return 1;
    }
    // Read before f_open, so the bring-up time leaves out opening the file.
    const uint64_t mount_ns = usb.now_ns();

    FIL f{};
    if (f_open(&f, argv[2], FA_READ) != FR_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[2]);
        return 1;
    }
    // A copy, taken after f_open so that the path lookup is not counted. It must not become a
    // reference like after below: both would then name the same live counters and every difference
    // would be 0.
    const sim::StickCounters before = usb.stick()->counters();
    const uint64_t t0 = usb.now_ns();
    const uint64_t busy0 = usb.transfer_ns();
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        UINT n = 0;
        const FRESULT r = f_read(&f, buf.data(), static_cast<UINT>(buf.size()), &n);
        // Appended before the exit test, so the bytes of the last, short read are kept. A file
        // that is an exact multiple of the chunk ends with one more f_read returning 0 bytes.
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (r != FR_OK || n < buf.size()) break;
    }
    f_close(&f);
    const sim::StickCounters& after = usb.stick()->counters();
    const double mib = static_cast<double>(got.size()) / (1024.0 * 1024.0);
    const uint64_t reads = after.read10 - before.read10;
    // Includes blocks read for the FAT as well as the data, so the printed ratio can exceed 1:
    // 2060 blocks for a 1 MiB file, which fills 2048, print as 1.01.
    const uint64_t blocks = after.blocks_read - before.blocks_read;
    // Time on the simulated clock, not the host's. busy_ms is the part counted by transfer_ns, so
    // the two printed figures show how much of the reading time the bus was in use.
    const double ms = static_cast<double>(usb.now_ns() - t0) / 1e6;
    const double busy_ms = static_cast<double>(usb.transfer_ns() - busy0) / 1e6;
    // Compares length as well as contents, so a read that broke off early also counts as
    // different.
    const bool same = got == want;

    std::printf("file %s: %zu bytes in %zu-byte f_read calls, %s mtype\n", argv[2], got.size(), chunk,
                same ? "identical to" : "DIFFERENT from");
    std::printf("bring-up to mounted: %u USBH_Process calls, %.1f ms modelled\n", calls, mount_ns / 1e6);
    // The WRITE(10) figure is the counter as it stands, not a difference, so a write during
    // mounting would show as well.
    std::printf("READ(10) commands: %llu (%.1f per MiB), %llu blocks (%.2f x the file), WRITE(10): %llu\n",
                static_cast<unsigned long long>(reads), reads / mib, static_cast<unsigned long long>(blocks),
                blocks * 512.0 / static_cast<double>(got.size()), static_cast<unsigned long long>(after.write10));
    // Bytes divided by microseconds give decimal megabytes per second: 1048576 bytes in 1000 ms
    // print as 1.049.
    std::printf("modelled time: %.1f ms per MiB (bus busy %.1f ms per MiB), %.3f MB/s of payload\n", ms / mib,
                busy_ms / mib, static_cast<double>(got.size()) / (ms * 1000.0));
    return same ? 0 : 1;
}
