// When a stickplayer-sim run is over: one rule, applied wherever the firmware can have finished.
//
// The firmware never returns from main, so the glue decides when nothing more can happen: the
// firmware is idle in its main loop (no walk running), no plug event of the scenario is still to
// come, and the stick is either out, or in and done with (walked after its last plug, or failed
// to mount, or never ready). A replug that comes before the walk has noticed the unplug is a new
// plug: the walk running across it does not count, the firmware walks the stick again.
#include "run.h"
#include "sim/sim.h"
#include "usbh_core.h"

namespace player_sim {

const char* end_reason_name(EndReason reason) {
    switch (reason) {
        case EndReason::kNone:
            return "none";
        case EndReason::kDone:
            return "done";
        case EndReason::kUnplugged:
            return "unplugged";
        case EndReason::kNoVolume:
            return "no-volume";
        case EndReason::kRefused:
            return "refused";
        case EndReason::kNotReady:
            return "not-ready";
        case EndReason::kMaxTime:
            return "max-time";
    }
    return "?";
}

const char* refusal_text(usbh::MscRefusal refusal) {
    switch (refusal) {
        case usbh::MscRefusal::kBlockSize:
            return "its logical blocks are not 512 bytes";
        case usbh::MscRefusal::kTooLarge:
            return "it has more than 2^32 blocks (over 2 TiB)";
        default:
            return "its bring-up failed";
    }
}

namespace {

EndReason due_end(uint64_t now) {
    const Run& r = run();
    if (now >= r.limit_ns) {
        return EndReason::kMaxTime;
    }
    if (r.walk_running || r.next_plug < r.plugs.size() || !display_settled(now, r.last_change_ns)) {
        return EndReason::kNone;
    }
    if (!r.plugged) {
        return EndReason::kUnplugged;
    }
    if (r.walks_done > r.walks_at_plug) {
        return EndReason::kDone;
    }
    if (r.mount_failed) {
        return EndReason::kNoVolume;
    }
    if (r.refusal != 0) {
        return EndReason::kRefused;
    }
    if (now - r.last_plug_ns >= kReadyTimeoutNs) {
        return EndReason::kNotReady;
    }
    return EndReason::kNone;
}

}  // namespace

void check_end(uint64_t now_ns) {
    Run& r = run();
    if (r.end != EndReason::kNone) {
        if (now_ns >= r.min_ns) {
            sim::end_run();
        }
        return;
    }
    // The class gives a stick up for good for what it cannot address; a bring-up that
    // fails otherwise is retried, and ends as not ready.
    const usbh::MscRefusal refusal = USB_Host.msc.refusal;
    if (r.plugged && r.refusal == 0 &&
        (refusal == usbh::MscRefusal::kBlockSize || refusal == usbh::MscRefusal::kTooLarge)) {
        r.refusal = static_cast<int>(refusal);
        r.last_change_ns = now_ns;
        sim::InterruptsBlocked blocked;
        log_event("refused", {{"reason", refusal_text(refusal)}});
    }
    r.end = due_end(now_ns);
    if (r.end != EndReason::kNone && now_ns >= r.min_ns) {
        sim::end_run();
    }
}

}  // namespace player_sim
