// The player's "now playing" display on the simulated board's HD44780 model: tag texts to display
// codes, the scroll over time, the stick's states, and the size of a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "id3_bytes.h"
#include "mem_file.h"
#include "now_playing.h"
#include "player.h"
#include "sim/display.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4xx.h"

// Nothing in these tests counts this up. It moves only where a test assigns it, so the scroll, the
// place and the playing time can be checked at exact milliseconds.
volatile uint32_t time_var2 = 0;

// The tag reader looks at the button between its reads; nobody presses it here.
bool button_pressed() {
    return false;
}

namespace {

using namespace id3_bytes;

// A version-3 or -4 text frame with its encoding byte.
Bytes frame(int version, const char* id, uint8_t encoding, const Bytes& body) {
    // The size field covers the encoding byte as well as the text, so "Artist" with its 6 bytes is
    // written as 7.
    const uint32_t n = uint32_t(body.size() + 1);
    // The two forms agree below 128 and part above it: 200 is 00 00 00 C8 as a plain size, but 00
    // 00 01 48 with seven bits a byte.
    const Bytes size = version == 4 ? synchsafe(n) : be32(n);
    return text(id) + size + Bytes{0, 0, encoding} + body;
}
Bytes tag(int version, const Bytes& frames) {
    // Ten zero bytes follow the last frame as padding. They count in the tag's size, so the audio
    // bytes begin right after them.
    const Bytes padded = frames + Bytes(10, 0);
    // The size in the header leaves out the ten header bytes themselves. A little MPEG data
    // follows the tag, so the file does not end with it.
    return Bytes{'I', 'D', '3', uint8_t(version), 0, 0} + synchsafe(uint32_t(padded.size())) +
           padded + Bytes{0xFF, 0xFB, 0x90, 0x64} + Bytes(64, 0x55);
}
// UTF-16 code units of `units`, little- or big-endian, after an optional mark.
Bytes utf16(const std::u16string& units, bool big_endian, bool mark) {
    Bytes out;
    if (mark) {
        // The mark is U+FEFF in the text's own byte order, which is how a reader tells the two
        // orders apart.
        out = big_endian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
    }
    for (char16_t u : units) {
        // U+00E9 splits into 00 and E9, and goes out as E9 00 in little-endian order or 00 E9 in
        // big-endian order.
        const uint8_t hi = uint8_t(u >> 8);
        const uint8_t lo = uint8_t(u & 0xFF);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

// body_main takes no arguments, so the test body reaches it through this pointer. It refers to a
// local of Board::run and is set anew just before the simulation starts.
std::function<void()>* g_body = nullptr;
int body_main() {
    (*g_body)();
    return 0;
}

// The board at 168 MHz with its display; a test body runs as the firmware's main.
class Board {
  public:
    // The reset comes first, so that the crystal's start-up time and the attached display belong
    // to the fresh simulation and not to the one of the test before.
    Board() {
        sim::reset();
        sim::set_crystal_startup_ns(200'000);
        display_.attach();
    }
    // Brings the board up in the firmware's order, clock first and then the display, before the
    // body runs. A failed ASSERT in a body returns from that lambda only: body_main still returns
    // 0, and the checks after the run are still made.
    void run(std::function<void()> body) {
        std::function<void()> whole = [&] {
            SystemInit();
            time_var2 = 0;
            now_playing_init();
            body();
        };
        g_body = &whole;
        sim::RunOptions options;
        // The limit is 600 seconds of simulated time. A body that never returns then fails the
        // MainReturned check instead of hanging the test.
        options.run_for_ns = 600'000'000'000ull;
        ASSERT_EQ(sim::run(body_main, options), sim::RunEnd::MainReturned);
        // Tests that go through run also get these two checks: the display model saw no breach of
        // its rules, and the simulator noted nothing odd.
        EXPECT_TRUE(display_.model().violations().empty());
        EXPECT_TRUE(sim::anomalies().empty());
    }
    const sim::lcd::Hd44780& lcd() const { return display_.model(); }

    // Steps at time `ms` until the display shows what the player wants.
    void settle_at(uint32_t ms) {
        // Time stands still while the steps run, so the texts aimed at cannot change halfway
        // through and the loop has a fixed goal.
        time_var2 = ms;
        // A step that sends nothing means that the display already matches. A full change of both
        // lines takes about six steps, so 64 leaves ample room and still ends a display that keeps
        // sending.
        for (int i = 0; i < 64; ++i) {
            const size_t before = lcd().transfers().size();
            now_playing_step();
            if (lcd().transfers().size() == before) {
                return;
            }
        }
        ADD_FAILURE() << "the display never settled";
    }
    // The raw codes show which ROM character or CGRAM cell was chosen, which line_text hides
    // behind the letter.
    Bytes line_codes(int line) const {
        const auto codes = lcd().visible_codes(line);
        return Bytes(codes.begin(), codes.end());
    }
    // What the model shows, as UTF-8: the ROM's characters, and a CGRAM cell as the
    // letter whose drawing it holds ("?" for one the player does not draw).
    std::string line_text(int line) const {
        std::string s;
        for (uint8_t code : lcd().visible_codes(line)) {
            // A code for which the ROM table gives no text is taken as a CGRAM cell, of which
            // there are eight, hence the mask with 7 below.
            if (const char* rom = sim::lcd::a00_text(code)) {
                s += rom;
                continue;
            }
            std::string letter = "?";
            // The cell's eight rows are compared with the player's drawings, and its number is not
            // trusted. A glyph loaded into the wrong cell therefore shows up as the wrong letter.
            for (int g = 0; g < 8; ++g) {
                bool same = true;
                for (int row = 0; row < 8; ++row) {
                    same = same && lcd().cgram(uint8_t((code & 7) * 8 + row)) ==
                                       display_glyph_rows(g)[row];
                }
                if (same) {
                    const uint32_t cp = display_glyph_code_point(g);
                    // This is two-byte UTF-8, which holds for code points from 0x80 to 0x7FF.
                    // U+00C4 gives C3 (C0 | 3) and 84 (80 | 04).
                    letter = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
                }
            }
            s += letter;
        }
        return s;
    }

  private:
    sim::Display display_;
};

// Display codes written as a string literal (NULs included), blank-padded to `cells`.
template <size_t N>
Bytes codes(const char (&s)[N], size_t cells = kDisplayColumns) {
    // The length comes from the array type, less the closing NUL. A strlen would stop at code
    // 0x00, which is the glyph for U+00C4 and stands in the middle of some expected texts.
    Bytes out(s, s + N - 1);
    // Taking the larger of the two sizes means that a literal longer than the line is kept whole
    // and fails the comparison, where a plain resize would cut it to fit.
    out.resize(std::max(out.size(), cells), ' ');
    return out;
}
template <size_t N>
Bytes artist_codes(const char (&s)[N]) {
    return codes(s, kArtistCells);
}
std::string rtrim(std::string s) {
    // Blanks at the end are dropped from both sides of a comparison, so an expected text need not
    // be padded to the width of the line.
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

struct TagCase {
    const char* name;
    // These are the bytes that f_open serves, whatever path it is given.
    Bytes file;
    // The path matters only to now_playing_track, which shows the file's name when there is no
    // title.
    const char* path;
    Bytes line1;        // the 16 cells at the track's start
    // The same cells as line_text decodes them, compared without the blanks at the end.
    const char* shown1;
    Bytes artist;       // the first 11 cells of line 2 once the artist shows
    const char* shown_artist;
    bool short_name = false;  // the walk gives the file by its short name (OEM bytes)
};

std::vector<TagCase> tag_cases() {
    // This has no ID3 header at all, for the cases in which the name and the place must stand in
    // for the tag's texts.
    const Bytes mpeg = Bytes{0xFF, 0xFB, 0x90, 0x64} + Bytes(64, 0x55);
    std::vector<TagCase> c;
    // The literals are split after some escapes because a hex escape takes in all the hex digits
    // that follow: "\xFCber" would read the b and the e as part of the number.
    c.push_back({"latin1_umlauts",
                 tag(3, frame(3, "TIT2", 0, text("M\xE4nner \xFC" "ber \xD6l")) +
                            frame(3, "TPE1", 0, text("Die \xC4rzte"))),
                 "/A.MP3", codes("M\xE1nner \xF5" "ber \x01l  "), "Männer über Öl  ",
                 artist_codes("Die \x00rzte"), "Die Ärzte  "});
    c.push_back({"utf16_mark_le",
                 tag(3, frame(3, "TIT2", 1, utf16(u"D\u00E9j\u00E0 vu", false, true)) +
                            frame(3, "TPE1", 1, utf16(u"Ni\u00F1a", false, true))),
                 "/A.MP3", codes("D\x03j\x05 vu         "), "Déjà vu         ",
                 artist_codes("Ni\xEE" "a"), "Niña       "});
    // U+00C7 has neither a ROM character nor a glyph, so the placeholder 0xFF is expected, which
    // line_text shows as a full block.
    c.push_back({"utf16_mark_be",
                 tag(3, frame(3, "TIT2", 1, utf16(u"Stra\u00DFe", true, true)) +
                            frame(3, "TPE1", 1, utf16(u"\u00C7a", true, true))),
                 "/A.MP3", codes("Stra\xE2" "e          "), "Straße          ",
                 artist_codes("\xFF" "a"), "█a         "});
    // Without a mark the byte order has to be found from the text itself. This case and the next
    // hold the same title in the two orders and expect the same codes.
    c.push_back({"utf16_no_mark_le",
                 tag(3, frame(3, "TIT2", 1, utf16(u"Gr\u00FCn", false, false)) +
                            frame(3, "TPE1", 1, utf16(u"\u00E8re", false, false))),
                 "/A.MP3", codes("Gr\xF5n            "), "Grün            ",
                 artist_codes("\x04re"), "ère        "});
    c.push_back({"utf16_no_mark_be",
                 tag(3, frame(3, "TIT2", 1, utf16(u"Gr\u00FCn", true, false)) +
                            frame(3, "TPE1", 1, utf16(u"Sm\u00F6rg\u00E5s", true, false))),
                 "/A.MP3", codes("Gr\xF5n            "), "Grün            ",
                 artist_codes("Sm\xEFrg\x07s"), "Smörgås    "});
    // Encoding 2 is big-endian UTF-16 without a mark, which came with version 4 of the tag.
    c.push_back({"utf16be_v4",
                 tag(4, frame(4, "TIT2", 2, utf16(u"Caf\u00E9 \u00DCber", true, false)) +
                            frame(4, "TPE1", 2, utf16(u"\u20AC5 \u00B5s", true, false))),
                 "/A.MP3", codes("Caf\x03 \x02" "ber      "), "Café Über       ",
                 artist_codes("\xFF" "5 \xE4s"), "█5 µs      "});
    // The artist ends in a four-byte UTF-8 character. It must become one placeholder, not four.
    c.push_back({"utf8_v4",
                 tag(4, frame(4, "TIT2", 3, text("\xC3\x9C" "ber 50\xC2\xB0 \xC3\xA7" "a")) +
                            frame(4, "TPE1", 3, text("Bj\xC3\xB6rk \xF0\x9F\x8E\xB5"))),
                 "/A.MP3", codes("\x02" "ber 50\xDF \x06" "a     "), "Über 50° ça     ",
                 artist_codes("Bj\xEFrk \xFF"), "Björk █    "});
    // The backslash, the tilde and the control byte become placeholders. The yen sign maps to
    // 0x5C, because this ROM draws it where ASCII has the backslash.
    c.push_back({"ascii_the_rom_lacks",
                 tag(3, frame(3, "TIT2", 0, text("a\\b~c\x01" "d\xA5")) +
                            frame(3, "TPE1", 0, text("{|}"))),
                 "/A.MP3", codes("a\xFF" "b\xFF" "c\xFF" "d\x5C        "), "a█b█c█d¥        ",
                 artist_codes("{|}"), "{|}        "});
    // At 100 + 19 = 119 characters, this is the longest title that fits the reader's buffer. Only
    // the first 16 cells are compared, so they hold nothing but x.
    c.push_back({"title_119",
                 tag(3, frame(3, "TIT2", 0, text(std::string(100, 'x') + std::string(19, 'y'))) +
                            frame(3, "TPE1", 0, text("Artist"))),
                 "/A.MP3", codes("xxxxxxxxxxxxxxxx"), "xxxxxxxxxxxxxxxx", artist_codes("Artist"),
                 "Artist     "});
    // One more than the tag reader's buffer holds: the text is skipped, the name shown.
    c.push_back({"title_120",
                 tag(3, frame(3, "TIT2", 0, text(std::string(120, 'x'))) +
                            frame(3, "TPE1", 0, text("Artist"))),
                 "/Song 120.mp3", codes("Song 120        "), "Song 120        ",
                 artist_codes("Artist"), "Artist     "});
    // The TIT2 frame holds its encoding byte and no text, so the file's name is shown without its
    // slash and extension. The mixed case of ".Mp3" must not keep the extension on screen.
    c.push_back({"empty_title_with_artist",
                 tag(3, frame(3, "TIT2", 0, {}) + frame(3, "TPE1", 0, text("Only Artist"))),
                 "/Track 7.Mp3", codes("Track 7         "), "Track 7         ",
                 artist_codes("Only Artist"), "Only Artist"});
    // No artist: line 2 keeps the file's place.
    c.push_back({"no_tag", mpeg, "/M\xC3\xA4" "dchen.und.Jungen.mp3",
                 codes("M\xE1" "dchen.und.Jung"), "Mädchen.und.Jung",
                 artist_codes("1/1"), "1/1        "});
    // A short name goes through the same mapping as a title, so its tilde becomes the placeholder.
    c.push_back({"short_name", mpeg, "/SONG~1.MP3", codes("SONG\xFF" "1          "),
                 "SONG█1          ", artist_codes("1/1"), "1/1        ", true});
    // Short names in OEM bytes: what code pages 437 and 850 agree on, the rest a placeholder.
    c.push_back({"oem_short_name", mpeg, "/CAF\x82\x84\xE1\xB2\xE0.MP3",
                 codes("CAF\x03\xE1\xE2\xFF\xFF"), "CAFéäß██", artist_codes("1/1"),
                 "1/1        ", true});
    // The same bytes as a long name are not UTF-8: each is a placeholder.
    c.push_back({"not_utf8_long_name", mpeg, "/CAF\x82\xC3.mp3", codes("CAF\xFF\xFF"),
                 "CAF██", artist_codes("1/1"), "1/1        "});
    return c;
}

TEST(NowPlaying, TagTextsOnTheDisplay) {
    for (const TagCase& tc : tag_cases()) {
        SCOPED_TRACE(tc.name);
        Board board;
        board.run([&] {
            // The bytes must be loaded before f_open, which takes the file's size from them.
            mem_file::load(tc.file.data(), tc.file.size());
            FIL fil;
            ASSERT_EQ(f_open(&fil, tc.path, FA_READ), FR_OK);
            // Both texts start empty. A text that the reader does not fill in then reaches
            // now_playing_track as an empty string and not as stray stack bytes.
            char artist[kTagTextSize] = "";
            char title[kTagTextSize] = "";
            Mp3ReadId3V2Tag(&fil, artist, kTagTextSize, title, kTagTextSize);
            // The order matters: the walk sets the total, next_file sets the place within it and
            // how the name is encoded, and only then does the track use both. With one file the
            // place reads 1/1.
            now_playing_walk_begins(1);
            now_playing_next_file(tc.short_name);
            time_var2 = 1000;
            now_playing_track(tc.path, title, artist);
            // Counting from here keeps the start-up transfers out of the check on the bytes sent.
            const size_t before = board.lcd().transfers().size();
            board.settle_at(1000);
            EXPECT_EQ(board.line_codes(0), tc.line1);
            EXPECT_EQ(rtrim(board.line_text(0)), rtrim(tc.shown1));
            // The time is plain ASCII, so its cells can be counted in bytes from the end, even
            // when an earlier letter takes two or three bytes.
            EXPECT_EQ(board.line_text(1).substr(board.line_text(1).size() - 5), " 0:00");
            // Every byte sent for the texts is a ROM character or one of the glyphs.
            for (size_t i = before; i < board.lcd().transfers().size(); ++i) {
                const auto& t = board.lcd().transfers()[i];
                // Only data writes are looked at. With rs low the byte is an instruction, such as
                // an address, and may take other values.
                if (t.rs) {
                    EXPECT_TRUE(t.value < 8 || (t.value >= 0x20 && t.value <= 0x7D) ||
                                t.value >= 0xA0)
                        << int(t.value);
                }
            }
            board.settle_at(1000 + kPlaceShownMs);
            const Bytes line2 = board.line_codes(1);
            EXPECT_EQ(Bytes(line2.begin(), line2.begin() + kArtistCells), tc.artist);
            // A letter such as U+00E4 takes two bytes in this string, so the artist's part is
            // found by cutting the time off the end, not by counting 11 from the front.
            EXPECT_EQ(rtrim(board.line_text(1).substr(0, board.line_text(1).size() - kTimeCells)),
                      rtrim(tc.shown_artist));
        });
    }
}

TEST(NowPlaying, GlyphsLoadedAtStartAndInsertAStick) {
    Board board;
    board.run([&] {
        board.settle_at(0);
        for (int g = 0; g < 8; ++g) {
            for (int row = 0; row < 8; ++row) {
                // Glyph g has to sit in cell g, since display_code sends the cell's number as the
                // character: 0x00 for U+00C4 up to 0x07 for U+00E5.
                EXPECT_EQ(board.lcd().cgram(uint8_t(g * 8 + row)), display_glyph_rows(g)[row]);
            }
        }
        // After the glyphs are loaded the display must be addressing its text again, or the next
        // characters would be written into the drawings.
        EXPECT_FALSE(board.lcd().state().cgram_selected);
        EXPECT_EQ(board.line_text(0), "Insert a stick  ");
        EXPECT_EQ(board.line_text(1), "                ");
    });
}

TEST(NowPlaying, CharacterMap) {
    const struct {
        uint32_t code_point;
        uint8_t code;
    } cases[] = {
        {' ', 0x20},     {'A', 'A'},      {'}', '}'},      {'\\', kDisplayPlaceholder},
        {'~', 0xFF},     {0x7F, 0xFF},    {0x0A, 0xFF},    {0x00, 0xFF},
        {0xE4, 0xE1},    {0xF6, 0xEF},    {0xFC, 0xF5},    {0xF1, 0xEE},
        {0xDF, 0xE2},    {0xB5, 0xE4},    {0xB0, 0xDF},    {0xA5, 0x5C},
        {0xC4, 0x00},    {0xD6, 0x01},    {0xDC, 0x02},    {0xE9, 0x03},
        {0xE8, 0x04},    {0xE0, 0x05},    {0xE7, 0x06},    {0xE5, 0x07},
        {0xC9, 0xFF},    {0x80, 0xFF},    {0x20AC, 0xFF},  {0x1F3B5, 0xFF},
        {0x2192, 0x7E},  {0x03C0, 0xF7},  {0x1A, 0xFF},    {0xFFFD, 0xFF},
    };
    for (const auto& c : cases) {
        // display_code must give an answer for any code point, so the table also holds control
        // characters, U+FFFD and one value above 0xFFFF.
        EXPECT_EQ(display_code(c.code_point), c.code) << std::hex << c.code_point;
    }
}

TEST(NowPlaying, ScrollOverTime) {
    // 20 characters in 16 cells: 4 steps of kScrollStepMs between two pauses.
    const struct {
        // One round lasts 1500 + (length - cells - 1) * 350 + 1500 ms. For 20 in 16 that is 1500 +
        // 1050 + 1500 = 4050, when the offset falls back to 0. The first move comes at 1500 and
        // the last at 2550. A text that fits its cells stays at 0.
        int length;
        int cells;
        uint32_t ms;
        int offset;
    } cases[] = {
        {20, 16, 0, 0},     {20, 16, 1499, 0},  {20, 16, 1500, 1},  {20, 16, 1849, 1},
        {20, 16, 1850, 2},  {20, 16, 2200, 3},  {20, 16, 2550, 4},  {20, 16, 4049, 4},
        {20, 16, 4050, 0},  {20, 16, 5550, 1},  {16, 16, 5000, 0},  {3, 16, 2000, 0},
        {17, 16, 1500, 1},  {17, 16, 2999, 1},  {17, 16, 3000, 0},  {12, 11, 1500, 1},
        {119, 16, 1500 + 102 * 350, 103},       {119, 16, 3000 + 102 * 350 - 1, 103},
        {119, 16, 3000 + 102 * 350, 0},
    };
    for (const auto& c : cases) {
        // For 119 in 16 the last offset is 119 - 16 = 103. It is reached 102 steps after the first
        // move, at 37,200 ms, and held until 38,700.
        EXPECT_EQ(scroll_offset(c.length, c.cells, c.ms), c.offset)
            << c.length << " in " << c.cells << " at " << c.ms;
    }
}

TEST(NowPlaying, LongTitleScrollsOnTheModel) {
    Board board;
    board.run([&] {
        const std::string title = "The quick brown fox jumps";  // 25 characters
        now_playing_walk_begins(12);
        for (int i = 0; i < 3; ++i) {
            now_playing_next_file(false);
        }
        // The track starts at 10,000 and not at 0, so a time or scroll counted from the board's
        // start instead of the track's would show.
        time_var2 = 10'000;
        now_playing_track("/x.mp3", title.c_str(), "Artist with a long name");
        const struct {
            // Milliseconds since the track began. The title's round is 1500 + 8 * 350 + 1500 =
            // 5800 ms. The artist's own round starts when the place gives way at 2000, so its
            // first move comes at 3500. At 6,000,000 ms the time would be 100:00 and stays at
            // 99:59.
            uint32_t ms;
            const char* line1;
            const char* line2;
        } steps[] = {
            {0, "The quick brown ", "3/12        0:00"},
            {1499, "The quick brown ", "3/12        0:01"},
            {1500, "he quick brown f", "3/12        0:01"},
            {1850, "e quick brown fo", "3/12        0:01"},
            {2000, "e quick brown fo", "Artist with 0:02"},
            {3500, "ick brown fox ju", "rtist with  0:03"},
            {4300, " brown fox jumps", "ist with a  0:04"},
            {4650, " brown fox jumps", "st with a l 0:04"},
            {5300, " brown fox jumps", " with a lon 0:05"},
            {5799, " brown fox jumps", "with a long 0:05"},
            {5800, "The quick brown ", "with a long 0:05"},
            {7000, "The quick brown ", " a long nam 0:07"},
            {61000, "uick brown fox j", "ith a long  1:01"},
            {6000000, "quick brown fox ", "ith a long 99:59"},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.ms);
            board.settle_at(10'000 + s.ms);
            EXPECT_EQ(board.line_text(0), s.line1);
            EXPECT_EQ(board.line_text(1), s.line2);
        }
    });
}

TEST(NowPlaying, StickStates) {
    const struct {
        StickView view;
        const char* line1;
        const char* line2;
    } cases[] = {
        {StickView::kAbsent, "Insert a stick  ", "                "},
        {StickView::kReading, "Reading stick   ", "                "},
        {StickView::kNotSupported, "Not a USB stick ", "I can read      "},
        {StickView::kFailed, "Stick failed    ", "to start up     "},
        {StickView::kTooLarge, "Stick refused:  ", "over 2 TiB      "},
        {StickView::kBlockSize, "Stick refused:  ", "blocks not 512 B"},
        {StickView::kNoVolume, "No FAT volume   ", "on this stick   "},
    };
    Board board;
    board.run([&] {
        uint32_t t = 0;
        for (const auto& c : cases) {
            // Going through kReading first means that the display has to leave another view each
            // time, except in the kReading case itself.
            now_playing_stick(StickView::kReading);
            now_playing_stick(c.view);
            board.settle_at(t += 10);
            EXPECT_EQ(board.line_text(0), c.line1);
            EXPECT_EQ(board.line_text(1), c.line2);
        }
        // Mounted: the walk says what happens.
        now_playing_stick(StickView::kMounted);
        // A walk over no files shows its own message at once, and the end of that walk must not
        // replace it with "Done".
        now_playing_walk_begins(0);
        board.settle_at(t += 10);
        EXPECT_EQ(board.line_text(0), "No MP3 files    ");
        now_playing_walk_ends();
        board.settle_at(t += 10);
        EXPECT_EQ(board.line_text(0), "No MP3 files    ");
        const struct {
            int files;
            // This is how many tracks start before the walk ends. It can be below the number of
            // files, and the closing line counts the tracks, not the files.
            int played;
            const char* line2;
        } walks[] = {{3, 3, "3 files played  "}, {2, 1, "1 file played   "}, {1, 0, "0 files played  "}};
        for (const auto& w : walks) {
            now_playing_walk_begins(w.files);
            for (int i = 0; i < w.played; ++i) {
                now_playing_next_file(false);
                now_playing_track("/a.mp3", "Title", "");
                board.settle_at(t += 10);
            }
            now_playing_walk_ends();
            board.settle_at(t += 10);
            EXPECT_EQ(board.line_text(0), "Done            ");
            EXPECT_EQ(board.line_text(1), w.line2);
        }
        // Taking the stick out after a finished walk must bring the first prompt back in place of
        // "Done".
        now_playing_stick(StickView::kAbsent);
        board.settle_at(t += 10);
        EXPECT_EQ(board.line_text(0), "Insert a stick  ");
    });
}

TEST(NowPlaying, AStepIsAFewCharacters) {
    Board board;
    board.run([&] {
        now_playing_walk_begins(1);
        now_playing_next_file(false);
        now_playing_track("/a.mp3", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnop");
        // The whole screen changes: it takes several steps, none over one address and
        // kDisplayCellsPerStep characters, each at most 5 x 4,000 wait passes.
        int steps = 0;
        for (;;) {
            const size_t before = board.lcd().transfers().size();
            // Simulated time is read around a single step, because the player calls the step
            // between its other work and each call has to stay short.
            const uint64_t t0 = sim::now_ns();
            now_playing_step();
            const size_t sent = board.lcd().transfers().size() - before;
            if (sent == 0) {
                break;
            }
            ++steps;
            EXPECT_LE(sent, size_t{1 + kDisplayCellsPerStep});
            // 900,000 ns at 168 MHz is 151,200 clock cycles, or about 7.5 for each of the 20,000
            // wait passes.
            EXPECT_LE(sim::now_ns() - t0, 900'000u);
        }
        // Line 1: 16 new cells in 4 steps; line 2 ("1/1", blanks, " 0:00"): cells 0-3 and
        // 12-15, the blanks between left alone.
        EXPECT_EQ(steps, 6);
        // The player's own record of its longest step must keep to the same limit that was
        // measured on the model.
        EXPECT_LE(now_playing_longest_step(), 1 + kDisplayCellsPerStep);
        // Nothing differs: a step sends nothing.
        const size_t before = board.lcd().transfers().size();
        now_playing_step();
        EXPECT_EQ(board.lcd().transfers().size(), before);
        // One second later only the time's last digit changes: an address and one character.
        time_var2 = 1000;
        // At 1000 ms neither the title's first move at 1500 nor the change to the artist is due,
        // so 0:00 turning into 0:01 is the whole difference.
        now_playing_step();
        EXPECT_EQ(board.lcd().transfers().size(), before + 2);
    });
}

TEST(NowPlaying, OffSendsNothing) {
    Board board;
    // The switch is set before the run, so that now_playing_init already sees it. The check below
    // covers the start-up transfers too.
    now_playing_off = true;
    board.run([&] {
        now_playing_stick(StickView::kReading);
        now_playing_track("/a.mp3", "Title", "Artist");
        now_playing_step();
        EXPECT_TRUE(board.lcd().transfers().empty());
    });
    // The switch is a global and outlives the Board, so leaving it on would silence the display in
    // later tests of the same process.
    now_playing_off = false;
}

}  // namespace
