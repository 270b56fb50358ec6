// The stick's quirks and faults as one table, run over the transfer-level controller and over
// the board's OTG FS driver on the register model, so both levels meet the same cases.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace usbtest {

// kPulledMidRead: the stick pulls itself out part way through MID.BIN; that read fails and
// every call after it finds the stick gone (FR_NOT_READY) without asking it.
enum class Ending { kReadsAll, kMidReadFails, kNeverReady, kPulledMidRead };

struct StickCaseSpec {
    const char* name;
    std::vector<std::string> quirks;
    Ending ending;
    uint64_t min_boms_resets;
    uint64_t min_clear_halts;
    friend void PrintTo(const StickCaseSpec& c, std::ostream* os) { *os << c.name; }
};

inline const std::vector<StickCaseSpec>& stick_cases() {
    static const std::vector<StickCaseSpec> cases = {
        {"plain", {}, Ending::kReadsAll, 0, 0},
        {"tur_not_ready_5", {"tur-not-ready=5"}, Ending::kReadsAll, 0, 0},
        {"maxlun_stall", {"maxlun-stall"}, Ending::kReadsAll, 0, 0},
        {"csw_bad_tag_once", {"csw-bad-tag-once"}, Ending::kReadsAll, 1, 2},
        {"bogus_residue", {"bogus-residue"}, Ending::kReadsAll, 0, 0},
        {"capacity_plus_one", {"capacity-plus-one"}, Ending::kReadsAll, 0, 0},
        {"bulk_in_stall_once", {"bulk-in-stall-once"}, Ending::kReadsAll, 0, 1},
        // A 64-byte packet where the 13-byte CSW was asked: a transport error, then recovery.
        {"csw_long_once", {"csw-long-once"}, Ending::kReadsAll, 1, 2},
        // The ACK of a data packet lost on the bus: the stick sends it again with the same PID,
        // which the host drops (on the OTG core: a data toggle error), and the read goes on.
        {"lost_ack_once", {"lost-ack-once"}, Ending::kReadsAll, 0, 0},
        {"all_quirks",
         {"tur-not-ready=3", "maxlun-stall", "csw-bad-tag-once", "bogus-residue",
          "capacity-plus-one", "bulk-in-stall-once", "lost-ack-once"},
         Ending::kReadsAll,
         1,
         3},
        {"read_error", {"read-error=300"}, Ending::kMidReadFails, 0, 1},
        {"never_ready", {"tur-not-ready=1000"}, Ending::kNeverReady, 0, 0},
        {"unplug_after", {"unplug-after=300"}, Ending::kPulledMidRead, 0, 0},
    };
    return cases;
}

}  // namespace usbtest
