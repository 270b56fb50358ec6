// What stickplayer-sim's parts share: the scenario, the outputs and the run's state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/usb_stick.h"
#include "usbh/msc_state.h"

typedef struct sf_private_tag SNDFILE;  // libsndfile's handle, as <sndfile.h> declares it

namespace player_sim {

// Why a run ended; the `end` event's "reason".
enum class EndReason : uint8_t {
    kNone,       // still running
    kDone,       // the stick is in and a walk begun after its last plug has returned
    kUnplugged,  // the stick is out and no plug event is to come
    kNoVolume,   // the stick is in but its volume did not mount: the firmware waits for a replug
    kRefused,    // the USB class gave the stick up (its blocks or its size): it waits for a replug
    kNotReady,   // the stick is in and neither mounted nor failed to in kReadyTimeoutNs
    kMaxTime,    // --max-time reached
};
const char* end_reason_name(EndReason reason);
// Why the USB class gave a stick up, in words.
const char* refusal_text(usbh::MscRefusal refusal);

// A stick that is plugged in and has neither mounted nor failed to mount this long after
// the plug never will: the host stack has given up on it, or goes on trying for ever.
inline constexpr uint64_t kReadyTimeoutNs = 30'000'000'000ull;

// The run's state, touched from the CPU thread only (hooks and the firmware's calls).
struct Run {
    // Audio time: the board's clock, moved by transfers, register writes and idle waits.
    uint64_t service_ns = 0;  // the instant the glue is at while it plays what fell due
    // Button edges, in time order.
    struct Edge {
        uint64_t at_ns;
        bool level;
    };
    std::vector<Edge> edges;
    size_t next_edge = 0;
    // Plug events of the scenario, in time order; the glue makes them (see catch_up).
    struct Plug {
        uint64_t at_ns;
        bool plug;
    };
    std::vector<Plug> plugs;
    size_t next_plug = 0;

    // The stick as the log has shown it, and what the firmware did since its last change.
    bool plugged = false;
    uint64_t last_plug_ns = 0;  // of the last plug or unplug
    int walks_at_plug = 0;      // walks begun before the last plug or unplug
    bool mount_failed = false;  // since the last plug or unplug
    int mount_result = 0;       // of the failed mount
    int refusal = 0;  // usbh::MscRefusal the class gave the stick up with, since the last plug
    bool walk_running = false;
    // The last change the firmware shows on its display: a plug, a mount, a refusal, a
    // walk's end. The run does not end until the display has had time to show it.
    uint64_t last_change_ns = 0;
    int walks = 0;       // begun
    int walks_done = 0;  // returned

    // Files as the walk opened them.
    struct File {
        std::string path;
        int result = 0;                // of f_open
        uint64_t decoded_at_open = 0;  // frames_decoded when it was opened
        uint64_t decoded = 0;          // frames decoded from it, known once the next one opens
        // Closed after a full read that went well, with the button up: the firmware gave up on
        // data in which nothing decodes.
        bool given_up = false;
    };
    std::vector<File> files;
    int last_read_result = 0;      // of the open file's last read
    bool last_read_short = false;  // it brought less than it asked for: the file's end
    // Frames the decoder decoded, counted in the audio interrupt (a signal on the CPU thread).
    std::atomic<uint64_t> frames_decoded{0};
    // Entries of the walked directory that the walk passed over, and why.
    struct Skipped {
        std::string name;
        std::string reason;
    };
    std::vector<Skipped> skipped;
    Skipped entry;               // the entry the walk read last
    bool entry_pending = false;  // read, and neither opened nor passed over yet
    uint64_t file_start_frame = 0;
    std::string current_file;

    std::FILE* events = nullptr;
    uint64_t limit_ns = 0;
    uint64_t min_ns = 0;  // --min-time: the run is ended no earlier
    EndReason end = EndReason::kNone;
    bool quiet = false;
    bool tty = false;
    bool board_audio = false;  // --board-audio: the board's audio driver over the models
};

Run& run();

// One field of an event: a number, a text or a list of numbers. (Not a JSON value, so that
// only the file that writes the log compiles the JSON library.)
struct Field {
    enum class Kind : uint8_t { kSigned, kUnsigned, kReal, kText, kList };
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    Field(const char* k, T v)
        : key(k),
          kind(std::is_signed_v<T> ? Kind::kSigned : Kind::kUnsigned),
          number(static_cast<uint64_t>(v)) {}
    Field(const char* k, double v) : key(k), kind(Kind::kReal), real(v) {}
    Field(const char* k, std::string v) : key(k), kind(Kind::kText), text(std::move(v)) {}
    Field(const char* k, const char* v) : key(k), kind(Kind::kText), text(v) {}
    Field(const char* k, std::vector<int> v) : key(k), kind(Kind::kList), list(std::move(v)) {}

    const char* key;
    Kind kind;
    uint64_t number = 0;  // the bits of an int64_t for kSigned
    double real = 0;
    std::string text;
    std::vector<int> list;
};

// One line of the event log: {"t":..., "sample":..., "event":name, ...fields}. The line of a
// successful open waits for the file's audio set-up and then carries the rate it plays at
// ("rate", Hz); the lines logged meanwhile wait behind it, so the log keeps its order.
void log_event(const char* name, std::initializer_list<Field> fields = {});

// The end rule, applied after every move of the clock and when a walk returns: once it
// names a reason, the reason is kept and the run is ended.
void check_end(uint64_t now_ns);

// Frames decoded from each file the walk opened: brings the last one up to date.
void count_decoded_frames();

// The USB socket (usb_glue.cpp): the transfer-level controller, or the board's own OTG FS
// driver over the register model (`board`). Set up after sim::reset(); `step` runs on the
// CPU thread after every move of the clock.
using UsbStep = void (*)(void* context, uint64_t now_ns);
bool usb_setup(bool board, const std::string& image_path, const sim::StickQuirks& quirks,
               UsbStep step, std::string& error);
void usb_plug(bool plug);  // now
bool usb_plugged();
void usb_advance_ns(uint64_t ns);
sim::UsbStick& usb_stick();

// --wav-dir (file_wavs.cpp): one WAV per played file. begin at its play, the frames as they
// go out (at the rate they go out at), end at its stop and at the run's end.
bool file_wavs_open(const std::string& dir, std::string& error);
void file_wav_begin(const std::string& path);
void file_wav_frames(const int16_t* values, uint32_t frames, uint64_t rate_millihz);
void file_wav_end();
// A 16-bit stereo WAV at `rate_millihz` rounded to the hertz, written from here on; null, and
// said on standard error, when it cannot be opened. Serves the run's WAV and the per-file ones.
SNDFILE* open_stereo_wav(const std::string& path, uint64_t rate_millihz);

// --board-audio (board_audio.cpp): the evaluation board's audio driver runs over the
// register-level models of I2S3 with DMA1 and of I2C1 with the CS43L22. Attach after
// sim::audio's set-up, before the run; start_board is the board's start-up before main.
void attach_board_audio();
void start_board();

// The board's display (display.cpp): the HD44780 model on PE5..PE10. Attach after
// sim::reset(), before the run; the checks run on the CPU thread.
void attach_display();
bool display_attached();
std::array<std::string, 2> display_text();  // what it shows, as UTF-8
void display_check(bool flush = false);     // after a move of the clock: logs a change
// Shown what the firmware had to show by `change_ns`, and still long enough since, for
// the run to end.
bool display_settled(uint64_t now_ns, uint64_t change_ns);
void display_step_took(uint64_t ns);
uint64_t display_longest_stretch_ns();  // the longest step

}  // namespace player_sim
