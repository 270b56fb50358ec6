// The board's 2x16 display in stickplayer-sim: the HD44780 model on PE5..PE10, its text for the
// event log, the progress line and the summary, and the time the file player spends on it.
#include <algorithm>
#include <memory>

#include "now_playing.h"
#include "run.h"
#include "sim/display.h"
#include "sim/peripheral.h"
#include "sim/sim.h"

namespace player_sim {
namespace {

// A run's end waits until the display has been still this long, so that it ends on
// what the player shows last.
constexpr uint64_t kSettleNs = 50'000'000;
// A change is logged once the display has been still this long: the player writes a
// line in several steps, and the log has one line per update, not per character.
constexpr uint64_t kQuietNs = 2'000'000;

struct DisplayGlue {
    std::unique_ptr<sim::Display> display;
    std::array<std::string, 2> logged;
    size_t transfers_seen = 0;
    bool pending = false;
    // The longest step of the firmware's display (the main context's stretch on it).
    uint64_t longest_stretch_ns = 0;
};

DisplayGlue& glue() {
    static DisplayGlue g;
    return g;
}

// A CGRAM cell is named by what it holds: the letter whose drawing the player loads
// there, when the controller's CGRAM holds exactly that drawing.
std::string cgram_text(const sim::lcd::Hd44780& m, uint8_t code) {
    const int slot = code & 0x07;
    for (int glyph = 0; glyph < 8; ++glyph) {
        const uint8_t* rows = display_glyph_rows(glyph);
        bool same = true;
        for (int row = 0; row < 8; ++row) {
            same = same && (m.cgram(static_cast<uint8_t>(slot * 8 + row)) & 0x1F) == rows[row];
        }
        if (same) {
            const uint32_t cp = display_glyph_code_point(glyph);
            std::string s;
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
            return s;
        }
    }
    return "\u2592";  // a drawing the player does not make
}

}  // namespace

void attach_display() {
    DisplayGlue& g = glue();
    g.display = std::make_unique<sim::Display>();
    g.display->model().on_violation([](const sim::lcd::Violation& v) {
        sim::report_violation("hd44780", v.text());
    });
    g.display->attach();
}

bool display_attached() {
    return glue().display != nullptr;
}

std::array<std::string, 2> display_text() {
    std::array<std::string, 2> lines;
    const DisplayGlue& g = glue();
    if (!g.display) {
        return lines;
    }
    const sim::lcd::Hd44780& m = g.display->model();
    for (int line = 0; line < 2; ++line) {
        for (uint8_t code : m.visible_codes(line)) {
            if (!m.state().display_on) {
                lines[static_cast<size_t>(line)] += ' ';
            } else if (const char* text = sim::lcd::a00_text(code)) {
                lines[static_cast<size_t>(line)] += text;
            } else {
                lines[static_cast<size_t>(line)] += cgram_text(m, code);
            }
        }
    }
    return lines;
}

void display_check(bool flush) {
    DisplayGlue& g = glue();
    if (!g.display) {
        return;
    }
    const auto& transfers = g.display->model().transfers();
    if (transfers.size() != g.transfers_seen) {
        g.transfers_seen = transfers.size();
        g.pending = true;
    }
    if (!g.pending || (!flush && sim::now_ns() - transfers.back().t_ns < kQuietNs)) {
        return;
    }
    g.pending = false;
    const auto lines = display_text();
    if (lines != g.logged) {
        g.logged = lines;
        sim::InterruptsBlocked blocked;
        log_event("lcd", {{"line1", lines[0]}, {"line2", lines[1]}});
    }
}

bool display_settled(uint64_t now_ns, uint64_t change_ns) {
    const DisplayGlue& g = glue();
    if (!g.display) {
        return true;
    }
    if (now_ns - change_ns < kSettleNs) {
        return false;
    }
    const auto& transfers = g.display->model().transfers();
    return transfers.empty() || now_ns - transfers.back().t_ns >= kSettleNs;
}

void display_step_took(uint64_t ns) {
    glue().longest_stretch_ns = std::max(glue().longest_stretch_ns, ns);
}

uint64_t display_longest_stretch_ns() {
    return glue().longest_stretch_ns;
}

}  // namespace player_sim

// Each step of the firmware's display, timed on the board's clock (a link-time wrap, as
// for the walk's calls in observe.cpp).
extern "C" {
void __real__Z16now_playing_stepv();
void __wrap__Z16now_playing_stepv() {
    const uint64_t start = sim::now_ns();
    __real__Z16now_playing_stepv();
    player_sim::display_step_took(sim::now_ns() - start);
}
}
