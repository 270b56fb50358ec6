// The OTG FS model's channels, FIFOs and transaction engine: what moves packets to and from the
// stick, slot by slot (see sim/otgfs.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "sim/sim.h"
#include "stm32f4/core.h"

namespace sim::otgfs::detail {

// ---- Channels -------------------------------------------------------------------------------

void Core::check_fifo_layout(const Channel& ch) {
    // Only called from check_channel as a channel is enabled, so sizes may pass through odd values
    // while the firmware sets them up. Nothing here stops the transfer: each broken rule is
    // reported and the channel goes on.
    const uint32_t rx = rx_depth();
    const uint32_t np_start = hnptxfsiz_ & 0xFFFF, np_depth = hnptxfsiz_ >> 16;
    const uint32_t p_start = hptxfsiz_ & 0xFFFF, p_depth = hptxfsiz_ >> 16;
    // A periodic TX area of depth 0 takes no part, whatever start address its register holds. With
    // RX 128 words and a non-periodic TX area of 64 words at 128, end is 192, well within the 320.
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
    // Areas are half-open ranges, so neighbours may touch: RX [0, 128) and TX [128, 192) do not
    // overlap because 128 < 0 + 128 is false. An empty area overlaps nothing.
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
    // These two checks depend on the channel's own packet size, so a layout that passes the
    // 16-word minimum can still fail here: a 64-byte IN packet takes 16 data words plus one status
    // word, 17 in all.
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

// Returns false only for what the engine cannot carry out: a periodic type, an MPSIZ outside
// 1..64, or PKTCNT 0. Other mistakes are reported and the transfer still runs, so that the driver
// also meets their consequences.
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
    // Compares in parts per million without division: 500 ppm of 48000 is 24 clocks, so FRIVL
    // 47976 to 48024 passes. The 64-bit product matters, as a FRIVL of 0 gives 48000 * 1,000,000,
    // which does not fit in 32 bits.
    if (static_cast<uint64_t>(dev) * 1'000'000 > uint64_t{kFsFrameClocks} * 500) {
        violation("HFIR", format("channel %d enabled with FRIVL %u: frames of %.1f us, not 1 ms +- "
                                 "500 ppm (RM0090 OTG_FS_HFIR; USB 2.0 7.1.12)",
                                 c, frivl, frivl * 1e6 / kPhyHz));
    }
    check_fifo_layout(ch);

    const uint32_t mps = ch.mps(), size = ch.xfrsiz(), pkts = ch.pktcnt();
    const char* cite = "(RM0090 OTG_FS_HCTSIZx; host programming model, channel initialization)";
    // Has to come before the packet count below, which divides by mps.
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
        // Rounds up to whole packets: 130 bytes at MPSIZ 64 need 3. For an IN that size is also
        // reported, being 62 bytes short of 192.
        const uint32_t need = (size + mps - 1) / mps;
        if (ch.is_in() && size % mps != 0) {
            violation("HCTSIZ", format("channel %d: IN XFRSIZ %u is not a multiple of MPSIZ %u "
                                       "(%u bytes short of %u); a device may send a full packet %s",
                                       c, size, mps, need * mps - size, need * mps, cite));
        }
        // An OUT of 128 bytes at MPSIZ 64 may ask for 3 packets instead of 2; out_transaction then
        // adds the empty third one itself. With 130 bytes the last packet is already short, so an
        // extra one is reported.
        const bool trailing_zlp = !ch.is_in() && size % mps == 0 && pkts == need + 1;
        if (pkts != need && !trailing_zlp) {
            violation("HCTSIZ", format("channel %d: PKTCNT %u for XFRSIZ %u at MPSIZ %u, which is "
                                       "%u packets %s",
                                       c, pkts, size, mps, need, cite));
        }
    }
    // A transaction subtracts one from PKTCNT, so a transfer that started from 0 would wrap around
    // instead of ending.
    if (pkts == 0)
        return false;
    return true;
}

// Called for each accepted CHENA, before the request is posted. Only the first CHENA after a NAK
// counts, because last_nak is consumed here and an ACK clears it too; requests for further packets
// of a flowing transfer cost nothing.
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
    // Tests for equality so that one frame gives one report per channel: the fifth re-arm reports,
    // the sixth and later ones in that frame do not.
    if (ch.rearms == kNakRearmsPerFrame + 1) {
        violation("NAK storm",
                  format("channel %d (address %u endpoint %u) given a new request after a NAK "
                         "%u times within frame %lld, more than %u: a device that NAKs is busy "
                         "(USB 2.0 8.5.1), and asking again in every slot spends the bus and "
                         "the CPU; pace the re-arms to the frame",
                         c, ch.addr(), ch.ep(), ch.rearms, static_cast<long long>(frame),
                         kNakRearmsPerFrame));
    }
}

// Shared by the first CHENA of an IN channel and by every further one. A request that finds the
// queue full is dropped, but the channel stays enabled, so the firmware has to write CHENA again
// to get its token.
void Core::post_in_request(int c) {
    if (queue_used() >= kRequestQueueDepth) {
        violation("request queue overflow",
                  format("channel %d: CHENA with NPTQXSAV 0: its IN request is lost (RM0090 "
                         "OTG_FS_HNPTXSTS; host programming model, slave mode: each CHENA "
                         "queues one request)",
                         c));
        return;
    }
    queue_.push_back(Request{c, true, 0, {}});
    ++stats_.in_requests;
    ensure_slot();
}

void Core::enable_channel(int c) {
    Channel& ch = ch_[c];
    ch.hcchar |= HCCHAR_CHENA;
    ch.hcchar &= ~HCCHAR_CHDIS;
    // The flags follow a channel through its life: running while requests may be carried out,
    // done_pending from the last IN packet until its completion word is popped, finished from then
    // until the halt, halt_pending until the halt word is popped, stopped_by_error after a failed
    // transaction. last_nak is left alone here, so a halt and a new enable after a NAK still count
    // as a re-arm.
    ch.running = ch.done_pending = ch.finished = ch.halt_pending = ch.stopped_by_error = false;
    count_rearm(c);
    if (!check_channel(c)) {
        // Nothing the core can carry out: it halts the channel.
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
        return;
    }
    ch.running = true;
    // The size is kept apart because HCTSIZ counts down as packets are acknowledged, while
    // push_fifo needs the original total to cut the written words into packets.
    ch.xfer_total = ch.xfrsiz();
    ch.queued_bytes = 0;
    if (ch.is_in()) {
        post_in_request(c);
    } else if (ch.xfer_total == 0) {
        // A zero-length OUT needs nothing written: its request goes to the queue at once.
        if (queue_used() >= kRequestQueueDepth) {
            violation("request queue overflow",
                      format("channel %d: zero-length OUT with NPTQXSAV 0 (RM0090 "
                             "OTG_FS_HNPTXSTS; host programming model)",
                             c));
        } else {
            queue_.push_back(Request{c, false, 0, {}});
        }
    }
    ensure_slot();
}

// An OUT channel is disabled before this returns, but an IN channel only when pop_status reaches
// the halt word. A completion word already in the receive FIFO comes out first, so XFRC precedes
// CHH.
void Core::request_halt(int c) {
    Channel& ch = ch_[c];
    // A driver that halts without looking at the channel's state still gets the CHH it waits for.
    if (!ch.enabled()) {
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
        return;
    }
    // A second halt while the first one's status word is still unread must not queue another such
    // word.
    if (ch.halt_pending)
        return;
    if (!(hprt_ & HPRT_PENA)) {
        // No port to carry out the disable request on: no CHH ever comes. The channel stays
        // enabled until CHDIS alone flushes it.
        return;
    }
    // Only a report: the halt goes on below, and its drop_requests_of frees whatever entries this
    // channel held.
    if (queue_used() >= kRequestQueueDepth) {
        violation("request queue overflow",
                  format("channel %d halted with NPTQXSAV 0: a disable request needs a queue entry "
                         "(RM0090 host programming model, halting a channel)",
                         c));
    }
    // Transactions are whole at slot boundaries, so the channel is between two: it halts now,
    // and the requests it still has queued (past its transfer's end, after a NAK) go with it.
    ch.running = false;
    drop_requests_of(c);
    if (ch.is_in()) {
        push_rx(c, kPktstsHalted, 0, 0, nullptr);
        ch.halt_pending = true;
    } else {
        ch.hcint |= HCINT_CHH;
        finish_disable(ch);
    }
}

// Leaves words already in the receive FIFO where they are. With done_pending and halt_pending
// cleared, a completion or halt word popped later no longer changes the channel.
void Core::flush_channel(int c) {
    Channel& ch = ch_[c];
    ch.running = ch.done_pending = ch.finished = ch.halt_pending = ch.stopped_by_error = false;
    drop_requests_of(c);
    finish_disable(ch);
}

void Core::write_hcchar(int c, uint32_t v) {
    Channel& ch = ch_[c];
    // CHDIS is looked at first, so a write with both CHDIS and CHENA is a halt and never an
    // enable. On an enabled channel the other fields of a halting write are ignored; on an idle
    // one they are stored before CHH is given.
    if (v & HCCHAR_CHDIS) {
        if (!ch.enabled()) {
            ch.hcchar = v & ~(HCCHAR_CHENA | HCCHAR_CHDIS);
        } else if (!(v & HCCHAR_CHENA)) {
            if (!(hprt_ & HPRT_PENA)) {
                // The port is gone (a disconnect): CHDIS alone flushes what the channel has
                // posted, without CHH, so that it can be set up again at the next connect.
                flush_channel(c);
                return;
            }
            violation("CHDIS without CHENA",
                      format("channel %d halted with HCCHAR 0x%08X on an enabled port: a halt "
                             "writes CHDIS and CHENA both 1 (RM0090 host programming model, "
                             "halting a channel)",
                             c, v));
        }
        request_halt(c);
        return;
    }
    if (v & HCCHAR_CHENA) {
        // The other fields of such a write are not taken over: the request runs with the address,
        // endpoint and MPSIZ stored when the channel was enabled. The test leaves out
        // done_pending, so a request written after the last packet but before XFRC is popped is
        // accepted, and then waits at the queue's top.
        if (ch.enabled() && ch.is_in() && !ch.finished && !ch.halt_pending &&
            !ch.stopped_by_error) {
            // Slave mode: CHENA on an enabled IN channel queues one more IN request (the next
            // packet, or a new try after a NAK). One queued past the transfer's end stays
            // until the halt that follows XFRC flushes it.
            count_rearm(c);
            post_in_request(c);
            return;
        }
        if (ch.enabled()) {
            const char* state = "stopped, not yet halted";
            if (ch.is_in()) {
                state = ch.halt_pending       ? "its halt under way"
                        : ch.stopped_by_error ? "stopped by an error, not yet halted"
                                              : "after XFRC, not yet halted";
            } else if (ch.running) {
                state = "its transfer running";
            }
            violation("CHENA not halted",
                      format("channel %d enabled again while still enabled (%s): re-initialise "
                             "a channel only after XFRC or CHH (RM0090 host programming model)",
                             c, state));
            return;
        }
        // The enable bits are kept out of the stored value; enable_channel sets CHENA itself after
        // this.
        ch.hcchar = v & ~(HCCHAR_CHENA | HCCHAR_CHDIS);
        enable_channel(c);
        return;
    }
    // With neither bit set this is plain configuration and is taken only by an idle channel; on an
    // enabled one the write changes nothing.
    if (!ch.enabled())
        ch.hcchar = v;
}

void Core::drop_requests_of(int c) {
    queue_.erase(
        std::remove_if(queue_.begin(), queue_.end(), [c](const Request& r) { return r.ch == c; }),
        queue_.end());
    // A packet the firmware was halfway through writing goes too. Otherwise the next words pushed
    // after a new enable would be added to the old transfer's bytes.
    if (tx_partial_ && partial_.ch == c)
        tx_partial_ = false;
}

// ---- FIFOs ----------------------------------------------------------------------------------

uint32_t Core::rx_used() const {
    // Words of the packet being read still occupy the FIFO, so room comes back word by word and
    // not when the status is popped. With 10 words of a packet unread and one bare status word
    // waiting, 11 are in use.
    uint32_t n = static_cast<uint32_t>(rx_data_.size());
    for (const RxEntry& e : rx_)
        n += 1 + static_cast<uint32_t>(e.words.size());
    return n;
}

// A queued OUT packet keeps its words until it is acknowledged or dropped, so a device that NAKs
// holds the space. A partial packet counts only what has been written so far; 5 bytes take 2
// words.
uint32_t Core::tx_used() const {
    uint32_t n = 0;
    for (const Request& r : queue_) {
        if (!r.in)
            n += words_of(r.bytes);
    }
    if (tx_partial_)
        n += words_of(static_cast<uint32_t>(partial_.data.size()));
    return n;
}

uint32_t Core::queue_used() const {
    return static_cast<uint32_t>(queue_.size());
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
    // The TX FIFO has no channel tags between packets under construction here, so the unfinished
    // packet is given up and this word starts a new one for its own channel.
    if (tx_partial_ && partial_.ch != c) {
        violation("TX FIFO push", format("word for channel %d pushed into channel %d's unfinished "
                                         "packet (%zu of %u bytes)",
                                         c, partial_.ch, partial_.data.size(), partial_.bytes));
        tx_partial_ = false;
    }
    if (!tx_partial_) {
        // Packet borders are worked out from the sizes, as the firmware writes only words: 100
        // bytes at MPSIZ 64 become a packet of 64 bytes (16 words) and one of 36 (9 words). The
        // inner min keeps the subtraction from going below zero.
        const uint32_t left = ch.xfer_total - std::min(ch.queued_bytes, ch.xfer_total);
        const uint32_t size = std::min<uint32_t>(ch.mps(), left);
        if (size == 0) {
            violation("TX FIFO overflow",
                      format("word pushed to channel %d past its transfer of %u bytes (XFRSIZ)", c,
                             ch.xfer_total));
            return;
        }
        partial_ = Request{c, false, size, {}};
        tx_partial_ = true;
    }
    // The lowest byte of the word goes on the bus first.
    for (int i = 0; i < 4; ++i)
        partial_.data.push_back(static_cast<uint8_t>(word >> (8 * i)));
    if (partial_.data.size() < partial_.bytes)
        return;
    tx_partial_ = false;
    // Cuts off the padding of the last word: a 5-byte packet arrives as two words, 8 bytes, of
    // which 3 are dropped.
    partial_.data.resize(partial_.bytes);
    if (queue_used() >= kRequestQueueDepth) {
        violation("request queue overflow",
                  format("channel %d: a %u-byte packet completed in the TX FIFO with NPTQXSAV 0; "
                         "the packet is lost (RM0090 OTG_FS_HNPTXSTS; host programming model)",
                         c, partial_.bytes));
        return;
    }
    // Counted only once the packet has its queue entry, so the bytes of a lost packet remain due
    // and the next word pushed starts that packet again. The byte count must be read before the
    // move on the next line.
    ch.queued_bytes += partial_.bytes;
    queue_.push_back(std::move(partial_));
    ensure_slot();
}

// Makes one entry of a status word and its data. The data pointer may be null only with bcnt 0.
// There is no check for room: work_pending holds an IN back until its packet and completion word
// fit.
void Core::push_rx(int c, uint32_t pktsts, uint32_t bcnt, uint32_t dpid, const uint8_t* data) {
    RxEntry e;
    // Channel in bits 0 to 3, byte count from bit 4, data PID from bit 15, packet status from bit
    // 17. For 64 bytes of DATA0 on channel 1 with status 2 this gives 0x00040401.
    e.status = (pktsts << 17) | (dpid << 15) | (bcnt << 4) | static_cast<uint32_t>(c);
    e.words.resize(words_of(bcnt));
    if (bcnt > 0)
        std::memcpy(e.words.data(), data, bcnt);
    rx_.push_back(std::move(e));
}

// Popping is what turns the status words into channel interrupts: XFRC, DTERR and an IN channel's
// CHH are set here and not when the transaction ran, so firmware that leaves the FIFO unread never
// sees them.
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
    // The packet's words move to rx_data_, from where pop_data hands them out. Entries behind it
    // stay closed until the next status pop.
    rx_data_.assign(e.words.begin(), e.words.end());
    rx_packet_words_ = static_cast<uint32_t>(e.words.size());
    const int c = static_cast<int>(e.status & 0xF);
    const uint32_t pktsts = (e.status >> 17) & 0xF;
    Channel& ch = ch_[c];
    // The done_pending and halt_pending tests let a word left over from a flushed or re-enabled
    // channel pass without effect.
    if (pktsts == kPktstsInComplete && ch.done_pending) {
        ch.done_pending = false;
        ch.finished = true;
        ch.hcint |= HCINT_XFRC;
    } else if (pktsts == kPktstsToggleError) {
        ch.hcint |= HCINT_DTERR;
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
    // An IN held back for lack of room is tried again only when the whole packet has been read,
    // not after each word.
    if (rx_data_.empty())
        ensure_slot();
    return w;
}

// ---- The transaction engine -----------------------------------------------------------------

// The core carries out the request at the queue's top, in order. A request whose channel has
// stopped (its transfer ended, an error) stays on top until the channel's halt flushes it; an
// IN waits for room in the receive FIFO for a whole packet and two status words.
bool Core::work_pending() const {
    // Looks at the front request only. One stopped channel whose request is at the top therefore
    // holds up all the other channels until it is halted.
    if (queue_.empty())
        return false;
    const Request& r = queue_.front();
    const Channel& ch = ch_[r.ch];
    if (!ch.running)
        return false;
    // The two extra words are the packet's own status word and the completion word that may follow
    // it. At MPSIZ 64 this asks for 18 free words.
    if (r.in)
        return rx_depth() >= rx_used() + words_of(ch.mps()) + 2;
    return true;
}

// Called wherever something may have made work possible: a new request, a popped word, a finished
// slot. A non-zero slot_at_ means an event is already scheduled, which keeps it to one transaction
// per slot.
void Core::ensure_slot() {
    if (slot_at_ != 0 || !frames_running_ || !work_pending())
        return;
    const uint64_t s = slot_ns();
    // Picks the next boundary strictly after now. With 62,500 ns slots, 130,000 ns into the frames
    // gives k = 3, the boundary at 187,500. Exactly on 125,000 gives 3 as well, so the call after
    // run_slot cannot land in the same slot again.
    const uint64_t k = (now() - frame_origin_) / s + 1;
    slot_at_ = frame_origin_ + k * s;
    // Scheduled events are not cancelled but outdated: one from an earlier generation returns
    // without touching slot_at_. Whatever advances generation_ has to clear slot_at_ too, or no
    // slot would be scheduled again.
    const uint64_t gen = generation_;
    sim::at_ns(slot_at_, [this, gen] {
        if (gen != generation_)
            return;
        // Cleared before the slot runs, since ensure_slot does nothing while it is set. The
        // interrupt comes last, when the results of the transaction are in the registers.
        slot_at_ = 0;
        run_slot();
        ensure_slot();
        update_irq();
    });
}

void Core::run_slot() {
    // The port, the queue or the FIFO may have changed since this slot was scheduled, so the
    // conditions are tested again before the front request is used.
    refresh();
    if (!frames_running_ || !work_pending())
        return;
    transact(queue_.front().ch);
}

void Core::transact(int c) {
    Channel& ch = ch_[c];
    ++stats_.transactions;
    // An IN request is gone before its answer is known, while an OUT stays at the front, because
    // out_transaction reads the packet from there and a NAK needs it again.
    if (ch.is_in()) {
        queue_.pop_front();  // one request, one IN token, whatever the answer
        in_transaction(c, ch);
    } else {
        out_transaction(c, ch);
    }
    // Asked only after the transaction is complete, so a stick that pulls itself out still has its
    // last answer recorded in the channel. The request is cleared first so that it acts once.
    if (stick_ != nullptr && stick_->wants_unplug()) {
        stick_->clear_unplug_request();
        unplug();
    }
}

// Reports only; the packet goes out regardless. It follows the stage per device address and is
// silent until a SETUP to that address has been acknowledged.
void Core::check_control_toggle(int c, const Channel& ch) {
    if (ch.eptyp() != 0)
        return;
    ControlStage& st = control_[ch.addr()];
    if (!st.active)
        return;
    // A change of direction marks the next stage, which starts at DATA1. For a control read:
    // SETUP, IN DATA1, IN DATA0, then the OUT status packet is due as DATA1 again.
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
    // Moves on only with an ACK, so a packet repeated after a NAK is checked against the same PID.
    st.toggle = !st.toggle;
}

void Core::in_transaction(int c, Channel& ch) {
    check_control_toggle(c, ch);
    const bool toggle = ch.dpid() == kDpidData1;
    // The stick answers kNone both when it is silent and when the toggle is wrong. Comparing its
    // error counter before and after the call tells the two apart.
    const uint64_t toggle_errors = stick_ ? stick_->counters().toggle_errors : 0;
    uint8_t packet[kFsMaxPacket];
    uint16_t n = 0;
    Handshake hs = Handshake::kNone;
    if (connected_)
        hs = stick_->in(ch.addr(), ch.ep(), toggle, packet, kFsMaxPacket, n);
    switch (hs) {
        case Handshake::kAck: {
            const uint32_t left = ch.xfrsiz();
            // The packet is dropped whole on a babble: nothing enters the receive FIFO and HCTSIZ
            // keeps its value.
            if (n > ch.mps() || n > left) {
                ch.hcint |= HCINT_BBERR;  // the driver's HCTSIZ was reported at CHENA
                ch.running = false;
                ch.stopped_by_error = true;
                return;
            }
            ch.hcint |= HCINT_ACK;
            ch.last_nak = false;
            control_packet_acked(ch);
            push_rx(c, kPktstsInData, n, ch.dpid(), packet);
            stats_.bytes_in += n;
            const uint32_t pkts = ch.pktcnt() - 1;
            const uint32_t dpid = toggle ? kDpidData0 : kDpidData1;
            // Writes back what is left, as the driver will read it: XFRSIZ 128, PKTCNT 2, DATA0
            // becomes 64, 1, DATA1 after a full packet. After a 13-byte packet XFRSIZ would read
            // 115, from which the driver can tell how much came.
            ch.hctsiz = ((left - n) & HCTSIZ_XFRSIZ) | (pkts << HCTSIZ_PKTCNT_SHIFT) |
                        (dpid << HCTSIZ_DPID_SHIFT);
            // The channel stops now, but XFRC waits in the receive FIFO behind the data, so the
            // firmware has passed the last packet's status word before it sees the end.
            if (n < ch.mps() || pkts == 0) {
                push_rx(c, kPktstsInComplete, 0, 0, nullptr);
                ch.running = false;
                ch.done_pending = true;
            }
            return;
        }
        case Handshake::kNak:
            // The request is used up: nothing asks again until the firmware queues a new one.
            ++stats_.naks;
            ch.hcint |= HCINT_NAK;
            // The channel keeps running, so a further CHENA can ask again without a halt;
            // count_rearm uses this flag to notice it.
            ch.last_nak = true;
            return;
        case Handshake::kStall:
            ch.hcint |= HCINT_STALL;
            ch.running = false;
            ch.stopped_by_error = true;
            return;
        case Handshake::kResent:
            // The device missed the ACK of its last packet and sent it again with the same
            // PID: the core drops the data, ACKs, and reports the toggle error through the
            // receive FIFO (GRXSTSP PKTSTS 0101; DTERR when it is popped). HCTSIZ stays.
            ++stats_.toggle_errors;
            push_rx(c, kPktstsToggleError, 0, ch.dpid(), nullptr);
            ch.running = false;
            ch.stopped_by_error = true;
            return;
        case Handshake::kNone:
            if (stick_ && stick_->counters().toggle_errors != toggle_errors) {
                violation("data toggle",
                          format("channel %d: IN from address %u endpoint %u expected DATA%d, the "
                                 "device sent the other: DTERR (the saved DPID is wrong)",
                                 c, ch.addr(), ch.ep(), toggle ? 1 : 0));
                push_rx(c, kPktstsToggleError, 0, ch.dpid(), nullptr);
            } else {
                ch.hcint |= HCINT_TXERR;
            }
            ch.running = false;
            ch.stopped_by_error = true;
            return;
    }
}

void Core::out_transaction(int c, Channel& ch) {
    // A reference into the queue, so p must not be used after the pop_front below.
    const Request& p = queue_.front();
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
        // From here on the host side sees a normal success: the counts go down and the toggle
        // advances although the device kept nothing. The violation is the only trace of the lost
        // data.
        hs = Handshake::kAck;
    }
    switch (hs) {
        case Handshake::kAck: {
            ch.hcint |= HCINT_ACK;
            ch.last_nak = false;
            if (setup) {
                // Starts the toggle check for this address: direction not yet known, DATA1 due
                // next. A new SETUP thereby also discards whatever stage an earlier transfer had
                // reached.
                control_[ch.addr()] = ControlStage{true, false, false, true};
            } else {
                control_packet_acked(ch);
            }
            stats_.bytes_out += p.bytes;
            // Clamped so that a packet larger than the remaining size leaves 0 instead of
            // wrapping.
            const uint32_t left = ch.xfrsiz() - std::min(p.bytes, ch.xfrsiz());
            const uint32_t pkts = ch.pktcnt() - 1;
            const uint32_t dpid = setup ? kDpidData1 : (toggle ? kDpidData0 : kDpidData1);
            ch.hctsiz = left | (pkts << HCTSIZ_PKTCNT_SHIFT) | (dpid << HCTSIZ_DPID_SHIFT);
            queue_.pop_front();
            // The end is counted in packets, not bytes. For 128 bytes with PKTCNT 3 the second ACK
            // leaves 0 bytes and 1 packet, so the branch below queues an empty packet, in the
            // entry just freed. Dropping this channel's remaining requests matters because the
            // channel no longer runs and they would block the queue's top.
            if (pkts == 0) {
                ch.running = false;
                ch.hcint |= HCINT_XFRC;
                finish_disable(ch);
                drop_requests_of(c);
            } else if (left == 0 && ch.queued_bytes >= ch.xfer_total) {
                queue_.push_back(Request{c, false, 0, {}});  // the trailing zero-length packet
            }
            return;
        }
        case Handshake::kNak:
            // The packet stays on top of the queue and goes again in the next slot.
            ++stats_.naks;
            ch.hcint |= HCINT_NAK;
            ch.last_nak = true;
            return;
        case Handshake::kStall:
            ch.hcint |= HCINT_STALL;
            // The refused packet stays at the front of the queue, so other channels wait until the
            // firmware halts this one.
            ch.running = false;
            ch.stopped_by_error = true;
            return;
        case Handshake::kResent:  // an IN answer only; an OUT never gets it
        case Handshake::kNone:
            ch.hcint |= HCINT_TXERR;
            ch.running = false;
            ch.stopped_by_error = true;
            return;
    }
}

void Core::ensure_frame_event() {
    if (frame_event_at_ != 0 || !frames_running_)
        return;
    // Frames need an event of their own only while the SOF interrupt can reach the CPU. When it is
    // masked the chain ends at the next call, and this method has to be called again after
    // unmasking.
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
    // Raises the line again on each call while a cause stands, and never lowers it. The HCCHAR and
    // FIFO methods above do not call it themselves, so a cause they set reaches the CPU only with
    // a later call.
    if ((gahbcfg_ & GAHBCFG_GINT) && (gintsts_value() & gintmsk_))
        sim::raise_interrupt(OTG_FS_IRQn);
}

}  // namespace sim::otgfs::detail
