// "Now playing" on the 2x16 display: the screens, the character mapping, the scroll and the
// small steps in which the display is written.
//
// What the display should show is a pure function of the state noted by the calls
// and the time (now_playing_render); now_playing_step compares it with what was
// sent last and sends the first differing cells, at most kDisplayCellsPerStep
// characters and one address a call. On the board one transfer takes 4,000 wait
// passes (about 167 us at 168 MHz), so a step holds the main context for under
// 1 ms, against the stream's margin of some 100 ms at 320 kbps between the refill
// threshold and an empty buffer.
#include "now_playing.h"

#include <cstdio>
#include <cstring>

#include "player.h"
#include "textpanel.h"
#include "utf8.h"

bool now_playing_off = false;

namespace {

constexpr int kLines = 2;
constexpr int kTextCells = 128;  // a 119-byte tag text, or a file name cut there
constexpr uint8_t kSetCgramAddress = 0x40;
constexpr int kGlyphs = 8;
constexpr int kGlyphRows = 8;

// The common A00 ROM beside ASCII: code points the ROM draws, at its codes.
struct RomCode {
    uint32_t code_point;
    uint8_t code;
};
constexpr RomCode kRomCodes[] = {
    {0x00A0, 0x20},  // no-break space
    {0x00A2, 0xEC},  // cent
    {0x00A5, 0x5C},  // yen, where ASCII has its backslash
    {0x00B0, 0xDF},  // degree
    {0x00B5, 0xE4},  // micro
    {0x00B7, 0xA5},  // middle dot
    {0x00DF, 0xE2},  // sharp s, as the ROM's beta
    {0x00E4, 0xE1},  // a umlaut
    {0x00F1, 0xEE},  // n tilde
    {0x00F6, 0xEF},  // o umlaut
    {0x00F7, 0xFD},  // division
    {0x00FC, 0xF5},  // u umlaut
    {0x03B1, 0xE0},  // alpha
    {0x03B2, 0xE2},  // beta
    {0x03BC, 0xE4},  // mu
    {0x03C0, 0xF7},  // pi
    {0x03A3, 0xF6},  // capital sigma
    {0x03A9, 0xF4},  // capital omega
    {0x2190, 0x7F},  // left arrow
    {0x2192, 0x7E},  // right arrow
};

// Letters the ROM lacks, drawn in CGRAM as codes 0 to 7 (5 x 8 dots, row 7 is the
// cursor's and stays blank but for the cedilla).
struct Glyph {
    uint32_t code_point;
    uint8_t rows[kGlyphRows];
};
constexpr Glyph kGlyphTable[kGlyphs] = {
    {0x00C4, {0x0A, 0x00, 0x0E, 0x11, 0x1F, 0x11, 0x11, 0x00}},  // A umlaut
    {0x00D6, {0x0A, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E, 0x00}},  // O umlaut
    {0x00DC, {0x0A, 0x00, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00}},  // U umlaut
    {0x00E9, {0x02, 0x04, 0x0E, 0x11, 0x1F, 0x10, 0x0E, 0x00}},  // e acute
    {0x00E8, {0x08, 0x04, 0x0E, 0x11, 0x1F, 0x10, 0x0E, 0x00}},  // e grave
    {0x00E0, {0x08, 0x04, 0x0E, 0x01, 0x0F, 0x11, 0x0F, 0x00}},  // a grave
    {0x00E7, {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E, 0x04}},  // c cedilla
    {0x00E5, {0x04, 0x0A, 0x0E, 0x01, 0x0F, 0x11, 0x0F, 0x00}},  // a ring
};

// The upper half of the OEM code pages 437 and 850, the code pages of short names on US
// and Western European systems, where the two agree on a letter or sign (0 where they
// differ or hold no letter: box drawing, shades).
constexpr uint16_t kOemUpper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0,      0x00A3, 0,      0,      0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0,      0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // 0xD0
    0,      0x00DF, 0,      0,      0,      0,      0x00B5, 0,       // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0,                                          // 0xE8
    0,      0x00B1, 0,      0,      0,      0,      0x00F7, 0,       // 0xF0
    0x00B0, 0,      0x00B7, 0,      0,      0x00B2, 0,      0x00A0,  // 0xF8
};

uint32_t oem_code_point(unsigned char b) {
    if (b < 0x80) {
        return b;
    }
    const uint16_t cp = kOemUpper[b - 0x80];
    return cp != 0 ? cp : 0xFFFD;
}

struct Text {
    uint8_t codes[kTextCells];
    int length;
};

enum class Screen : uint8_t { kMessage, kTrack };

struct State {
    Screen screen = Screen::kMessage;
    char message[kLines][kDisplayColumns + 1] = {};
    StickView view = StickView::kAbsent;
    int files = 0;   // of the walk under way or ended
    int place = 0;   // of the file playing, from 1
    bool short_name = false;  // the walk gave the file by its short name (OEM bytes)
    int played = 0;  // files of this walk whose audio started
    uint32_t track_start_ms = 0;
    Text title{};  // or the file's name
    Text artist{};
    Text place_text{};
    // What the display holds, as sent (init leaves it blank).
    uint8_t shown[kLines][kDisplayColumns] = {};
    // What it should hold, rendered again once `dirty` (a call changed what to show) or
    // at next_render_ms, when the time or a scroll moves it on; `pending` while it
    // differs from `shown`.
    uint8_t want[kLines][kDisplayColumns] = {};
    bool dirty = true;
    bool pending = false;
    uint32_t next_render_ms = 0;
    int cursor = -1;  // the controller's address counter when we know it, else -1
    int longest_step = 0;
};

State g;

uint32_t now_ms() {
    return time_var2;
}

void set_message(const char* line1, const char* line2) {
    g.screen = Screen::kMessage;
    g.dirty = true;
    std::snprintf(g.message[0], sizeof g.message[0], "%s", line1);
    std::snprintf(g.message[1], sizeof g.message[1], "%s", line2);
}

void show_view(StickView view) {
    switch (view) {
        case StickView::kAbsent:
            set_message("Insert a stick", "");
            break;
        case StickView::kReading:
            set_message("Reading stick", "");
            break;
        case StickView::kNotSupported:
            set_message("Not a USB stick", "I can read");
            break;
        case StickView::kFailed:
            set_message("Stick failed", "to start up");
            break;
        case StickView::kTooLarge:
            set_message("Stick refused:", "over 2 TiB");
            break;
        case StickView::kBlockSize:
            set_message("Stick refused:", "blocks not 512 B");
            break;
        case StickView::kNoVolume:
            set_message("No FAT volume", "on this stick");
            break;
        case StickView::kMounted:
            break;  // the walk says what happens next
    }
}

void append(Text& t, uint32_t code_point) {
    if (t.length < kTextCells) {
        t.codes[t.length++] = display_code(code_point);
    }
}

void latin1_text(Text& t, const char* s) {
    t.length = 0;
    for (; *s != '\0'; ++s) {
        append(t, static_cast<unsigned char>(*s));
    }
}

// The file's name as the walk gave it (the UTF-8 long name, or the short name in OEM
// bytes), without the folder and the extension.
void name_text(Text& t, const char* path, bool short_name) {
    const char* name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    const char* dot = std::strrchr(name, '.');
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    const auto* end = reinterpret_cast<const unsigned char*>(
        dot != nullptr && dot != name ? dot : name + std::strlen(name));
    t.length = 0;
    while (p < end) {
        append(t, short_name ? oem_code_point(*p++) : next_utf8(p, end));
    }
}

// Cells [0, cells) of `out` from `t`, scrolled as `elapsed_ms` says, blank-padded.
void window(const Text& t, int cells, uint32_t elapsed_ms, uint8_t* out) {
    const int offset = scroll_offset(t.length, cells, elapsed_ms);
    for (int i = 0; i < cells; ++i) {
        const int k = offset + i;
        out[i] = k < t.length ? t.codes[k] : ' ';
    }
}

// "m:ss" right-aligned in the field's cells, up to 99:59.
void time_cells(uint32_t elapsed_ms, uint8_t* out) {
    uint32_t seconds = elapsed_ms / 1000;
    if (seconds > 99 * 60 + 59) {
        seconds = 99 * 60 + 59;  // the field's five cells hold no more
    }
    const uint32_t minutes = seconds / 60;
    static_assert(kTimeCells == 5, "the field is mm:ss");
    out[0] = minutes >= 10 ? static_cast<uint8_t>('0' + minutes / 10) : ' ';
    out[1] = static_cast<uint8_t>('0' + minutes % 10);
    out[2] = ':';
    out[3] = static_cast<uint8_t>('0' + seconds % 60 / 10);
    out[4] = static_cast<uint8_t>('0' + seconds % 10);
}

void send(int line, int col, int count, const uint8_t* codes) {
    int transfers = 0;
    const int address = line * 0x40 + col;
    if (g.cursor != address) {
        P_LCD_2x16_Cursor(static_cast<uint8_t>(col), static_cast<uint8_t>(line));
        ++transfers;
    }
    for (int i = 0; i < count; ++i) {
        P_LCD_2x16_Data(codes[i]);
        g.shown[line][col + i] = codes[i];
        ++transfers;
    }
    // Past the line's last visible cell the counter runs on into hidden cells.
    g.cursor = col + count < kDisplayColumns ? address + count : -1;
    if (transfers > g.longest_step) {
        g.longest_step = transfers;
    }
}

// How long from `elapsed_ms` on the scroll of scroll_offset stays where it is.
uint32_t scroll_unchanged_for(int length, int cells, uint32_t elapsed_ms) {
    if (length <= cells) {
        return UINT32_MAX;
    }
    const uint32_t steps = static_cast<uint32_t>(length - cells);
    const uint32_t last_move = kScrollPauseMs + (steps - 1) * kScrollStepMs;
    const uint32_t cycle = last_move + kScrollPauseMs;
    const uint32_t t = elapsed_ms % cycle;
    if (t < kScrollPauseMs) {
        return kScrollPauseMs - t;
    }
    if (t < last_move) {
        return kScrollStepMs - (t - kScrollPauseMs) % kScrollStepMs;
    }
    return cycle - t;
}

uint32_t min_of(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// The lines as they should be at `now`; returns how long they stay so (at most a second).
uint32_t render(uint32_t now, uint8_t lines[2][kDisplayColumns]) {
    if (g.screen == Screen::kMessage) {
        for (int y = 0; y < kLines; ++y) {
            Text t;
            latin1_text(t, g.message[y]);
            window(t, kDisplayColumns, 0, lines[y]);
        }
        return 1000;
    }
    const uint32_t elapsed = now - g.track_start_ms;
    uint32_t unchanged = 1000 - elapsed % 1000;  // the time field
    window(g.title, kDisplayColumns, elapsed, lines[0]);
    unchanged = min_of(unchanged, scroll_unchanged_for(g.title.length, kDisplayColumns, elapsed));
    if (g.artist.length == 0) {
        window(g.place_text, kArtistCells, 0, lines[1]);
    } else if (elapsed < kPlaceShownMs) {
        window(g.place_text, kArtistCells, 0, lines[1]);
        unchanged = min_of(unchanged, kPlaceShownMs - elapsed);
    } else {
        window(g.artist, kArtistCells, elapsed - kPlaceShownMs, lines[1]);
        unchanged = min_of(unchanged, scroll_unchanged_for(g.artist.length, kArtistCells,
                                                           elapsed - kPlaceShownMs));
    }
    time_cells(elapsed, lines[1] + kArtistCells);
    return unchanged;
}

}  // namespace

uint8_t display_code(uint32_t cp) {
    if (cp >= 0x20 && cp <= 0x7D && cp != '\\') {
        return static_cast<uint8_t>(cp);
    }
    for (const RomCode& r : kRomCodes) {
        if (r.code_point == cp) {
            return r.code;
        }
    }
    for (int i = 0; i < kGlyphs; ++i) {
        if (kGlyphTable[i].code_point == cp) {
            return static_cast<uint8_t>(i);
        }
    }
    return kDisplayPlaceholder;
}

const uint8_t* display_glyph_rows(int glyph) {
    return kGlyphTable[glyph].rows;
}

uint32_t display_glyph_code_point(int glyph) {
    return kGlyphTable[glyph].code_point;
}

int scroll_offset(int length, int cells, uint32_t elapsed_ms) {
    if (length <= cells) {
        return 0;
    }
    // Shown from its start for a pause, a step to the left every kScrollStepMs until
    // its end is in view, shown so for a pause, then from the start again.
    const uint32_t steps = static_cast<uint32_t>(length - cells);
    const uint32_t cycle = kScrollPauseMs + (steps - 1) * kScrollStepMs + kScrollPauseMs;
    const uint32_t t = elapsed_ms % cycle;
    if (t < kScrollPauseMs) {
        return 0;
    }
    const uint32_t moved = (t - kScrollPauseMs) / kScrollStepMs + 1;
    return static_cast<int>(moved < steps ? moved : steps);
}

void now_playing_render(uint32_t now, uint8_t lines[2][kDisplayColumns]) {
    render(now, lines);
}

void now_playing_init() {
    if (now_playing_off) {
        return;
    }
    g = State{};
    WJ_LCD_2x16_Init();
    P_LCD_2x16_Cmd(kSetCgramAddress);
    for (const Glyph& glyph : kGlyphTable) {
        for (uint8_t row : glyph.rows) {
            P_LCD_2x16_Data(row);
        }
    }
    // Back to the display memory, which Init left blank.
    P_LCD_2x16_Cursor(0, 0);
    g.cursor = 0;
    std::memset(g.shown, ' ', sizeof g.shown);
    show_view(StickView::kAbsent);
}

void now_playing_stick(StickView view) {
    if (now_playing_off || view == g.view) {
        return;
    }
    g.view = view;
    show_view(view);
}

void now_playing_walk_begins(int files) {
    if (now_playing_off) {
        return;
    }
    g.files = files;
    g.place = 0;
    g.played = 0;
    if (files == 0) {
        set_message("No MP3 files", "");
    }
}

void now_playing_walk_ends() {
    if (now_playing_off) {
        return;
    }
    if (g.files == 0) {
        set_message("No MP3 files", "");
        return;
    }
    char line[kDisplayColumns + 1];
    std::snprintf(line, sizeof line, "%d file%s played", g.played, g.played == 1 ? "" : "s");
    set_message("Done", line);
}

void now_playing_next_file(bool short_name) {
    if (now_playing_off) {
        return;
    }
    ++g.place;
    g.short_name = short_name;
}

void now_playing_track(const char* path, const char* title, const char* artist) {
    if (now_playing_off) {
        return;
    }
    g.screen = Screen::kTrack;
    g.dirty = true;
    g.track_start_ms = now_ms();
    ++g.played;
    latin1_text(g.title, title);
    if (g.title.length == 0) {
        name_text(g.title, path, g.short_name);
    }
    latin1_text(g.artist, artist);
    char place[kArtistCells + 1];
    std::snprintf(place, sizeof place, "%d/%d", g.place, g.files);
    latin1_text(g.place_text, place);
}

void now_playing_step() {
    if (now_playing_off) {
        return;
    }
    const uint32_t now = now_ms();
    if (g.dirty || static_cast<int32_t>(now - g.next_render_ms) >= 0) {
        g.next_render_ms = now + render(now, g.want);
        g.dirty = false;
        g.pending = true;
    }
    if (!g.pending) {
        return;
    }
    for (int y = 0; y < kLines; ++y) {
        int first = -1;
        int last = -1;
        for (int x = 0; x < kDisplayColumns; ++x) {
            if (g.want[y][x] != g.shown[y][x]) {
                if (first < 0) {
                    first = x;
                }
                last = x;
            }
        }
        if (first < 0) {
            continue;
        }
        const int count = last - first + 1 < kDisplayCellsPerStep ? last - first + 1
                                                                   : kDisplayCellsPerStep;
        send(y, first, count, &g.want[y][first]);
        return;
    }
    g.pending = false;
}

bool now_playing_pending() {
    return !now_playing_off && (g.pending || g.dirty);
}

int now_playing_longest_step() {
    return g.longest_step;
}
