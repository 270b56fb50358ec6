// The OTG FS host-mode register model: register access, port, frames and the rules on them
// (see sim/otgfs.h for the behaviour and the manual's place of each rule).
#include "sim/otgfs.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "sim/sim.h"
#include "stm32f4/core.h"

namespace sim::otgfs {
namespace detail {

// Models the core without a clock tick of its own: state that depends on time is stored as an
// instant or an origin, and worked out when someone asks. Register accesses arrive at read() and
// write(), which check clock, reset and mode, then call refresh() so that socket power and
// connection are current before the register itself is handled. Breaches of the manual's rules go
// to violation(). Port writes start and stop the frames, and frame numbers, SOF flags and SOF
// counts are derived from the frame origin. The free functions at the end forward to one shared
// Core, and reset() must run first because it attaches that object to the bus.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// The object lives at one address for the whole run. reset_all() assigns into it, so the pointer
// given to attach_peripheral() and the `this` held by scheduled events stay valid across resets.
Core& core() {
    static Core c;
    return c;
}

// ---- Rules ----------------------------------------------------------------------------------

void Core::violation(const char* rule, const std::string& detail) {
    // The count is kept per rule name, not per text: both lengths of "port reset short" draw on
    // the same allowance. Counting goes on after the reports stop.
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
    // A forced mode change takes effect here, at the first query after its delay. Nothing is
    // scheduled for it, so code that needs the mode must ask host_mode() and not read host_, which
    // may be out of date.
    if (mode_pending_ && now() >= mode_at_) {
        mode_pending_ = false;
        host_ = mode_pending_host_;
    }
    return host_;
}

bool Core::vbus_on() {
    // PC0 drives the switch's active-low enable; an input pin does not drive it.
    const uint32_t moder = sim::peek_register(GPIOC_BASE);
    // Each pin has two mode bits in MODER and PC0 has the lowest pair; 01 is general-purpose
    // output.
    const bool pc0_output = (moder & 3u) == 1u;
    return host_mode() && (hprt_ & HPRT_PPWR) != 0 && pc0_output && !sim::pin_level(Port::C, 0);
}

// Brings stick power and then the connection in line with the socket, PC0, PPWR and the mode. It
// acts on changes only, so it can be called at every access: power_on() runs once per rise of
// VBUS. Power is settled first because the connection depends on it, so one call can carry a plug
// through to PCDET, or an unplug through to DISCINT.
void Core::refresh() {
    const bool powered = stick_ != nullptr && plugged_ && vbus_on();
    if (powered && !stick_powered_) {
        stick_powered_ = true;
        stick_->power_on();
    } else if (!powered && stick_powered_) {
        stick_powered_ = false;
    }
    // The stick may have power and still go unseen: without PWRDWN set in GCCFG the transceiver is
    // off and no connect is detected.
    const bool can_connect = stick_powered_ && (gccfg_ & GCCFG_PWRDWN) != 0;
    if (can_connect && !connected_) {
        connect();
        update_irq();
    } else if (!can_connect && connected_) {
        disconnect();
        update_irq();
    }
    ensure_line_sample();
}

// VBUS follows PC0, which the firmware drives without a word to this model: while a stick is
// in the socket the model looks at the line by itself, so that a connect or a disconnect
// raises its interrupt while the firmware sleeps. Once a slot while it waits for the
// connect; once a frame while connected (a stick's pull-up fades with VBUS over a good part
// of a millisecond anyway), which keeps a long run's cost down.
void Core::ensure_line_sample() {
    // A nonzero line_sample_at_ means a sample is already scheduled. Without this test each
    // refresh(), and so each register access, would start another chain of events.
    if (line_sample_at_ != 0 || stick_ == nullptr || !plugged_)
        return;
    line_sample_at_ = now() + (connected_ ? kFrameNsNominal : kLineSampleNs);
    const uint64_t epoch = line_epoch_;
    sim::at_ns(line_sample_at_, [this, epoch] {
        // reset_all() raises line_epoch_, so a sample scheduled before the reset ends here and
        // leaves the new state alone.
        if (epoch != line_epoch_)
            return;
        // Cleared before refresh(), which ends in ensure_line_sample() and would otherwise take
        // this sample as still pending and let the chain die.
        line_sample_at_ = 0;
        refresh();
    });
}

// Gives the earliest instant at which a status register may change without a firmware write.
// read() passes it on as a promise that the value holds until then, so a new timed effect that
// shows in a status register needs its term here. Returning now() means no promise at all.
uint64_t Core::horizon() {
    // What waits in the receive FIFO is the firmware's next step, whatever register its loop
    // reads besides: a promise on another one would let the board jump past its reaction.
    if (!rx_.empty() || !rx_data_.empty())
        return now();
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
    // While the port is disabled the number stands still at the last frame; it is -1 until the
    // first frame has run.
    if (!frames_running_)
        return frozen_index_;
    // Whole intervals since the origin, added to the base: with base 0 and 1,000,000 ns frames,
    // 2.5 ms after the origin gives frame 2.
    return frame_base_ + static_cast<int64_t>((now() - frame_origin_) / frame_ns_);
}

uint64_t Core::next_frame_ns() {
    // The +1 makes the result lie strictly after now(). Exactly on a boundary, 2,000,000 ns after
    // the origin with 1,000,000 ns frames, k is 3 and not 2.
    const uint64_t k = (now() - frame_origin_) / frame_ns_ + 1;
    return frame_origin_ + k * frame_ns_;
}

void Core::start_frames() {
    const uint32_t frivl = hfir_ & 0xFFFF;
    // FRIVL counts 48 MHz PHY clocks: 48000 gives 48000 * 10^9 / 48,000,000 = 1,000,000 ns. The
    // multiplication comes first, in 64 bits, to keep the precision. A zero FRIVL falls back to
    // the nominal frame, which also avoids a division by zero in frame_index().
    frame_ns_ =
        frivl == 0 ? kFrameNsNominal : static_cast<uint64_t>(frivl) * 1'000'000'000u / kPhyHz;
    frame_origin_ = now();
    // Numbering goes on after the last frozen frame, so the index never repeats across a port
    // reset; the initial -1 makes the first frame 0.
    frame_base_ = frozen_index_ + 1;
    frames_running_ = true;
    ensure_frame_event();
}

void Core::stop_frames() {
    if (!frames_running_)
        return;
    // Must be taken while frames_running_ is still true, since frame_index() afterwards returns
    // the old frozen value.
    frozen_index_ = frame_index();
    // The frame under way counts too, as its SOF went out at its start: base 0 and frozen index 4
    // add 5.
    sofs_closed_ += static_cast<uint64_t>(frozen_index_ - frame_base_ + 1);
    frames_running_ = false;
    slot_at_ = 0;
    ++generation_;  // pending slot and frame events are void
    frame_event_at_ = 0;
}

// ---- Port -----------------------------------------------------------------------------------

void Core::connect() {
    connected_ = true;
    // PCDET alone raises the port interrupt, through gintsts_value(). The port is not enabled yet;
    // that waits for the end of a reset in write_hprt().
    hprt_ |= HPRT_PCDET;
    if (hprt_ & HPRT_PRST)
        stick_->bus_reset();  // it sees the rest of the SE0 as its reset
}

void Core::disconnect() {
    connected_ = false;
    // PCDET is not touched, so a connect the firmware has not acknowledged remains visible next to
    // DISCINT.
    gintsts_latched_ |= GINT_DISCINT;
    if (hprt_ & HPRT_PENA)
        disable_port(true);
}

void Core::enable_port() {
    // The interval has to be settled before start_frames(), which reads hfir_. With the reset
    // value of 60000 clocks the frames would last 1.25 ms instead of 1 ms.
    hprt_ |= HPRT_PENA | HPRT_PENCHNG;
    // The core works FRIVL out from FSLSPCS unless the firmware programs it (HFIR).
    if (!hfir_programmed_)
        hfir_ = kFsFrameClocks;
    start_frames();
}

// Channels are left as they are: still enabled, their requests posted, nothing carried out
// while no frames run. The firmware flushes them (CHDIS alone) or resets the core.
void Core::disable_port(bool by_core) {
    hprt_ &= ~HPRT_PENA;
    // PENCHNG reports only a disable the core made itself, here after a disconnect. When the
    // firmware's own HPRT write disables the port, no change flag is raised.
    if (by_core)
        hprt_ |= HPRT_PENCHNG;
    stop_frames();
}

// Stored bits and live status are joined here: connection, speed and line state are never kept in
// hprt_ but follow from connected_ and PRST.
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
    // The read-only status bits betray a value that was read back. An enabled idle port reads
    // 0x00021405; writing that back matches in those bits and is reported. Writing 0x00001004 has
    // them all 0, counts as a deliberate disable and passes without a report.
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
    // These flags are cleared by writing 1, while the control bits below are replaced as a whole.
    // A write that leaves out PPWR therefore turns the port's power off.
    hprt_ &= ~(v & (HPRT_PCDET | HPRT_PENCHNG | HPRT_POCCHNG));
    const bool was_prst = (hprt_ & HPRT_PRST) != 0;
    hprt_ = (hprt_ & ~(HPRT_PRES | HPRT_PSUSP | HPRT_PRST | HPRT_PPWR | HPRT_PTCTL)) |
            (v & (HPRT_PRES | HPRT_PSUSP | HPRT_PRST | HPRT_PPWR | HPRT_PTCTL));
    // PENA is also cleared by writing 1; writing it cannot enable the port, which happens only at
    // the end of a reset.
    if ((v & HPRT_PENA) && (hprt_ & HPRT_PENA))
        disable_port(false);
    // The write may have changed PPWR and with it VBUS, so connected_ must be brought up to date
    // before the reset edges below rely on it.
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
        // An enabled port stops its frames for the reset and gets PENA back when PRST falls.
        if (hprt_ & HPRT_PENA)
            disable_port(false);
        if (connected_)
            stick_->bus_reset();
    } else if (!prst && was_prst) {
        const uint64_t held = now() - prst_at_;
        // Two limits, one report at most: 3 ms is 7 ms short of the core's 10 ms, 12 ms passes
        // that but is 38 ms short of the 50 ms for a root port. Too short a pulse is only
        // reported; a connected port is enabled all the same.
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
        // A channel's bit follows its own flags and mask and cannot be cleared in HAINT: channel 2
        // with an unmasked XFRC gives 0x4 until HCINT is cleared.
        if (ch_[c].hcint & ch_[c].hcintmsk)
            v |= 1u << c;
    }
    return v;
}

uint32_t Core::gintsts_value() {
    // Only the write-1-to-clear events are latched. The other flags are derived from current state
    // on each call, so they fall only when their cause goes.
    uint32_t v = gintsts_latched_ & kGintstsW1c & ~GINT_SOF;
    if (host_mode())
        v |= GINT_CMOD;
    // SOF is set when a frame has begun since the last acknowledgement. After an acknowledgement
    // in frame 7 it stays clear until frame 8, and several missed frames show as one flag.
    if (frame_index() > sof_ack_index_)
        v |= GINT_SOF;
    if (!rx_.empty())
        v |= GINT_RXFLVL;
    const uint32_t used = tx_used();
    // TXFELVL chooses between completely empty and half empty. At the reset depth of 512 words the
    // half level is reached at 256 words or fewer.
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
    // The firmware can shrink the FIFO while words are in it; without the clamp the unsigned
    // difference would wrap to a huge free space.
    const uint32_t fsav = used >= depth ? 0 : depth - used;
    const uint32_t q = queue_used();
    const uint32_t qsav = q >= kRequestQueueDepth ? 0 : kRequestQueueDepth - q;
    uint32_t top = 0;
    if (!queue_.empty())
        top = static_cast<uint32_t>(queue_.front().ch) << 3;  // CHNUM of the top entry
    // With depth 512, 16 words used, two requests queued and channel 1 at the head, this is
    // 0x080601F0: channel 1, 6 free requests, 496 free words.
    return (top << 24) | (qsav << 16) | std::min<uint32_t>(fsav, 0xFFFF);
}

uint32_t Core::grstctl_value() {
    uint32_t v = grstctl_ & GRSTCTL_TXFNUM;
    if (soft_reset_running()) {
        v |= GRSTCTL_CSRST;
    } else {
        v |= GRSTCTL_AHBIDL;
    }
    // The flush bits clear themselves when the time is up, for firmware that polls them. The FIFO
    // contents are already gone at the write.
    if (now() < flush_until_)
        v |= grstctl_ & (GRSTCTL_RXFFLSH | GRSTCTL_TXFFLSH);
    return v;
}

uint32_t Core::hfnum_value() {
    // FRNUM has 14 bits and wraps after 0x3FFF, which is also what it reads before the first
    // frame, when the index is -1.
    const uint32_t frnum = static_cast<uint32_t>(frame_index()) & 0x3FFF;
    if (!frames_running_)
        return frnum;
    const uint64_t into = (now() - frame_origin_) % frame_ns_;
    const uint64_t clocks = into * kPhyHz / 1'000'000'000u;
    const uint32_t frivl = hfir_ & 0xFFFF;
    // FTREM counts down: 250,000 ns into a 1 ms frame are 12000 clocks, which leaves 36000. The
    // clamp matters when HFIR is 0, as the frames then run at the nominal length while FRIVL is 0.
    const uint32_t ftrem = clocks >= frivl ? 0 : static_cast<uint32_t>(frivl - clocks);
    return (ftrem << 16) | frnum;
}

void Core::soft_reset() {
    // The state machines, interrupts and FIFOs; configuration registers stay.
    soft_reset_until_ = now() + kSoftResetNs;
    gintsts_latched_ = 0;
    flush_rx();
    flush_tx();
    // flush_tx() removes only OUT packets, so the IN tokens still queued have to be dropped here.
    queue_.clear();
    for (Channel& ch : ch_)
        ch = Channel{};
    // Has to come before hprt_ is cleared, because PENA tells whether the port was enabled.
    // stop_frames() also sets the frozen index that the SOF acknowledgement below copies, so no
    // old SOF shows after the reset.
    if (hprt_ & HPRT_PENA)
        stop_frames();
    hprt_ = 0;
    // Cleared directly, so that the refresh() below finds nothing to disconnect and does not latch
    // DISCINT for a reset the firmware asked for. That refresh() also takes the stick's power
    // away, since PPWR is now 0.
    connected_ = false;
    sof_ack_index_ = frozen_index_;
    ++generation_;
    slot_at_ = 0;
    frame_event_at_ = 0;
    refresh();
}

// Only channels of the flushed direction matter: IN for the receive FIFO, OUT for the transmit
// FIFO. The first enabled one is reported and ends the search, and the caller flushes regardless.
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
    // An IN token has no data in the TX FIFO, so it survives the flush and keeps its place in the
    // queue.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [](const Request& r) { return !r.in; }),
                 queue_.end());
    tx_partial_ = false;
    for (Channel& ch : ch_)
        ch.queued_bytes = 0;
}

// ---- Register access ------------------------------------------------------------------------

static bool is_host_register(uint32_t offset) {
    // HPRT is left out of the range, so touching it in device mode raises no MMIS; write_hprt()
    // has its own check for PPWR.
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
    // GRSTCTL may be read during the reset, since polling CSRST there is how the firmware learns
    // that it has ended. write() makes no such exception.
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
        // All FIFO windows read the same receive FIFO, so the offset does not matter. The read
        // consumes a word, hence it returns before any promise of a stable value is made.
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
            // GRXSTSR only looks at the head entry, while GRXSTSP below removes it and so may
            // change RXFLVL and the interrupt.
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
            // The periodic side always reads as free: 8 queue places and the full FIFO depth,
            // 0x00080200 with the reset HPTXFSIZ. PTXFE in gintsts_value() agrees with this.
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
    // Plain configuration changes only by a firmware write, so its value is promised without
    // limit.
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
            // Only a change of the force bits starts the delay; writing GUSBCFG again with the
            // same ones does not restart it. With both bits set neither mode is chosen, and the
            // present or pending one stands.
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
                // 0 selects the non-periodic FIFO and 0x10 all of them. With another number
                // nothing is flushed, though TXFFLSH still reads busy for the usual time.
                if (txfnum == 0 || txfnum == 0x10) {
                    check_flush(false);
                    flush_tx();
                }
            }
            break;
        case kGintsts:
            gintsts_latched_ &= ~(value & kGintstsW1c);
            // SOF is derived from the frame number, so it is acknowledged by remembering the
            // current frame rather than by clearing a latched bit.
            if (value & GINT_SOF)
                sof_ack_index_ = frame_index();
            break;
        case kGintmsk:
            gintmsk_ = value & kGintmskBits;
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
            // From now on enable_port() keeps this interval. The flag outlasts a soft reset, as
            // hfir_ does, and only reset_all() clears it.
            hfir_programmed_ = true;
            if (frames_running_) {
                // The new interval counts from the start of the current frame.
                const int64_t k = frame_index();
                // Moves the origin to the start of the current frame and makes that frame the
                // base. At 3.4 ms with 1 ms frames these become 3 ms and 3. Otherwise the new
                // length would be applied to past frames too, and the frame number would jump.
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
    // Almost any write can change a flag or a mask, so the interrupt line is worked out again
    // here. Cases that ignore the value break out of the switch and pass here as well.
    update_irq();
}

// ---- Socket ---------------------------------------------------------------------------------

void Core::reset_all() {
    // The assignment below would set both counters back to 0, where they could match an old event.
    // The stick pointer is lost too, so insert() and plug() have to follow a reset.
    const uint64_t gen = generation_ + 1;
    const uint64_t epoch = line_epoch_ + 1;
    *this = Core{};
    generation_ = gen;  // events of the last run, if any survived, stay void
    line_epoch_ = epoch;
}

// The old stick is pulled first, while stick_ still points to it. The new one is not in the socket
// until plug(); the pointer is only borrowed, so the stick must outlive its use here.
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
    // The switch's fault flag is active low, hence the inversion. Only the pin changes; HPRT is
    // not affected.
    sim::set_input(Port::D, 5, !on);
}

Stats Core::stats() {
    Stats s = stats_;
    // Frames are not counted one by one: finished runs are in sofs_closed_, and the running one is
    // added from its frame numbers, the current frame included.
    s.sofs = sofs_closed_;
    if (frames_running_)
        s.sofs += static_cast<uint64_t>(frame_index() - frame_base_ + 1);
    return s;
}

}  // namespace detail

void reset() {
    detail::core().reset_all();
    sim::attach_peripheral(USB_OTG_FS_BASE, detail::kWindowSize, &detail::core());
    sim::set_input(Port::D, 5, true);  // the fault flag's pull-up: no over-current
}

void insert(sim::UsbStick* stick) {
    detail::core().insert(stick);
}
void plug() {
    detail::core().plug();
}
void unplug() {
    detail::core().unplug();
}
bool plugged() {
    return detail::core().plugged();
}
void set_overcurrent(bool on) {
    detail::core().set_overcurrent(on);
}
Stats stats() {
    return detail::core().stats();
}
// Unlike plugged(), this refreshes the model first, so a change of PC0 since the last register
// access is taken into account.
bool stick_powered() {
    return detail::core().stick_powered();
}

}  // namespace sim::otgfs
