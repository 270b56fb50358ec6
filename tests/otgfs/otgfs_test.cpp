// The OTG FS host-mode register model: a minimal correct host sequence from the manual runs clean
// and reads the stick; IN styles that stall as they would on the chip; packets completed from the
// interrupt and what raises it; a table of small wrong behaviours, each caught by its rule;
// frames, a pulled stick and over-current.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/otgfs.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/usb_controller.h"
#include "sim/usb_stick.h"
#include "stm32f4/core.h"
#include "stm32f4/device.h"

namespace {

// ---- The register bits this host sequence uses (RM0090 OTG_FS registers)
// -------------------------------

constexpr uint32_t GUSBCFG_PHYSEL = 1u << 6, GUSBCFG_FHMOD = 1u << 29;
constexpr uint32_t GRSTCTL_CSRST = 1u << 0, GRSTCTL_RXFFLSH = 1u << 4, GRSTCTL_TXFFLSH = 1u << 5,
                   GRSTCTL_TXFNUM_ALL = 0x10u << 6, GRSTCTL_AHBIDL = 1u << 31;
constexpr uint32_t GINT_CMOD = 1u << 0, GINT_SOF = 1u << 3, GINT_RXFLVL = 1u << 4,
                   GINT_HPRTINT = 1u << 24, GINT_HCINT = 1u << 25,
                   GINT_DISCINT = 1u << 29;
constexpr uint32_t GCCFG_PWRDWN = 1u << 16, GCCFG_NOVBUSSENS = 1u << 21;
constexpr uint32_t HPRT_PCSTS = 1u << 0, HPRT_PCDET = 1u << 1, HPRT_PENA = 1u << 2,
                   HPRT_PENCHNG = 1u << 3, HPRT_POCCHNG = 1u << 5, HPRT_PRST = 1u << 8,
                   HPRT_PPWR = 1u << 12, HPRT_PSPD = 3u << 17;
constexpr uint32_t kHprtW1c = HPRT_PCDET | HPRT_PENA | HPRT_PENCHNG | HPRT_POCCHNG;
constexpr uint32_t HCCHAR_EPDIR = 1u << 15, HCCHAR_CHDIS = 1u << 30, HCCHAR_CHENA = 1u << 31;
constexpr uint32_t HCINT_XFRC = 1u << 0, HCINT_CHH = 1u << 1, HCINT_STALL = 1u << 3,
                   HCINT_NAK = 1u << 4, HCINT_TXERR = 1u << 7, HCINT_BBERR = 1u << 8,
                   HCINT_DTERR = 1u << 10;
constexpr uint32_t kHcintErrors = HCINT_STALL | HCINT_TXERR | HCINT_BBERR | HCINT_DTERR;
constexpr uint32_t kDpidData0 = 0, kDpidData1 = 2, kDpidSetup = 3;
constexpr uint32_t kEpControl = 0, kEpBulk = 2;

constexpr uint64_t kMs = 1'000'000;

// ---- What a fixture does wrong --------------------------------------------------------------

enum class Extra : uint8_t {
    kNone,
    kTxOverflow,          // a 128-byte OUT pushed whole into a 16-word FIFO, no HNPTXSTS check
    kQueueOverflow,       // nine 8-byte OUT packets pushed at once: the queue holds eight
    kInQueueOverflow,     // nine IN requests queued at once without a look at NPTQXSAV
    kRetryWithoutHalt,    // a STALLed IN asked again with CHENA, not halted first
    kPopNothing,          // GRXSTSP popped once more with the FIFO empty
    kPushNotEnabled,      // the CBW pushed before the channel is enabled
    kNakStorm,            // a NAKing stick, every NAK halted and re-armed at once
    kDataToggleOut,       // the CBW sent as DATA1 where the stick expects DATA0
    kDataToggleIn,        // the CSW asked for with the data stage's toggle again
    kBabble,              // INQUIRY's 36 bytes asked for with XFRSIZ 8
    kHctsizWhileEnabled,  // HCTSIZ rewritten while the IN channel runs
    kChenaTwice,          // CHENA written again on a running channel
    kReadWhileUnmasked,   // receive FIFO popped with RXFLVL unmasked
    kShortRead,           // the device descriptor's last word left in the FIFO
    kHaltWithoutChena,    // a NAKing IN channel halted with CHDIS alone
    kFlushWhileRunning,   // the RX FIFO flushed under a running IN channel
    kHfirChanged,         // HFIR written a second time with another value
    kNoHaltAfterIn,       // IN channels re-programmed after XFRC without halting them
};

// How a fixture asks for IN packets.
enum class InStyle : uint8_t {
    kPerPacket,        // a request per packet; NAK and DTERR: halt, set up again, paced
    kOneEnable,        // one CHENA per transfer (and per NAK), as if the core went on by itself
    kNoRearmAfterNak,  // a request per packet, a NAKed one left for the core to retry
};

struct Faults {
    bool no_clock = false;
    bool no_soft_reset_wait = false;
    bool no_mode_wait = false;
    uint32_t reset_ms = 50;
    bool hprt_read_back = false;  // PENCHNG cleared by writing HPRT back as read
    bool hfir_early = false;
    uint32_t fslspcs = 1;
    uint32_t rx_words = 176, np_start = 176, np_words = 64, p_start = 240, p_words = 80;
    bool in_exact_size = false;  // the IN data stage asks for wLength, not whole packets
    bool in_pktcnt_plus_one = false;
    bool zlp_pktcnt_zero = false;
    bool status_data0 = false;           // the control status stage sent as DATA0
    InStyle in_style = InStyle::kPerPacket;
    uint32_t in_requests_ahead = 1;  // IN requests kept queued
    Extra extra = Extra::kNone;
};

// ---- State shared between the test and its main ---------------------------------------------

Faults g_faults;
bool g_enumerated = false;
uint8_t g_device_descriptor[18];
uint32_t g_device_descriptor_length = 0;
uint8_t g_inquiry[36];
uint8_t g_block[1024];
bool g_read_ok = false;
uint32_t g_last_hcint = 0;
uint32_t g_hfnum_before[3];
uint32_t g_hfnum_after[2];
uint64_t g_read_ns = 0;
uint32_t g_read_bytes = 0;
bool g_saw_disconnect = false;
bool g_enabled_after_pull = false, g_flushed_after_pull = false;
bool g_saw_overcurrent = false;
bool g_port_off_after_vbus_off = false;
uint32_t g_channels_signalled = 0;  // channels whose XFRC showed in HAINT and GINTSTS.HCINT
uint32_t g_in_packets[8] = {};      // IN data packets popped, per channel
uint32_t g_toggle_errors_seen = 0;  // DTERRs the fixture handled
uint32_t g_last_in_bytes = 0;       // of the last IN transfer, complete or not
uint32_t g_queue_free_at_end = 0;   // NPTQXSAV once the reads are done
// Re-arms after a NAK done at once within a frame before the fixture waits for the next one.
constexpr uint32_t kPacedRearmsPerFrame = sim::otgfs::kNakRearmsPerFrame;
sim::UsbStick* g_stick = nullptr;

// ---- A minimal host, written from the manual's sequences ------------------------------------

void delay_ns(uint64_t ns) {
    sim::advance_ns(ns);
}

template <typename F>
bool wait_for(F done, uint64_t timeout_ns) {
    const uint64_t end = sim::now_ns() + timeout_ns;
    while (!done()) {
        if (sim::now_ns() >= end)
            return false;
    }
    return true;
}

uint32_t hprt_for_write() {
    return USB_OTG_FS_HOST->HPRT & ~kHprtW1c;
}

bool port_up(uint64_t connect_timeout_ns);

// RM0090 OTG_FS programming model: core initialization, host initialization.
bool bring_up() {
    const Faults& f = g_faults;
    RCC->AHB1ENR |= (1u << 2) | (1u << 3);  // GPIOC, GPIOD
    if (!f.no_clock)
        RCC->AHB2ENR |= 1u << 7;
    GPIOC->BSRRL = 1u << 0;  // VBUS off (active low) until the core is ready
    GPIOC->MODER = (GPIOC->MODER & ~3u) | 1u;

    const uint32_t enabled = RCC->AHB2ENR;  // read back: the clock is on before the first access
    (void)enabled;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & GRSTCTL_AHBIDL) != 0; }, kMs))
        return false;
    USB_OTG_FS->GRSTCTL = GRSTCTL_CSRST;
    if (!f.no_soft_reset_wait) {
        if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & GRSTCTL_CSRST) == 0; }, kMs))
            return false;
    }
    USB_OTG_FS->GUSBCFG = GUSBCFG_FHMOD | GUSBCFG_PHYSEL | (6u << 10);
    if (!f.no_mode_wait) {
        delay_ns(25 * kMs);
        if (!wait_for([] { return (USB_OTG_FS->GINTSTS & GINT_CMOD) != 0; }, 50 * kMs))
            return false;
    }
    USB_OTG_FS->GCCFG = GCCFG_PWRDWN | GCCFG_NOVBUSSENS;
    USB_OTG_FS_PCGCCTL->PCGCCTL = 0;
    USB_OTG_FS_HOST->HCFG = f.fslspcs;
    if (f.hfir_early)
        USB_OTG_FS_HOST->HFIR = 48000;
    USB_OTG_FS->GRXFSIZ = f.rx_words;
    USB_OTG_FS->HNPTXFSIZ = (f.np_words << 16) | f.np_start;
    USB_OTG_FS->HPTXFSIZ = (f.p_words << 16) | f.p_start;
    USB_OTG_FS->GRSTCTL = GRSTCTL_TXFFLSH | GRSTCTL_TXFNUM_ALL;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & GRSTCTL_TXFFLSH) == 0; }, kMs))
        return false;
    USB_OTG_FS->GRSTCTL = GRSTCTL_RXFFLSH;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & GRSTCTL_RXFFLSH) == 0; }, kMs))
        return false;
    USB_OTG_FS->GINTSTS = 0xFFFFFFFFu;
    USB_OTG_FS->GINTMSK = 0;  // polled
    USB_OTG_FS_HOST->HAINTMSK = 0xFF;
    USB_OTG_FS->GAHBCFG = 0;

    USB_OTG_FS_HOST->HPRT = HPRT_PPWR;
    GPIOC->BSRRH = 1u << 0;  // VBUS on
    g_hfnum_before[0] = USB_OTG_FS_HOST->HFNUM;
    return port_up(200 * kMs);
}

// Connect, debounce, reset, enable (RM0090 host initialization; USB 2.0 7.1.7.3, 7.1.7.5).
bool port_up(uint64_t connect_timeout_ns) {
    const Faults& f = g_faults;
    if (!wait_for([] { return (USB_OTG_FS_HOST->HPRT & HPRT_PCSTS) != 0; }, connect_timeout_ns))
        return false;
    delay_ns(100 * kMs);  // attach debounce
    g_hfnum_before[1] = USB_OTG_FS_HOST->HFNUM;
    USB_OTG_FS_HOST->HPRT = hprt_for_write() | HPRT_PCDET | HPRT_PRST;
    delay_ns(f.reset_ms * kMs);
    g_hfnum_before[2] = USB_OTG_FS_HOST->HFNUM;
    USB_OTG_FS_HOST->HPRT = hprt_for_write() & ~HPRT_PRST;
    if (!wait_for([] { return (USB_OTG_FS_HOST->HPRT & HPRT_PENCHNG) != 0; }, 10 * kMs))
        return false;
    if (f.hprt_read_back) {
        USB_OTG_FS_HOST->HPRT = USB_OTG_FS_HOST->HPRT;  // a read and a write, as on the chip
    } else {
        USB_OTG_FS_HOST->HPRT = hprt_for_write() | HPRT_PENCHNG;
    }
    if ((USB_OTG_FS_HOST->HPRT & HPRT_PSPD) != (1u << 17))
        return false;  // full speed
    if (!f.hfir_early)
        USB_OTG_FS_HOST->HFIR = 48000;
    delay_ns(10 * kMs);  // reset recovery
    return true;
}

uint32_t hcchar(uint8_t addr, uint8_t ep, bool in, uint32_t type, uint32_t mps) {
    return mps | (uint32_t{ep} << 11) | (in ? HCCHAR_EPDIR : 0) | (type << 18) |
           (uint32_t{addr} << 22);
}

uint32_t hctsiz(uint32_t size, uint32_t packets, uint32_t dpid) {
    return size | (packets << 19) | (dpid << 29);
}

// Where popped IN data goes: the caller's buffer up to its length.
struct RxSink {
    uint8_t* in = nullptr;
    uint32_t cap = 0;
    uint32_t got = 0;
};

// Pops one receive-FIFO entry (RXFLVL masked meanwhile); returns its PKTSTS.
uint32_t pop_rx(RxSink& sink) {
    const Faults& f = g_faults;
    if (f.extra != Extra::kReadWhileUnmasked) {
        USB_OTG_FS->GINTMSK = USB_OTG_FS->GINTMSK & ~GINT_RXFLVL;
    } else {
        USB_OTG_FS->GINTMSK = USB_OTG_FS->GINTMSK | GINT_RXFLVL;
    }
    const uint32_t status = USB_OTG_FS->GRXSTSP;
    const uint32_t pktsts = (status >> 17) & 0xF;
    const uint32_t bcnt = (status >> 4) & 0x7FF;
    if (pktsts == 2) {
        uint32_t words = (bcnt + 3) / 4;
        if (f.extra == Extra::kShortRead && bcnt == 18)
            --words;
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t w = USB_OTG_FS_DFIFO(0)->DATA;
            for (uint32_t b = 0; b < 4; ++b) {
                const uint32_t at = sink.got + i * 4 + b;
                if (i * 4 + b < bcnt && at < sink.cap && sink.in != nullptr)
                    sink.in[at] = static_cast<uint8_t>(w >> (8 * b));
            }
        }
        sink.got += bcnt;
        ++g_in_packets[status & 0xF];
    }
    if (f.extra != Extra::kReadWhileUnmasked)
        USB_OTG_FS->GINTMSK = USB_OTG_FS->GINTMSK & ~GINT_RXFLVL;
    return pktsts;
}

// Halts a channel and waits for CHH (RM0090 host programming model, halting a channel),
// draining the RX FIFO into `sink` (a packet that arrived before the halt is still data).
bool halt(int c, RxSink& sink) {
    auto* hc = USB_OTG_FS_HC(c);
    hc->HCCHAR = hc->HCCHAR | HCCHAR_CHDIS | HCCHAR_CHENA;
    return wait_for(
        [&] {
            while (USB_OTG_FS->GINTSTS & GINT_RXFLVL)
                pop_rx(sink);
            return (hc->HCINT & HCINT_CHH) != 0;
        },
        5 * kMs);
}

void halt(int c) {
    RxSink none;
    halt(c, none);
}

uint32_t pktcnt_of(uint32_t hctsiz_value) {
    return (hctsiz_value >> 19) & 0x3FF;
}

// Queues `n` IN requests on an enabled channel (slave mode: one per CHENA write).
void queue_in_requests(int c, uint32_t characteristics, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        USB_OTG_FS_HC(c)->HCCHAR = characteristics | HCCHAR_CHENA;
}

// One transfer on channel c; OUT data pushed as HNPTXSTS allows; returns the bytes moved.
// IN in the style g_faults.in_style says; the right one asks for every packet and, on a NAK or
// a data toggle error, halts and sets the channel up again from HCTSIZ (the manual's slave-mode
// IN sequence), at once a few times a frame and then at the next frame.
bool transfer(int c, uint32_t characteristics, uint32_t size_word, const uint8_t* out,
              uint32_t out_len, uint8_t* in, uint32_t in_cap, uint32_t* moved = nullptr) {
    const Faults& f = g_faults;
    auto* hc = USB_OTG_FS_HC(c);
    const bool is_in = (characteristics & HCCHAR_EPDIR) != 0;
    const uint32_t mps = characteristics & 0x7FF;
    const bool per_packet = f.in_style != InStyle::kOneEnable;
    const uint32_t ahead = std::max<uint32_t>(1, f.in_requests_ahead);
    hc->HCINT = 0x7FF;
    hc->HCINTMSK = HCINT_XFRC | HCINT_CHH | kHcintErrors | HCINT_NAK;
    if (f.extra == Extra::kPushNotEnabled && !is_in && out_len == 31)
        USB_OTG_FS_DFIFO(c)->DATA = 0;
    hc->HCTSIZ = size_word;
    hc->HCCHAR = characteristics | HCCHAR_CHENA;
    if (is_in && per_packet)
        queue_in_requests(c, characteristics, ahead - 1);
    if (f.extra == Extra::kChenaTwice && !is_in && out_len == 8)
        hc->HCCHAR = characteristics | HCCHAR_CHENA;
    if (f.extra == Extra::kHctsizWhileEnabled && is_in)
        hc->HCTSIZ = size_word;
    uint32_t sent = 0;
    RxSink sink{in, in_cap, 0};
    uint32_t errors = 0;
    uint32_t rearm_frame = ~0u, rearms = 0;
    const bool check_space = f.extra != Extra::kTxOverflow && f.extra != Extra::kQueueOverflow;
    const bool ok = wait_for(
        [&] {
            while (!is_in && sent < out_len) {
                const uint32_t n = std::min(mps, out_len - sent);
                const uint32_t words = (n + 3) / 4;
                const uint32_t sts = USB_OTG_FS->HNPTXSTS;
                if (check_space && ((sts & 0xFFFF) < words || ((sts >> 16) & 0xFF) == 0))
                    break;
                for (uint32_t i = 0; i < words; ++i) {
                    uint32_t w = 0;
                    for (uint32_t b = 0; b < 4 && i * 4 + b < n; ++b)
                        w |= uint32_t{out[sent + i * 4 + b]} << (8 * b);
                    USB_OTG_FS_DFIFO(c)->DATA = w;
                }
                sent += n;
            }
            while (is_in && (USB_OTG_FS->GINTSTS & GINT_RXFLVL)) {
                if (pop_rx(sink) == 2 && per_packet && pktcnt_of(hc->HCTSIZ) >= ahead)
                    queue_in_requests(c, characteristics, 1);
            }
            const uint32_t hcint = hc->HCINT;
            if (hcint & HCINT_XFRC)
                return true;
            const bool toggle_error = (hcint & HCINT_DTERR) != 0;
            if (hcint & (kHcintErrors & ~HCINT_DTERR))
                return true;
            const bool nak = is_in && (hcint & HCINT_NAK) != 0;
            if (!toggle_error && !(nak && f.in_style != InStyle::kNoRearmAfterNak))
                return (hcint & HCINT_CHH) != 0;
            // A NAK used up the request, a toggle error dropped the packet: halt, set up again.
            if (toggle_error) {
                ++g_toggle_errors_seen;
                if (++errors == 3)
                    return true;
            }
            if (!halt(c, sink))
                return true;
            if (nak && f.extra != Extra::kNakStorm) {
                const uint32_t frame = USB_OTG_FS_HOST->HFNUM & 0x3FFF;
                if (frame != rearm_frame) {
                    rearm_frame = frame;
                    rearms = 0;
                }
                if (++rearms > kPacedRearmsPerFrame) {
                    // The rest of this frame: FTREM PHY clocks of 48 MHz.
                    const uint32_t ftrem = USB_OTG_FS_HOST->HFNUM >> 16;
                    delay_ns(uint64_t{ftrem} * 1000 / 48 + 1000);
                    rearm_frame = USB_OTG_FS_HOST->HFNUM & 0x3FFF;
                    rearms = 1;
                }
            }
            hc->HCINT = 0x7FF;
            hc->HCTSIZ = hc->HCTSIZ;  // what is left, with the PID the core saved
            hc->HCCHAR = characteristics | HCCHAR_CHENA;
            if (per_packet)
                queue_in_requests(c, characteristics,
                                  std::min(ahead, pktcnt_of(hc->HCTSIZ)) - 1);
            return false;
        },
        f.extra == Extra::kNakStorm ? 3 * kMs : 200 * kMs);
    g_last_hcint = hc->HCINT;
    const bool done = ok && (g_last_hcint & HCINT_XFRC) && !(g_last_hcint & kHcintErrors);
    if (done && (USB_OTG_FS_HOST->HAINT & (1u << c)) && (USB_OTG_FS->GINTSTS & GINT_HCINT))
        g_channels_signalled |= 1u << c;
    if (is_in)
        g_last_in_bytes = sink.got;
    // An IN channel after XFRC, or any channel after an error or a time-out, is disabled by
    // the host (the manual's IN sequence: in response to XFRC, disable the channel).
    const bool skip_halt = f.extra == Extra::kNoHaltAfterIn && done && is_in;
    if ((hc->HCCHAR & HCCHAR_CHENA) && !skip_halt) {
        halt(c, sink);
        g_last_hcint = hc->HCINT;
    }
    if (!done)
        return false;
    if (moved != nullptr)
        *moved = is_in ? sink.got : sent;
    return true;
}

// Control transfer on channels 0 (OUT) and 1 (IN): SETUP, optional data IN, status.
bool control(uint8_t addr, const uint8_t setup[8], uint8_t* data, uint32_t length,
             uint32_t* moved = nullptr) {
    const Faults& f = g_faults;
    const uint32_t mps = 64;
    if (!transfer(0, hcchar(addr, 0, false, kEpControl, mps), hctsiz(8, 1, kDpidSetup), setup, 8,
                  nullptr, 0))
        return false;
    if (length > 0) {
        uint32_t size = f.in_exact_size ? length : (length + mps - 1) / mps * mps;
        if (f.extra == Extra::kBabble)
            size = std::min<uint32_t>(size, 8);
        const uint32_t packets = std::max<uint32_t>(1, (size + mps - 1) / mps);
        if (!transfer(1, hcchar(addr, 0, true, kEpControl, mps), hctsiz(size, packets, kDpidData1),
                      nullptr, 0, data, length, moved))
            return false;
        return transfer(
            0, hcchar(addr, 0, false, kEpControl, mps),
            hctsiz(0, f.zlp_pktcnt_zero ? 0 : 1, f.status_data0 ? kDpidData0 : kDpidData1), nullptr,
            0, nullptr, 0);
    }
    return transfer(1, hcchar(addr, 0, true, kEpControl, mps),
                    hctsiz(0, f.zlp_pktcnt_zero ? 0 : 1, f.status_data0 ? kDpidData0 : kDpidData1),
                    nullptr, 0, nullptr, 0);
}

bool g_toggle_out = false, g_toggle_in = false;

bool bulk_out(const uint8_t* data, uint32_t length) {
    bool toggle = g_toggle_out;
    if (g_faults.extra == Extra::kDataToggleOut && length == 31)
        toggle = !toggle;
    const uint32_t packets = std::max<uint32_t>(1, (length + 63) / 64);
    const bool ok = transfer(2, hcchar(1, sim::UsbStick::kBulkOutEp, false, kEpBulk, 64),
                             hctsiz(length, packets, toggle ? kDpidData1 : kDpidData0), data,
                             length, nullptr, 0);
    if (ok)
        g_toggle_out = ((USB_OTG_FS_HC(2)->HCTSIZ >> 29) & 3) == kDpidData1;
    return ok;
}

bool bulk_in(uint8_t* data, uint32_t length, uint32_t* moved) {
    const Faults& f = g_faults;
    uint32_t size = (length + 63) / 64 * 64;
    if (f.extra == Extra::kBabble)
        size = 8;
    uint32_t packets = std::max<uint32_t>(1, (size + 63) / 64);
    if (f.in_pktcnt_plus_one)
        ++packets;
    bool toggle = g_toggle_in;
    if (f.extra == Extra::kDataToggleIn && length == 13)
        toggle = !toggle;
    const bool ok = transfer(3, hcchar(1, sim::UsbStick::kBulkInEp, true, kEpBulk, 64),
                             hctsiz(size, packets, toggle ? kDpidData1 : kDpidData0), nullptr, 0,
                             data, length, moved);
    if (ok)
        g_toggle_in = ((USB_OTG_FS_HC(3)->HCTSIZ >> 29) & 3) == kDpidData1;
    return ok;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A bulk-only command: CBW, data IN, CSW; true on a passed CSW.
bool scsi_in(uint32_t tag, const uint8_t* cb, uint8_t cb_length, uint8_t* data, uint32_t length) {
    uint8_t cbw[31] = {};
    put_le32(cbw, 0x43425355);
    put_le32(cbw + 4, tag);
    put_le32(cbw + 8, length);
    cbw[12] = 0x80;
    cbw[14] = cb_length;
    std::memcpy(cbw + 15, cb, cb_length);
    if (!bulk_out(cbw, sizeof cbw))
        return false;
    uint32_t moved = 0;
    if (!bulk_in(data, length, &moved) || moved != length)
        return false;
    uint8_t csw[13] = {};
    if (!bulk_in(csw, sizeof csw, &moved) || moved != 13)
        return false;
    return csw[0] == 0x55 && csw[3] == 0x53 && csw[12] == 0;
}

// SET_ADDRESS 1, SET_CONFIGURATION 1.
bool configure() {
    const uint8_t set_address[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
    if (!control(0, set_address, nullptr, 0))
        return false;
    delay_ns(2 * kMs);
    const uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    return control(1, set_configuration, nullptr, 0);
}

// The faults that are a step of their own after enumeration (the others change the
// enumeration or the reads themselves).
bool is_separate_step(Extra e) {
    switch (e) {
        case Extra::kTxOverflow:
        case Extra::kQueueOverflow:
        case Extra::kInQueueOverflow:
        case Extra::kRetryWithoutHalt:
        case Extra::kPopNothing:
        case Extra::kNakStorm:
        case Extra::kHaltWithoutChena:
        case Extra::kFlushWhileRunning:
        case Extra::kHfirChanged:
            return true;
        default:
            return false;
    }
}

void run_extra() {
    const Faults& f = g_faults;
    switch (f.extra) {
        case Extra::kTxOverflow: {
            uint8_t junk[128] = {};
            transfer(2, hcchar(1, sim::UsbStick::kBulkOutEp, false, kEpBulk, 64),
                     hctsiz(128, 2, kDpidData0), junk, sizeof junk, nullptr, 0);
            break;
        }
        case Extra::kQueueOverflow: {
            uint8_t junk[72] = {};
            transfer(2, hcchar(1, sim::UsbStick::kBulkOutEp, false, kEpBulk, 8),
                     hctsiz(72, 9, kDpidData0), junk, sizeof junk, nullptr, 0);
            break;
        }
        case Extra::kHaltWithoutChena:
        case Extra::kFlushWhileRunning: {
            g_stick->set_silent(true);
            auto* hc = USB_OTG_FS_HC(3);
            const uint32_t characteristics = hcchar(1, sim::UsbStick::kBulkInEp, true, kEpBulk, 64);
            hc->HCINT = 0x7FF;
            hc->HCTSIZ = hctsiz(64, 1, kDpidData0);
            hc->HCCHAR = characteristics | HCCHAR_CHENA;
            delay_ns(kMs);
            if (f.extra == Extra::kFlushWhileRunning) {
                USB_OTG_FS->GRSTCTL = GRSTCTL_RXFFLSH;
            } else {
                hc->HCCHAR = characteristics | HCCHAR_CHDIS;
            }
            break;
        }
        case Extra::kHfirChanged:
            USB_OTG_FS_HOST->HFIR = 47999;
            break;
        case Extra::kPopNothing: {
            const uint32_t status = USB_OTG_FS->GRXSTSP;
            (void)status;
            break;
        }
        case Extra::kInQueueOverflow: {
            // Before a CBW the stick NAKs bulk IN: the requests leave one a slot, far slower
            // than nine register writes.
            auto* hc = USB_OTG_FS_HC(3);
            const uint32_t characteristics = hcchar(1, sim::UsbStick::kBulkInEp, true, kEpBulk, 64);
            hc->HCINT = 0x7FF;
            hc->HCTSIZ = hctsiz(640, 10, kDpidData0);
            queue_in_requests(3, characteristics, 9);
            halt(3);
            break;
        }
        case Extra::kRetryWithoutHalt: {
            const uint8_t get_report[8] = {0x80, 6, 0x00, 0x22, 0, 0, 64, 0};  // STALLed
            if (!transfer(0, hcchar(1, 0, false, kEpControl, 64), hctsiz(8, 1, kDpidSetup),
                          get_report, 8, nullptr, 0))
                break;
            auto* hc = USB_OTG_FS_HC(1);
            const uint32_t characteristics = hcchar(1, 0, true, kEpControl, 64);
            hc->HCINT = 0x7FF;
            hc->HCTSIZ = hctsiz(64, 1, kDpidData1);
            hc->HCCHAR = characteristics | HCCHAR_CHENA;
            wait_for([hc] { return (hc->HCINT & HCINT_STALL) != 0; }, 5 * kMs);
            hc->HCCHAR = characteristics | HCCHAR_CHENA;
            halt(1);
            break;
        }
        case Extra::kNakStorm: {
            g_stick->set_silent(true);  // enumerated; from now on every packet is NAKed
            uint8_t buffer[64];
            bulk_in(buffer, 64, nullptr);
            break;
        }
        default:
            break;
    }
}

int host_main() {
    if (!bring_up())
        return 1;
    const uint8_t get_device[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    uint32_t moved = 0;
    if (!control(0, get_device, g_device_descriptor, 18, &moved))
        return 2;
    g_device_descriptor_length = moved;
    const uint8_t set_address[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
    if (!control(0, set_address, nullptr, 0))
        return 3;
    delay_ns(2 * kMs);
    const uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    if (!control(1, set_configuration, nullptr, 0))
        return 4;
    g_enumerated = true;
    if (is_separate_step(g_faults.extra)) {
        run_extra();
        return 0;
    }
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    if (!scsi_in(1, inquiry, 6, g_inquiry, 36))
        return 5;
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0};  // LBA 3, two blocks
    const uint64_t start = sim::now_ns();
    if (!scsi_in(2, read10, 10, g_block, 1024))
        return 6;
    g_read_ns = sim::now_ns() - start;
    g_read_bytes = 1024;
    g_read_ok = true;
    g_queue_free_at_end = (USB_OTG_FS->HNPTXSTS >> 16) & 0xFF;
    g_hfnum_after[0] = USB_OTG_FS_HOST->HFNUM;
    delay_ns(5 * kMs);
    g_hfnum_after[1] = USB_OTG_FS_HOST->HFNUM;
    return 0;
}

// Reads many blocks, one READ(10) per 4 KiB, for the throughput figure.
uint32_t g_blocks_to_read = 0;
int throughput_main() {
    if (!bring_up())
        return 1;
    const uint8_t set_address[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
    if (!control(0, set_address, nullptr, 0))
        return 3;
    delay_ns(2 * kMs);
    const uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    if (!control(1, set_configuration, nullptr, 0))
        return 4;
    static uint8_t chunk[4096];
    const uint64_t start = sim::now_ns();
    for (uint32_t lba = 0; lba < g_blocks_to_read; lba += 8) {
        const uint8_t read10[10] = {
            0x28, 0, 0, 0, static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, 8, 0};
        if (!scsi_in(10 + lba, read10, 10, chunk, sizeof chunk))
            return 5;
        g_read_bytes += sizeof chunk;
    }
    g_read_ns = sim::now_ns() - start;
    g_read_ok = true;
    return 0;
}

// The same reads through the transfer-level controller, for the comparison.
bool simusb_transfer(uint8_t pipe, usbh::Token token, uint8_t* buffer, uint32_t length) {
    usbh::HostController& hc = sim::usb();
    if (!hc.submit(pipe, token, buffer, length))
        return false;
    uint32_t actual = 0;
    for (;;) {
        const usbh::XferResult r = hc.poll(pipe, actual);
        if (r == usbh::XferResult::kAck)
            return true;
        if (r != usbh::XferResult::kBusy && r != usbh::XferResult::kNak)
            return false;
    }
}

int transfer_level_main() {
    sim::SimUsb& usb = sim::usb();
    usb.port_reset(true);
    usb.open_pipe(0, usbh::PipeConfig{0, 0, usbh::EpType::kControl, 64, usbh::Speed::kFull});
    uint8_t set_address[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
    if (!simusb_transfer(0, usbh::Token::kSetup, set_address, 8) ||
        !simusb_transfer(0, usbh::Token::kIn, nullptr, 0))
        return 1;
    usb.open_pipe(0, usbh::PipeConfig{1, 0, usbh::EpType::kControl, 64, usbh::Speed::kFull});
    uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    if (!simusb_transfer(0, usbh::Token::kSetup, set_configuration, 8) ||
        !simusb_transfer(0, usbh::Token::kIn, nullptr, 0))
        return 2;
    usb.open_pipe(1, usbh::PipeConfig{1, sim::UsbStick::kBulkOutEp, usbh::EpType::kBulk, 64,
                                      usbh::Speed::kFull});
    usb.open_pipe(2, usbh::PipeConfig{1, sim::UsbStick::kBulkInEp, usbh::EpType::kBulk, 64,
                                      usbh::Speed::kFull});
    static uint8_t chunk[4096];
    const uint64_t start = sim::now_ns();
    for (uint32_t lba = 0; lba < g_blocks_to_read; lba += 8) {
        uint8_t cbw[31] = {};
        put_le32(cbw, 0x43425355);
        put_le32(cbw + 4, 10 + lba);
        put_le32(cbw + 8, sizeof chunk);
        cbw[12] = 0x80;
        cbw[14] = 10;
        const uint8_t read10[10] = {
            0x28, 0, 0, 0, static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, 8, 0};
        std::memcpy(cbw + 15, read10, 10);
        uint8_t csw[13];
        if (!simusb_transfer(1, usbh::Token::kOut, cbw, 31) ||
            !simusb_transfer(2, usbh::Token::kIn, chunk, sizeof chunk) ||
            !simusb_transfer(2, usbh::Token::kIn, csw, sizeof csw) || csw[12] != 0)
            return 3;
        g_read_bytes += sizeof chunk;
    }
    g_read_ns = sim::now_ns() - start;
    g_read_ok = true;
    return 0;
}

// A READ(10) that the stick's unplug-after quirk cuts short: the host must see the disconnect.
int pulled_main() {
    if (!bring_up())
        return 1;
    const uint8_t set_address[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
    if (!control(0, set_address, nullptr, 0))
        return 3;
    delay_ns(2 * kMs);
    const uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    if (!control(1, set_configuration, nullptr, 0))
        return 4;
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    g_read_ok = scsi_in(1, read10, 10, g_block, 1024);
    g_saw_disconnect = (USB_OTG_FS->GINTSTS & GINT_DISCINT) != 0 &&
                       (USB_OTG_FS_HOST->HPRT & (HPRT_PCSTS | HPRT_PENA)) == 0;
    // The halt found no port to run on: the channel is still enabled, without CHH. CHDIS
    // alone flushes it.
    auto* hc = USB_OTG_FS_HC(3);
    g_enabled_after_pull = (hc->HCCHAR & HCCHAR_CHENA) != 0;
    hc->HCCHAR = (hc->HCCHAR & ~HCCHAR_CHENA) | HCCHAR_CHDIS;
    g_flushed_after_pull = (hc->HCCHAR & HCCHAR_CHENA) == 0 && (hc->HCINT & HCINT_CHH) == 0;
    USB_OTG_FS->GRSTCTL = GRSTCTL_TXFFLSH | GRSTCTL_TXFNUM_ALL;
    delay_ns(10'000);
    USB_OTG_FS->GRSTCTL = GRSTCTL_RXFFLSH;
    delay_ns(10'000);
    return 0;
}

// The same pull, the channel not flushed: it is still enabled when the stick is back and the
// port up again, and only a core reset clears it.
bool g_enabled_at_reconnect = false, g_enabled_after_core_reset = true;
int pulled_unflushed_main() {
    if (!bring_up() || !configure())
        return 1;
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    g_read_ok = scsi_in(1, read10, 10, g_block, 1024);
    USB_OTG_FS->GINTSTS = GINT_DISCINT;
    USB_OTG_FS_HOST->HPRT = hprt_for_write() | HPRT_PCDET | HPRT_PENCHNG;
    if (!port_up(1000 * kMs))
        return 2;
    g_enabled_at_reconnect = (USB_OTG_FS_HC(3)->HCCHAR & HCCHAR_CHENA) != 0;
    USB_OTG_FS->GRSTCTL = GRSTCTL_CSRST;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & GRSTCTL_CSRST) == 0; }, kMs))
        return 3;
    g_enabled_after_core_reset = (USB_OTG_FS_HC(3)->HCCHAR & HCCHAR_CHENA) != 0;
    return 0;
}

// Over-current: PD5 goes low; the host switches VBUS off, and the stick drops off the port.
int overcurrent_main() {
    if (!bring_up())
        return 1;
    GPIOD->PUPDR = (GPIOD->PUPDR & ~(3u << 10)) | (1u << 10);  // PD5 input with pull-up
    // The fault comes at 300 ms.
    const bool before = (GPIOD->IDR & (1u << 5)) != 0;
    delay_ns(300 * kMs - sim::now_ns() + kMs);
    g_saw_overcurrent = before && (GPIOD->IDR & (1u << 5)) == 0;
    GPIOC->BSRRL = 1u << 0;  // VBUS off
    USB_OTG_FS_HOST->HPRT = hprt_for_write() & ~HPRT_PPWR;
    g_port_off_after_vbus_off =
        wait_for([] { return (USB_OTG_FS->GINTSTS & GINT_DISCINT) != 0; }, 10 * kMs) &&
        (USB_OTG_FS_HOST->HPRT & HPRT_PCSTS) == 0;
    return 0;
}

// Unplugged at 400 ms and plugged in again at 700 ms: the host sees the disconnect, then a
// new device, and enumerates it again.
bool g_replugged = false;
int replug_main() {
    if (!bring_up())
        return 1;
    const uint8_t get_device[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    if (!control(0, get_device, g_device_descriptor, 18))
        return 2;
    if (!wait_for([] { return (USB_OTG_FS->GINTSTS & GINT_DISCINT) != 0; }, 1000 * kMs))
        return 3;
    USB_OTG_FS->GINTSTS = GINT_DISCINT;
    USB_OTG_FS_HOST->HPRT = hprt_for_write() | HPRT_PCDET | HPRT_PENCHNG;
    if ((USB_OTG_FS_HOST->HPRT & (HPRT_PCSTS | HPRT_PENA)) != 0)
        return 4;
    std::memset(g_device_descriptor, 0, sizeof g_device_descriptor);
    if (!port_up(1000 * kMs))
        return 5;
    uint32_t moved = 0;
    if (!control(0, get_device, g_device_descriptor, 18, &moved))
        return 6;
    g_replugged = moved == 18 && g_device_descriptor[1] == 1 && sim::now_ns() > 700 * kMs;
    return 0;
}

// The OTG interrupt: DISCINT unmasked, the stick pulled by the glue's schedule at 400 ms.
volatile uint32_t g_disconnect_irqs = 0;
volatile uint64_t g_disconnect_irq_ns = 0;

void otg_handler() {
    const uint32_t pending = USB_OTG_FS->GINTSTS & USB_OTG_FS->GINTMSK;
    if (pending & GINT_DISCINT) {
        USB_OTG_FS->GINTSTS = GINT_DISCINT;
        g_disconnect_irqs = g_disconnect_irqs + 1;
        g_disconnect_irq_ns = sim::now_ns();
    }
}

int interrupt_main() {
    if (!bring_up())
        return 1;
    USB_OTG_FS->GINTSTS = GINT_DISCINT;
    USB_OTG_FS->GINTMSK = GINT_DISCINT;
    USB_OTG_FS->GAHBCFG = 1;  // GINT
    NVIC_EnableIRQ(OTG_FS_IRQn);
    delay_ns(500 * kMs - sim::now_ns());
    return 0;
}

// ---- Packets completed from the interrupt ---------------------------------------------------

// A bulk IN transfer on channel 3 driven from the OTG interrupt, the manual's slave-mode IN
// sequence: RXFLVL pops a packet and queues the next request; NAK and DTERR halt the channel
// and CHH sets it up again, at once a few times a frame and then at the next SOF; XFRC halts.
struct IrqIn {
    uint32_t characteristics = 0;
    RxSink sink;
    bool done = false, failed = false, finished = false;
    uint32_t rearm_frame = ~0u, rearms = 0, sof_waits = 0;
    uint32_t entries = 0, empty_entries = 0, toggle_errors = 0;
};
IrqIn g_irq;
bool g_irq_read_ok = false;
bool g_hang_after_cbw = false;

void irq_halt() {
    auto* hc = USB_OTG_FS_HC(3);
    hc->HCCHAR = hc->HCCHAR | HCCHAR_CHDIS | HCCHAR_CHENA;
}

void irq_rearm() {
    auto* hc = USB_OTG_FS_HC(3);
    hc->HCINT = 0x7FF;
    hc->HCTSIZ = hc->HCTSIZ;  // what is left, with the PID the core saved
    hc->HCCHAR = g_irq.characteristics | HCCHAR_CHENA;
}

void irq_rearm_paced() {
    const uint32_t frame = USB_OTG_FS_HOST->HFNUM & 0x3FFF;
    if (frame != g_irq.rearm_frame) {
        g_irq.rearm_frame = frame;
        g_irq.rearms = 0;
    }
    if (g_irq.rearms < kPacedRearmsPerFrame) {
        ++g_irq.rearms;
        irq_rearm();
        return;
    }
    ++g_irq.sof_waits;
    USB_OTG_FS->GINTSTS = GINT_SOF;
    USB_OTG_FS->GINTMSK = USB_OTG_FS->GINTMSK | GINT_SOF;
}

void irq_in_handler() {
    ++g_irq.entries;
    const uint32_t pending = USB_OTG_FS->GINTSTS & USB_OTG_FS->GINTMSK;
    if (pending == 0) {
        ++g_irq.empty_entries;
        return;
    }
    auto* hc = USB_OTG_FS_HC(3);
    if (pending & GINT_RXFLVL) {
        // One entry per interrupt: the level brings the handler back for the next one.
        if (pop_rx(g_irq.sink) == 2 && pktcnt_of(hc->HCTSIZ) > 0)
            hc->HCCHAR = g_irq.characteristics | HCCHAR_CHENA;
        USB_OTG_FS->GINTMSK = USB_OTG_FS->GINTMSK | GINT_RXFLVL;
    }
    if (pending & GINT_HCINT) {
        const uint32_t hcint = hc->HCINT & hc->HCINTMSK;
        if (hcint & HCINT_XFRC) {
            hc->HCINT = HCINT_XFRC;
            g_irq.done = true;
            irq_halt();
        } else if (hcint & (HCINT_STALL | HCINT_TXERR | HCINT_BBERR)) {
            hc->HCINT = HCINT_STALL | HCINT_TXERR | HCINT_BBERR;
            g_irq.failed = true;
            irq_halt();
        } else if (hcint & (HCINT_NAK | HCINT_DTERR)) {
            if ((hcint & HCINT_DTERR) && ++g_irq.toggle_errors == 3)
                g_irq.failed = true;
            hc->HCINT = HCINT_NAK | HCINT_DTERR;
            irq_halt();
        }
        if (hcint & HCINT_CHH) {
            hc->HCINT = HCINT_CHH;
            if (g_irq.done || g_irq.failed) {
                g_irq.finished = true;
            } else {
                irq_rearm_paced();
            }
        }
    }
    if (pending & GINT_SOF) {
        USB_OTG_FS->GINTSTS = GINT_SOF;
        USB_OTG_FS->GINTMSK = USB_OTG_FS->GINTMSK & ~GINT_SOF;
        g_irq.rearm_frame = USB_OTG_FS_HOST->HFNUM & 0x3FFF;
        g_irq.rearms = 1;  // this one counts in the new frame
        irq_rearm();
    }
}

// A READ(10) of LBA 3, two blocks: CBW and CSW polled, the data stage from the interrupt while
// the main context only lets time pass (as WFI would).
int irq_read_main() {
    if (!bring_up() || !configure())
        return 1;
    uint8_t cbw[31] = {};
    put_le32(cbw, 0x43425355);
    put_le32(cbw + 4, 7);
    put_le32(cbw + 8, 1024);
    cbw[12] = 0x80;
    cbw[14] = 10;
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0};
    std::memcpy(cbw + 15, read10, sizeof read10);
    if (!bulk_out(cbw, sizeof cbw))
        return 2;
    if (g_hang_after_cbw)
        g_stick->set_silent(true);

    g_irq = IrqIn{};
    g_irq.characteristics = hcchar(1, sim::UsbStick::kBulkInEp, true, kEpBulk, 64);
    g_irq.sink = RxSink{g_block, sizeof g_block, 0};
    auto* hc = USB_OTG_FS_HC(3);
    hc->HCINT = 0x7FF;
    hc->HCINTMSK = HCINT_XFRC | HCINT_CHH | HCINT_NAK | kHcintErrors;
    USB_OTG_FS_HOST->HAINTMSK = 1u << 3;
    USB_OTG_FS->GINTSTS = 0xFFFFFFFFu;
    USB_OTG_FS->GINTMSK = GINT_RXFLVL | GINT_HCINT;
    USB_OTG_FS->GAHBCFG = 1;  // GINT
    NVIC_EnableIRQ(OTG_FS_IRQn);
    hc->HCTSIZ = hctsiz(1024, 16, g_toggle_in ? kDpidData1 : kDpidData0);
    hc->HCCHAR = g_irq.characteristics | HCCHAR_CHENA;
    const uint64_t end = sim::now_ns() + 200 * kMs;
    while (!g_irq.finished && sim::now_ns() < end)
        delay_ns(50'000);
    USB_OTG_FS->GAHBCFG = 0;
    NVIC_DisableIRQ(OTG_FS_IRQn);
    USB_OTG_FS->GINTMSK = 0;
    if (!g_irq.finished || g_irq.failed || g_irq.sink.got != 1024)
        return 3;
    g_toggle_in = ((hc->HCTSIZ >> 29) & 3) == kDpidData1;
    uint8_t csw[13] = {};
    uint32_t moved = 0;
    if (!bulk_in(csw, sizeof csw, &moved) || moved != 13 || csw[12] != 0)
        return 4;
    g_irq_read_ok = true;
    return 0;
}

// ---- What raises the interrupt line ---------------------------------------------------------

// One entry, then the handler closes GAHBCFG.GINT so that a standing cause does not bring it
// back: the main context opens it again for the next step.
volatile uint32_t g_gate_entries = 0;
volatile uint32_t g_gate_pending = 0;
volatile uint64_t g_gate_entry_ns = 0;

void gate_handler() {
    g_gate_pending = USB_OTG_FS->GINTSTS & USB_OTG_FS->GINTMSK;
    g_gate_entries = g_gate_entries + 1;
    g_gate_entry_ns = sim::now_ns();
    USB_OTG_FS->GAHBCFG = 0;
}

// Which of GAHBCFG.GINT, GINTMSK, HAINTMSK and HCINTMSK let a channel's XFRC through: only all
// four together.
struct GateStep {
    uint32_t gahbcfg, gintmsk, haintmsk, hcintmsk;
    bool enters;
};
const GateStep kGateSteps[] = {
    {0, GINT_HCINT, 1u << 1, HCINT_XFRC, false},  // the global mask
    {1, 0, 1u << 1, HCINT_XFRC, false},           // GINTMSK.HCIM
    {1, GINT_HCINT, 1u << 0, HCINT_XFRC, false},  // another channel's HAINTMSK bit
    {1, GINT_HCINT, 1u << 1, HCINT_NAK, false},   // HCINTMSK without what is set
    {1, GINT_HCINT, 1u << 1, HCINT_XFRC, true},   // all open
};
bool g_gate_results[std::size(kGateSteps)] = {};

int gate_main() {
    if (!bring_up())
        return 1;
    NVIC_EnableIRQ(OTG_FS_IRQn);
    // The fixture leaves a transfer's flags in HCINT: channel 1, the data stage, keeps XFRC
    // (and the CHH of its halt), channel 0 the XFRC of the status stage.
    const uint8_t get_device[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    if (!control(0, get_device, g_device_descriptor, 18))
        return 2;
    auto* hc = USB_OTG_FS_HC(1);
    USB_OTG_FS_HC(0)->HCINTMSK = 0;
    // XFRC stands in channel 1's HCINT from here on.
    for (size_t i = 0; i < std::size(kGateSteps); ++i) {
        const GateStep& s = kGateSteps[i];
        const uint32_t before = g_gate_entries;
        hc->HCINTMSK = s.hcintmsk;
        USB_OTG_FS_HOST->HAINTMSK = s.haintmsk;
        USB_OTG_FS->GINTMSK = s.gintmsk;
        USB_OTG_FS->GAHBCFG = s.gahbcfg;
        delay_ns(kMs);
        g_gate_results[i] = g_gate_entries != before;
        USB_OTG_FS->GAHBCFG = 0;
    }
    return (g_gate_pending & GINT_HCINT) ? 0 : 4;
}

// VBUS switched on by PC0 alone, no access to the core after that: the connect must raise
// HPRTINT (PCDET) by itself while the firmware sleeps.
volatile uint64_t g_vbus_on_ns = 0;

int connect_irq_main() {
    const Faults& f = g_faults;
    (void)f;
    RCC->AHB1ENR |= (1u << 2) | (1u << 3);
    RCC->AHB2ENR |= 1u << 7;
    GPIOC->BSRRL = 1u << 0;
    GPIOC->MODER = (GPIOC->MODER & ~3u) | 1u;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & GRSTCTL_AHBIDL) != 0; }, kMs))
        return 1;
    USB_OTG_FS->GRSTCTL = GRSTCTL_CSRST;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & GRSTCTL_CSRST) == 0; }, kMs))
        return 2;
    USB_OTG_FS->GUSBCFG = GUSBCFG_FHMOD | GUSBCFG_PHYSEL | (6u << 10);
    delay_ns(26 * kMs);
    USB_OTG_FS->GCCFG = GCCFG_PWRDWN | GCCFG_NOVBUSSENS;
    USB_OTG_FS_HOST->HCFG = 1;
    USB_OTG_FS->GINTSTS = 0xFFFFFFFFu;
    USB_OTG_FS->GINTMSK = GINT_HPRTINT;
    USB_OTG_FS->GAHBCFG = 1;
    USB_OTG_FS_HOST->HPRT = HPRT_PPWR;
    NVIC_EnableIRQ(OTG_FS_IRQn);
    delay_ns(3 * kMs);
    g_vbus_on_ns = sim::now_ns();
    GPIOC->BSRRH = 1u << 0;  // VBUS on: the stick connects
    delay_ns(20 * kMs);
    return 0;
}

// ---- The tests ------------------------------------------------------------------------------

std::vector<uint8_t> make_image(uint32_t blocks) {
    std::vector<uint8_t> image(size_t{blocks} * 512);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>((i / 512) * 7 + i * 13);
    return image;
}

class OtgFs : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        sim::otgfs::reset();
        g_faults = Faults{};
        g_enumerated = g_read_ok = g_saw_disconnect = g_saw_overcurrent = false;
        g_port_off_after_vbus_off = false;
        g_device_descriptor_length = 0;
        std::memset(g_device_descriptor, 0, sizeof g_device_descriptor);
        std::memset(g_block, 0, sizeof g_block);
        g_toggle_in = g_toggle_out = false;
        g_read_ns = 0;
        g_read_bytes = 0;
        g_channels_signalled = 0;
        std::memset(g_in_packets, 0, sizeof g_in_packets);
        g_toggle_errors_seen = 0;
        g_last_in_bytes = 0;
        g_enabled_after_pull = g_flushed_after_pull = false;
    }
    void insert(sim::StickQuirks quirks = {}, uint32_t blocks = 64) {
        stick_ = std::make_unique<sim::UsbStick>(make_image(blocks), quirks);
        g_stick = stick_.get();
        sim::otgfs::insert(stick_.get());
        sim::otgfs::plug();
    }
    sim::RunEnd run(int (*main_fn)(), uint64_t for_ns = 3'000 * kMs) {
        sim::RunOptions options;
        options.run_for_ns = for_ns;
        options.spin_mover = false;
        return sim::run(main_fn, options);
    }
    std::unique_ptr<sim::UsbStick> stick_;
};

TEST_F(OtgFs, ManualHostSequenceReadsTheStickWithoutViolations) {
    insert();
    ASSERT_EQ(run(host_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    ASSERT_EQ(g_device_descriptor_length, 18u);
    EXPECT_EQ(g_device_descriptor[0], 18);
    EXPECT_EQ(g_device_descriptor[1], 1);
    EXPECT_EQ(g_device_descriptor[8] | (g_device_descriptor[9] << 8), sim::UsbStick::kVendorId);
    EXPECT_EQ(g_device_descriptor[10] | (g_device_descriptor[11] << 8), sim::UsbStick::kProductId);
    EXPECT_EQ(std::memcmp(g_inquiry + 8, "SIMSTICK", 8), 0);
    ASSERT_TRUE(g_read_ok);
    EXPECT_EQ(std::memcmp(g_block, stick_->image().data() + 3 * 512, 1024), 0);
    EXPECT_EQ(stick_->counters().toggle_errors, 0u);
    EXPECT_EQ(stick_->counters().bus_resets, 1u);
    EXPECT_EQ(g_channels_signalled, 0xFu);  // channels 0..3 through HAINT and GINTSTS.HCINT
    const sim::otgfs::Stats stats = sim::otgfs::stats();
    EXPECT_GT(stats.sofs, 0u);
    EXPECT_GE(stats.naks, 4u);  // the READ(10)'s flash latency
    EXPECT_EQ(stats.bytes_in, 18u + 36 + 13 + 1024 + 13);
    EXPECT_EQ(stats.bytes_out, 8u * 3 + 31 * 2);
}

// The register log: the fixture's CHENA writes on the bulk IN channel, at least one per IN
// data packet it got there.
TEST_F(OtgFs, RegisterLogShowsARequestPerInPacket) {
    insert();
    ASSERT_EQ(run(host_main), sim::RunEnd::MainReturned);
    ASSERT_TRUE(g_read_ok);
    const uint32_t hcchar3 = USB_OTG_FS_BASE + 0x500 + 3 * 0x20;
    uint32_t requests = 0;
    for (const sim::RegisterWrite& w : sim::register_writes()) {
        if (w.address == hcchar3 && (w.value & (HCCHAR_CHENA | HCCHAR_CHDIS)) == HCCHAR_CHENA)
            ++requests;
    }
    EXPECT_EQ(g_in_packets[3], 1u + 1 + 16 + 1);  // INQUIRY, its CSW, READ(10), its CSW
    EXPECT_GE(requests, g_in_packets[3]);
}

// How a fixture asks for IN packets, over the same enumeration, INQUIRY and 1 KiB READ(10).
struct InStyleCase {
    const char* name;
    InStyle style;
    uint32_t ahead;
    bool reads;                // the READ(10) completes
    uint32_t read_data_bytes;  // what its data stage got, complete or not
};

const InStyleCase kInStyleCases[] = {
    {"RequestPerPacket", InStyle::kPerPacket, 1, true, 1024},
    // Extra requests queued past the transfer's end go with the halt that follows XFRC.
    {"ThreeRequestsAhead", InStyle::kPerPacket, 3, true, 1024},
    // One CHENA for the data stage: after its first packet nothing asks for more, and the host
    // times out (the 13-byte CSW and the one-packet INQUIRY still work).
    {"OneEnableReadsOnePacket", InStyle::kOneEnable, 1, false, 64},
    // A NAK uses up its request; left to the core, the READ(10) waits for ever.
    {"NoRearmAfterNakStalls", InStyle::kNoRearmAfterNak, 1, false, 0},
};

class OtgFsInStyle : public OtgFs, public ::testing::WithParamInterface<InStyleCase> {};

TEST_P(OtgFsInStyle, ReadsOrStallsAsOnTheChip) {
    const InStyleCase& c = GetParam();
    insert();
    g_faults.in_style = c.style;
    g_faults.in_requests_ahead = c.ahead;
    ASSERT_EQ(run(host_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    EXPECT_TRUE(g_enumerated);
    EXPECT_EQ(std::memcmp(g_inquiry + 8, "SIMSTICK", 8), 0);
    EXPECT_EQ(g_read_ok, c.reads);
    if (c.reads) {
        EXPECT_EQ(std::memcmp(g_block, stick_->image().data() + 3 * 512, 1024), 0);
        EXPECT_EQ(g_queue_free_at_end, 8u);  // what was queued past the ends went with the halts
    } else {
        EXPECT_EQ(g_last_in_bytes, c.read_data_bytes);  // the data stage timed out
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OtgFsInStyle, ::testing::ValuesIn(kInStyleCases),
                         [](const ::testing::TestParamInfo<InStyleCase>& info) {
                             return info.param.name;
                         });

// A lost ACK: the stick sends a packet of the READ(10) again with the same PID. The core drops
// it with DTERR (through the receive FIFO); set up again with the saved PID, the read goes on.
TEST_F(OtgFs, LostAckIsADataToggleErrorAndTheReadGoesOn) {
    sim::StickQuirks quirks;
    quirks.lost_ack_once = true;
    insert(quirks);
    ASSERT_EQ(run(host_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    ASSERT_TRUE(g_read_ok);
    EXPECT_EQ(std::memcmp(g_block, stick_->image().data() + 3 * 512, 1024), 0);
    EXPECT_EQ(g_toggle_errors_seen, 1u);
    EXPECT_EQ(sim::otgfs::stats().toggle_errors, 1u);
    EXPECT_EQ(stick_->counters().resends, 1u);
    EXPECT_EQ(stick_->counters().toggle_errors, 0u);
}

TEST_F(OtgFs, FrameNumberCountsOnlyOnceThePortIsEnabled) {
    insert();
    ASSERT_EQ(run(host_main), sim::RunEnd::MainReturned);
    // Before and during the port reset: HFNUM stands at its reset value, though more than
    // 150 ms passed since VBUS came on.
    EXPECT_EQ(g_hfnum_before[0], 0x3FFFu);
    EXPECT_EQ(g_hfnum_before[1], 0x3FFFu);
    EXPECT_EQ(g_hfnum_before[2], 0x3FFFu);
    // Once enabled, one frame per millisecond.
    const uint32_t frames = (g_hfnum_after[1] - g_hfnum_after[0]) & 0x3FFF;
    EXPECT_GE(frames, 4u);
    EXPECT_LE(frames, 6u);
    EXPECT_GT(g_hfnum_after[0] & 0x3FFF, 10u);  // 10 ms recovery and the transfers
}

// Full speed moves one 64-byte packet per 62.5 us slot: about 1 MB/s of payload at best.
TEST_F(OtgFs, ReadThroughputIsTheFullSpeedSlotModel) {
    insert({}, 256);
    g_blocks_to_read = 256;
    ASSERT_EQ(run(throughput_main), sim::RunEnd::MainReturned);
    ASSERT_TRUE(g_read_ok);
    EXPECT_TRUE(sim::violations().empty());
    const double mb_per_s = g_read_bytes / (g_read_ns / 1e9) / 1e6;
    // 64 data packets, 4 NAKs, a CBW and a CSW: 70 slots of 62.5 us per 4 KiB at best.
    const double ideal = 4096 / (70 * 62.5e-6) / 1e6;
    RecordProperty("read_mb_per_s", std::to_string(mb_per_s));
    std::printf("register-level read: %.3f MB/s (slot model ideal %.3f MB/s)\n", mb_per_s, ideal);
    EXPECT_GT(mb_per_s, 0.9 * ideal);
    EXPECT_LE(mb_per_s, ideal * 1.001);
}

// The register level keeps the transfer level's time model: the same reads take the same time.
TEST_F(OtgFs, ReadTimeMatchesTheTransferLevelController) {
    insert({}, 256);
    g_blocks_to_read = 256;
    ASSERT_EQ(run(throughput_main), sim::RunEnd::MainReturned);
    ASSERT_TRUE(g_read_ok);
    const uint64_t register_ns = g_read_ns;

    sim::reset();
    sim::usb().reset();
    sim::usb().insert(make_image(256), {});
    sim::usb().plug();
    g_read_ok = false;
    g_read_bytes = 0;
    ASSERT_EQ(run(transfer_level_main), sim::RunEnd::MainReturned);
    ASSERT_TRUE(g_read_ok);
    const uint64_t transfer_ns = g_read_ns;
    sim::usb().reset();
    const double ratio = static_cast<double>(register_ns) / static_cast<double>(transfer_ns);
    std::printf("128 KiB in 4 KiB reads: register level %.3f ms, transfer level %.3f ms (%.4f)\n",
                register_ns / 1e6, transfer_ns / 1e6, ratio);
    EXPECT_NEAR(ratio, 1.0, 0.03);
}

// Pulled in mid-READ(10): DISCINT, the port off, the channel left enabled until CHDIS alone.
TEST_F(OtgFs, PulledStickMidTransferLeavesTheChannelForTheFirmwareToFlush) {
    sim::StickQuirks quirks;
    quirks.unplug_after_blocks = 1;
    insert(quirks);
    ASSERT_EQ(run(pulled_main), sim::RunEnd::MainReturned);
    EXPECT_FALSE(g_read_ok);
    EXPECT_TRUE(g_saw_disconnect);
    EXPECT_FALSE(g_last_hcint & HCINT_CHH);  // the halt asked for after the pull never comes
    EXPECT_TRUE(g_enabled_after_pull);
    EXPECT_TRUE(g_flushed_after_pull);
    EXPECT_FALSE(sim::otgfs::plugged());
    EXPECT_TRUE(sim::violations().empty());
}

TEST_F(OtgFs, ChannelLeftEnabledByAPullIsStillEnabledAtTheNextConnect) {
    sim::StickQuirks quirks;
    quirks.unplug_after_blocks = 1;
    insert(quirks);
    sim::at_ns(600 * kMs, [] { sim::otgfs::plug(); });
    ASSERT_EQ(run(pulled_unflushed_main), sim::RunEnd::MainReturned);
    EXPECT_FALSE(g_read_ok);
    EXPECT_TRUE(g_enabled_at_reconnect);
    EXPECT_FALSE(g_enabled_after_core_reset);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
}

TEST_F(OtgFs, OverCurrentPullsPd5LowAndVbusOffDropsTheStick) {
    insert();
    sim::at_ns(300 * kMs, [] { sim::otgfs::set_overcurrent(true); });
    ASSERT_EQ(run(overcurrent_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(g_saw_overcurrent);
    EXPECT_TRUE(g_port_off_after_vbus_off);
    EXPECT_FALSE(sim::otgfs::stick_powered());
    EXPECT_TRUE(sim::violations().empty());
}

TEST_F(OtgFs, DisconnectRaisesTheOtgInterruptOnce) {
    insert();
    g_disconnect_irqs = 0;
    sim::attach_interrupt(OTG_FS_IRQn, otg_handler);
    sim::at_ns(400 * kMs, [] { sim::otgfs::unplug(); });
    ASSERT_EQ(run(interrupt_main), sim::RunEnd::MainReturned);
    EXPECT_EQ(g_disconnect_irqs, 1u);
    EXPECT_NEAR(static_cast<double>(g_disconnect_irq_ns), 400e6, 2e3);  // the handler's own reads
    EXPECT_TRUE(sim::violations().empty());
}

TEST_F(OtgFs, ReplugIsANewDeviceOnThePort) {
    insert();
    g_replugged = false;
    sim::at_ns(400 * kMs, [] { sim::otgfs::unplug(); });
    sim::at_ns(700 * kMs, [] { sim::otgfs::plug(); });
    ASSERT_EQ(run(replug_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(g_replugged);
    EXPECT_EQ(stick_->counters().bus_resets, 2u);
    EXPECT_TRUE(sim::violations().empty());
}

TEST_F(OtgFs, SilentStickNaksUntilTheHostGivesUp) {
    insert();
    stick_->set_silent(true);
    ASSERT_EQ(run(host_main), sim::RunEnd::MainReturned);
    EXPECT_EQ(g_device_descriptor_length, 0u);
    // The fixture asks again at once up to the bound's number of times a frame, then once the
    // next frame begins: about five NAKs a millisecond through the 200 ms it waits.
    const uint64_t naks = sim::otgfs::stats().naks;
    EXPECT_GT(naks, 150u * (kPacedRearmsPerFrame + 1));
    EXPECT_LE(naks, 210u * (kPacedRearmsPerFrame + 1));
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
}

// Nobody answers at address 5: no handshake, TXERR; the host halts the channel.
int wrong_address_main() {
    if (!bring_up())
        return 1;
    const uint8_t get_device[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    control(5, get_device, g_device_descriptor, 18);
    return 0;
}

TEST_F(OtgFs, NoHandshakeGivesTxerr) {
    insert();
    ASSERT_EQ(run(wrong_address_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(g_last_hcint & HCINT_TXERR);
    EXPECT_TRUE(g_last_hcint & HCINT_CHH);
    EXPECT_TRUE(sim::violations().empty());
}

// 18 bytes of device descriptor where XFRSIZ asked for 8: the chip's babble error.
TEST_F(OtgFs, FullPacketWhereLessWasAskedIsBabble) {
    insert();
    g_faults.extra = Extra::kBabble;
    ASSERT_EQ(run(host_main), sim::RunEnd::MainReturned);
    EXPECT_EQ(g_device_descriptor_length, 0u);
    EXPECT_TRUE(g_last_hcint & HCINT_BBERR);
    EXPECT_TRUE(g_last_hcint & HCINT_CHH);
}

// A request the stick refuses: STALL in the data stage.
int stall_main() {
    if (!bring_up())
        return 1;
    const uint8_t get_report[8] = {0x80, 6, 0x00, 0x22, 0, 0, 64, 0};
    control(0, get_report, g_block, 64);
    return 0;
}

TEST_F(OtgFs, RefusedRequestStalls) {
    insert();
    ASSERT_EQ(run(stall_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(g_last_hcint & HCINT_STALL);
    EXPECT_TRUE(sim::violations().empty());
}

// ---- The interrupt --------------------------------------------------------------------------

// A READ(10)'s data stage completed from the interrupt: each packet's pop queues the next
// request, XFRC and CHH come back through the level (the handler serves one receive-FIFO entry
// per entry), NAKs and a lost ACK's DTERR are halted and set up again.
struct IrqReadCase {
    const char* name;
    bool lost_ack;
    bool hangs;  // the stick NAKs for ever once the CBW is in
};
const IrqReadCase kIrqReadCases[] = {
    {"Plain", false, false},
    {"LostAck", true, false},
    // A re-arm at once a few times a frame, then one at each SOF: no NAK storm, and the
    // main context's time-out ends it.
    {"HungStick", false, true},
};

class OtgFsIrqRead : public OtgFs, public ::testing::WithParamInterface<IrqReadCase> {};

TEST_P(OtgFsIrqRead, CompletesThePacketsFromTheInterrupt) {
    sim::StickQuirks quirks;
    quirks.lost_ack_once = GetParam().lost_ack;
    insert(quirks);
    g_irq_read_ok = false;
    g_hang_after_cbw = GetParam().hangs;
    sim::attach_interrupt(OTG_FS_IRQn, irq_in_handler);
    ASSERT_EQ(run(irq_read_main), sim::RunEnd::MainReturned);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    if (GetParam().hangs) {
        EXPECT_FALSE(g_irq_read_ok);
        EXPECT_EQ(g_irq.sink.got, 0u);
        EXPECT_GE(g_irq.sof_waits, 190u);  // one a frame through the 200 ms
        return;
    }
    ASSERT_TRUE(g_irq_read_ok);
    EXPECT_EQ(std::memcmp(g_block, stick_->image().data() + 3 * 512, 1024), 0);
    EXPECT_EQ(g_irq.toggle_errors, GetParam().lost_ack ? 1u : 0u);
    // 16 packets, the completion and halt words, 4 NAKs each with its halt word: an entry each
    // at the least; a few more where the line was raised again inside a handler.
    const uint64_t taken = sim::interrupts_taken(OTG_FS_IRQn);
    std::printf("interrupt entries %llu, with nothing to do %u\n",
                static_cast<unsigned long long>(taken), g_irq.empty_entries);
    EXPECT_EQ(taken, g_irq.entries);
    EXPECT_GE(taken, 16u + 2 + 4 * 2);
    EXPECT_LE(g_irq.empty_entries, taken / 2);
}

INSTANTIATE_TEST_SUITE_P(Table, OtgFsIrqRead, ::testing::ValuesIn(kIrqReadCases),
                         [](const ::testing::TestParamInfo<IrqReadCase>& info) {
                             return info.param.name;
                         });

TEST_F(OtgFs, ChannelInterruptNeedsGintGintmskHaintmskAndHcintmsk) {
    insert();
    g_gate_entries = 0;
    sim::attach_interrupt(OTG_FS_IRQn, gate_handler);
    ASSERT_EQ(run(gate_main), sim::RunEnd::MainReturned);
    for (size_t i = 0; i < std::size(kGateSteps); ++i)
        EXPECT_EQ(g_gate_results[i], kGateSteps[i].enters) << "step " << i;
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
}

TEST_F(OtgFs, ConnectRaisesTheInterruptWhileTheFirmwareSleeps) {
    insert();
    g_gate_entries = 0;
    g_gate_pending = 0;
    sim::attach_interrupt(OTG_FS_IRQn, gate_handler);
    ASSERT_EQ(run(connect_irq_main), sim::RunEnd::MainReturned);
    EXPECT_EQ(g_gate_entries, 1u);
    EXPECT_TRUE(g_gate_pending & GINT_HPRTINT);
    EXPECT_GE(g_gate_entry_ns, g_vbus_on_ns);
    EXPECT_LE(g_gate_entry_ns, g_vbus_on_ns + sim::otgfs::kLineSampleNs + 1000);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
}

// ---- The table of register-rule fixtures ----------------------------------------------------

struct RuleCase {
    const char* name;
    Faults faults;
    const char* rule;  // the violation's name
};

Faults with(void (*change)(Faults&)) {
    Faults f;
    change(f);
    return f;
}

const RuleCase kRuleCases[] = {
    {"AccessWithoutClock", with([](Faults& f) { f.no_clock = true; }), "unclocked"},
    {"NoWaitForSoftReset", with([](Faults& f) { f.no_soft_reset_wait = true; }),
     "during soft reset"},
    {"NoWaitForHostMode", with([](Faults& f) { f.no_mode_wait = true; }), "mode mismatch"},
    {"PortReset20ms", with([](Faults& f) { f.reset_ms = 20; }), "port reset short"},
    {"PortReset5ms", with([](Faults& f) { f.reset_ms = 5; }), "port reset short"},
    {"HprtWrittenBack", with([](Faults& f) { f.hprt_read_back = true; }), "HPRT write-back"},
    {"HfirBeforePortEnable", with([](Faults& f) { f.hfir_early = true; }), "HFIR"},
    {"Fslspcs6MHz", with([](Faults& f) { f.fslspcs = 2; }), "HCFG.FSLSPCS"},
    {"FifosOver320Words", with([](Faults& f) { f.p_words = 100; }), "FIFO layout"},
    {"FifosOverlap", with([](Faults& f) { f.np_start = 160; }), "FIFO layout"},
    {"InSizeNotWholePackets", with([](Faults& f) { f.in_exact_size = true; }), "HCTSIZ"},
    {"PktcntTooLarge", with([](Faults& f) { f.in_pktcnt_plus_one = true; }), "HCTSIZ"},
    {"ZeroLengthWithoutPktcnt1", with([](Faults& f) { f.zlp_pktcnt_zero = true; }), "HCTSIZ"},
    {"ChenaOnRunningChannel", with([](Faults& f) { f.extra = Extra::kChenaTwice; }),
     "CHENA not halted"},
    {"InChannelReusedWithoutHalt", with([](Faults& f) { f.extra = Extra::kNoHaltAfterIn; }),
     "CHENA not halted"},
    {"InRetriedAfterStallWithoutHalt", with([](Faults& f) { f.extra = Extra::kRetryWithoutHalt; }),
     "CHENA not halted"},
    {"HctsizWhileEnabled", with([](Faults& f) { f.extra = Extra::kHctsizWhileEnabled; }),
     "HCTSIZ written while enabled"},
    {"TxFifoOverflow", with([](Faults& f) {
         f.np_words = 16;
         f.extra = Extra::kTxOverflow;
     }),
     "TX FIFO overflow"},
    {"InRequestsPastTheQueue", with([](Faults& f) { f.extra = Extra::kInQueueOverflow; }),
     "request queue overflow"},
    {"RequestQueueOverflow", with([](Faults& f) { f.extra = Extra::kQueueOverflow; }),
     "request queue overflow"},
    {"PushBeforeChena", with([](Faults& f) { f.extra = Extra::kPushNotEnabled; }), "TX FIFO push"},
    {"PopWithRxflvlUnmasked", with([](Faults& f) { f.extra = Extra::kReadWhileUnmasked; }),
     "RX FIFO"},
    {"PacketNotReadWhole", with([](Faults& f) { f.extra = Extra::kShortRead; }), "RX FIFO"},
    {"PopFromEmptyFifo", with([](Faults& f) { f.extra = Extra::kPopNothing; }), "RX FIFO"},
    {"WrongInToggle", with([](Faults& f) { f.extra = Extra::kDataToggleIn; }), "data toggle"},
    {"WrongOutToggle", with([](Faults& f) { f.extra = Extra::kDataToggleOut; }), "data toggle"},
    {"InAskedForLessThanAPacket", with([](Faults& f) { f.extra = Extra::kBabble; }), "HCTSIZ"},
    {"StatusStageAsData0", with([](Faults& f) { f.status_data0 = true; }), "data toggle"},
    {"HaltWithoutChena", with([](Faults& f) { f.extra = Extra::kHaltWithoutChena; }),
     "CHDIS without CHENA"},
    {"RxFlushUnderRunningChannel", with([](Faults& f) { f.extra = Extra::kFlushWhileRunning; }),
     "FIFO flush"},
    {"HfirChangedLater", with([](Faults& f) { f.extra = Extra::kHfirChanged; }), "HFIR"},
    {"NakStorm", with([](Faults& f) { f.extra = Extra::kNakStorm; }), "NAK storm"},
};

class OtgFsRule : public OtgFs, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(OtgFsRule, CaughtByItsRule) {
    const RuleCase& c = GetParam();
    insert();
    g_faults = c.faults;
    const sim::RunEnd end = run(host_main);
    EXPECT_NE(end, sim::RunEnd::TimeReached);
    const std::vector<std::string> v = sim::violations();
    ASSERT_FALSE(v.empty()) << "no violation for " << c.name;
    const std::string wanted = std::string("otgfs: ") + c.rule + ":";
    bool found = false;
    for (const std::string& s : v)
        found = found || s.rfind(wanted, 0) == 0;
    EXPECT_TRUE(found) << "expected '" << c.rule << "', first violation: " << v.front();
}

INSTANTIATE_TEST_SUITE_P(Table, OtgFsRule, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             return info.param.name;
                         });

}  // namespace
