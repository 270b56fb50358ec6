// OTG FS host driver: core bring-up, the port, host channels and FIFOs behind usbh::HostController.
//
// The core runs in slave mode (the FS core has no DMA): every IN token on the bus is one
// request the driver puts in the non-periodic request queue with a write of HCCHAR.CHENA,
// and the core never retries by itself. So the interrupt handler pops each IN packet and
// queues the next request while the transfer has packets left, halts a channel on NAK or
// on a data-toggle error and starts it again once it reports halted.
#include "otg_fs.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "ms_clock.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"

namespace board {
namespace {

using usbh::PipeConfig;
using usbh::Token;
using usbh::XferResult;

// FIFO RAM is 320 words. The receive FIFO takes several full packets with their status
// words; the non-periodic transmit FIFO more than one packet; there are no periodic
// pipes, so the periodic FIFO gets the least the core takes (16 words).
constexpr uint32_t kFifoWords = 320;
constexpr uint32_t kRxFifoWords = 208;
constexpr uint32_t kNptxFifoWords = 96;
constexpr uint32_t kPtxFifoWords = 16;
static_assert(kRxFifoWords + kNptxFifoWords + kPtxFifoWords <= kFifoWords);
static_assert(kRxFifoWords >= 64 / 4 + 2,
              "a full packet, its status and the transfer-complete status");

constexpr uint32_t kFrameInterval = 48'000;  // PHY clocks (48 MHz) per 1 ms frame
constexpr uint32_t kMaxChunkPackets = 256;  // packets per channel enable (XFRSIZ and PKTCNT limits)
constexpr uint8_t kTxErrRetries = 3;  // TXERR and DTERR together, reset by a packet that got through
// IN requests kept queued ahead on a running channel: two, so that the next token goes
// out in the slot after a packet even if the handler is late, while the shared queue
// (8 entries) keeps room for the other channel's packet and a halt.
constexpr uint32_t kInRequestsAhead = 2;
// The longest a wait for an event sleeps before it lets the host look at its clock.
constexpr uint32_t kWaitSliceUs = 1'000;
// GINTMSK: what the handler serves (it never changes, so it is written, not read back).
constexpr uint32_t kCoreInterrupts = USB_OTG_GINTMSK_RXFLVLM | USB_OTG_GINTMSK_HPRTIM |
                                     USB_OTG_GINTMSK_HCIM | USB_OTG_GINTMSK_DISCINT;
constexpr uint32_t kChannelInterrupts = USB_OTG_HCINT_XFRC | USB_OTG_HCINT_CHH | USB_OTG_HCINT_STALL |
                                        USB_OTG_HCINT_NAK | USB_OTG_HCINT_TXERR | USB_OTG_HCINT_BBERR |
                                        USB_OTG_HCINT_FRMOR | USB_OTG_HCINT_DTERR;

// Bounds of the core's own steps, in microseconds.
constexpr uint32_t kAhbIdleUs = 10'000;
constexpr uint32_t kCoreResetUs = 10'000;
constexpr uint32_t kHostModeMinUs = 25'000;  // after forcing host mode (RM0090: at least 25 ms)
constexpr uint32_t kHostModeMaxUs = 100'000;
constexpr uint32_t kFlushUs = 10'000;
constexpr uint32_t kHaltUs = 5'000;
// A NAKed channel is halted and enabled again: at once for the first few NAKs (a stick
// busy for a packet or two loses no time), then no more than kNakRearmsPerWindow times
// in any kNakWindowUs, so a stick that NAKs for ever costs a few register accesses a
// millisecond instead of the whole CPU and the bus.
constexpr uint32_t kNakRearmUs = 0;
constexpr uint32_t kNakRearmsPerWindow = 4;
constexpr uint32_t kNakWindowUs = 1'001;  // a whole frame, whatever the frame's phase

enum class Hw : uint8_t { kIdle, kRunning, kHalting };
// Why a halt was asked for, i.e. what follows once the channel reports halted.
enum class Halt : uint8_t { kNak, kRetry, kMore, kDone, kStall, kError, kCancel };

struct Channel {
    bool open = false;
    PipeConfig config{};
    bool in_data1 = false;  // next data PID of each direction
    bool out_data1 = false;
    // The transfer.
    bool armed = false;
    Token token = Token::kIn;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    uint32_t done = 0;
    XferResult last = XferResult::kError;
    bool nak_seen = false;  // since the last poll
    bool overflow = false;  // a packet came longer than the room left
    bool short_packet = false;
    uint8_t txerrs = 0;  // TXERR and DTERR since the last packet that got through
    // The hardware channel.
    Hw hw = Hw::kIdle;
    Halt halt = Halt::kDone;
    bool halt_written = false;  // CHDIS went out (it waits for a request-queue slot)
    uint32_t chunk = 0;         // bytes of the OUT packet in flight
    uint32_t hcchar = 0;        // HCCHAR of the running transfer, without CHENA
    uint16_t in_packets = 0;    // IN: packets of this enable (HCTSIZ.PKTCNT at the start)
    uint16_t in_got = 0;        // IN: of them, popped
    uint8_t in_requests = 0;    // IN: requests queued and not answered by a packet yet
    bool pending = false;       // armed, channel not enabled yet: a paced re-arm, or no room
    uint32_t since_us = 0;      // when the halt was asked for, or when the re-arm became due
    uint32_t rearm_us[kNakRearmsPerWindow] = {};  // the last re-arms after a NAK, oldest first
    uint8_t rearms = 0;                           // of them, in use
    bool nak_rearm = false;                       // the pending start is a re-arm after a NAK
};

enum class CoreState : uint8_t { kOff, kUp, kNoClock };

struct Driver {
    CoreState core = CoreState::kOff;
    bool powered = false;
    bool disconnect_latched = false;
    bool overcurrent_latched = false;
    bool was_connected = false;
    bool connect_latched = false;  // a connect the main context has not looked at yet
    bool irq_on = false;  // the core's interrupt is enabled in the NVIC
    // A channel kept CHENA after its halt: the core is brought up again at the next connect.
    bool stale_channels = false;
    volatile bool woken = false;  // the handler ran since the main context last called in
    usbh::Speed speed = usbh::Speed::kFull;
    Channel channels[usbh::kPipeCount];
    OtgFsCounters counters{};
};

Driver d;

USB_OTG_HostChannelTypeDef* hc(uint8_t n) {
    return USB_OTG_FS_HC(n);
}

template <typename Cond>
bool wait_for(Cond cond, uint32_t bound_us) {
    const uint32_t t0 = clock_us();
    while (!cond()) {
        if (clock_us() - t0 >= bound_us)
            return cond();
    }
    return true;
}

// The core's 48 MHz comes from the main PLL's Q output; without it the core never runs.
bool usb_clock_present() {
    if ((RCC->CR & RCC_CR_PLLRDY) == 0)
        return false;
    const uint32_t cfgr = RCC->PLLCFGR;
    if ((cfgr & RCC_PLLCFGR_PLLSRC_HSE) == 0)
        return false;
    const uint32_t m = (cfgr >> RCC_PLLCFGR_PLLM_Pos) & 0x3Fu;
    const uint32_t n = (cfgr >> RCC_PLLCFGR_PLLN_Pos) & 0x1FFu;
    const uint32_t q = (cfgr >> RCC_PLLCFGR_PLLQ_Pos) & 0xFu;
    if (m == 0 || q < 2)
        return false;
    return uint64_t{stm32f4::board::kHseHz} / m * n / q == 48'000'000u;
}

void set_field(stm32f4::Reg<uint32_t>& reg, uint32_t pos, uint32_t width, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1u) << pos;
    reg = (reg & ~mask) | ((value << pos) & mask);
}

void setup_pins() {
    namespace b = stm32f4::board;
    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOCEN | RCC_AHB1ENR_GPIODEN;
    __DSB();
    // VBUS stays off (PC0 high) until the core is ready.
    GPIOC->BSRRL = b::kUsbVbusPin;
    GPIOC->OTYPER &= ~uint32_t{b::kUsbVbusPin};
    set_field(GPIOC->MODER, 0, 2, 1);
    // Over-current flag: input with pull-up, the switch pulls it low on a fault.
    set_field(GPIOD->PUPDR, 5 * 2, 2, 1);
    set_field(GPIOD->MODER, 5 * 2, 2, 0);
    for (uint32_t pin : {b::kUsbDmPin, b::kUsbDpPin}) {
        set_field(GPIOA->OSPEEDR, pin * 2, 2, 3);
        set_field(GPIOA->AFR[1], (pin - 8) * 4, 4, b::kUsbAlternateFunction);
        set_field(GPIOA->MODER, pin * 2, 2, 2);
    }
}

bool flush_fifos() {
    USB_OTG_FS->GRSTCTL = USB_OTG_GRSTCTL_TXFFLSH | USB_OTG_GRSTCTL_TXFNUM_ALL;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & USB_OTG_GRSTCTL_TXFFLSH) == 0; }, kFlushUs))
        return false;
    USB_OTG_FS->GRSTCTL = USB_OTG_GRSTCTL_RXFFLSH;
    return wait_for([] { return (USB_OTG_FS->GRSTCTL & USB_OTG_GRSTCTL_RXFFLSH) == 0; }, kFlushUs);
}

bool bring_up_core() {
    d.irq_on = false;
    RCC->AHB2ENR |= RCC_AHB2ENR_OTGFSEN;
    __DSB();  // errata: the first access must not follow the clock enable too closely
    auto idle = [] { return (USB_OTG_FS->GRSTCTL & USB_OTG_GRSTCTL_AHBIDL) != 0; };
    if (!wait_for(idle, kAhbIdleUs))
        return false;
    USB_OTG_FS->GRSTCTL = USB_OTG_GRSTCTL_CSRST;
    if (!wait_for([] { return (USB_OTG_FS->GRSTCTL & USB_OTG_GRSTCTL_CSRST) == 0; }, kCoreResetUs))
        return false;
    if (!wait_for(idle, kAhbIdleUs))
        return false;

    USB_OTG_FS->GUSBCFG = (USB_OTG_FS->GUSBCFG & ~USB_OTG_GUSBCFG_FDMOD) | USB_OTG_GUSBCFG_FHMOD |
                          USB_OTG_GUSBCFG_PHYSEL;
    const uint32_t forced = clock_us();
    while (clock_us() - forced < kHostModeMinUs) {
    }
    if (!wait_for([] { return (USB_OTG_FS->GINTSTS & USB_OTG_GINTSTS_CMOD) != 0; },
                  kHostModeMaxUs - kHostModeMinUs)) {
        return false;
    }

    // Transceiver on; VBUS is the board's switch, not sensed.
    USB_OTG_FS->GCCFG = USB_OTG_GCCFG_PWRDWN | USB_OTG_GCCFG_NOVBUSSENS;
    USB_OTG_FS_PCGCCTL->PCGCCTL = 0;
    USB_OTG_FS_HOST->HCFG =
        (USB_OTG_FS_HOST->HCFG & ~USB_OTG_HCFG_FSLSPCS) | USB_OTG_HCFG_FSLSPCS_48MHZ;

    USB_OTG_FS->GRXFSIZ = kRxFifoWords;
    USB_OTG_FS->HNPTXFSIZ = (kNptxFifoWords << USB_OTG_FIFO_DEPTH_Pos) | kRxFifoWords;
    USB_OTG_FS->HPTXFSIZ =
        (kPtxFifoWords << USB_OTG_FIFO_DEPTH_Pos) | (kRxFifoWords + kNptxFifoWords);
    if (!flush_fifos())
        return false;

    for (uint8_t n = 0; n < USB_OTG_FS_HOST_CHANNELS; ++n) {
        hc(n)->HCINTMSK = 0;
        hc(n)->HCINT = USB_OTG_HCINT_ALL;
    }
    USB_OTG_FS_HOST->HAINTMSK = 0;
    USB_OTG_FS->GOTGINT = 0xFFFFFFFFu;
    USB_OTG_FS->GINTSTS = 0xFFFFFFFFu;
    for (uint8_t n = 0; n < usbh::kPipeCount; ++n)
        hc(n)->HCINTMSK = kChannelInterrupts;
    USB_OTG_FS_HOST->HAINTMSK = (1u << usbh::kPipeCount) - 1u;
    USB_OTG_FS->GINTMSK = kCoreInterrupts;
    USB_OTG_FS->GAHBCFG = USB_OTG_GAHBCFG_GINT;
    NVIC_SetPriority(OTG_FS_IRQn, stm32f4::board::kPriorityOtgFs);
    NVIC_ClearPendingIRQ(OTG_FS_IRQn);
    d.irq_on = true;  // enabled when the caller's HandlerHeldOff ends
    return true;
}

// HPRT without its write-1-to-clear bits, so that a write changes only what it means to.
uint32_t hprt_base() {
    return USB_OTG_FS_HOST->HPRT & ~USB_OTG_HPRT_W1C;
}

bool overcurrent_now() {
    return (GPIOD->IDR & stm32f4::board::kUsbOvercurrentPin) == 0 ||
           (USB_OTG_FS_HOST->HPRT & USB_OTG_HPRT_POCA) != 0;
}

// ---- Channels ---------------------------------------------------------------------------

void end(Channel& c, XferResult r) {
    c.armed = false;
    c.pending = false;
    c.nak_rearm = false;
    c.last = r;
    d.woken = true;
}

bool queue_has_room() {
    return (USB_OTG_FS->HNPTXSTS & USB_OTG_HNPTXSTS_NPTQXSAV) != 0;
}

bool channel_enabled(uint8_t n) {
    return (hc(n)->HCCHAR & USB_OTG_HCCHAR_CHENA) != 0;
}

void halted(uint8_t n, Channel& c);

// Writes CHDIS once the non-periodic request queue has a slot for it.
void write_halt(uint8_t n, Channel& c) {
    if (!queue_has_room())
        return;
    hc(n)->HCCHAR = hc(n)->HCCHAR | USB_OTG_HCCHAR_CHDIS | USB_OTG_HCCHAR_CHENA;
    c.halt_written = true;
}

void request_halt(uint8_t n, Channel& c, Halt why) {
    c.halt = why;
    c.since_us = clock_us();
    if (c.hw != Hw::kRunning)
        return;
    c.hw = Hw::kHalting;
    c.halt_written = false;
    if (!channel_enabled(n)) {
        halted(n, c);  // the core has disabled it already
        return;
    }
    write_halt(n, c);
}

// A channel that did not halt, or one on a port that is gone: CHDIS without CHENA drops
// what it has queued (halting a channel of a disconnected port), and the driver stops
// counting on it. Its FIFO contents are flushed once no channel is enabled any more.
void abandon(uint8_t n, Channel& c) {
    if (channel_enabled(n))
        hc(n)->HCCHAR = (hc(n)->HCCHAR & ~USB_OTG_HCCHAR_CHENA) | USB_OTG_HCCHAR_CHDIS;
    c.hw = Hw::kIdle;
    c.in_requests = 0;
    hc(n)->HCINT = USB_OTG_HCINT_ALL;
    if (c.armed)
        end(c, XferResult::kError);
}

void save_toggle(uint8_t n, Channel& c) {
    if (c.token == Token::kSetup)
        return;
    const bool data1 =
        ((hc(n)->HCTSIZ & USB_OTG_HCTSIZ_DPID) >> USB_OTG_HCTSIZ_DPID_Pos) == USB_OTG_DPID_DATA1;
    (c.token == Token::kIn ? c.in_data1 : c.out_data1) = data1;
}

uint32_t hcchar_of(const Channel& c) {
    uint32_t v = (c.config.max_packet & USB_OTG_HCCHAR_MPSIZ) |
                 (uint32_t{c.config.ep_num} << USB_OTG_HCCHAR_EPNUM_Pos) |
                 (c.config.type == usbh::EpType::kBulk ? USB_OTG_HCCHAR_EPTYP_BULK
                                                       : USB_OTG_HCCHAR_EPTYP_CONTROL) |
                 USB_OTG_HCCHAR_MCNT_1 | (uint32_t{c.config.dev_addr} << USB_OTG_HCCHAR_DAD_Pos);
    if (c.token == Token::kIn)
        v |= USB_OTG_HCCHAR_EPDIR;
    if (c.config.speed == usbh::Speed::kLow)
        v |= USB_OTG_HCCHAR_LSDEV;
    return v;
}

void write_packet(uint8_t n, const uint8_t* data, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 4) {
        uint32_t word = 0;
        std::memcpy(&word, data + i,
                    bytes - i < 4 ? bytes - i : 4);  // any alignment, little-endian
        USB_OTG_FS_DFIFO(n)->DATA = word;
    }
}

// Keeps up to kInRequestsAhead IN requests queued on a running IN channel, never more
// than the packets its enable has left: each CHENA write is one IN token. Not while the
// receive FIFO holds anything or the channel has an event standing: a request after an
// error stopped the channel, or after its last packet, is not allowed, and what is
// waiting there (a toggle error, a NAK, the end) decides what comes next.
void queue_in_requests(uint8_t n, Channel& c) {
    if (c.hw != Hw::kRunning || c.token != Token::kIn || c.short_packet || c.overflow)
        return;
    const uint32_t left = c.in_packets - c.in_got;
    const uint32_t want = left < kInRequestsAhead ? left : kInRequestsAhead;
    if (c.in_requests >= want)
        return;
    if ((USB_OTG_FS->GINTSTS & USB_OTG_GINTSTS_RXFLVL) != 0 ||
        (hc(n)->HCINT & kChannelInterrupts) != 0)
        return;
    while (c.in_requests < want && queue_has_room()) {
        hc(n)->HCCHAR = c.hcchar | USB_OTG_HCCHAR_CHENA;
        ++c.in_requests;
    }
}

// Initialises the channel for the rest of the transfer (IN: up to kMaxChunkPackets; OUT
// and SETUP: one packet) and enables it, which queues the first request. False when the
// queue or the FIFO has no room yet.
bool start_chunk(uint8_t n, Channel& c) {
    const uint32_t mps = c.config.max_packet;
    const uint32_t left = c.length - c.done;
    const uint32_t hnptxsts = USB_OTG_FS->HNPTXSTS;
    if ((hnptxsts & USB_OTG_HNPTXSTS_NPTQXSAV) == 0)
        return false;
    uint32_t size = 0;
    uint32_t packets = 1;
    if (c.token == Token::kIn) {
        // Whole packets, however few bytes are left: the copy stops at the caller's length.
        packets = left == 0 ? 1 : (left + mps - 1) / mps;
        if (packets > kMaxChunkPackets)
            packets = kMaxChunkPackets;
        size = left == 0 ? 0 : packets * mps;
    } else {
        size = left < mps ? left : mps;
        if ((hnptxsts & USB_OTG_HNPTXSTS_NPTXFSAV) < (size + 3) / 4)
            return false;
    }
    if (channel_enabled(n))
        return false;  // not halted: never enable over it
    const uint32_t pid = c.token == Token::kSetup                             ? USB_OTG_DPID_SETUP
                         : (c.token == Token::kIn ? c.in_data1 : c.out_data1) ? USB_OTG_DPID_DATA1
                                                                              : USB_OTG_DPID_DATA0;
    hc(n)->HCINT = USB_OTG_HCINT_ALL;
    c.hcchar = hcchar_of(c);
    hc(n)->HCCHAR = c.hcchar;
    hc(n)->HCTSIZ =
        size | (packets << USB_OTG_HCTSIZ_PKTCNT_Pos) | (pid << USB_OTG_HCTSIZ_DPID_Pos);
    hc(n)->HCCHAR = c.hcchar | USB_OTG_HCCHAR_CHENA;
    c.chunk = size;
    c.hw = Hw::kRunning;
    c.pending = false;
    if (c.token == Token::kIn) {
        c.in_packets = static_cast<uint16_t>(packets);
        c.in_got = 0;
        c.in_requests = 1;
        queue_in_requests(n, c);
    } else if (size > 0) {
        write_packet(n, c.buffer + c.done, size);
    }
    return true;
}

void try_start(uint8_t n, Channel& c) {
    if (!start_chunk(n, c)) {
        c.pending = true;
        c.since_us = clock_us() - kNakRearmUs;  // due now: only waiting for room
    }
}

bool rearm_due(const Channel& c) {
    const uint32_t now = clock_us();
    if (!c.nak_rearm)
        return true;
    if (now - c.since_us < kNakRearmUs)
        return false;
    return c.rearms < kNakRearmsPerWindow || now - c.rearm_us[0] >= kNakWindowUs;
}

void note_rearm(Channel& c) {
    if (c.rearms == kNakRearmsPerWindow) {
        for (uint8_t i = 1; i < kNakRearmsPerWindow; ++i)
            c.rearm_us[i - 1] = c.rearm_us[i];
        --c.rearms;
    }
    c.rearm_us[c.rearms++] = clock_us();
}

// Starts a transfer that waits for room or for its paced re-arm, once it may.
void start_if_due(uint8_t n, Channel& c) {
    if (c.hw != Hw::kIdle || !c.armed || !c.pending || !rearm_due(c))
        return;
    try_start(n, c);
    if (!c.pending && c.nak_rearm) {
        note_rearm(c);
        c.nak_rearm = false;
    }
}

// One entry of the receive FIFO: status, then all ceil(BCNT/4) words of it, whatever
// the caller's buffer can take. An IN data packet makes room for the next request.
void pop_receive_fifo() {
    const uint32_t status = USB_OTG_FS->GRXSTSP;
    const uint8_t n = static_cast<uint8_t>(status & USB_OTG_GRXSTSP_CHNUM);
    const uint32_t bcnt = (status & USB_OTG_GRXSTSP_BCNT) >> USB_OTG_GRXSTSP_BCNT_Pos;
    const uint32_t kind = (status & USB_OTG_GRXSTSP_PKTSTS) >> USB_OTG_GRXSTSP_PKTSTS_Pos;
    if (kind != USB_OTG_PKTSTS_IN_DATA)
        return;
    Channel* c = n < usbh::kPipeCount ? &d.channels[n] : nullptr;
    const bool taking = c != nullptr && c->armed && c->token == Token::kIn && c->hw != Hw::kIdle;
    const uint32_t room = taking ? c->length - c->done : 0;
    if (taking && bcnt > room) {
        c->overflow = true;
        ++d.counters.long_packets;
    }
    const uint32_t keep = taking && !c->overflow ? bcnt : 0;
    for (uint32_t i = 0; i < bcnt; i += 4) {
        const uint32_t word = USB_OTG_FS_DFIFO(n)->DATA;
        if (i < keep)
            std::memcpy(c->buffer + c->done + i, &word, keep - i < 4 ? keep - i : 4);
    }
    if (!taking)
        return;
    c->done += keep;
    c->txerrs = 0;
    if (bcnt < c->config.max_packet)
        c->short_packet = true;
    if (c->in_requests > 0)
        --c->in_requests;
    if (c->in_got < c->in_packets)
        ++c->in_got;
}

void drain_receive_fifo() {
    if ((USB_OTG_FS->GINTSTS & USB_OTG_GINTSTS_RXFLVL) == 0)
        return;
    // Reading the receive FIFO: RXFLVL masked while entries are popped.
    USB_OTG_FS->GINTMSK = kCoreInterrupts & ~USB_OTG_GINTMSK_RXFLVLM;
    do {
        pop_receive_fifo();
    } while ((USB_OTG_FS->GINTSTS & USB_OTG_GINTSTS_RXFLVL) != 0);
    USB_OTG_FS->GINTMSK = kCoreInterrupts;
}

void halted(uint8_t n, Channel& c) {
    c.hw = Hw::kIdle;
    c.in_requests = 0;
    hc(n)->HCINT = USB_OTG_HCINT_ALL;
    if (!c.armed)
        return;
    save_toggle(n, c);
    if (c.halt == Halt::kNak || c.halt == Halt::kRetry || c.halt == Halt::kMore) {
        // Packets of requests still queued when the halt was asked for may have ended
        // the transfer meanwhile.
        const bool finished = c.overflow || (c.token == Token::kIn && c.short_packet) ||
                              (c.length > 0 && c.done >= c.length);
        if (finished) {
            end(c, c.overflow ? XferResult::kError : XferResult::kAck);
            return;
        }
    }
    switch (c.halt) {
        case Halt::kNak:
            // The NAKed request is used up; nothing asks again but this driver, paced.
            ++d.counters.nak_rearms;
            c.pending = true;
            c.nak_rearm = true;
            c.since_us = clock_us();
            start_if_due(n, c);
            return;
        case Halt::kRetry:
            ++d.counters.txerr_retries;
            try_start(n, c);
            return;
        case Halt::kMore:
            try_start(n, c);
            return;
        case Halt::kDone:
            end(c, c.overflow ? XferResult::kError : XferResult::kAck);
            return;
        case Halt::kStall:
            end(c, XferResult::kStall);
            return;
        case Halt::kError:
        case Halt::kCancel:
            end(c, XferResult::kError);
            return;
    }
}

void completed(uint8_t n, Channel& c) {
    c.txerrs = 0;
    if (c.token == Token::kSetup) {
        c.done = 8;
        c.in_data1 = c.out_data1 = true;
    } else if (c.token == Token::kOut) {
        c.done += c.chunk;
    }
    const bool more =
        !c.overflow && c.done < c.length && (c.token != Token::kIn || !c.short_packet);
    if (channel_enabled(n)) {
        // An IN channel stays enabled after XFRC: halt it (which drops any request
        // queued past the end); what follows is decided on CHH.
        request_halt(n, c, more ? Halt::kMore : Halt::kDone);
        return;
    }
    c.hw = Hw::kIdle;
    c.in_requests = 0;
    hc(n)->HCINT = USB_OTG_HCINT_ALL;
    save_toggle(n, c);
    if (more) {
        try_start(n, c);
    } else {
        end(c, c.overflow ? XferResult::kError : XferResult::kAck);
    }
}

// A transaction error or a data-toggle error (the device sent again a packet whose ACK it
// lost): halt and start again with the data PID the core kept, up to kTxErrRetries.
Halt retry_or_fail(Channel& c) {
    return ++c.txerrs > kTxErrRetries ? Halt::kError : Halt::kRetry;
}

// The channel's interrupt: its HCINT bits, taken and cleared at once.
void channel_interrupt(uint8_t n, Channel& c) {
    const uint32_t events = hc(n)->HCINT;
    hc(n)->HCINT = events;
    if (c.hw == Hw::kIdle)
        return;
    if (c.hw == Hw::kHalting) {
        if ((events & USB_OTG_HCINT_CHH) != 0)
            halted(n, c);
        return;
    }
    if ((events & USB_OTG_HCINT_XFRC) != 0) {
        completed(n, c);
    } else if ((events & USB_OTG_HCINT_STALL) != 0) {
        request_halt(n, c, Halt::kStall);
    } else if ((events & (USB_OTG_HCINT_BBERR | USB_OTG_HCINT_FRMOR)) != 0) {
        request_halt(n, c, Halt::kError);
    } else if ((events & (USB_OTG_HCINT_TXERR | USB_OTG_HCINT_DTERR)) != 0) {
        request_halt(n, c, retry_or_fail(c));
    } else if ((events & USB_OTG_HCINT_NAK) != 0) {
        c.nak_seen = true;
        request_halt(n, c, Halt::kNak);
    } else if ((events & USB_OTG_HCINT_CHH) != 0) {
        // Halted by the core itself (after an error it did not report apart).
        c.halt = Halt::kError;
        halted(n, c);
    }
}

bool any_channel_enabled() {
    for (uint8_t n = 0; n < usbh::kPipeCount; ++n) {
        if (channel_enabled(n))
            return true;
    }
    return false;
}

// After a halt that never reported back: the channel is let go (CHDIS alone) and the FIFOs
// emptied of what it left there, which is allowed only with no channel enabled; a channel
// that keeps CHENA makes the next connect bring the core up again.
void let_go(uint8_t n, Channel& c) {
    ++d.counters.halt_timeouts;
    abandon(n, c);
    if (any_channel_enabled()) {
        d.stale_channels = true;
    } else {
        flush_fifos();
    }
}

// What waits on time or on room rather than on an interrupt: a paced re-arm, a start or a
// halt that found the request queue full, a halt that never reported back.
void channel_timers(uint8_t n, Channel& c) {
    if (c.hw == Hw::kIdle) {
        start_if_due(n, c);
        return;
    }
    if (c.hw == Hw::kRunning) {
        queue_in_requests(n, c);
        return;
    }
    if (!c.halt_written) {
        write_halt(n, c);
    } else if (clock_us() - c.since_us >= kHaltUs) {
        let_go(n, c);
    }
}

// The device is gone: every transfer ends, channels still enabled are let go, and the
// FIFOs are emptied of what was meant for it (only with no channel enabled: flushing
// under a working channel is not allowed).
void abandon_all() {
    for (uint8_t n = 0; n < usbh::kPipeCount; ++n) {
        Channel& c = d.channels[n];
        if (c.hw != Hw::kIdle || c.armed || channel_enabled(n))
            abandon(n, c);
    }
    if (any_channel_enabled()) {
        d.stale_channels = true;
    } else {
        flush_fifos();
    }
}

void port_interrupt() {
    const uint32_t gintsts = USB_OTG_FS->GINTSTS;
    if ((gintsts & USB_OTG_GINTSTS_DISCINT) != 0) {
        USB_OTG_FS->GINTSTS = USB_OTG_GINTSTS_DISCINT;
        d.woken = true;
        if (d.was_connected)
            d.disconnect_latched = true;
        d.was_connected = false;
        abandon_all();
    }
    const uint32_t hprt = USB_OTG_FS_HOST->HPRT;
    const uint32_t changes =
        hprt & (USB_OTG_HPRT_PCDET | USB_OTG_HPRT_PENCHNG | USB_OTG_HPRT_POCCHNG);
    if (changes != 0) {
        if ((changes & USB_OTG_HPRT_PENCHNG) != 0 && (hprt & USB_OTG_HPRT_PENA) != 0) {
            const uint32_t pspd = (hprt & USB_OTG_HPRT_PSPD) >> USB_OTG_HPRT_PSPD_Pos;
            d.speed = pspd == USB_OTG_HPRT_PSPD_LOW ? usbh::Speed::kLow : usbh::Speed::kFull;
            // HFIR takes a value only once the port is enabled, and keeps its first one.
            if (USB_OTG_FS_HOST->HFIR != kFrameInterval)
                USB_OTG_FS_HOST->HFIR = kFrameInterval;
        }
        if ((changes & USB_OTG_HPRT_POCCHNG) != 0 && (hprt & USB_OTG_HPRT_POCA) != 0)
            d.overcurrent_latched = true;
        USB_OTG_FS_HOST->HPRT = (hprt & ~USB_OTG_HPRT_W1C) | changes;
        d.woken = true;
    }
    const bool connected = (hprt & USB_OTG_HPRT_PCSTS) != 0;
    if (d.was_connected && !connected) {
        d.disconnect_latched = true;
        abandon_all();
    }
    if (!d.was_connected && connected)
        d.connect_latched = true;
    d.was_connected = connected;
}

// The core's interrupt, and the same work for the main context while the handler is held
// off (before the core's interrupt is on, or to take what is due now).
void service() {
    const uint32_t gintsts = USB_OTG_FS->GINTSTS;
    if ((gintsts & USB_OTG_GINTSTS_RXFLVL) != 0)
        drain_receive_fifo();
    if ((gintsts & USB_OTG_GINTSTS_HCINT) != 0) {
        const uint32_t haint = USB_OTG_FS_HOST->HAINT;
        for (uint8_t n = 0; n < usbh::kPipeCount; ++n) {
            if ((haint & (1u << n)) != 0)
                channel_interrupt(n, d.channels[n]);
        }
        // A halt's CHH may follow the packets popped above; take those, too.
        drain_receive_fifo();
    }
    if ((gintsts & (USB_OTG_GINTSTS_HPRTINT | USB_OTG_GINTSTS_DISCINT)) != 0)
        port_interrupt();
    for (uint8_t n = 0; n < usbh::kPipeCount; ++n)
        queue_in_requests(n, d.channels[n]);
}

// The main context's way into the driver: the core's interrupt is held off in the NVIC
// for the call, so the handler and the call never work on the driver's state at once.
class HandlerHeldOff {
  public:
    HandlerHeldOff() {
        NVIC_DisableIRQ(OTG_FS_IRQn);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        d.woken = false;
    }
    ~HandlerHeldOff() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (d.irq_on && d.core == CoreState::kUp)
            NVIC_EnableIRQ(OTG_FS_IRQn);
    }
    HandlerHeldOff(const HandlerHeldOff&) = delete;
    HandlerHeldOff& operator=(const HandlerHeldOff&) = delete;
};

// Halts the channel and waits for it, within kHaltUs (the handler is held off: this
// takes the channel's events itself).
void stop_channel(uint8_t n, Channel& c) {
    if (c.armed)
        end(c, XferResult::kError);
    if (c.hw == Hw::kIdle)
        return;
    if (c.hw == Hw::kRunning)
        request_halt(n, c, Halt::kCancel);
    const uint32_t t0 = clock_us();
    while (c.hw != Hw::kIdle && clock_us() - t0 < kHaltUs + 1) {
        service();
        channel_timers(n, c);
    }
    if (c.hw != Hw::kIdle)
        let_go(n, c);
}

bool tick_running() {
    constexpr uint32_t kOn = SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT;
    return (SysTick->CTRL & kOn) == kOn;
}

// A new device in the socket while a channel still holds CHENA from the last one: the
// core's state machines are reset and set up again (the core bring-up), with VBUS kept.
bool renew_core() {
    d.stale_channels = false;
    if (!bring_up_core()) {
        d.core = CoreState::kNoClock;
        return false;
    }
    for (Channel& c : d.channels) {
        c.hw = Hw::kIdle;
        c.in_requests = 0;
    }
    if (d.powered)
        USB_OTG_FS_HOST->HPRT = hprt_base() | USB_OTG_HPRT_PPWR;
    d.was_connected = false;
    return true;
}

// The port as the main context sees it; a new connect (seen here or by the handler) is where
// a channel left enabled is found.
void update_port() {
    service();
    port_interrupt();
    if (!d.connect_latched)
        return;
    d.connect_latched = false;
    if (d.stale_channels || any_channel_enabled())
        renew_core();
}

class OtgFs final : public usbh::HostController {
  public:
    bool port_connected() override {
        HandlerHeldOff held;
        if (d.core != CoreState::kUp || !d.powered)
            return false;
        update_port();
        return d.was_connected;
    }
    bool port_take_disconnect() override {
        HandlerHeldOff held;
        if (d.core == CoreState::kUp)
            update_port();
        const bool seen = d.disconnect_latched;
        d.disconnect_latched = false;
        return seen;
    }
    void port_reset(bool drive) override {
        HandlerHeldOff held;
        if (d.core != CoreState::kUp)
            return;
        if (drive) {
            for (uint8_t n = 0; n < usbh::kPipeCount; ++n)
                stop_channel(n, d.channels[n]);
            USB_OTG_FS_HOST->HPRT = hprt_base() | USB_OTG_HPRT_PRST;
        } else {
            USB_OTG_FS_HOST->HPRT = hprt_base() & ~USB_OTG_HPRT_PRST;
        }
    }
    usbh::Speed port_speed() override {
        HandlerHeldOff held;
        return d.speed;
    }
    bool port_enabled() override {
        HandlerHeldOff held;
        if (d.core != CoreState::kUp || !d.powered)
            return false;
        update_port();
        return (USB_OTG_FS_HOST->HPRT & USB_OTG_HPRT_PENA) != 0;
    }
    void port_power(bool on) override {
        HandlerHeldOff held;
        if (d.core == CoreState::kOff) {
            ms_clock_start();
            if (!usb_clock_present()) {
                d.core = CoreState::kNoClock;
            } else {
                setup_pins();
                d.core = bring_up_core() ? CoreState::kUp : CoreState::kNoClock;
            }
        }
        if (d.core != CoreState::kUp || on == d.powered)
            return;
        d.powered = on;
        if (on) {
            USB_OTG_FS_HOST->HPRT = hprt_base() | USB_OTG_HPRT_PPWR;
            GPIOC->BSRRH = stm32f4::board::kUsbVbusPin;  // switch on (active low)
            return;
        }
        for (uint8_t n = 0; n < usbh::kPipeCount; ++n)
            stop_channel(n, d.channels[n]);
        GPIOC->BSRRL = stm32f4::board::kUsbVbusPin;
        USB_OTG_FS_HOST->HPRT = hprt_base() & ~USB_OTG_HPRT_PPWR;
        if (d.was_connected)
            d.disconnect_latched = true;
        d.was_connected = false;
        d.overcurrent_latched = false;
    }
    bool port_overcurrent() override {
        HandlerHeldOff held;
        if (d.core != CoreState::kUp)
            return false;
        const bool now = overcurrent_now();
        if (now && d.powered)
            d.overcurrent_latched = true;
        return now || d.overcurrent_latched;
    }
    uint32_t frame_ms() override {
        ms_clock_start();
        return clock_ms();
    }

    bool open_pipe(uint8_t pipe, const PipeConfig& config) override {
        HandlerHeldOff held;
        if (pipe >= usbh::kPipeCount || config.max_packet == 0 || config.max_packet > 64)
            return false;
        Channel& c = d.channels[pipe];
        stop_channel(pipe, c);
        c = Channel{};
        c.open = true;
        c.config = config;
        return true;
    }
    void reset_toggle(uint8_t pipe) override {
        HandlerHeldOff held;
        if (pipe >= usbh::kPipeCount)
            return;
        d.channels[pipe].in_data1 = false;
        d.channels[pipe].out_data1 = false;
    }
    bool submit(uint8_t pipe, Token token, uint8_t* buffer, uint32_t length) override {
        HandlerHeldOff held;
        if (pipe >= usbh::kPipeCount || d.core != CoreState::kUp)
            return false;
        Channel& c = d.channels[pipe];
        if (!c.open || (length > 0 && buffer == nullptr) || (token == Token::kSetup && length != 8))
            return false;
        stop_channel(pipe, c);
        if ((USB_OTG_FS_HOST->HPRT & USB_OTG_HPRT_PENA) == 0)
            return false;
        if (channel_enabled(pipe))
            return false;
        c.armed = true;
        c.token = token;
        c.buffer = buffer;
        c.length = length;
        c.done = 0;
        c.nak_seen = false;
        c.overflow = false;
        c.short_packet = false;
        c.txerrs = 0;
        try_start(pipe, c);
        return true;
    }
    XferResult poll(uint8_t pipe, uint32_t& actual) override {
        HandlerHeldOff held;
        if (pipe >= usbh::kPipeCount)
            return XferResult::kError;
        Channel& c = d.channels[pipe];
        if (d.core == CoreState::kUp)
            channel_timers(pipe, c);
        actual = c.done;
        if (!c.armed)
            return c.last;
        const bool nak = c.nak_seen;
        c.nak_seen = false;
        return nak ? XferResult::kNak : XferResult::kBusy;
    }
    void cancel(uint8_t pipe) override {
        HandlerHeldOff held;
        if (pipe >= usbh::kPipeCount || d.core != CoreState::kUp)
            return;
        stop_channel(pipe, d.channels[pipe]);
    }
    // Sleeps until the handler has moved a transfer or the port on, or for about a
    // millisecond (whatever else wakes the core in between). PRIMASK closes the gap
    // between the look at the flag and WFI: an interrupt that comes in it still ends the
    // WFI, and runs once PRIMASK is cleared. Only with the tick running, which bounds
    // every sleep; without it the call returns at once.
    void wait_for_event() override {
        if (!d.irq_on || d.core != CoreState::kUp || !tick_running())
            return;
        const uint32_t t0 = clock_us();
        for (;;) {
            __disable_irq();
            if (d.woken) {
                __enable_irq();
                return;
            }
            __WFI();
            __enable_irq();
            if (clock_us() - t0 >= kWaitSliceUs)
                return;
        }
    }
};

OtgFs controller;

}  // namespace

usbh::HostController& otg_fs() {
    return controller;
}
const OtgFsCounters& otg_fs_counters() {
    return d.counters;
}

void otg_fs_interrupt() {
    if (d.core != CoreState::kUp) {
        NVIC_DisableIRQ(OTG_FS_IRQn);
        return;
    }
    service();
    for (uint8_t n = 0; n < usbh::kPipeCount; ++n) {
        if (d.channels[n].pending)
            start_if_due(n, d.channels[n]);
    }
}

void otg_fs_power_on() {
    d = Driver{};
    ms_clock_power_on();
}

}  // namespace board

