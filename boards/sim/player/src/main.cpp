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
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
constexpr uint64_t kReadyTimeoutNs = 30'000'000'000ull;  // plugged in, and no walk has started

uint64_t seconds_to_ns(double s) {
    return static_cast<uint64_t>(std::llround(s * 1e9));
}

struct Outputs {
    SNDFILE* wav = nullptr;
    std::string wav_path;
    std::unique_ptr<sim::VcdWriter> vcd;
    double speed = 0;  // audio seconds per wall second; 0: unpaced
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
        SF_INFO info{};
        const uint64_t rate = sim::audio::stats().rate_millihz;
        info.samplerate = static_cast<int>((rate + 500) / 1000);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        o.wav = sf_open(o.wav_path.c_str(), SFM_WRITE, &info);
        if (o.wav == nullptr) {
            std::fprintf(stderr, "stickplayer-sim: cannot write %s\n", o.wav_path.c_str());
            o.wav_path.clear();
            return;
        }
    }
    if (o.wav != nullptr) {
        sf_writef_short(o.wav, values, frames);
    }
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
            ++r.played;
        }
        if (e.name == "stop" && !r.quiet && !r.tty) {
            // Without a terminal to redraw a line on: one line per file.
            const uint64_t rate = sim::audio::stats().rate_millihz;
            std::fprintf(stderr, "%8.3f s  %s  %.2f s\n", static_cast<double>(r.service_ns) / 1e9,
                         r.current_file.c_str(),
                         rate == 0
                             ? 0.0
                             : static_cast<double>(sim::audio::frames() - r.file_start_frame) *
                                   1000.0 / rate);
        }
        log_event(e.name.c_str());
    }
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
    std::fprintf(stderr, "\r\033[K%7.2f s  %-40.40s %6.2f s  LEDs %s%s",
                 static_cast<double>(r.service_ns) / 1e9, r.current_file.c_str(), file_s, leds,
                 sim::audio::playing() ? "" : "  (stopped)");
    std::fflush(stderr);
}

// Plug and unplug, whoever made them: the scenario or the stick itself (unplug-after).
void log_plug_change() {
    auto& r = run();
    const bool plugged = usb_plugged();
    if (plugged != r.plugged) {
        r.plugged = plugged;
        r.last_plug_ns = r.service_ns;
        r.walks_at_plug = r.walks;
        sim::InterruptsBlocked blocked;
        log_event(plugged ? "plug" : "unplug");
    }
}

// Plays what fell due up to `now`, in time order: button edges, stream boundaries.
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
        if (edge <= plug) {
            const bool level = r.edges[r.next_edge++].level;
            sim::set_input(sim::Port::A, 0, level);
            sim::InterruptsBlocked blocked;
            log_event(level ? "press" : "release");
        } else {
            // The USB model has made the change already; it is logged below.
            ++r.next_plug;
        }
        log_plug_change();
    }
    r.service_ns = now;
    log_plug_change();
    sim::audio::service();
}

// Runs after every move of the USB model's clock, on the CPU thread.
void on_usb_step(void*, uint64_t now) {
    catch_up(now);
    auto& r = run();
    if (now >= r.limit_ns && !r.limit_hit) {
        r.limit_hit = true;
        sim::end_run();
    }
    if (r.plugged && !r.walk_running && r.walks == r.walks_at_plug &&
        now - r.last_plug_ns > kReadyTimeoutNs && !r.never_ready) {
        // A stick that never mounts (no FAT on it, a device that fails) ends the run.
        r.never_ready = true;
        sim::end_run();
    }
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

bool make_image(const std::string& dir, std::string& image, std::string& error) {
    const char* tool = std::getenv("STICK_MKSTICK");
    std::string mkstick = tool != nullptr ? tool : STICK_MKSTICK_DEFAULT;
    char name[] = "/tmp/stickplayer-sim-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        error = "cannot make a temporary image file";
        return false;
    }
    close(fd);
    image = name;
    const std::string cmd = "'" + mkstick + "' -o '" + image + "' '" + dir + "' >&2";
    if (std::system(cmd.c_str()) != 0) {
        error = "mkstick failed for " + dir;
        return false;
    }
    return true;
}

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

void log_event(const char* name, nlohmann::ordered_json fields) {
    auto& r = run();
    if (r.events == nullptr) {
        return;
    }
    nlohmann::ordered_json line;
    line["t"] = static_cast<double>(r.service_ns) / 1e9;
    line["sample"] = sim::audio::frames();
    line["event"] = name;
    for (auto& [key, value] : fields.items()) {
        line[key] = value;
    }
    std::fprintf(r.events, "%s\n", line.dump().c_str());
}

void walk_returned() {
    if (!usb_events_pending()) {
        sim::end_run();
    }
}

}  // namespace player_sim

int main(int argc, char** argv) {
    using namespace player_sim;
    CLI::App app{
        "Runs the stickplayer firmware on the simulated board with a USB stick plugged in.\n"
        "Audio time is virtual: the output is the same at every speed."};
    std::string stick, wav_path, events_path, vcd_path;
    std::vector<std::string> presses, quirks;
    std::vector<double> unplugs, replugs;
    uint32_t read_error = 0;
    double speed = 0;
    bool realtime = false;
    bool quiet = false;
    bool board_audio = false;
    double max_time = 3600;
    double storm_us = 0;
    unsigned storm_seed = 1;
    std::string handovers_path;
    bool board_usb = false;
    bool board = false;
    app.add_option("--stick", stick, "stick image, or a folder to make one from with mkstick")
        ->required();
    app.add_option("--wav", wav_path, "WAV file of the samples handed to the audio driver");
    app.add_option("--events", events_path, "event log, one JSON object per line");
    app.add_option("--vcd", vcd_path, "VCD trace of the LEDs and the button");
    app.add_option("--press", presses,
                   "button press at T seconds of audio time, held H (default 0.3): T[:H]");
    app.add_option("--unplug", unplugs, "pull the stick out at T seconds");
    app.add_option("--replug", replugs, "plug it in again at T seconds");
    auto* read_error_option =
        app.add_option("--read-error", read_error, "the stick fails every read of block LBA");
    app.add_option("--quirk", quirks, "a quirk or fault of the stick: NAME[=N]");
    app.add_option("--speed", speed,
                   "audio seconds per wall-clock second (default: as fast as it goes)");
    app.add_flag("--realtime", realtime, "the same as --speed 1");
    app.add_flag("-q,--quiet", quiet, "no progress line and no summary");
    app.add_option("--max-time", max_time, "give up after this much audio time (seconds)");
    app.add_option(
        "--storm", storm_us,
        "stress test: audio requests from a host thread at random instants, MEAN microseconds "
        "apart, instead of the stream's pace (the WAV and the timing are then not the board's)");
    app.add_option("--storm-seed", storm_seed, "seed of --storm's random intervals");
    app.add_option("--handovers", handovers_path,
                   "raw file of every block handed to the driver, in order");
    app.add_flag("--board-usb", board_usb,
                 "the board's own OTG FS driver over the register model of the core, instead of "
                 "the transfer-level USB controller");
    app.add_flag(
        "--board-audio", board_audio,
        "the board's own audio driver over the I2S3/DMA1 and I2C1/CS43L22 register models");
    app.add_flag("--board", board, "--board-usb and --board-audio: all of the board's drivers");
    CLI11_PARSE(app, argc, argv);

    sim::StickQuirks stick_quirks;
    std::string error;
    for (const auto& q : quirks) {
        if (!sim::parse_quirk(q, stick_quirks, error)) {
            std::fprintf(stderr, "stickplayer-sim: %s\n", error.c_str());
            return 2;
        }
    }
    if (read_error_option->count() > 0) {
        stick_quirks.read_error_lba = read_error;
    }

    std::string image = stick;
    bool temporary_image = false;
    if (std::filesystem::is_directory(stick)) {
        if (!make_image(stick, image, error)) {
            std::fprintf(stderr, "stickplayer-sim: %s\n", error.c_str());
            return 2;
        }
        temporary_image = true;
    }

    Run& r = run();
    r.quiet = quiet;
    r.board_audio = board_audio || board;
    board_usb = board_usb || board;
    r.tty = isatty(STDERR_FILENO) != 0;
    r.limit_ns = seconds_to_ns(max_time);
    for (const auto& p : presses) {
        const auto colon = p.find(':');
        double t = 0, hold = 0.3;
        try {
            t = std::stod(p.substr(0, colon));
            if (colon != std::string::npos) {
                hold = std::stod(p.substr(colon + 1));
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "stickplayer-sim: --press takes T[:H], not %s\n", p.c_str());
            return 2;
        }
        r.edges.push_back({seconds_to_ns(t), true});
        r.edges.push_back({seconds_to_ns(t + hold), false});
    }
    std::stable_sort(r.edges.begin(), r.edges.end(),
                     [](const auto& a, const auto& b) { return a.at_ns < b.at_ns; });
    for (double t : unplugs) {
        r.plugs.push_back({seconds_to_ns(t), false});
    }
    for (double t : replugs) {
        r.plugs.push_back({seconds_to_ns(t), true});
    }
    std::stable_sort(r.plugs.begin(), r.plugs.end(),
                     [](const auto& a, const auto& b) { return a.at_ns < b.at_ns; });

    if (!events_path.empty()) {
        r.events = std::fopen(events_path.c_str(), "w");
        if (r.events == nullptr) {
            std::fprintf(stderr, "stickplayer-sim: cannot write %s\n", events_path.c_str());
            return 2;
        }
    }
    Outputs& o = out();
    o.wav_path = wav_path;
    o.speed = realtime ? 1.0 : speed;

    sim::reset();
    // The board's vector table: the firmware's tick handler (the audio driver attaches its own).
    sim::attach_interrupt(SysTick_IRQn, &SysTick_Handler);
    sim::audio::reset();
    sim::audio::set_clock(&service_clock);
    sim::audio::set_sample_sink(&write_frames);
    sim::audio::set_event_sink(&on_driver_event);
    sim::audio::set_idle_hook(&on_idle);
    if (r.board_audio) {
        attach_board_audio();
    }

    if (!usb_setup(board_usb, image, stick_quirks, &on_usb_step, error)) {
        std::fprintf(stderr, "stickplayer-sim: %s\n", error.c_str());
        return 2;
    }

    if (!vcd_path.empty()) {
        o.vcd = std::make_unique<sim::VcdWriter>();
        std::vector<sim::VcdWriter::Signal> signals = {
            {sim::Port::D, 12, "led_green"}, {sim::Port::D, 13, "led_orange"},
            {sim::Port::D, 14, "led_red"},   {sim::Port::D, 15, "led_blue"},
            {sim::Port::A, 0, "button"},
        };
        if (!o.vcd->open(vcd_path, signals)) {
            std::fprintf(stderr, "stickplayer-sim: cannot write %s\n", vcd_path.c_str());
            return 2;
        }
        sim::add_pin_listener([](uint64_t, sim::Port port, int pin, bool level) {
            if ((port == sim::Port::D && pin >= 12) || (port == sim::Port::A && pin == 0)) {
                out().vcd->change(run().service_ns, port, pin, level);
            }
        });
    }

    std::vector<int16_t> handovers;
    if (!handovers_path.empty()) {
        handovers.reserve(size_t{64} << 20);
        sim::audio::capture_handovers(&handovers);
    }
    std::atomic<bool> storm_stop{false};
    std::thread storm;
    if (storm_us > 0) {
        sim::audio::set_free_running(true);
        storm = std::thread([&storm_stop, storm_us, storm_seed] {
            std::mt19937 rng(storm_seed);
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

    usb_plug_now();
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
    if (!handovers_path.empty()) {
        std::FILE* f = std::fopen(handovers_path.c_str(), "wb");
        if (f == nullptr || std::fwrite(handovers.data(), sizeof(int16_t), handovers.size(), f) !=
                                handovers.size()) {
            std::fprintf(stderr, "stickplayer-sim: cannot write %s\n", handovers_path.c_str());
        }
        if (f != nullptr) {
            std::fclose(f);
        }
    }

    log_event("end", {{"ticks", sim::interrupts_taken(SysTick_IRQn)}});
    const auto& st = sim::audio::stats();
    if (o.wav != nullptr) {
        sf_close(o.wav);
    } else if (!wav_path.empty()) {
        // Nothing was played: an empty file at the board's rate.
        SF_INFO info{};
        info.samplerate = 44108;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        if (SNDFILE* f = sf_open(wav_path.c_str(), SFM_WRITE, &info)) {
            sf_close(f);
        }
    }
    if (o.vcd) {
        o.vcd->close(r.service_ns);
    }
    if (r.events != nullptr) {
        std::fclose(r.events);
    }
    if (temporary_image) {
        std::filesystem::remove(image);
    }
    if (!quiet) {
        if (r.tty) {
            std::fprintf(stderr, "\r\033[K");
        }
        const double rate =
            st.rate_millihz > 0 ? static_cast<double>(st.rate_millihz) / 1000.0 : 44108.0;
        std::fprintf(stderr,
                     "files played: %d (of %d opened), walks: %d, frames: %llu, underruns: %llu, "
                     "audio: %.3f s in %llu sample frames at %.3f Hz, run: %.3f s\n",
                     r.played, r.opens, r.walks, static_cast<unsigned long long>(st.blocks),
                     static_cast<unsigned long long>(st.underruns),
                     static_cast<double>(st.frames) / rate,
                     static_cast<unsigned long long>(st.frames), rate,
                     static_cast<double>(r.service_ns) / 1e9);
    }
    if (const auto broken = sim::violations(); !broken.empty()) {
        std::fprintf(stderr, "stickplayer-sim: %zu rule violations of the board models\n",
                     broken.size());
        return 3;
    }
    if (r.never_ready) {
        std::fprintf(stderr,
                     "stickplayer-sim: the stick was not ready 30 s after it was plugged in\n");
        return 3;
    }
    if (r.limit_hit) {
        std::fprintf(stderr, "stickplayer-sim: gave up after %.0f s of audio time\n", max_time);
        return 3;
    }
    return 0;
}
