// stickplayer-sim: the player firmware on the simulated board, with a USB stick in the socket.
//
// Time. Audio time is the board's one virtual clock. It moves only while the stick
// transfers data (by the USB model's packet timing), by the few core cycles each
// register write costs, and while the firmware's main context idles in one of its
// waits (audio_idle), where the glue jumps it to the next thing that can happen: a
// slot boundary of the audio stream, a button edge, a plug event, or 1 ms on. The
// firmware's 1 ms SysTick runs on the same clock, raised at its instants inside those
// moves. After every move of the USB model the glue plays, in time order, what fell
// due: button edges and stream boundaries, each boundary's request delivered as the
// audio interrupt right there, on the CPU thread, inside a read if that is where the
// main context is. The firmware's computation takes no time. So the preemption points,
// the output and the event log depend only on the stick, the firmware and the flags;
// --speed and --realtime only pace the idle jumps against the wall clock. The core's
// spin mover is off for the same reason: nothing moves the clock behind the glue.
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fat/mount.h"
#include "ff.h"
#include "now_playing.h"
#include "options.h"
#include "run.h"
#include "sim/audio.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/usb_controller.h"
#include "sim/vcd.h"
#include "stm32f4xx.h"

extern "C" int stickplayer_main();
extern "C" void SysTick_Handler(void);

namespace player_sim {
namespace {

constexpr uint64_t kIdleStepNs = 1'000'000;  // the longest idle jump with nothing scheduled
constexpr int kProgressMs = 100;
constexpr size_t kProgressNameColumns = 40;
constexpr size_t kProgressNameColumnsBesideDisplay = 12;  // the display's lines follow

struct Outputs {
    SNDFILE* wav = nullptr;
    std::string wav_path;
    std::unique_ptr<sim::VcdWriter> vcd;
    double speed = 0;  // audio seconds per wall second; 0: unpaced
    double audio_s = 0;  // of every frame out, each at the rate it went out at
    std::chrono::steady_clock::time_point wall_start;
    std::chrono::steady_clock::time_point last_progress;
};

Outputs& out() {
    static Outputs o;
    return o;
}

uint64_t audio_now() {
    return sim::now_ns();
}
uint64_t service_clock() {
    return run().service_ns;
}

void write_frames(const int16_t* values, uint32_t frames) {
    auto& o = out();
    if (o.wav == nullptr && !o.wav_path.empty()) {
        o.wav = open_stereo_wav(o.wav_path, sim::audio::stats().rate_millihz);
        if (o.wav == nullptr) {
            o.wav_path.clear();
            return;
        }
    }
    if (o.wav != nullptr) {
        sf_writef_short(o.wav, values, frames);
    }
    const uint64_t rate = sim::audio::stats().rate_millihz;
    o.audio_s += rate == 0 ? 0.0 : static_cast<double>(frames) * 1000.0 / static_cast<double>(rate);
    file_wav_frames(values, frames, rate);
}

// Why the file player stopped the file now playing, in the order the player looks.
const char* why_stopped() {
    const Run& r = run();
    if (r.files.empty() || r.frames_decoded == r.files.back().decoded_at_open) {
        return "no frame decoded";
    }
    if (r.last_read_result != FR_OK) {
        return "a read failed";
    }
    if (r.next_edge > 0 && r.edges[r.next_edge - 1].level) {
        return "ended by the button";
    }
    return r.last_read_short ? "to its end" : "no frame in a full buffer";
}

void on_driver_event(const sim::audio::Event& e) {
    if (e.name == "audio_init") {
        log_event("audio_init", {{"args", e.args}});
    } else if (e.name == "volume") {
        log_event("volume", {{"value", e.args.at(0)}});
    } else if (e.name == "underrun") {
        log_event("underrun", {{"slot", e.args.at(0)}});
    } else {
        auto& r = run();
        if (e.name == "play") {
            file_wav_begin(r.current_file);
        }
        if (e.name == "stop") {
            file_wav_end();
        }
        if (e.name == "stop" && !r.quiet && !r.tty) {
            // Without a terminal to redraw a line on: one line per file.
            const uint64_t rate = sim::audio::stats().rate_millihz;
            std::fprintf(stderr, "t %8.3f s  %s  played %.2f s, %s\n",
                         static_cast<double>(r.service_ns) / 1e9, r.current_file.c_str(),
                         rate == 0
                             ? 0.0
                             : static_cast<double>(sim::audio::frames() - r.file_start_frame) *
                                   1000.0 / rate,
                         why_stopped());
        }
        log_event(e.name.c_str());
    }
}

// A name cut or padded to `columns` characters: cut only before a character's first byte, so
// that a UTF-8 name stays UTF-8 (a byte that is not UTF-8 counts as one character).
std::string fit_to_columns(const std::string& name, size_t columns) {
    std::string out;
    size_t chars = 0;
    for (const char c : name) {
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
        if (!continuation && chars++ == columns) {
            break;
        }
        out += c;
    }
    if (chars < columns) {
        out.append(columns - chars, ' ');
    }
    return out;
}

void show_progress(bool force) {
    auto& r = run();
    auto& o = out();
    if (r.quiet || !r.tty) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - o.last_progress < std::chrono::milliseconds(kProgressMs)) {
        return;
    }
    o.last_progress = now;
    const uint64_t rate = sim::audio::stats().rate_millihz;
    const double file_s =
        rate == 0 ? 0.0
                  : static_cast<double>(sim::audio::frames() - r.file_start_frame) * 1000.0 / rate;
    char leds[5];
    const char names[] = "GORB";
    for (int i = 0; i < 4; ++i) {
        leds[i] = sim::pin_level(sim::Port::D, 12 + i) ? names[i] : '.';
    }
    leds[4] = '\0';
    if (display_attached()) {
        // The display's lines say what plays: the file's name gets less room.
        const auto lines = display_text();
        std::fprintf(stderr, "\r\033[Kt %7.2f s  %s  played %6.2f s  LEDs %s  |%s|%s|%s",
                     static_cast<double>(r.service_ns) / 1e9,
                     fit_to_columns(r.current_file, kProgressNameColumnsBesideDisplay).c_str(),
                     file_s, leds, lines[0].c_str(), lines[1].c_str(),
                     sim::audio::playing() ? "" : "  (stopped)");
    } else {
        std::fprintf(stderr, "\r\033[Kt %7.2f s  %s  played %6.2f s  LEDs %s%s",
                     static_cast<double>(r.service_ns) / 1e9,
                     fit_to_columns(r.current_file, kProgressNameColumns).c_str(), file_s, leds,
                     sim::audio::playing() ? "" : "  (stopped)");
    }
    std::fflush(stderr);
}

// Plug and unplug, whoever made them: the scenario or the stick itself (unplug-after).
void log_plug_change() {
    auto& r = run();
    const bool plugged = usb_plugged();
    if (plugged != r.plugged) {
        r.plugged = plugged;
        r.last_plug_ns = r.service_ns;
        r.last_change_ns = sim::now_ns();
        r.walks_at_plug = r.walks;
        r.mount_failed = false;
        r.refusal = 0;
        // What the summary says of files is of the stick as it is now.
        r.files.clear();
        r.skipped.clear();
        r.entry_pending = false;
        sim::InterruptsBlocked blocked;
        log_event(plugged ? "plug" : "unplug");
    }
}

// Plays what fell due up to `now`, in time order: button edges, the scenario's plug events
// (made here, one at a time, so that each is logged even when the next follows within a
// step), stream boundaries.
void catch_up(uint64_t now) {
    auto& r = run();
    for (;;) {
        const uint64_t edge =
            r.next_edge < r.edges.size() ? r.edges[r.next_edge].at_ns : UINT64_MAX;
        const uint64_t plug =
            r.next_plug < r.plugs.size() ? r.plugs[r.next_plug].at_ns : UINT64_MAX;
        const uint64_t first = std::min(edge, plug);
        if (first > now) {
            break;
        }
        r.service_ns = first;
        sim::audio::service();
        // The stick may have pulled itself out in the step (unplug-after): that came first.
        log_plug_change();
        if (edge <= plug) {
            const bool level = r.edges[r.next_edge++].level;
            sim::set_input(sim::Port::A, 0, level);
            sim::InterruptsBlocked blocked;
            log_event(level ? "press" : "release");
        } else {
            usb_plug(r.plugs[r.next_plug++].plug);
            log_plug_change();
        }
    }
    r.service_ns = now;
    log_plug_change();
    sim::audio::service();
}

// Runs after every move of the USB model's clock, on the CPU thread.
void on_usb_step(void*, uint64_t now) {
    catch_up(now);
    display_check();
    check_end(now);
    sim::InterruptsBlocked blocked;
    show_progress(false);
}

void pace(uint64_t target_ns) {
    auto& o = out();
    if (o.speed <= 0) {
        return;
    }
    const auto due =
        o.wall_start +
        std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(target_ns) / o.speed));
    sim::InterruptsBlocked blocked;
    std::this_thread::sleep_until(due);
}

// The main context waits: move audio time to the next thing that can happen.
void on_idle() {
    auto& r = run();
    const uint64_t now = audio_now();
    uint64_t target = std::min(now + kIdleStepNs, sim::audio::next_boundary_ns());
    if (r.next_edge < r.edges.size()) {
        target = std::min(target, r.edges[r.next_edge].at_ns);
    }
    if (r.next_plug < r.plugs.size()) {
        target = std::min(target, r.plugs[r.next_plug].at_ns);
    }
    if (target <= now) {
        target = now + 1;
    }
    pace(target);
    usb_advance_ns(target - now);
}

// A stick image made from a folder, in a private temporary folder that goes with the object.
class FolderImage {
  public:
    FolderImage() = default;
    FolderImage(const FolderImage&) = delete;
    FolderImage& operator=(const FolderImage&) = delete;
    ~FolderImage() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // mkstick sizes the image from the folder's contents; its own message says what failed.
    bool make(const std::string& folder, std::string& error) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stickplayer-sim-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            error = "cannot make a temporary folder for the stick image: " +
                    std::string(std::strerror(errno));
            return false;
        }
        dir_ = pattern;
        path_ = dir_ + "/stick.img";
        const char* tool = std::getenv("STICK_MKSTICK");
        const std::string mkstick = tool != nullptr ? tool : STICK_MKSTICK_DEFAULT;
        const char* argv[] = {mkstick.c_str(), "-o", path_.c_str(), folder.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its listing would mix with ours on standard output.
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, mkstick.c_str(), &actions, nullptr,
                                        const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            error = "cannot run " + mkstick + ": " + std::strerror(spawned);
            return false;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error = "mkstick could not make a stick image of the folder " + folder;
            return false;
        }
        return true;
    }

    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

int firmware_entry() {
    // The board's start-up before main: the clock tree, as the player needs it for USB.
    start_board();
    return stickplayer_main();
}

}  // namespace

Run& run() {
    static Run r;
    return r;
}

namespace {

// The open line that waits for its file's audio set-up, and the lines logged behind it.
struct HeldOpen {
    bool active = false;
    nlohmann::ordered_json open;
    std::vector<std::string> after;
};

HeldOpen& held() {
    static HeldOpen h;
    return h;
}

void release_held_open() {
    HeldOpen& h = held();
    if (!h.active) {
        return;
    }
    std::fprintf(run().events, "%s\n", h.open.dump().c_str());
    for (const std::string& line : h.after) {
        std::fprintf(run().events, "%s\n", line.c_str());
    }
    h = HeldOpen{};
}

// The rate InitializeAudio's four values give (as the transfer-level driver plays it and
// the I2S registers make it), in Hz to the millihertz; 0 for values out of range.
double rate_of_setup(const std::vector<int>& args) {
    if (args.size() != 4) {
        return 0;
    }
    const uint64_t mhz = sim::audio::i2s_rate_millihz(args[0], args[1], args[2], args[3]);
    return static_cast<double>(mhz) / 1000.0;
}

}  // namespace

void log_event(const char* name, std::initializer_list<Field> fields) {
    auto& r = run();
    if (r.events == nullptr) {
        return;
    }
    nlohmann::ordered_json line;
    line["t"] = static_cast<double>(r.service_ns) / 1e9;
    line["sample"] = sim::audio::frames();
    line["event"] = name;
    for (const Field& f : fields) {
        switch (f.kind) {
            case Field::Kind::kSigned:
                line[f.key] = static_cast<int64_t>(f.number);
                break;
            case Field::Kind::kUnsigned:
                line[f.key] = f.number;
                break;
            case Field::Kind::kReal:
                line[f.key] = f.real;
                break;
            case Field::Kind::kText:
                line[f.key] = f.text;
                break;
            case Field::Kind::kList:
                line[f.key] = f.list;
                break;
        }
    }
    HeldOpen& h = held();
    const std::string event = name;
    if (h.active && event == "audio_init") {
        for (const Field& f : fields) {
            if (f.kind == Field::Kind::kList) {
                h.open["rate"] = rate_of_setup(f.list);
            }
        }
        release_held_open();
    } else if (h.active && event != "open" && event != "close" && event != "end") {
        h.after.push_back(line.dump());
        return;
    }
    release_held_open();  // a file closed without a set-up: its open says no rate
    if (event == "open" && line["result"] == 0) {
        h.open = std::move(line);
        h.active = true;
        return;
    }
    std::fprintf(r.events, "%s\n", line.dump().c_str());
}

}  // namespace player_sim

namespace player_sim {
namespace {

// The last lines of the run on standard error: what was played, and what was not, and why.
// A file counts as played once a frame of it decoded.
void print_summary() {
    const Run& r = run();
    const auto& st = sim::audio::stats();
    if (r.tty) {
        std::fprintf(stderr, "\r\033[K");
    }
    std::string not_opened, not_decoded, skipped, given_up;
    int played = 0;
    for (const auto& f : r.files) {
        if (f.result != FR_OK) {
            not_opened += (not_opened.empty() ? " " : ", ") + f.path + " (" +
                          fat::result_name(static_cast<FRESULT>(f.result)) + ")";
        } else if (f.decoded == 0) {
            not_decoded += (not_decoded.empty() ? " " : ", ") + f.path;
        } else {
            ++played;
        }
        if (f.result == FR_OK && f.given_up) {
            given_up += (given_up.empty() ? " " : ", ") + f.path;
        }
    }
    for (const auto& s : r.skipped) {
        skipped += (skipped.empty() ? " " : ", ") + s.name + " (" + s.reason + ")";
    }
    std::fprintf(stderr,
                 "files played: %d of %d opened, %zu passed over, walks: %d, frames: %llu, "
                 "underruns: %llu, audio: %.3f s in %llu sample frames, each file at its rate, "
                 "run: %.3f s\n",
                 played, static_cast<int>(r.files.size()), r.skipped.size(), r.walks,
                 static_cast<unsigned long long>(st.blocks),
                 static_cast<unsigned long long>(st.underruns),
                 out().audio_s, static_cast<unsigned long long>(st.frames),
                 static_cast<double>(r.service_ns) / 1e9);
    if (display_attached()) {
        const auto lines = display_text();
        std::fprintf(stderr, "display: |%s| |%s|, its longest step: %.0f us\n",
                     lines[0].c_str(), lines[1].c_str(),
                     static_cast<double>(display_longest_stretch_ns()) / 1e3);
    }
    if (!not_opened.empty()) {
        std::fprintf(stderr, "could not open:%s\n", not_opened.c_str());
    }
    if (!not_decoded.empty()) {
        std::fprintf(stderr, "no frame decoded in:%s\n", not_decoded.c_str());
    }
    if (!skipped.empty()) {
        std::fprintf(stderr, "passed over:%s\n", skipped.c_str());
    }
    if (!given_up.empty()) {
        std::fprintf(stderr, "given up, nothing decoded for too long in:%s\n", given_up.c_str());
    }
}

// The run's exit status, with the reason in words when it is not a plain success.
int exit_status(const Options& o) {
    const Run& r = run();
    const size_t violations = sim::violations().size();
    const size_t anomalies = sim::anomalies().size();
    if (violations > 0 || anomalies > 0) {
        std::fprintf(stderr, "stickplayer-sim: %zu rule violation(s) and %zu anomaly(ies)\n",
                     violations, anomalies);
        return stick_cli::kFault;
    }
    switch (r.end) {
        case EndReason::kMaxTime:
            std::fprintf(stderr, "stickplayer-sim: stopped at --max-time, %.3f s of audio time\n",
                         static_cast<double>(o.max_time_ns) / 1e9);
            return stick_cli::kFault;
        case EndReason::kNotReady:
            std::fprintf(stderr,
                         "stickplayer-sim: the stick was neither mounted nor refused %.0f s "
                         "after it was plugged in\n",
                         static_cast<double>(kReadyTimeoutNs) / 1e9);
            return stick_cli::kFault;
        case EndReason::kNoVolume:
            std::fprintf(stderr, "stickplayer-sim: no FAT volume found on the stick (%s)\n",
                         fat::result_name(static_cast<FRESULT>(r.mount_result)));
            return stick_cli::kInput;
        case EndReason::kRefused:
            std::fprintf(stderr, "stickplayer-sim: the stick is refused: %s\n",
                         refusal_text(static_cast<usbh::MscRefusal>(r.refusal)));
            return stick_cli::kInput;
        case EndReason::kDone:
            if (std::none_of(r.files.begin(), r.files.end(),
                             [](const Run::File& f) { return f.decoded > 0; })) {
                if (r.files.empty()) {
                    std::fprintf(stderr,
                                 "stickplayer-sim: nothing playable: no file in the stick's root "
                                 "folder is named *.mp3\n");
                } else {
                    std::fprintf(stderr,
                                 "stickplayer-sim: nothing playable: none of the %d MP3 file(s) "
                                 "could be opened and decoded\n",
                                 static_cast<int>(r.files.size()));
                }
                return stick_cli::kInput;
            }
            return stick_cli::kOk;
        case EndReason::kUnplugged:
        case EndReason::kNone:
            return stick_cli::kOk;
    }
    return stick_cli::kOk;
}

int input_error(const std::string& message) {
    std::fprintf(stderr, "stickplayer-sim: %s\n", message.c_str());
    return stick_cli::kInput;
}

}  // namespace
}  // namespace player_sim

int main(int argc, char** argv) {
    using namespace player_sim;
    Options opt;
    const int parsed = parse_options(argc, argv, opt);
    if (parsed >= 0) {
        return parsed;
    }

    // Outputs first: a path that cannot be written fails now, not after the run.
    std::string error;
    for (const std::string* path : {&opt.wav_path, &opt.handovers_path, &opt.vcd_path}) {
        if (!path->empty() && !stick_cli::check_writable(*path, error)) {
            return input_error(error);
        }
    }
    Run& r = run();
    if (!opt.events_path.empty()) {
        r.events = std::fopen(opt.events_path.c_str(), "w");
        if (r.events == nullptr) {
            return input_error("cannot write " + stick_cli::file_error(opt.events_path, errno));
        }
    }
    std::FILE* registers = nullptr;
    if (!opt.registers_path.empty()) {
        registers = std::fopen(opt.registers_path.c_str(), "w");
        if (registers == nullptr) {
            return input_error("cannot write " + stick_cli::file_error(opt.registers_path, errno));
        }
    }
    Outputs& o = out();
    if (!opt.vcd_path.empty()) {
        o.vcd = std::make_unique<sim::VcdWriter>();
        const std::vector<sim::VcdWriter::Signal> signals = {
            {sim::Port::D, 12, "led_green"}, {sim::Port::D, 13, "led_orange"},
            {sim::Port::D, 14, "led_red"},   {sim::Port::D, 15, "led_blue"},
            {sim::Port::A, 0, "button"},
        };
        if (!o.vcd->open(opt.vcd_path, signals)) {
            return input_error("cannot write " + opt.vcd_path);
        }
    }

    FolderImage folder_image;
    std::string image = opt.stick;
    std::error_code ec;
    if (!std::filesystem::exists(opt.stick, ec)) {
        return input_error("cannot open stick image " +
                           stick_cli::file_error(opt.stick, ec ? ec.value() : ENOENT));
    }
    if (access(opt.stick.c_str(), R_OK) != 0) {
        return input_error("cannot open stick image " + stick_cli::file_error(opt.stick, errno));
    }
    if (std::filesystem::is_directory(opt.stick, ec)) {
        if (!folder_image.make(opt.stick, error)) {
            return input_error(error);
        }
        image = folder_image.path();
    }

    r.quiet = opt.quiet;
    r.board_audio = opt.board_audio;
    r.tty = isatty(STDERR_FILENO) != 0;
    r.limit_ns = opt.max_time_ns;
    r.min_ns = opt.min_time_ns;
    for (const auto& h : opt.holds) {
        r.edges.push_back({h.at_ns, true});
        r.edges.push_back({h.at_ns + h.hold_ns, false});
    }
    for (uint64_t t : opt.unplugs_ns) {
        r.plugs.push_back({t, false});
    }
    for (uint64_t t : opt.replugs_ns) {
        r.plugs.push_back({t, true});
    }
    std::stable_sort(r.plugs.begin(), r.plugs.end(),
                     [](const auto& a, const auto& b) { return a.at_ns < b.at_ns; });
    o.wav_path = opt.wav_path;
    o.speed = opt.speed;
    if (!opt.wav_dir.empty() && !file_wavs_open(opt.wav_dir, error)) {
        return input_error(error);
    }

    sim::reset();
    if (registers != nullptr) {
        sim::log_register_accesses(registers);
    }
    // The board's vector table: the firmware's tick handler (the audio driver attaches its own).
    sim::attach_interrupt(SysTick_IRQn, &SysTick_Handler);
    sim::audio::reset();
    sim::audio::set_clock(&service_clock);
    sim::audio::set_sample_sink(&write_frames);
    sim::audio::set_event_sink(&on_driver_event);
    sim::audio::set_idle_hook(&on_idle);
    now_playing_off = opt.no_display;
    if (!opt.no_display) {
        attach_display();
    }
    if (r.board_audio) {
        attach_board_audio();
    }

    if (!usb_setup(opt.board_usb, image, opt.quirks, &on_usb_step, error)) {
        return input_error(error);
    }
    if (o.vcd) {
        sim::add_pin_listener([](uint64_t, sim::Port port, int pin, bool level) {
            if ((port == sim::Port::D && pin >= 12) || (port == sim::Port::A && pin == 0)) {
                out().vcd->change(run().service_ns, port, pin, level);
            }
        });
    }

    std::vector<int16_t> handovers;
    if (!opt.handovers_path.empty()) {
        handovers.reserve(size_t{64} << 20);
        sim::audio::capture_handovers(&handovers);
    }
    std::atomic<bool> storm_stop{false};
    std::thread storm;
    if (opt.storm_us > 0) {
        sim::audio::set_free_running(true);
        storm = std::thread([&storm_stop, storm_us = opt.storm_us, seed = opt.storm_seed] {
            std::mt19937 rng(seed);
            std::exponential_distribution<double> gap(1.0 / storm_us);
            while (!storm_stop) {
                // Spinning, not sleeping: a sleep's slack would space the requests far apart.
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double, std::micro>(gap(rng)));
                while (std::chrono::steady_clock::now() < until && !storm_stop) {
                }
                if (sim::audio::playing()) {
                    sim::raise_interrupt(sim::audio::kIrq);
                }
            }
        });
    }

    usb_plug(true);
    log_plug_change();
    o.wall_start = std::chrono::steady_clock::now();
    sim::RunOptions options;
    options.run_for_ns = UINT64_MAX;
    options.spin_mover = false;
    sim::run(&firmware_entry, options);
    storm_stop = true;
    if (storm.joinable()) {
        storm.join();
    }
    if (registers != nullptr) {
        sim::log_register_accesses(nullptr);
        std::fclose(registers);
    }
    int status = stick_cli::kOk;
    if (!opt.handovers_path.empty()) {
        std::FILE* f = std::fopen(opt.handovers_path.c_str(), "wb");
        if (f == nullptr || std::fwrite(handovers.data(), sizeof(int16_t), handovers.size(), f) !=
                                handovers.size()) {
            std::fprintf(stderr, "stickplayer-sim: cannot write %s\n", opt.handovers_path.c_str());
            status = stick_cli::kInput;
        }
        if (f != nullptr) {
            std::fclose(f);
        }
    }

    display_check(true);
    const sim::StickCounters& counters = usb_stick().counters();
    log_event("end", {{"reason", end_reason_name(r.end)},
                      {"ticks", sim::interrupts_taken(SysTick_IRQn)},
                      {"read10", counters.read10},
                      {"write10", counters.write10},
                      {"bus_resets", counters.bus_resets},
                      {"msc_resets", counters.boms_resets},
                      {"blocks_read", counters.blocks_read},
                      {"lcd_line1", display_text()[0]},
                      {"lcd_line2", display_text()[1]},
                      {"lcd_stretch_ns", display_longest_stretch_ns()}});
    file_wav_end();
    if (o.wav != nullptr) {
        sf_close(o.wav);
    } else if (!opt.wav_path.empty()) {
        // Nothing was played: an empty file at the board's rate.
        SF_INFO info{};
        info.samplerate = 44108;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        if (SNDFILE* f = sf_open(opt.wav_path.c_str(), SFM_WRITE, &info)) {
            sf_close(f);
        }
    }
    if (o.vcd) {
        o.vcd->close(r.service_ns);
    }
    if (r.events != nullptr) {
        std::fclose(r.events);
    }
    count_decoded_frames();
    if (!opt.quiet) {
        print_summary();
    }
    const int run_status = exit_status(opt);
    return run_status != stick_cli::kOk ? run_status : status;
}
