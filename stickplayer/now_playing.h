// "Now playing" on the board's 2x16 display: what the player plays and what it is doing.
//
// Main context only. The calls that change what is to be shown only note it; the
// display is written by now_playing_step, a few cells a call, from the waits of the
// main loop and of the file player, so that no refill waits on the display for long.
// The display is write-only: a board without one plays exactly as with one.
#pragma once

#include <cstdint>

// What the stick in the socket is, as the main loop sees it.
enum class StickView : uint8_t {
    kAbsent,        // nothing plugged in
    kReading,       // plugged in, being enumerated and mounted
    kNotSupported,  // not a device the player can read
    kFailed,        // enumeration or bring-up failed for good
    kTooLarge,      // refused: over 2^32 blocks
    kBlockSize,     // refused: blocks other than 512 bytes
    kNoVolume,      // enumerated, but no FAT volume mounted
    kMounted,       // mounted: the walk's states take over
};

inline constexpr int kDisplayColumns = 16;
// At most this many characters go to the display in one step (plus one address).
inline constexpr int kDisplayCellsPerStep = 4;
// Scrolling: a step every kScrollStepMs, a pause at each end.
inline constexpr uint32_t kScrollStepMs = 350;
inline constexpr uint32_t kScrollPauseMs = 1500;
// How long line 2 shows the file's place before the artist.
inline constexpr uint32_t kPlaceShownMs = 2000;
// Line 2: the artist (or the place) in the first cells, the elapsed time at the right end.
inline constexpr int kArtistCells = 11;
inline constexpr int kTimeCells = kDisplayColumns - kArtistCells;

// Brings the display up and loads its glyphs (blocking, some 65 ms at 168 MHz):
// call before anything plays. Also the start of a run for the tests.
void now_playing_init();
// The stick's state, on every pass of the main loop; changes only note what to show.
void now_playing_stick(StickView view);
// A walk over `files` playable files begins; 0 shows that there is nothing to play.
void now_playing_walk_begins(int files);
// The walk has returned: "Done" with the count of files whose audio started.
void now_playing_walk_ends();
// The walk hands its next selected file to the file player, by its long name or, when it
// has none that fits, by its short name.
void now_playing_next_file(bool short_name);
// A file's audio is about to start: `path` as the walk built it, the tag's texts
// (ISO-8859-1, possibly empty).
void now_playing_track(const char* path, const char* title, const char* artist);
// Sends at most one address and kDisplayCellsPerStep characters of what differs
// between the display and what it should show now. Cheap when nothing differs.
void now_playing_step();
// Whether the display still differs from what it should show: more steps are due at once.
bool now_playing_pending();

// The pieces, for the tests.
// The display's code (its A00 character ROM, or one of the CGRAM glyphs 0 to 7) for
// a Unicode code point; kDisplayPlaceholder when it has none.
inline constexpr uint8_t kDisplayPlaceholder = 0xFF;  // the ROM's full block
uint8_t display_code(uint32_t code_point);
// The CGRAM glyph rows (5 x 8 dots) of code `glyph` (0 to 7), and its code point.
const uint8_t* display_glyph_rows(int glyph);
uint32_t display_glyph_code_point(int glyph);
// How far a text of `length` cells in a window of `cells` is scrolled `elapsed_ms` after
// it was first shown.
int scroll_offset(int length, int cells, uint32_t elapsed_ms);
// The two lines as display codes, as they should be `now_ms` after start-up.
void now_playing_render(uint32_t now_ms, uint8_t lines[2][kDisplayColumns]);
// The longest step so far, in transfers (address and characters).
int now_playing_longest_step();
// The run without the display, as the player was before it: every call returns at once.
extern bool now_playing_off;
