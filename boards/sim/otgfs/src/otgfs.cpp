// The OTG FS host-mode register model: registers, port, frames, channels, FIFOs and the rules
// (see sim/otgfs.h for the behaviour and the manual's section of each rule).
#include "sim/otgfs.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/core.h"
#include "stm32f4/device.h"

namespace sim::otgfs {
namespace {

// ---- Register offsets in the window and their bits (RM0090 OTG_FS registers)
// ---------------------------

constexpr uint32_t kGotgctl = 0x000, kGotgint = 0x004, kGahbcfg = 0x008, kGusbcfg = 0x00C,
                   kGrstctl = 0x010, kGintsts = 0x014, kGintmsk = 0x018, kGrxstsr = 0x01C,
                   kGrxstsp = 0x020, kGrxfsiz = 0x024, kHnptxfsiz = 0x028, kHnptxsts = 0x02C,
                   kGccfg = 0x038, kCid = 0x03C, kHptxfsiz = 0x100;
constexpr uint32_t kHcfg = 0x400, kHfir = 0x404, kHfnum = 0x408, kHptxsts = 0x410, kHaint = 0x414,
                   kHaintmsk = 0x418, kHprt = 0x440;
constexpr uint32_t kChannelBase = 0x500, kChannelStride = 0x20, kChannelEnd = 0x600;
constexpr uint32_t kHcchar = 0x00, kHcint = 0x08, kHcintmsk = 0x0C, kHctsiz = 0x10;
constexpr uint32_t kPcgcctl = 0xE00;
constexpr uint32_t kFifoBase = 0x1000, kFifoStride = 0x1000;
constexpr uint32_t kWindowSize = 0x20000;

constexpr uint32_t GAHBCFG_GINT = 1u << 0, GAHBCFG_TXFELVL = 1u << 7;
constexpr uint32_t GUSBCFG_FHMOD = 1u << 29, GUSBCFG_FDMOD = 1u << 30;
constexpr uint32_t GRSTCTL_CSRST = 1u << 0, GRSTCTL_RXFFLSH = 1u << 4, GRSTCTL_TXFFLSH = 1u << 5,
                   GRSTCTL_TXFNUM = 0x1Fu << 6, GRSTCTL_AHBIDL = 1u << 31;
constexpr uint32_t GINT_CMOD = 1u << 0, GINT_MMIS = 1u << 1, GINT_SOF = 1u << 3,
                   GINT_RXFLVL = 1u << 4, GINT_NPTXFE = 1u << 5, GINT_HPRTINT = 1u << 24,
                   GINT_HCINT = 1u << 25, GINT_PTXFE = 1u << 26, GINT_CIDSCHG = 1u << 28,
                   GINT_DISCINT = 1u << 29, GINT_SRQINT = 1u << 30, GINT_WKUPINT = 1u << 31;
constexpr uint32_t kGintstsW1c =
    GINT_MMIS | GINT_SOF | GINT_CIDSCHG | GINT_DISCINT | GINT_SRQINT | GINT_WKUPINT;
constexpr uint32_t GCCFG_PWRDWN = 1u << 16;
constexpr uint32_t HCFG_FSLSPCS = 3u << 0;
constexpr uint32_t HPRT_PCSTS = 1u << 0, HPRT_PCDET = 1u << 1, HPRT_PENA = 1u << 2,
                   HPRT_PENCHNG = 1u << 3, HPRT_POCCHNG = 1u << 5, HPRT_PRES = 1u << 6,
                   HPRT_PSUSP = 1u << 7, HPRT_PRST = 1u << 8, HPRT_PLSTS = 3u << 10,
                   HPRT_PLSTS_DP = 1u << 10, HPRT_PPWR = 1u << 12, HPRT_PTCTL = 0xFu << 13,
                   HPRT_PSPD = 3u << 17, HPRT_PSPD_FULL = 1u << 17;
constexpr uint32_t kHprtStatusRo = HPRT_PCSTS | HPRT_PLSTS | HPRT_PSPD;
constexpr uint32_t HCCHAR_MPSIZ = 0x7FFu, HCCHAR_EPDIR = 1u << 15, HCCHAR_CHDIS = 1u << 30,
                   HCCHAR_CHENA = 1u << 31;
constexpr uint32_t HCINT_XFRC = 1u << 0, HCINT_CHH = 1u << 1, HCINT_STALL = 1u << 3,
                   HCINT_NAK = 1u << 4, HCINT_ACK = 1u << 5, HCINT_TXERR = 1u << 7,
                   HCINT_BBERR = 1u << 8, HCINT_DTERR = 1u << 10;
constexpr uint32_t kHcintMask = 0x7FF;
constexpr uint32_t HCTSIZ_XFRSIZ = 0x7FFFFu, HCTSIZ_PKTCNT_SHIFT = 19, HCTSIZ_PKTCNT = 0x3FFu << 19,
                   HCTSIZ_DPID_SHIFT = 29, HCTSIZ_DPID = 3u << 29;
constexpr uint32_t kDpidData0 = 0, kDpidData1 = 2, kDpidSetup = 3;
constexpr uint32_t kPktstsInData = 2, kPktstsInComplete = 3, kPktstsHalted = 7;
constexpr uint32_t kRccAhb2enr = 0x40023834u, kRccOtgfsen = 1u << 7;

// Reset values (RM0090, the register descriptions).
constexpr uint32_t kResetGotgctl = 0x00010000, kResetGusbcfg = 0x00000A00,
                   kResetGrxfsiz = 0x00000200, kResetHnptxfsiz = 0x02000200,
                   kResetHptxfsiz = 0x02000600, kResetCid = 0x00001000, kResetHfir = 0x0000EA60;
constexpr uint32_t kPhyHz = 48'000'000;
constexpr uint32_t kFsFrameClocks = 48'000;
constexpr uint32_t kRequestQueueDepth = 8;
constexpr uint16_t kFsMaxPacket = 64;
constexpr uint64_t kPortResetManualNs = 10'000'000;  // RM0090 HPRT PRST, full speed
constexpr uint64_t kPortResetRootNs = 50'000'000;    // USB 2.0 7.1.7.5 TDRSTR
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

uint32_t words_of(uint32_t bytes) {
    return (bytes + 3) / 4;
}

struct Channel {
    uint32_t hcchar = 0, hcint = 0, hcintmsk = 0, hctsiz = 0;
    bool running = false;       // transacting
    bool done_pending = false;  // IN: the completion word waits in the RX FIFO
    bool finished = false;      // IN: XFRC given; enabled until the firmware halts it
    bool halt_pending = false;  // IN: the halt word waits in the RX FIFO
    uint32_t xfer_total = 0;    // XFRSIZ at CHENA
    uint32_t queued_bytes = 0;  // OUT: bytes of whole packets written to the TX FIFO
    bool last_nak = false;      // the last transaction of the transfer was NAKed
    int64_t rearm_frame = -2;
    uint32_t rearms = 0;

    bool enabled() const { return (hcchar & HCCHAR_CHENA) != 0; }
    bool is_in() const { return (hcchar & HCCHAR_EPDIR) != 0; }
    uint16_t mps() const { return static_cast<uint16_t>(hcchar & HCCHAR_MPSIZ); }
    uint8_t ep() const { return static_cast<uint8_t>((hcchar >> 11) & 0xF); }
    uint8_t addr() const { return static_cast<uint8_t>((hcchar >> 22) & 0x7F); }
    uint32_t eptyp() const { return (hcchar >> 18) & 3; }
    uint32_t xfrsiz() const { return hctsiz & HCTSIZ_XFRSIZ; }
    uint32_t pktcnt() const { return (hctsiz & HCTSIZ_PKTCNT) >> HCTSIZ_PKTCNT_SHIFT; }
    uint32_t dpid() const { return (hctsiz & HCTSIZ_DPID) >> HCTSIZ_DPID_SHIFT; }
};

struct RxEntry {
    uint32_t status;
    std::vector<uint32_t> words;
};

struct TxPacket {
    int ch;
    uint32_t bytes;
    std::vector<uint8_t> data;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

double ms(uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

class Core final : public sim::Peripheral {
  public:
    void reset_all();
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t size, uint32_t value) override;

    void insert(UsbStick* stick);
    void plug();
    void unplug();
    bool plugged() const { return plugged_; }
    void set_overcurrent(bool on);
    Stats stats();
    bool stick_powered() {
        refresh();
        return stick_powered_;
    }

  private:
    // Rules.
    void violation(const char* rule, const std::string& detail);

    // Time and state that follow from it.
    uint64_t now() const { return sim::now_ns(); }
    void refresh();
    bool host_mode();
    bool soft_reset_running() const { return now() < soft_reset_until_; }
    bool vbus_on();
    uint64_t horizon();

    // Frames.
    int64_t frame_index();
    uint64_t next_frame_ns();
    uint64_t slot_ns() const { return frame_ns_ / kSlotsPerFrame; }
    void start_frames();
    void stop_frames();

    // Port.
    void connect();
    void disconnect();
    void enable_port();
    void disable_port(bool by_core);
    void halt_all_channels();
    void write_hprt(uint32_t v);
    uint32_t hprt_value() const;

    // Registers.
    uint32_t gintsts_value();
    uint32_t haint_value() const;
    uint32_t hnptxsts_value() const;
    uint32_t grstctl_value();
    uint32_t hfnum_value();
    void soft_reset();
    void flush_rx();
    void check_flush(bool rx);
    void flush_tx();

    // Channels.
    void write_hcchar(int c, uint32_t v);
    void enable_channel(int c);
    void count_rearm(int c);
    bool check_channel(int c);
    void check_fifo_layout(const Channel& ch);
    void request_halt(int c);
    void finish_disable(Channel& ch) { ch.hcchar &= ~(HCCHAR_CHENA | HCCHAR_CHDIS); }
    void drop_tx_of(int c);

    // FIFOs.
    uint32_t rx_used() const;
    uint32_t rx_depth() const { return grxfsiz_ & 0xFFFF; }
    uint32_t tx_depth() const { return hnptxfsiz_ >> 16; }
    uint32_t tx_used() const;
    uint32_t queue_used() const;
    void push_fifo(int c, uint32_t word);
    uint32_t pop_status();
    uint32_t pop_data();
    void push_rx(int c, uint32_t pktsts, uint32_t bcnt, uint32_t dpid, const uint8_t* data);

    // The transaction engine.
    bool channel_ready(int c) const;
    bool work_pending() const;
    void ensure_slot();
    void run_slot();
    void transact(int c);
    void in_transaction(int c, Channel& ch);
    void out_transaction(int c, Channel& ch);
    void ensure_frame_event();
    void update_irq();
    void check_control_toggle(int c, const Channel& ch);
    void control_packet_acked(const Channel& ch);

    // Registers (configuration as stored).
    uint32_t gotgctl_ = kResetGotgctl, gahbcfg_ = 0, gusbcfg_ = kResetGusbcfg, grstctl_ = 0;
    uint32_t gintsts_latched_ = 0, gintmsk_ = 0, grxfsiz_ = kResetGrxfsiz,
             hnptxfsiz_ = kResetHnptxfsiz, gccfg_ = 0, hptxfsiz_ = kResetHptxfsiz;
    uint32_t hcfg_ = 0, hfir_ = kResetHfir, haintmsk_ = 0, pcgcctl_ = 0;
    uint32_t hprt_ = 0;  // PCDET, PENA, PENCHNG, PRES, PSUSP, PRST, PPWR, PTCTL
    std::array<Channel, USB_OTG_FS_HOST_CHANNELS> ch_{};

    // Core state.
    uint64_t soft_reset_until_ = 0, flush_until_ = 0;
    bool host_ = false;
    bool mode_pending_ = false, mode_pending_host_ = false;
    uint64_t mode_at_ = 0;
    bool hfir_programmed_ = false;

    // Port and socket.
    UsbStick* stick_ = nullptr;
    bool plugged_ = false, stick_powered_ = false, connected_ = false;
    uint64_t prst_at_ = 0;

    // Frames.
    bool frames_running_ = false;
    uint64_t frame_origin_ = 0, frame_ns_ = kFrameNsNominal;
    int64_t frame_base_ = 0, frozen_index_ = -1, sof_ack_index_ = -1;
    uint64_t sofs_closed_ = 0;

    // FIFOs.
    std::deque<RxEntry> rx_;
    std::deque<uint32_t> rx_data_;  // words of the packet whose status was popped
    uint32_t rx_packet_words_ = 0;
    std::deque<TxPacket> tx_;
    bool tx_partial_ = false;
    TxPacket partial_{};

    // Engine.
    uint64_t generation_ = 0;
    uint64_t slot_at_ = 0;  // 0: none scheduled
    uint64_t frame_event_at_ = 0;
    int last_served_ = -1;
    Stats stats_{};
    // The control pipe of each address as the host drives it: after a SETUP the data stage
    // starts with DATA1 and alternates, the status stage (the other direction) is DATA1.
    struct ControlStage {
        bool active = false, dir_known = false, dir_in = false, toggle = true;
    };
    std::array<ControlStage, 128> control_{};
    std::map<std::string, uint32_t> reports_;
};

Core& core() {
    static Core c;
    return c;
}

// ---- Rules ----------------------------------------------------------------------------------

void Core::violation(const char* rule, const std::string& detail) {
    uint32_t& n = reports_[rule];
    ++n;
    if (n > kReportsPerRule)
        return;
    std::string what = format("%s: %s (at %.3f ms)", rule, detail.c_str(), ms(now()));
    if (n == kReportsPerRule)
        what += "; further ones not reported";
    sim::report_violation("otgfs", what);
}

// ---- Time, mode, power ----------------------------------------------------------------------

bool Core::host_mode() {
    if (mode_pending_ && now() >= mode_at_) {
        mode_pending_ = false;
        host_ = mode_pending_host_;
    }
    return host_;
}

bool Core::vbus_on() {
    // PC0 drives the switch's active-low enable; an input pin does not drive it.
    const uint32_t moder = sim::peek_register(GPIOC_BASE);
    const bool pc0_output = (moder & 3u) == 1u;
    return host_mode() && (hprt_ & HPRT_PPWR) != 0 && pc0_output && !sim::pin_level(Port::C, 0);
}

void Core::refresh() {
    const bool powered = stick_ != nullptr && plugged_ && vbus_on();
    if (powered && !stick_powered_) {
        stick_powered_ = true;
        stick_->power_on();
    } else if (!powered && stick_powered_) {
        stick_powered_ = false;
    }
    const bool can_connect = stick_powered_ && (gccfg_ & GCCFG_PWRDWN) != 0;
    if (can_connect && !connected_) {
        connect();
    } else if (!can_connect && connected_) {
        disconnect();
    }
}

uint64_t Core::horizon() {
    uint64_t t = kNever;
    if (slot_at_ != 0)
        t = std::min(t, slot_at_);
    if (frames_running_)
        t = std::min(t, next_frame_ns());
    if (soft_reset_running())
        t = std::min(t, soft_reset_until_);
    if (now() < flush_until_)
        t = std::min(t, flush_until_);
    if (mode_pending_)
        t = std::min(t, mode_at_);
    // A plug or unplug may come from the glue's schedule at any instant; the model looks at
    // the line state again within one slot.
    if (stick_ != nullptr || plugged_)
        t = std::min(t, now() + kLineSampleNs);
    return t;
}

// ---- Frames ---------------------------------------------------------------------------------

int64_t Core::frame_index() {
    if (!frames_running_)
        return frozen_index_;
    return frame_base_ + static_cast<int64_t>((now() - frame_origin_) / frame_ns_);
}

uint64_t Core::next_frame_ns() {
    const uint64_t k = (now() - frame_origin_) / frame_ns_ + 1;
    return frame_origin_ + k * frame_ns_;
}

void Core::start_frames() {
    const uint32_t frivl = hfir_ & 0xFFFF;
    frame_ns_ =
        frivl == 0 ? kFrameNsNominal : static_cast<uint64_t>(frivl) * 1'000'000'000u / kPhyHz;
    frame_origin_ = now();
    frame_base_ = frozen_index_ + 1;
    frames_running_ = true;
    ensure_frame_event();
}

void Core::stop_frames() {
    if (!frames_running_)
        return;
    frozen_index_ = frame_index();
    sofs_closed_ += static_cast<uint64_t>(frozen_index_ - frame_base_ + 1);
    frames_running_ = false;
    slot_at_ = 0;
    ++generation_;  // pending slot and frame events are void
    frame_event_at_ = 0;
}

// ---- Port -----------------------------------------------------------------------------------

void Core::connect() {
    connected_ = true;
    hprt_ |= HPRT_PCDET;
    if (hprt_ & HPRT_PRST)
        stick_->bus_reset();  // it sees the rest of the SE0 as its reset
}

void Core::disconnect() {
    connected_ = false;
    gintsts_latched_ |= GINT_DISCINT;
    if (hprt_ & HPRT_PENA)
        disable_port(true);
}

void Core::enable_port() {
    hprt_ |= HPRT_PENA | HPRT_PENCHNG;
    // The core works FRIVL out from FSLSPCS unless the firmware programs it (HFIR).
    if (!hfir_programmed_)
        hfir_ = kFsFrameClocks;
    start_frames();
}

void Core::disable_port(bool by_core) {
    hprt_ &= ~HPRT_PENA;
    if (by_core)
        hprt_ |= HPRT_PENCHNG;
    stop_frames();
    halt_all_channels();
}

void Core::halt_all_channels() {
    for (int c = 0; c < USB_OTG_FS_HOST_CHANNELS; ++c) {
        Channel& ch = ch_[c];
        if (!ch.enabled())
            continue;
        ch.running = ch.done_pending = ch.finished = ch.halt_pending = false;
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
        drop_tx_of(c);
    }
}

uint32_t Core::hprt_value() const {
    uint32_t v = hprt_ & (HPRT_PCDET | HPRT_PENA | HPRT_PENCHNG | HPRT_PRES | HPRT_PSUSP |
                          HPRT_PRST | HPRT_PPWR | HPRT_PTCTL);
    if (connected_) {
        v |= HPRT_PCSTS | HPRT_PSPD_FULL;
        if (!(hprt_ & HPRT_PRST))
            v |= HPRT_PLSTS_DP;  // idle J; SE0 while resetting
    }
    return v;
}

void Core::write_hprt(uint32_t v) {
    const uint32_t before = hprt_value();
    const bool read_back =
        (v & kHprtStatusRo) != 0 && (v & kHprtStatusRo) == (before & kHprtStatusRo);
    if (read_back && (v & HPRT_PENA) && (before & HPRT_PENA)) {
        violation(
            "HPRT write-back",
            format("HPRT written with 0x%08X, its own value read back with PENA 1: the port is "
                   "disabled; mask PCDET, PENA, PENCHNG, POCCHNG in read-modify-writes "
                   "(RM0090 OTG_FS_HPRT)",
                   v));
    }
    if ((v & HPRT_PPWR) && !(hprt_ & HPRT_PPWR) && !host_mode()) {
        violation("mode mismatch",
                  "HPRT.PPWR set while the core is in device mode (CMOD 0): the port stays "
                  "unpowered (RM0090 host initialization follows the 25 ms of FHMOD)");
    }
    hprt_ &= ~(v & (HPRT_PCDET | HPRT_PENCHNG | HPRT_POCCHNG));
    const bool was_prst = (hprt_ & HPRT_PRST) != 0;
    hprt_ = (hprt_ & ~(HPRT_PRES | HPRT_PSUSP | HPRT_PRST | HPRT_PPWR | HPRT_PTCTL)) |
            (v & (HPRT_PRES | HPRT_PSUSP | HPRT_PRST | HPRT_PPWR | HPRT_PTCTL));
    if ((v & HPRT_PENA) && (hprt_ & HPRT_PENA))
        disable_port(false);
    refresh();
    const bool prst = (hprt_ & HPRT_PRST) != 0;
    if (prst && !was_prst) {
        prst_at_ = now();
        if ((hcfg_ & HCFG_FSLSPCS) != 1) {
            violation("HCFG.FSLSPCS",
                      format("port reset with FSLSPCS %u; 01 is the only value for the 48 MHz "
                             "PHY clock in FS host mode (RM0090 OTG_FS_HCFG)",
                             hcfg_ & HCFG_FSLSPCS));
        }
        if (hprt_ & HPRT_PENA)
            disable_port(false);
        if (connected_)
            stick_->bus_reset();
    } else if (!prst && was_prst) {
        const uint64_t held = now() - prst_at_;
        if (held < kPortResetManualNs) {
            violation("port reset short",
                      format("PRST held %.3f ms, %.3f ms short of the 10 ms the core needs at full "
                             "speed (RM0090 OTG_FS_HPRT PRST)",
                             ms(held), ms(kPortResetManualNs - held)));
        } else if (held < kPortResetRootNs) {
            violation("port reset short",
                      format("PRST held %.3f ms, %.3f ms short of TDRSTR, the 50 ms reset of a "
                             "root port (USB 2.0 7.1.7.5; 10 ms is the per-pulse minimum)",
                             ms(held), ms(kPortResetRootNs - held)));
        }
        if (connected_)
            enable_port();
    }
}

// ---- Registers ------------------------------------------------------------------------------

uint32_t Core::haint_value() const {
    uint32_t v = 0;
    for (int c = 0; c < USB_OTG_FS_HOST_CHANNELS; ++c) {
        if (ch_[c].hcint & ch_[c].hcintmsk)
            v |= 1u << c;
    }
    return v;
}

uint32_t Core::gintsts_value() {
    uint32_t v = gintsts_latched_ & kGintstsW1c & ~GINT_SOF;
    if (host_mode())
        v |= GINT_CMOD;
    if (frame_index() > sof_ack_index_)
        v |= GINT_SOF;
    if (!rx_.empty())
        v |= GINT_RXFLVL;
    const uint32_t used = tx_used();
    const bool tx_empty = (gahbcfg_ & GAHBCFG_TXFELVL) ? used == 0 : used <= tx_depth() / 2;
    if (tx_empty)
        v |= GINT_NPTXFE;
    if (hprt_ & (HPRT_PCDET | HPRT_PENCHNG | HPRT_POCCHNG))
        v |= GINT_HPRTINT;
    if (haint_value() & haintmsk_)
        v |= GINT_HCINT;
    v |= GINT_PTXFE;
    return v;
}

uint32_t Core::hnptxsts_value() const {
    const uint32_t depth = tx_depth();
    const uint32_t used = tx_used();
    const uint32_t fsav = used >= depth ? 0 : depth - used;
    const uint32_t q = queue_used();
    const uint32_t qsav = q >= kRequestQueueDepth ? 0 : kRequestQueueDepth - q;
    uint32_t top = 0;
    if (!tx_.empty())
        top = static_cast<uint32_t>(tx_.front().ch) << 3;  // CHNUM of the top entry
    return (top << 24) | (qsav << 16) | std::min<uint32_t>(fsav, 0xFFFF);
}

uint32_t Core::grstctl_value() {
    uint32_t v = grstctl_ & GRSTCTL_TXFNUM;
    if (soft_reset_running()) {
        v |= GRSTCTL_CSRST;
    } else {
        v |= GRSTCTL_AHBIDL;
    }
    if (now() < flush_until_)
        v |= grstctl_ & (GRSTCTL_RXFFLSH | GRSTCTL_TXFFLSH);
    return v;
}

uint32_t Core::hfnum_value() {
    const uint32_t frnum = static_cast<uint32_t>(frame_index()) & 0x3FFF;
    if (!frames_running_)
        return frnum;
    const uint64_t into = (now() - frame_origin_) % frame_ns_;
    const uint64_t clocks = into * kPhyHz / 1'000'000'000u;
    const uint32_t frivl = hfir_ & 0xFFFF;
    const uint32_t ftrem = clocks >= frivl ? 0 : static_cast<uint32_t>(frivl - clocks);
    return (ftrem << 16) | frnum;
}

void Core::soft_reset() {
    // The state machines, interrupts and FIFOs; configuration registers stay.
    soft_reset_until_ = now() + kSoftResetNs;
    gintsts_latched_ = 0;
    flush_rx();
    flush_tx();
    for (Channel& ch : ch_)
        ch = Channel{};
    if (hprt_ & HPRT_PENA)
        stop_frames();
    hprt_ = 0;
    connected_ = false;
    sof_ack_index_ = frozen_index_;
    ++generation_;
    slot_at_ = 0;
    frame_event_at_ = 0;
    refresh();
}

void Core::check_flush(bool rx) {
    for (int c = 0; c < USB_OTG_FS_HOST_CHANNELS; ++c) {
        const Channel& ch = ch_[c];
        if (!ch.enabled() || ch.is_in() != rx)
            continue;
        violation(
            "FIFO flush",
            format("%s FIFO flushed while channel %d (%s) is enabled: flush only while the "
                   "core neither reads nor writes it, i.e. with the channels halted "
                   "(RM0090 OTG_FS_GRSTCTL %s)",
                   rx ? "receive" : "transmit", c, rx ? "IN" : "OUT", rx ? "RXFFLSH" : "TXFFLSH"));
        return;
    }
}

void Core::flush_rx() {
    rx_.clear();
    rx_data_.clear();
}

void Core::flush_tx() {
    tx_.clear();
    tx_partial_ = false;
    for (Channel& ch : ch_)
        ch.queued_bytes = 0;
}

// ---- Channels -------------------------------------------------------------------------------

void Core::check_fifo_layout(const Channel& ch) {
    const uint32_t rx = rx_depth();
    const uint32_t np_start = hnptxfsiz_ & 0xFFFF, np_depth = hnptxfsiz_ >> 16;
    const uint32_t p_start = hptxfsiz_ & 0xFFFF, p_depth = hptxfsiz_ >> 16;
    const uint32_t end = std::max({rx, np_start + np_depth, p_depth ? p_start + p_depth : 0u});
    const char* cite =
        "(RM0090 FIFO RAM allocation, host mode; OTG_FS_GRXFSIZ, "
        "OTG_FS_HNPTXFSIZ, OTG_FS_HPTXFSIZ)";
    if (end > kFifoWords) {
        violation("FIFO layout",
                  format("RX %u words, non-periodic TX %u at %u, periodic TX %u at %u "
                         "end at word %u, %u past the 320 words %s",
                         rx, np_depth, np_start, p_depth, p_start, end, end - kFifoWords, cite));
    }
    auto overlap = [](uint32_t a, uint32_t an, uint32_t b, uint32_t bn) {
        return an > 0 && bn > 0 && a < b + bn && b < a + an;
    };
    if (overlap(0, rx, np_start, np_depth) || overlap(0, rx, p_start, p_depth) ||
        overlap(np_start, np_depth, p_start, p_depth)) {
        violation("FIFO layout",
                  format("areas overlap: RX [0, %u), non-periodic TX [%u, %u), "
                         "periodic TX [%u, %u) %s",
                         rx, np_start, np_start + np_depth, p_start, p_start + p_depth, cite));
    }
    if (rx < 16 || np_depth < 16) {
        violation("FIFO layout", format("RX FIFO %u words, non-periodic TX FIFO %u words: the "
                                        "minimum is 16 %s",
                                        rx, np_depth, cite));
    }
    const uint32_t mps = ch.mps();
    if (ch.is_in() && rx < words_of(mps) + 1) {
        violation("FIFO layout", format("RX FIFO of %u words cannot hold a %u-byte packet and its "
                                        "status word, %u words %s",
                                        rx, mps, words_of(mps) + 1, cite));
    }
    if (!ch.is_in() && np_depth < words_of(mps)) {
        violation("FIFO layout", format("non-periodic TX FIFO of %u words cannot hold a %u-byte "
                                        "packet %s",
                                        np_depth, mps, cite));
    }
}

bool Core::check_channel(int c) {
    Channel& ch = ch_[c];
    if (ch.eptyp() == 1 || ch.eptyp() == 3) {
        violation("periodic", format("channel %d enabled as %s: not modelled (the stick has no "
                                     "periodic endpoints)",
                                     c, ch.eptyp() == 1 ? "isochronous" : "interrupt"));
        return false;
    }
    if ((hcfg_ & HCFG_FSLSPCS) != 1) {
        violation("HCFG.FSLSPCS", format("channel %d enabled with FSLSPCS %u; 01 is the only value "
                                         "for the 48 MHz PHY clock (RM0090 OTG_FS_HCFG)",
                                         c, hcfg_ & HCFG_FSLSPCS));
    }
    const uint32_t frivl = hfir_ & 0xFFFF;
    const uint32_t dev = frivl > kFsFrameClocks ? frivl - kFsFrameClocks : kFsFrameClocks - frivl;
    if (static_cast<uint64_t>(dev) * 1'000'000 > uint64_t{kFsFrameClocks} * 500) {
        violation("HFIR", format("channel %d enabled with FRIVL %u: frames of %.1f us, not 1 ms +- "
                                 "500 ppm (RM0090 OTG_FS_HFIR; USB 2.0 7.1.12)",
                                 c, frivl, frivl * 1e6 / kPhyHz));
    }
    check_fifo_layout(ch);

    const uint32_t mps = ch.mps(), size = ch.xfrsiz(), pkts = ch.pktcnt();
    const char* cite = "(RM0090 OTG_FS_HCTSIZx; host programming model, channel initialization)";
    if (mps == 0 || mps > kFsMaxPacket) {
        violation("HCTSIZ", format("channel %d: MPSIZ %u, a full-speed bulk or control endpoint "
                                   "takes 1..64 (USB 2.0 5.8.3) %s",
                                   c, mps, cite));
        return false;
    }
    const bool setup = ch.dpid() == kDpidSetup;
    if (setup && (ch.is_in() || size != 8 || pkts != 1)) {
        violation("HCTSIZ",
                  format("channel %d: SETUP with %s, XFRSIZ %u, PKTCNT %u; a SETUP is one "
                         "8-byte OUT packet %s",
                         c, ch.is_in() ? "EPDIR IN" : "EPDIR OUT", size, pkts, cite));
    }
    if (size == 0 && pkts != 1) {
        violation("HCTSIZ",
                  format("channel %d: zero-length packet with PKTCNT %u, not 1 %s", c, pkts, cite));
    } else if (size > 0) {
        const uint32_t need = (size + mps - 1) / mps;
        if (ch.is_in() && size % mps != 0) {
            violation("HCTSIZ", format("channel %d: IN XFRSIZ %u is not a multiple of MPSIZ %u "
                                       "(%u bytes short of %u); a device may send a full packet %s",
                                       c, size, mps, need * mps - size, need * mps, cite));
        }
        const bool trailing_zlp = !ch.is_in() && size % mps == 0 && pkts == need + 1;
        if (pkts != need && !trailing_zlp) {
            violation("HCTSIZ", format("channel %d: PKTCNT %u for XFRSIZ %u at MPSIZ %u, which is "
                                       "%u packets %s",
                                       c, pkts, size, mps, need, cite));
        }
    }
    if (pkts == 0)
        return false;
    return true;
}

void Core::count_rearm(int c) {
    Channel& ch = ch_[c];
    if (!ch.last_nak)
        return;
    ch.last_nak = false;
    const int64_t frame = frame_index();
    if (ch.rearm_frame != frame) {
        ch.rearm_frame = frame;
        ch.rearms = 0;
    }
    ++ch.rearms;
    if (ch.rearms == kNakRearmsPerFrame + 1) {
        violation("NAK storm",
                  format("channel %d (address %u endpoint %u) re-enabled %u times after a NAK "
                         "within frame %lld: the core retries a NAKed transaction itself; "
                         "pace the re-arms (USB 2.0 5.8.4, 8.5.1)",
                         c, ch.addr(), ch.ep(), ch.rearms, static_cast<long long>(frame)));
    }
}

void Core::enable_channel(int c) {
    Channel& ch = ch_[c];
    ch.hcchar |= HCCHAR_CHENA;
    ch.hcchar &= ~HCCHAR_CHDIS;
    ch.running = ch.done_pending = ch.finished = ch.halt_pending = false;
    count_rearm(c);
    const bool ok = check_channel(c);
    if (!ok || !(hprt_ & HPRT_PENA)) {
        // Nothing to send on: the core halts the channel.
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
        return;
    }
    ch.running = true;
    ch.xfer_total = ch.xfrsiz();
    ch.queued_bytes = 0;
    if (!ch.is_in() && ch.xfer_total == 0) {
        // A zero-length OUT needs nothing written: its request goes to the queue at once.
        if (queue_used() >= kRequestQueueDepth) {
            violation("request queue overflow",
                      format("channel %d: zero-length OUT with NPTQXSAV 0 (RM0090 "
                             "OTG_FS_HNPTXSTS; host programming model)",
                             c));
        } else {
            tx_.push_back(TxPacket{c, 0, {}});
        }
    }
    ensure_slot();
}

void Core::request_halt(int c) {
    Channel& ch = ch_[c];
    if (!ch.enabled()) {
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
        return;
    }
    if (ch.halt_pending)
        return;
    if (queue_used() >= kRequestQueueDepth) {
        violation("request queue overflow",
                  format("channel %d halted with NPTQXSAV 0: a disable request needs a queue entry "
                         "(RM0090 host programming model, halting a channel)",
                         c));
    }
    // Transactions are whole at slot boundaries, so the channel is between two: it halts now.
    ch.running = false;
    if (ch.is_in()) {
        push_rx(c, kPktstsHalted, 0, 0, nullptr);
        ch.halt_pending = true;
    } else {
        drop_tx_of(c);
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
    }
}

void Core::write_hcchar(int c, uint32_t v) {
    Channel& ch = ch_[c];
    if (v & HCCHAR_CHDIS) {
        if (!ch.enabled()) {
            ch.hcchar = v & ~(HCCHAR_CHENA | HCCHAR_CHDIS);
        } else if (!(v & HCCHAR_CHENA)) {
            violation("CHDIS without CHENA",
                      format("channel %d halted with HCCHAR 0x%08X: a halt writes CHDIS and CHENA "
                             "both 1 (RM0090 host programming model, halting a channel)",
                             c, v));
        }
        request_halt(c);
        return;
    }
    if (v & HCCHAR_CHENA) {
        if (ch.enabled() && ch.is_in() && !ch.done_pending && !ch.finished && !ch.halt_pending) {
            // Slave mode: CHENA on an enabled IN channel queues another IN request (a re-arm
            // after a NAK, a retry after an error, one more packet).
            count_rearm(c);
            if (!ch.running) {
                ch.running = true;
                ensure_slot();
            }
            return;
        }
        if (ch.enabled()) {
            violation(
                "CHENA not halted",
                format("channel %d enabled again while still enabled (%s): re-initialise a "
                       "channel only after XFRC or CHH (RM0090 host programming model)",
                       c,
                       ch.is_in()
                           ? (ch.halt_pending ? "its halt under way" : "after XFRC, not yet halted")
                           : (ch.running ? "its transfer running" : "stopped, not yet halted")));
            return;
        }
        ch.hcchar = v & ~(HCCHAR_CHENA | HCCHAR_CHDIS);
        enable_channel(c);
        return;
    }
    if (!ch.enabled())
        ch.hcchar = v;
}

void Core::drop_tx_of(int c) {
    tx_.erase(std::remove_if(tx_.begin(), tx_.end(), [c](const TxPacket& p) { return p.ch == c; }),
              tx_.end());
    if (tx_partial_ && partial_.ch == c)
        tx_partial_ = false;
}

// ---- FIFOs ----------------------------------------------------------------------------------

uint32_t Core::rx_used() const {
    uint32_t n = static_cast<uint32_t>(rx_data_.size());
    for (const RxEntry& e : rx_)
        n += 1 + static_cast<uint32_t>(e.words.size());
    return n;
}

uint32_t Core::tx_used() const {
    uint32_t n = 0;
    for (const TxPacket& p : tx_)
        n += words_of(p.bytes);
    if (tx_partial_)
        n += words_of(static_cast<uint32_t>(partial_.data.size()));
    return n;
}

uint32_t Core::queue_used() const {
    uint32_t n = static_cast<uint32_t>(tx_.size());
    for (const Channel& ch : ch_) {
        if (ch.running && ch.is_in())
            ++n;
    }
    return n;
}

void Core::push_fifo(int c, uint32_t word) {
    if (c < 0 || c >= USB_OTG_FS_HOST_CHANNELS) {
        violation("TX FIFO push", format("word pushed at FIFO window %d: there are 8 channels", c));
        return;
    }
    Channel& ch = ch_[c];
    if (!ch.running || ch.is_in()) {
        violation("TX FIFO push",
                  format("word 0x%08X pushed to channel %d, which is not an enabled "
                         "OUT channel: enable it first (RM0090 host programming model)",
                         word, c));
        return;
    }
    if ((hnptxsts_value() & 0xFFFF) == 0) {
        violation("TX FIFO overflow",
                  format("word pushed to channel %d with NPTXFSAV 0 (%u words in a %u-word FIFO): "
                         "check HNPTXSTS first (RM0090 OTG_FS_HNPTXSTS; host programming model)",
                         c, tx_used(), tx_depth()));
        return;
    }
    if (tx_partial_ && partial_.ch != c) {
        violation("TX FIFO push", format("word for channel %d pushed into channel %d's unfinished "
                                         "packet (%zu of %u bytes)",
                                         c, partial_.ch, partial_.data.size(), partial_.bytes));
        tx_partial_ = false;
    }
    if (!tx_partial_) {
        const uint32_t left = ch.xfer_total - std::min(ch.queued_bytes, ch.xfer_total);
        const uint32_t size = std::min<uint32_t>(ch.mps(), left);
        if (size == 0) {
            violation("TX FIFO overflow",
                      format("word pushed to channel %d past its transfer of %u bytes (XFRSIZ)", c,
                             ch.xfer_total));
            return;
        }
        partial_ = TxPacket{c, size, {}};
        tx_partial_ = true;
    }
    for (int i = 0; i < 4; ++i)
        partial_.data.push_back(static_cast<uint8_t>(word >> (8 * i)));
    if (partial_.data.size() < partial_.bytes)
        return;
    tx_partial_ = false;
    partial_.data.resize(partial_.bytes);
    if (queue_used() >= kRequestQueueDepth) {
        violation("request queue overflow",
                  format("channel %d: a %u-byte packet completed in the TX FIFO with NPTQXSAV 0; "
                         "the packet is lost (RM0090 OTG_FS_HNPTXSTS; host programming model)",
                         c, partial_.bytes));
        return;
    }
    ch.queued_bytes += partial_.bytes;
    tx_.push_back(std::move(partial_));
    ensure_slot();
}

void Core::push_rx(int c, uint32_t pktsts, uint32_t bcnt, uint32_t dpid, const uint8_t* data) {
    RxEntry e;
    e.status = (pktsts << 17) | (dpid << 15) | (bcnt << 4) | static_cast<uint32_t>(c);
    e.words.resize(words_of(bcnt));
    if (bcnt > 0)
        std::memcpy(e.words.data(), data, bcnt);
    rx_.push_back(std::move(e));
}

uint32_t Core::pop_status() {
    if (gintmsk_ & GINT_RXFLVL) {
        violation("RX FIFO",
                  "GRXSTSP popped with RXFLVL unmasked in GINTMSK: mask it, pop, read "
                  "the packet, unmask (RM0090 host programming model, reading the receive FIFO)");
    }
    if (!rx_data_.empty()) {
        violation("RX FIFO",
                  format("GRXSTSP popped with %zu of the previous packet's %u words "
                         "unread: read all ceil(BCNT/4) words (RM0090 host programming model)",
                         rx_data_.size(), rx_packet_words_));
        rx_data_.clear();
    }
    if (rx_.empty()) {
        violation("RX FIFO", "GRXSTSP popped with nothing in the receive FIFO (RXFLVL 0)");
        return 0;
    }
    RxEntry e = std::move(rx_.front());
    rx_.pop_front();
    rx_data_.assign(e.words.begin(), e.words.end());
    rx_packet_words_ = static_cast<uint32_t>(e.words.size());
    const int c = static_cast<int>(e.status & 0xF);
    const uint32_t pktsts = (e.status >> 17) & 0xF;
    Channel& ch = ch_[c];
    if (pktsts == kPktstsInComplete && ch.done_pending) {
        ch.done_pending = false;
        ch.finished = true;
        ch.hcint |= HCINT_XFRC;
    } else if (pktsts == kPktstsHalted && ch.halt_pending) {
        ch.halt_pending = false;
        ch.finished = false;
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
    }
    ensure_slot();  // room for the next IN
    return e.status;
}

uint32_t Core::pop_data() {
    if (rx_data_.empty()) {
        violation("RX FIFO", rx_.empty()
                                 ? std::string("FIFO word read with nothing in the receive FIFO")
                                 : format("FIFO word read past the packet's %u words "
                                          "(pop GRXSTSP first)",
                                          rx_packet_words_));
        return 0;
    }
    const uint32_t w = rx_data_.front();
    rx_data_.pop_front();
    if (rx_data_.empty())
        ensure_slot();
    return w;
}

// ---- The transaction engine -----------------------------------------------------------------

bool Core::channel_ready(int c) const {
    const Channel& ch = ch_[c];
    if (!ch.running)
        return false;
    if (ch.is_in())
        return rx_depth() >= rx_used() + words_of(ch.mps()) + 2;
    return !tx_.empty() && tx_.front().ch == c;
}

bool Core::work_pending() const {
    for (int c = 0; c < USB_OTG_FS_HOST_CHANNELS; ++c) {
        if (channel_ready(c))
            return true;
    }
    return false;
}

void Core::ensure_slot() {
    if (slot_at_ != 0 || !frames_running_ || !work_pending())
        return;
    const uint64_t s = slot_ns();
    const uint64_t k = (now() - frame_origin_) / s + 1;
    slot_at_ = frame_origin_ + k * s;
    const uint64_t gen = generation_;
    sim::at_ns(slot_at_, [this, gen] {
        if (gen != generation_)
            return;
        slot_at_ = 0;
        run_slot();
        ensure_slot();
        update_irq();
    });
}

void Core::run_slot() {
    refresh();
    if (!frames_running_)
        return;
    for (int i = 1; i <= USB_OTG_FS_HOST_CHANNELS; ++i) {
        const int c = (last_served_ + i) % USB_OTG_FS_HOST_CHANNELS;
        if (!channel_ready(c))
            continue;
        last_served_ = c;
        transact(c);
        break;
    }
}

void Core::transact(int c) {
    Channel& ch = ch_[c];
    ++stats_.transactions;
    if (ch.is_in()) {
        in_transaction(c, ch);
    } else {
        out_transaction(c, ch);
    }
    if (stick_ != nullptr && stick_->wants_unplug()) {
        stick_->clear_unplug_request();
        unplug();
    }
}

void Core::check_control_toggle(int c, const Channel& ch) {
    if (ch.eptyp() != 0)
        return;
    ControlStage& st = control_[ch.addr()];
    if (!st.active)
        return;
    if (!st.dir_known || st.dir_in != ch.is_in()) {
        st.dir_known = true;
        st.dir_in = ch.is_in();
        st.toggle = true;
    }
    const bool toggle = ch.dpid() == kDpidData1;
    if (toggle != st.toggle) {
        violation(
            "data toggle",
            format("channel %d: control %s packet to address %u as DATA%d where DATA%d is "
                   "due: after a SETUP the data stage starts DATA1 and alternates, the "
                   "status stage is DATA1 (USB 2.0 8.5.3; the stick's endpoint 0 takes it)",
                   c, ch.is_in() ? "IN" : "OUT", ch.addr(), toggle ? 1 : 0, st.toggle ? 1 : 0));
    }
}

void Core::control_packet_acked(const Channel& ch) {
    if (ch.eptyp() != 0)
        return;
    ControlStage& st = control_[ch.addr()];
    st.toggle = !st.toggle;
}

void Core::in_transaction(int c, Channel& ch) {
    check_control_toggle(c, ch);
    const bool toggle = ch.dpid() == kDpidData1;
    const uint64_t toggle_errors = stick_ ? stick_->counters().toggle_errors : 0;
    uint8_t packet[kFsMaxPacket];
    uint16_t n = 0;
    Handshake hs = Handshake::kNone;
    if (connected_)
        hs = stick_->in(ch.addr(), ch.ep(), toggle, packet, kFsMaxPacket, n);
    switch (hs) {
        case Handshake::kAck: {
            const uint32_t left = ch.xfrsiz();
            if (n > ch.mps() || n > left) {
                ch.hcint |= HCINT_BBERR;  // the driver's HCTSIZ was reported at CHENA
                ch.running = false;
                return;
            }
            ch.hcint |= HCINT_ACK;
            ch.last_nak = false;
            control_packet_acked(ch);
            push_rx(c, kPktstsInData, n, ch.dpid(), packet);
            stats_.bytes_in += n;
            const uint32_t pkts = ch.pktcnt() - 1;
            const uint32_t dpid = toggle ? kDpidData0 : kDpidData1;
            ch.hctsiz = ((left - n) & HCTSIZ_XFRSIZ) | (pkts << HCTSIZ_PKTCNT_SHIFT) |
                        (dpid << HCTSIZ_DPID_SHIFT);
            if (n < ch.mps() || pkts == 0) {
                push_rx(c, kPktstsInComplete, 0, 0, nullptr);
                ch.running = false;
                ch.done_pending = true;
            }
            return;
        }
        case Handshake::kNak:
            ++stats_.naks;
            ch.hcint |= HCINT_NAK;
            ch.last_nak = true;
            return;
        case Handshake::kStall:
            ch.hcint |= HCINT_STALL;
            ch.running = false;
            return;
        case Handshake::kNone:
            if (stick_ && stick_->counters().toggle_errors != toggle_errors) {
                violation("data toggle",
                          format("channel %d: IN from address %u endpoint %u expected DATA%d, the "
                                 "device sent the other: DTERR (the saved DPID is wrong)",
                                 c, ch.addr(), ch.ep(), toggle ? 1 : 0));
                ch.hcint |= HCINT_DTERR;
            } else {
                ch.hcint |= HCINT_TXERR;
            }
            ch.running = false;
            return;
    }
}

void Core::out_transaction(int c, Channel& ch) {
    const TxPacket& p = tx_.front();
    const bool setup = ch.dpid() == kDpidSetup;
    const bool toggle = ch.dpid() == kDpidData1;
    if (!setup)
        check_control_toggle(c, ch);
    const uint64_t toggle_errors = stick_ ? stick_->counters().toggle_errors : 0;
    Handshake hs = Handshake::kNone;
    if (connected_) {
        if (setup) {
            uint8_t s[8] = {};
            std::memcpy(s, p.data.data(), std::min<size_t>(8, p.data.size()));
            hs = stick_->setup(ch.addr(), s);
        } else {
            hs = stick_->out(ch.addr(), ch.ep(), toggle, p.data.data(),
                             static_cast<uint16_t>(p.bytes));
        }
    }
    if (hs == Handshake::kNone && stick_ && stick_->counters().toggle_errors != toggle_errors) {
        // The device ACKs a packet with the wrong toggle and drops it (USB 2.0 8.6.4).
        violation("data toggle",
                  format("channel %d: OUT to address %u endpoint %u sent as DATA%d, the device "
                         "expected the other: ACKed and dropped (the saved DPID is wrong)",
                         c, ch.addr(), ch.ep(), toggle ? 1 : 0));
        hs = Handshake::kAck;
    }
    switch (hs) {
        case Handshake::kAck: {
            ch.hcint |= HCINT_ACK;
            ch.last_nak = false;
            if (setup) {
                control_[ch.addr()] = ControlStage{true, false, false, true};
            } else {
                control_packet_acked(ch);
            }
            stats_.bytes_out += p.bytes;
            const uint32_t left = ch.xfrsiz() - std::min(p.bytes, ch.xfrsiz());
            const uint32_t pkts = ch.pktcnt() - 1;
            const uint32_t dpid = setup ? kDpidData1 : (toggle ? kDpidData0 : kDpidData1);
            ch.hctsiz = left | (pkts << HCTSIZ_PKTCNT_SHIFT) | (dpid << HCTSIZ_DPID_SHIFT);
            tx_.pop_front();
            if (pkts == 0) {
                ch.running = false;
                ch.hcint |= HCINT_XFRC;
                finish_disable(ch);
            } else if (left == 0 && ch.queued_bytes >= ch.xfer_total) {
                tx_.push_back(TxPacket{c, 0, {}});  // the trailing zero-length packet
            }
            return;
        }
        case Handshake::kNak:
            ++stats_.naks;
            ch.hcint |= HCINT_NAK;
            ch.last_nak = true;
            return;
        case Handshake::kStall:
            ch.hcint |= HCINT_STALL;
            ch.running = false;
            return;
        case Handshake::kNone:
            ch.hcint |= HCINT_TXERR;
            ch.running = false;
            return;
    }
}

void Core::ensure_frame_event() {
    if (frame_event_at_ != 0 || !frames_running_)
        return;
    if (!(gintmsk_ & GINT_SOF) || !(gahbcfg_ & GAHBCFG_GINT))
        return;
    frame_event_at_ = next_frame_ns();
    const uint64_t gen = generation_;
    sim::at_ns(frame_event_at_, [this, gen] {
        if (gen != generation_)
            return;
        frame_event_at_ = 0;
        update_irq();
        ensure_frame_event();
    });
}

void Core::update_irq() {
    if ((gahbcfg_ & GAHBCFG_GINT) && (gintsts_value() & gintmsk_))
        sim::raise_interrupt(OTG_FS_IRQn);
}

// ---- Register access ------------------------------------------------------------------------

bool is_host_register(uint32_t offset) {
    return (offset >= kHcfg && offset < kHprt) || (offset >= kChannelBase && offset < kChannelEnd);
}

uint32_t Core::read(uint32_t offset, uint32_t size) {
    (void)size;
    if (!(sim::peek_register(kRccAhb2enr) & kRccOtgfsen)) {
        violation("unclocked", format("read at offset 0x%03X with RCC AHB2ENR.OTGFSEN clear: reads "
                                      "0 (RM0090 RCC_AHB2ENR)",
                                      offset));
        return 0;
    }
    if (soft_reset_running() && offset != kGrstctl) {
        violation("during soft reset",
                  format("read at offset 0x%03X %.0f ns before the core cleared CSRST (RM0090 "
                         "OTG_FS_GRSTCTL)",
                         offset, static_cast<double>(soft_reset_until_ - now())));
    }
    refresh();
    if (is_host_register(offset) && !host_mode()) {
        violation("mode mismatch",
                  format("host register at offset 0x%03X read in device mode "
                         "(CMOD 0): MMIS (RM0090 CSR memory map; OTG_FS_GUSBCFG FHMOD takes "
                         "25 ms)",
                         offset));
        gintsts_latched_ |= GINT_MMIS;
    }
    if (offset >= kFifoBase) {
        const uint32_t w = pop_data();
        update_irq();
        return w;
    }
    uint32_t v = 0;
    bool status = true;  // a value the core changes by itself
    switch (offset) {
        case kGotgctl:
            v = gotgctl_;
            break;
        case kGotgint:
            v = 0;
            break;
        case kGahbcfg:
            v = gahbcfg_;
            status = false;
            break;
        case kGusbcfg:
            v = gusbcfg_;
            status = false;
            break;
        case kGrstctl:
            v = grstctl_value();
            break;
        case kGintsts:
            v = gintsts_value();
            break;
        case kGintmsk:
            v = gintmsk_;
            status = false;
            break;
        case kGrxstsr:
            v = rx_.empty() ? 0 : rx_.front().status;
            break;
        case kGrxstsp:
            v = pop_status();
            update_irq();
            return v;
        case kGrxfsiz:
            v = grxfsiz_;
            status = false;
            break;
        case kHnptxfsiz:
            v = hnptxfsiz_;
            status = false;
            break;
        case kHnptxsts:
            v = hnptxsts_value();
            break;
        case kGccfg:
            v = gccfg_;
            status = false;
            break;
        case kCid:
            v = kResetCid;
            status = false;
            break;
        case kHptxfsiz:
            v = hptxfsiz_;
            status = false;
            break;
        case kHcfg:
            v = hcfg_;
            status = false;
            break;
        case kHfir:
            v = hfir_;
            status = false;
            break;
        case kHfnum:
            v = hfnum_value();
            if (frames_running_)
                return v;  // FTREM counts PHY clocks
            break;
        case kHptxsts:
            v = (8u << 16) | (hptxfsiz_ >> 16);
            break;
        case kHaint:
            v = haint_value();
            break;
        case kHaintmsk:
            v = haintmsk_;
            status = false;
            break;
        case kHprt:
            v = hprt_value();
            break;
        case kPcgcctl:
            v = pcgcctl_;
            status = false;
            break;
        default:
            if (offset >= kChannelBase && offset < kChannelEnd) {
                const Channel& ch = ch_[(offset - kChannelBase) / kChannelStride];
                switch ((offset - kChannelBase) % kChannelStride) {
                    case kHcchar:
                        v = ch.hcchar;
                        break;
                    case kHcint:
                        v = ch.hcint;
                        break;
                    case kHcintmsk:
                        v = ch.hcintmsk;
                        status = false;
                        break;
                    case kHctsiz:
                        v = ch.hctsiz;
                        break;
                    default:
                        status = false;
                        break;
                }
            } else {
                status = false;
            }
            break;
    }
    const uint64_t h = status ? horizon() : kNever;
    if (h > now())
        sim::stable_until(h);
    return v;
}

void Core::write(uint32_t offset, uint32_t size, uint32_t value) {
    (void)size;
    if (!(sim::peek_register(kRccAhb2enr) & kRccOtgfsen)) {
        violation("unclocked", format("write of 0x%08X at offset 0x%03X with RCC AHB2ENR.OTGFSEN "
                                      "clear: lost (RM0090 RCC_AHB2ENR)",
                                      value, offset));
        return;
    }
    if (soft_reset_running()) {
        violation("during soft reset",
                  format("write at offset 0x%03X %.0f ns before the core cleared CSRST (RM0090 "
                         "OTG_FS_GRSTCTL)",
                         offset, static_cast<double>(soft_reset_until_ - now())));
    }
    refresh();
    if (is_host_register(offset) && !host_mode()) {
        violation("mode mismatch",
                  format("host register at offset 0x%03X written in device mode "
                         "(CMOD 0): MMIS (RM0090 CSR memory map; OTG_FS_GUSBCFG FHMOD takes "
                         "25 ms)",
                         offset));
        gintsts_latched_ |= GINT_MMIS;
    }
    if (offset >= kFifoBase) {
        push_fifo(static_cast<int>((offset - kFifoBase) / kFifoStride), value);
        update_irq();
        return;
    }
    switch (offset) {
        case kGotgctl:
            gotgctl_ = (gotgctl_ & ~0xFu) | (value & 0xFu);
            break;
        case kGotgint:
            break;
        case kGahbcfg:
            gahbcfg_ = value & 0x181u;
            ensure_frame_event();
            break;
        case kGusbcfg: {
            const uint32_t force = value & (GUSBCFG_FHMOD | GUSBCFG_FDMOD);
            if (force != (gusbcfg_ & (GUSBCFG_FHMOD | GUSBCFG_FDMOD))) {
                const bool to_host = force == GUSBCFG_FHMOD;
                const bool to_device = force == GUSBCFG_FDMOD || force == 0;  // ID pin high
                if (to_host || to_device) {
                    mode_pending_ = true;
                    mode_pending_host_ = to_host;
                    mode_at_ = now() + kForceModeNs;
                }
            }
            gusbcfg_ = value;
            break;
        }
        case kGrstctl:
            grstctl_ = value & (GRSTCTL_TXFNUM | GRSTCTL_RXFFLSH | GRSTCTL_TXFFLSH);
            if (value & GRSTCTL_CSRST)
                soft_reset();
            if (value & (GRSTCTL_RXFFLSH | GRSTCTL_TXFFLSH))
                flush_until_ = now() + kFlushNs;
            if (value & GRSTCTL_RXFFLSH) {
                check_flush(true);
                flush_rx();
            }
            if (value & GRSTCTL_TXFFLSH) {
                const uint32_t txfnum = (value & GRSTCTL_TXFNUM) >> 6;
                if (txfnum == 0 || txfnum == 0x10) {
                    check_flush(false);
                    flush_tx();
                }
            }
            break;
        case kGintsts:
            gintsts_latched_ &= ~(value & kGintstsW1c);
            if (value & GINT_SOF)
                sof_ack_index_ = frame_index();
            break;
        case kGintmsk:
            gintmsk_ = value;
            ensure_frame_event();
            break;
        case kGrxfsiz:
            grxfsiz_ = value & 0xFFFF;
            break;
        case kHnptxfsiz:
            hnptxfsiz_ = value;
            break;
        case kGccfg:
            gccfg_ = value & 0x003D0000u;
            break;
        case kHptxfsiz:
            hptxfsiz_ = value;
            break;
        case kHcfg:
            hcfg_ = value & 0x3u;
            break;
        case kHfir:
            if (!(hprt_ & HPRT_PENA)) {
                violation("HFIR", format("HFIR written (0x%08X) before the port is enabled: the "
                                         "core works it out at the port's enable and ignores this "
                                         "(RM0090 OTG_FS_HFIR: only after PENA is set)",
                                         value));
                break;
            }
            if (hfir_programmed_ && (value & 0xFFFF) != hfir_) {
                violation("HFIR", format("FRIVL changed from %u to %u after its initial "
                                         "configuration (RM0090 OTG_FS_HFIR: do not change "
                                         "it after the initial configuration)",
                                         hfir_, value & 0xFFFF));
            }
            hfir_ = value & 0xFFFF;
            hfir_programmed_ = true;
            if (frames_running_) {
                // The new interval counts from the start of the current frame.
                const int64_t k = frame_index();
                frame_origin_ += static_cast<uint64_t>(k - frame_base_) * frame_ns_;
                frame_base_ = k;
                const uint32_t frivl = hfir_ == 0 ? kFsFrameClocks : hfir_;
                frame_ns_ = static_cast<uint64_t>(frivl) * 1'000'000'000u / kPhyHz;
            }
            break;
        case kHaintmsk:
            haintmsk_ = value & 0xFF;
            break;
        case kHprt:
            write_hprt(value);
            break;
        case kPcgcctl:
            pcgcctl_ = value & 0x13u;
            break;
        default:
            if (offset >= kChannelBase && offset < kChannelEnd) {
                const int c = static_cast<int>((offset - kChannelBase) / kChannelStride);
                Channel& ch = ch_[c];
                switch ((offset - kChannelBase) % kChannelStride) {
                    case kHcchar:
                        write_hcchar(c, value);
                        break;
                    case kHcint:
                        ch.hcint &= ~(value & kHcintMask);
                        break;
                    case kHcintmsk:
                        ch.hcintmsk = value & kHcintMask;
                        break;
                    case kHctsiz:
                        if (ch.enabled()) {
                            violation(
                                "HCTSIZ written while enabled",
                                format(
                                    "channel %d: HCTSIZ 0x%08X written while the channel "
                                    "is enabled; ignored (RM0090 host programming model, channel "
                                    "initialization)",
                                    c, value));
                            break;
                        }
                        ch.hctsiz = value & 0x7FFFFFFFu;
                        break;
                    default:
                        break;
                }
            }
            break;
    }
    update_irq();
}

// ---- Socket ---------------------------------------------------------------------------------

void Core::reset_all() {
    const uint64_t gen = generation_ + 1;
    *this = Core{};
    generation_ = gen;  // events of the last run, if any survived, stay void
}

void Core::insert(UsbStick* stick) {
    if (plugged_)
        unplug();
    stick_ = stick;
}

void Core::plug() {
    if (plugged_ || stick_ == nullptr)
        return;
    plugged_ = true;
    refresh();
    update_irq();
}

void Core::unplug() {
    if (!plugged_)
        return;
    plugged_ = false;
    refresh();
    update_irq();
}

void Core::set_overcurrent(bool on) {
    sim::set_input(Port::D, 5, !on);
}

Stats Core::stats() {
    Stats s = stats_;
    s.sofs = sofs_closed_;
    if (frames_running_)
        s.sofs += static_cast<uint64_t>(frame_index() - frame_base_ + 1);
    return s;
}

}  // namespace

void reset() {
    core().reset_all();
    sim::attach_peripheral(USB_OTG_FS_BASE, kWindowSize, &core());
    sim::set_input(Port::D, 5, true);  // the fault flag's pull-up: no over-current
}

void insert(sim::UsbStick* stick) {
    core().insert(stick);
}
void plug() {
    core().plug();
}
void unplug() {
    core().unplug();
}
bool plugged() {
    return core().plugged();
}
void set_overcurrent(bool on) {
    core().set_overcurrent(on);
}
Stats stats() {
    return core().stats();
}
bool stick_powered() {
    return core().stick_powered();
}

}  // namespace sim::otgfs
