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
    uint64_t interrupts = 0;   // OTG FS handler runs during the file's reads
    uint64_t in_requests = 0;  // IN requests the driver queued meanwhile
    uint64_t in_bytes = 0;
    uint64_t main_accesses = 0, handler_accesses = 0;  // of the one logged read
};

Result result;
const char* g_path = nullptr;
size_t g_chunk = 4096;

struct LogCount {
    uint64_t accesses = 0, reads = 0, writes = 0, main = 0, handler = 0;
};

// The register accesses of a log, counted from its lines; "H+"/"H-" mark the handler's.
LogCount count_log(std::FILE* log) {
    LogCount n;
    std::rewind(log);
    char line[128];
    bool in_handler = false;
    while (std::fgets(line, sizeof line, log) != nullptr) {
        if (line[0] == 'H') {
            in_handler = line[1] == '+';
            continue;
        }
        ++(in_handler ? n.handler : n.main);
        ++n.accesses;
        const std::string text(line);
        if (text.find(" R ") != std::string::npos)
            ++n.reads;
        if (text.find(" W ") != std::string::npos)
            ++n.writes;
    }
    return n;
}

volatile uint32_t g_ticks = 0;
void count_tick() {
    g_ticks = g_ticks + 1;
}

// The register log of the logged read marks the handler's accesses, so that the main
// context's share can be told apart. The log is written with the board locked and every
// interrupt blocked, so a handler never comes in the middle of a line.
std::FILE* g_marked_log = nullptr;
void marked_otg_handler() {
    if (g_marked_log != nullptr)
        std::fputs("H+\n", g_marked_log);
    board::otg_fs_interrupt();
    if (g_marked_log != nullptr)
        std::fputs("H-\n", g_marked_log);
}

// Playback's pattern: one 4096-byte read whenever the stream has used that much, asleep in
// between (WFI, woken by the tick), for `seconds` of audio at `bytes_per_s`.
struct Playback {
    uint32_t bytes_per_s = 0;
    double seconds = 0;
    uint64_t otg_interrupts = 0, ticks = 0, main_accesses = 0, handler_accesses = 0;
    bool ok = false;
};
Playback playback[2] = {{16'000, 10.0}, {40'000, 10.0}};

int bench_main() {
    SystemInit();
    // The player's 1 ms tick: it bounds the host's sleeps while it waits on the bus.
    SysTick_Config(stm32f4::board::kSysclkHz / 1000);
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
    while (enum_done < 2 && result.calls < 10'000'000 &&
           USB_Host.state != usbh::HostState::kStopped) {
        USBH_Process(&USB_OTG_Core, &USB_Host);
        ++result.calls;
        usbh::wait_for_event(USB_OTG_Core, USB_Host);  // as the player's main loop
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
    const uint64_t irq0 = sim::interrupts_taken(OTG_FS_IRQn);
    const sim::otgfs::Stats st0 = sim::otgfs::stats();
    for (uint32_t i = 0;; ++i) {
        // One read well inside the file is logged: what a steady-state read costs.
        std::FILE* log = nullptr;
        if (i == 64) {
            sim::InterruptsBlocked blocked;
            log = std::tmpfile();
            g_marked_log = log;
            sim::log_register_accesses(log);
        }
        const uint64_t r0 = sim::now_ns();
        UINT n = 0;
        const FRESULT r = f_read(&f, buf.data(), static_cast<UINT>(buf.size()), &n);
        if (log != nullptr) {
            sim::InterruptsBlocked blocked;
            sim::log_register_accesses(nullptr);
            g_marked_log = nullptr;
            result.logged_ns = sim::now_ns() - r0;
            const LogCount n = count_log(log);
            result.accesses = n.accesses;
            result.reads = n.reads;
            result.writes = n.writes;
            result.main_accesses = n.main;
            result.handler_accesses = n.handler;
            std::fclose(log);
        }
        result.got.insert(result.got.end(), buf.begin(), buf.begin() + n);
        if (r != FR_OK || n < buf.size())
            break;
    }
    result.read_ns = sim::now_ns() - t0;
    f_close(&f);
    result.interrupts = sim::interrupts_taken(OTG_FS_IRQn) - irq0;
    const sim::otgfs::Stats st1 = sim::otgfs::stats();
    result.in_requests = st1.in_requests - st0.in_requests;
    result.in_bytes = st1.bytes_in - st0.bytes_in;

    for (Playback& p : playback) {
        if (f_open(&f, g_path, FA_READ) != FR_OK)
            return 1;
        std::FILE* log = nullptr;
        {
            sim::InterruptsBlocked blocked;
            log = std::tmpfile();
            g_marked_log = log;
            sim::log_register_accesses(log);
        }
        const uint64_t start = sim::now_ns();
        const uint64_t irqs = sim::interrupts_taken(OTG_FS_IRQn);
        const uint64_t ticks = sim::interrupts_taken(SysTick_IRQn);
        const uint64_t period_ns = 4096ull * 1'000'000'000ull / p.bytes_per_s;
        const uint64_t reads = static_cast<uint64_t>(p.seconds * p.bytes_per_s / 4096);
        p.ok = true;
        for (uint64_t i = 0; i < reads && p.ok; ++i) {
            UINT n = 0;
            p.ok = f_read(&f, buf.data(), 4096, &n) == FR_OK && n == 4096;
            // Idle until the stream wants the next block: the player's main loop sleeps.
            while (sim::now_ns() < start + (i + 1) * period_ns)
                __WFI();
        }
        {
            sim::InterruptsBlocked blocked;
            sim::log_register_accesses(nullptr);
            g_marked_log = nullptr;
            const LogCount n = count_log(log);
            p.main_accesses = n.main;
            p.handler_accesses = n.handler;
            std::fclose(log);
        }
        p.otg_interrupts = sim::interrupts_taken(OTG_FS_IRQn) - irqs;
        p.ticks = sim::interrupts_taken(SysTick_IRQn) - ticks;
        f_close(&f);
    }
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
    sim::attach_interrupt(OTG_FS_IRQn, &marked_otg_handler);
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
    const double reads = bytes / static_cast<double>(g_chunk);
    std::printf("OTG FS interrupts: %llu while reading, %.1f per %zu-byte read, %.0f per second "
                "of bus time\n",
                static_cast<unsigned long long>(result.interrupts), result.interrupts / reads,
                g_chunk, result.interrupts / (static_cast<double>(result.read_ns) / 1e9));
    std::printf("IN requests: %llu for %llu bytes in (%.3f per 64-byte packet)\n",
                static_cast<unsigned long long>(result.in_requests),
                static_cast<unsigned long long>(result.in_bytes),
                static_cast<double>(result.in_requests) / (static_cast<double>(result.in_bytes) / 64.0));
    std::printf("the logged read's accesses: %llu in the main context, %llu in the handler\n",
                static_cast<unsigned long long>(result.main_accesses),
                static_cast<unsigned long long>(result.handler_accesses));
    for (const Playback& p : playback) {
        std::printf("playback at %u B/s (4096-byte reads, asleep between): per second of audio "
                    "%.0f OTG FS interrupts, %.0f ticks, %.0f register accesses in the main "
                    "context and %.0f in the handler%s\n",
                    p.bytes_per_s, p.otg_interrupts / p.seconds, p.ticks / p.seconds,
                    p.main_accesses / p.seconds, p.handler_accesses / p.seconds,
                    p.ok ? "" : " (A READ FAILED)");
    }
    std::printf("model rule violations: %zu\n", broken.size());
    return same && broken.empty() ? 0 : 1;
}
