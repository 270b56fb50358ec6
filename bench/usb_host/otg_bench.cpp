// Reads one file through FAT -> disk layer -> mass-storage class -> the board's OTG FS driver ->
// the register model of the core, and reports the modelled cost.
//
// otg_host_bench IMAGE PATH EXPECTED [CHUNK]: as usb_host_bench, but at the register
// level: the firmware's own driver runs on the simulated board's CPU thread over the
// OTG FS model with the stick in its socket. Prints bring-up time to mounted, read
// throughput in modelled time, the register accesses of one CHUNK-byte read and the
// model's bus counters. Exit status 0 only if the bytes match and no rule was broken.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ff.h"
#include "otg_fs.h"
#include "sim/otgfs.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/usb_controller.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "usbh_core.h"
#include "usbh_msc_core.h"
#include "usbh_usr.h"

USB_OTG_CORE_HANDLE USB_OTG_Core;
USBH_HOST USB_Host;
volatile int32_t enum_done;

namespace {

struct Result {
    bool mounted = false;
    bool opened = false;
    uint64_t mount_ns = 0;
    uint32_t calls = 0;
    uint64_t read_ns = 0;
    std::vector<uint8_t> got;
    uint64_t accesses = 0, reads = 0, writes = 0;  // of the one logged read
    uint64_t logged_ns = 0;
};

Result result;
const char* g_path = nullptr;
size_t g_chunk = 4096;

// The register accesses of one f_read, counted from the log's lines.
void count_log(std::FILE* log) {
    std::rewind(log);
    char line[128];
    while (std::fgets(line, sizeof line, log) != nullptr) {
        ++result.accesses;
        const std::string text(line);
        if (text.find(" R ") != std::string::npos)
            ++result.reads;
        if (text.find(" W ") != std::string::npos)
            ++result.writes;
    }
}

volatile uint32_t g_ticks = 0;
void count_tick() {
    g_ticks = g_ticks + 1;
}

int bench_main() {
    SystemInit();
    // The player's 1 ms tick: it bounds the host's sleeps while it waits on the bus.
    SysTick_Config(stm32f4::board::kSysclkHz / 1000);
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
    while (enum_done < 2 && result.calls < 10'000'000 &&
           USB_Host.state != usbh::HostState::kStopped) {
        USBH_Process(&USB_OTG_Core, &USB_Host);
        ++result.calls;
    }
    if (enum_done < 2)
        return 1;
    result.mounted = true;
    result.mount_ns = sim::now_ns();

    FIL f{};
    if (f_open(&f, g_path, FA_READ) != FR_OK)
        return 1;
    result.opened = true;
    std::vector<uint8_t> buf(g_chunk);
    const uint64_t t0 = sim::now_ns();
    for (uint32_t i = 0;; ++i) {
        // One read well inside the file is logged: what a steady-state read costs.
        std::FILE* log = nullptr;
        if (i == 64) {
            sim::InterruptsBlocked blocked;
            log = std::tmpfile();
            sim::log_register_accesses(log);
        }
        const uint64_t r0 = sim::now_ns();
        UINT n = 0;
        const FRESULT r = f_read(&f, buf.data(), static_cast<UINT>(buf.size()), &n);
        if (log != nullptr) {
            sim::InterruptsBlocked blocked;
            sim::log_register_accesses(nullptr);
            result.logged_ns = sim::now_ns() - r0;
            count_log(log);
            std::fclose(log);
        }
        result.got.insert(result.got.end(), buf.begin(), buf.begin() + n);
        if (r != FR_OK || n < buf.size())
            break;
    }
    result.read_ns = sim::now_ns() - t0;
    f_close(&f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: otg_host_bench IMAGE PATH EXPECTED [CHUNK]\n");
        return 2;
    }
    g_path = argv[2];
    g_chunk = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4096;
    std::ifstream image_in(argv[1], std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(image_in)),
                               std::istreambuf_iterator<char>());
    std::ifstream want_in(argv[3], std::ios::binary);
    const std::vector<uint8_t> want((std::istreambuf_iterator<char>(want_in)),
                                    std::istreambuf_iterator<char>());
    if (image.size() < 512) {
        std::fprintf(stderr, "cannot read the stick image %s\n", argv[1]);
        return 2;
    }

    sim::UsbStick stick(std::move(image), sim::StickQuirks{});
    sim::reset();
    // SystemInit's bounded crystal wait: a crystal that starts within it (the core needs the PLL).
    sim::set_crystal_startup_ns(100'000);
    sim::otgfs::reset();
    sim::otgfs::insert(&stick);
    sim::otgfs::plug();
    board::otg_fs_power_on();
    sim::attach_interrupt(OTG_FS_IRQn, &board::otg_fs_interrupt);
    sim::attach_interrupt(SysTick_IRQn, &count_tick);
    sim::set_board_controller(&board::otg_fs());
    sim::RunOptions options;
    options.run_for_ns = 600'000'000'000ull;
    options.spin_mover = false;
    sim::run(&bench_main, options);

    if (!result.mounted) {
        std::fprintf(stderr, "stick not mounted\n");
        return 1;
    }
    if (!result.opened) {
        std::fprintf(stderr, "cannot open %s\n", g_path);
        return 1;
    }
    const bool same = result.got == want;
    const double bytes = static_cast<double>(result.got.size());
    const double mib = bytes / (1024.0 * 1024.0);
    const sim::otgfs::Stats st = sim::otgfs::stats();
    const board::OtgFsCounters& c = board::otg_fs_counters();
    const auto broken = sim::violations();
    std::printf("file %s: %zu bytes in %zu-byte f_read calls, %s mtype\n", g_path,
                result.got.size(), g_chunk, same ? "identical to" : "DIFFERENT from");
    std::printf("bring-up to mounted: %u USBH_Process calls, %.1f ms modelled\n", result.calls,
                result.mount_ns / 1e6);
    std::printf("modelled time: %.1f ms per MiB, %.3f MB/s of payload\n",
                result.read_ns / 1e6 / mib, bytes / (static_cast<double>(result.read_ns) / 1e3));
    std::printf(
        "one %zu-byte read: %llu register accesses (%llu reads, %llu writes) in %.3f ms modelled\n",
        g_chunk, static_cast<unsigned long long>(result.accesses),
        static_cast<unsigned long long>(result.reads),
        static_cast<unsigned long long>(result.writes), result.logged_ns / 1e6);
    std::printf(
        "bus: %llu transactions, %llu NAKs, %llu SOFs; driver: %u NAK re-arms, %u TXERR retries\n",
        static_cast<unsigned long long>(st.transactions), static_cast<unsigned long long>(st.naks),
        static_cast<unsigned long long>(st.sofs), c.nak_rearms, c.txerr_retries);
    std::printf("model rule violations: %zu\n", broken.size());
    return same && broken.empty() ? 0 : 1;
}
