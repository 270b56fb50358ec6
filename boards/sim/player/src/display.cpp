// The board's 2x16 display in stickplayer-sim: the HD44780 model on PE5..PE10, its text for the
// event log, the progress line and the summary, and the time the file player spends on it.
#include <algorithm>
#include <memory>

#include "now_playing.h"
#include "run.h"
#include "sim/audio.h"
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
    // The stretch the main context is spending on the display while the audio plays:
    // from its first pin change since the last idle wait to that wait.
    bool in_stretch = false;
    uint64_t stretch_start_ns = 0;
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
    sim::add_pin_listener([](uint64_t, sim::Port port, int pin, bool) {
        DisplayGlue& d = glue();
        if (port != sim::Port::E || pin < 5 || pin > 10 || d.in_stretch ||
            !sim::audio::playing()) {
            return;
        }
        d.in_stretch = true;
        d.stretch_start_ns = sim::now_ns();
    });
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

void display_idle() {
    DisplayGlue& g = glue();
    if (g.in_stretch) {
        g.longest_stretch_ns = std::max(g.longest_stretch_ns, sim::now_ns() - g.stretch_start_ns);
        g.in_stretch = false;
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

uint64_t display_longest_stretch_ns() {
    return glue().longest_stretch_ns;
}

}  // namespace player_sim
