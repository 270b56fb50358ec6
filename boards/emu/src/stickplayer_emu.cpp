// stickplayer-emu: the player's board image (the ELF as flashed) in the Cortex-M4 emulator, with
// the simulator's register-level models of the OTG FS core (and the one simulated stick), I2S3 with
// DMA1, I2C1 with the CS43L22, and the board's pins: a WAV, an event log, the LEDs, the figures.
//
// Everything the image does happens on the emulator's clock: the stick's packets, the I2S
// stream, the 1 ms tick. The events come from what a probe on the board would see: the
// plug schedule, the button, the codec's registers, the LEDs, and the image's own calls of
// f_open and play_directory, read from its registers at entry and return.
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/machine.h"
#include "sim/cs43l22.h"
#include "sim/i2s3.h"
#include "sim/otgfs.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/usb_stick.h"
#include "sim/vcd.h"
#include "stick_cli/cli.h"
#include "stick_cli/names.h"
#include "stm32f4xx.h"

namespace {

// Filled once by parse and then read by the hooks and main. Two members change later: on_frames
// clears wav_path when the WAV cannot be opened, and main adds the stack address for
// --stack-overflow-at.
struct Options {
    emu::MachineOptions machine;
    std::string stick, wav_path, events_path, vcd_path, registers_path, figures_path;
    std::vector<stick_cli::Hold> holds;
    std::vector<uint64_t> unplugs_ns, replugs_ns;
    sim::StickQuirks quirks;
    uint64_t max_time_ns = 600'000'000'000ull;
    bool crystal_fails = false;
    bool quiet = false;
};

// The order is shared with kEnds in main, which turns the value into the reason of the end event
// by index; a new value needs its name at the same place there.
enum class End : uint8_t { kNone, kDone, kUnplugged, kMaxTime, kFault };

// What the hooks gather during the run and main and write_figures read after it. The hooks are
// lambdas without captures and plain functions, so they reach the one instance through st().
struct State {
    Options o;
    std::FILE* events = nullptr;
    SNDFILE* wav = nullptr;
    // In millihertz, and 0 until the first frames arrive.
    uint64_t wav_rate = 0;
    uint64_t frames = 0;
    std::unique_ptr<sim::UsbStick> stick;
    // Plug and unplug events not yet carried out, the first plug at time 0 included. Zero means
    // the stick's state is final, which decides whether a returned walk or a pulled stick ends the
    // run.
    size_t plugs_to_come = 0;
    bool plugged = false;
    // walks and opens count entries, walks_done counts returns, opened counts f_open calls that
    // returned 0, and played counts calls of PlayAudioWithCallback, whatever comes of them.
    int walks = 0, walks_done = 0, opens = 0, opened = 0, played = 0;
    // The path of the f_open call under way: the return hook gets only the result, so the entry
    // hook leaves the path here for the event.
    std::string opening;
    End end = End::kNone;
    // Set by emu::run_image when it fails; main exits with kInput if it is not empty.
    std::string error;
    // The player's masking of the audio request (audio_irq_mask .. audio_irq_unmask).
    uint64_t masked_at_ns = 0;
    // The handlers' cycle count when the masking began, subtracted at the unmask to get the
    // handlers' share of that stretch.
    uint64_t masked_at_handler_cycles = 0;
    bool masked = false;
    uint64_t longest_masked_ns = 0;
    uint64_t longest_masked_handler_cycles = 0;  // handlers that preempted that stretch
    // The stream's first and last frames: the span the playing CPU share is taken over.
    uint64_t first_frame_ns = 0, first_frame_sleep_ns = 0, first_frame_cycles = 0;
    // Overwritten at each call of on_frames, so after the run they belong to the last one. With a
    // single call they equal the first frame's values and the span is 0.
    uint64_t last_frame_ns = 0, last_frame_sleep_ns = 0, last_frame_cycles = 0;
    uint64_t first_frame_handler_cycles = 0, last_frame_handler_cycles = 0;
};

State& st() {
    static State s;
    return s;
}

// Writes one JSON object per line, in the order t, sample, event, then the caller's fields; does
// nothing without --events. The dump throws on text that is not UTF-8, so names read from the
// image must go through name_as_text first.
void log_event(const char* name, nlohmann::ordered_json fields = nlohmann::ordered_json::object(),
               uint64_t t_ns = UINT64_MAX) {
    if (st().events == nullptr)
        return;
    nlohmann::ordered_json line;
    // UINT64_MAX stands for the present time on the emulator's clock; the fault hook passes the
    // fault's own time instead. Nanoseconds become seconds, so 1,500,000,000 is logged as 1.5.
    line["t"] = static_cast<double>(t_ns != UINT64_MAX ? t_ns : emu::now_ns()) / 1e9;
    line["sample"] = st().frames;
    line["event"] = name;
    // A field named t, sample or event would replace the value set above, so callers must keep off
    // these keys.
    for (auto& [k, v] : fields.items()) {
        line[k] = v;
    }
    std::fprintf(st().events, "%s\n", line.dump().c_str());
}

// Ends the run with the first reason given; later calls change nothing. So the delayed end after
// an unplug does no harm if a walk has already finished the run.
void finish(End why) {
    if (st().end != End::kNone)
        return;
    st().end = why;
    sim::end_run();
}

// The I2S model's sink for the samples shifted out. It notes clock, sleep and cycles for the
// playing span, opens the WAV at the first frames and counts the frames that log_event stamps on
// each event.
void on_frames(const int16_t* interleaved, uint32_t frames) {
    State& s = st();
    const emu::RunFigures f = emu::figures();
    // The count is raised only at the end of this function, so 0 here marks the first call.
    if (s.frames == 0) {
        s.first_frame_ns = emu::now_ns();
        s.first_frame_sleep_ns = f.sleep_ns;
        s.first_frame_cycles = f.busy_cycles;
        s.first_frame_handler_cycles = f.handler_cycles;
    }
    s.last_frame_handler_cycles = f.handler_cycles;
    s.last_frame_ns = emu::now_ns();
    s.last_frame_sleep_ns = f.sleep_ns;
    s.last_frame_cycles = f.busy_cycles;
    // Taken once, since a WAV header holds one rate: a later set-up at another rate changes
    // neither the file's rate nor the figure worked out from it. A rate of 0 is asked for again at
    // the next call.
    if (s.wav_rate == 0)
        s.wav_rate = sim::i2s3::rate_millihz();
    // The file is opened this late because its header needs the rate, which is known only when the
    // stream runs. A run without audio therefore never opens it here.
    if (s.wav == nullptr && !s.o.wav_path.empty()) {
        SF_INFO info{};
        // Millihertz rounded to the nearest hertz: 44,099,507 + 500 = 44,100,007, divided by 1000
        // gives 44,100.
        info.samplerate = static_cast<int>((s.wav_rate + 500) / 1000);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        s.wav = sf_open(s.o.wav_path.c_str(), SFM_WRITE, &info);
        if (s.wav == nullptr) {
            std::fprintf(stderr, "stickplayer-emu: cannot write %s\n", s.o.wav_path.c_str());
            // An empty path keeps the next calls from trying again and repeating the message; the
            // run goes on without a WAV.
            s.o.wav_path.clear();
        }
    }
    // sf_writef_short counts frames, not values: each frame is one left and right pair of int16_t.
    if (s.wav != nullptr)
        sf_writef_short(s.wav, interleaved, frames);
    s.frames += frames;
}

// Carries out one event of the plug schedule. Each scheduled event must come through here exactly
// once, since the countdown of plugs_to_come relies on it.
void plug_change(bool plug) {
    State& s = st();
    plug ? sim::otgfs::plug() : sim::otgfs::unplug();
    s.plugged = plug;
    --s.plugs_to_come;
    log_event(plug ? "plug" : "unplug");
    // The count has already been lowered, so 0 means this was the last event. The end comes 100 ms
    // later, which lets the image's reaction to the unplug still reach the log.
    if (!plug && s.plugs_to_come == 0) {
        // Nothing will come back: the image waits for a stick for ever.
        sim::at_ns(sim::now_ns() + 100'000'000, [] { finish(End::kUnplugged); });
    }
}

// Copies a C string out of the image's memory. It stops at the terminator, at the first address
// that cannot be read or after 256 bytes, and returns what it has by then, so a bad pointer gives
// an empty or short text.
std::string read_text(uint32_t address) {
    std::string text;
    for (uint32_t i = 0; i < 256; ++i) {
        char c = 0;
        // Reading byte by byte keeps a string that ends just before unreadable memory whole.
        if (!emu::read_memory(address + i, &c, 1) || c == '\0')
            break;
        text.push_back(c);
    }
    return text;
}

// Sets the hooks on the image's functions by their linker names, the C++ ones mangled: a changed
// signature in the player changes the name here. The first lambda runs at entry with the four
// argument registers, the second at return with the result; nullptr leaves one out.
void watch_the_player() {
    emu::watch_calls({"_Z14play_directoryPKch",
                      [](const uint32_t args[4]) {
                          ++st().walks;
                          log_event("walk",
                                    {{"path", stick_cli::name_as_text(read_text(args[0]).c_str())}});
                      },
                      [](uint32_t) {
                          ++st().walks_done;
                          log_event("walk_done");
                          // A walk that returns because the stick was pulled must not end the run
                          // if a replug is due. With one unplug and one replug the count starts at
                          // 3 and is 1 after the unplug, so the run goes on; after the replug it
                          // is 0 and the next return ends it.
                          if (st().plugged && st().plugs_to_come == 0)
                              finish(End::kDone);
                      }});
    emu::watch_calls({"_Z6f_openP3FILPKch",
                      [](const uint32_t args[4]) {
                          ++st().opens;
                          // A short name's OEM bytes are no UTF-8: made text, as
                          // stickplayer-sim logs them.
                          st().opening = stick_cli::name_as_text(read_text(args[1]).c_str());
                      },
                      [](uint32_t result) {
                          // 0 is FatFs's FR_OK. Failed opens are logged as well, with their result
                          // code.
                          if (result == 0)
                              ++st().opened;
                          log_event("open", {{"path", st().opening}, {"result", result}});
                      }});
    // The player's calls of the audio driver interface (Audio.h), as stickplayer-sim logs them.
    emu::watch_calls({"InitializeAudio",
                      [](const uint32_t args[4]) {
                          // The registers arrive unsigned; the casts let a negative int argument
                          // appear as negative in the log.
                          log_event(
                              "audio_init",
                              {{"args",
                                {static_cast<int32_t>(args[0]), static_cast<int32_t>(args[1]),
                                 static_cast<int32_t>(args[2]), static_cast<int32_t>(args[3])}}});
                      },
                      nullptr});
    emu::watch_calls({"SetAudioVolume",
                      [](const uint32_t args[4]) {
                          log_event("volume", {{"value", static_cast<int32_t>(args[0])}});
                      },
                      nullptr});
    emu::watch_calls({"PlayAudioWithCallback",
                      [](const uint32_t*) {
                          // Main reads this after the run: a finished walk with no play at all
                          // makes the exit status kInput.
                          ++st().played;
                          log_event("play");
                      },
                      nullptr});
    emu::watch_calls({"StopAudio", [](const uint32_t*) { log_event("stop"); }, nullptr});
    // Watched without hooks, for the figures alone: every watched function gets its calls and
    // cycles under "functions".
    emu::watch_calls({"AudioCallback", nullptr, nullptr});
    emu::watch_calls({"MP3Decode", nullptr, nullptr});
    emu::watch_calls({"_Z14audio_irq_maskv",
                      [](const uint32_t*) {
                          // A second mask before the unmask leaves the start alone, so the stretch
                          // counts from the first one.
                          if (!st().masked) {
                              st().masked = true;
                              st().masked_at_ns = emu::now_ns();
                              st().masked_at_handler_cycles = emu::figures().handler_cycles;
                          }
                      },
                      nullptr});
    // Hooked at return while the mask is hooked at entry, so the stretch includes the time spent
    // in both functions. An unmask with no mask before it is ignored.
    emu::watch_calls({"_Z16audio_irq_unmaskv", nullptr, [](uint32_t) {
                          if (st().masked) {
                              st().masked = false;
                              const uint64_t stretch = emu::now_ns() - st().masked_at_ns;
                              // The handler cycles are stored with the stretch they belong to;
                              // they are not a maximum of their own.
                              if (stretch > st().longest_masked_ns) {
                                  st().longest_masked_ns = stretch;
                                  st().longest_masked_handler_cycles =
                                      emu::figures().handler_cycles - st().masked_at_handler_cycles;
                              }
                          }
                      }});
    // The stream's request: SPI3's interrupt, which the DMA stream's handler pends.
    emu::watch_masking(SPI3_IRQn);
}

// The body that sim::run executes. Its return value is 0 in every case; a failure travels through
// State::error instead.
int run_image() {
    if (!emu::run_image(st().o.machine, st().error)) {
        std::fprintf(stderr, "stickplayer-emu: %s\n", st().error.c_str());
        return 0;
    }
    // Set directly and not through finish, so that a lockup overrides a reason already recorded.
    if (emu::locked_up())
        st().end = End::kFault;
    return 0;
}

// Returns -1 when the run may start, otherwise the exit status for main to return at once. Times
// are collected as seconds and turned into nanoseconds only after CLI11 has accepted the command
// line.
int parse(int argc, char** argv, Options& o) {
    CLI::App app{
        "Runs the player's board image in the Cortex-M4 emulator on the simulated board with a\n"
        "USB stick plugged in. The run ends when the image's walk of the stick returns and no\n"
        "plug event is still to come, when the stick is out for good, or at --max-time."};
    std::vector<std::string> presses, quirks;
    std::vector<double> unplugs, replugs;
    double max_time = 600, overflow_at = 0;
    app.add_option("elf", o.machine.elf_path, "the board image (stickplayer.elf)")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--stick", o.stick, "stick image")->required()->check(CLI::ExistingFile);
    app.add_option("--wav", o.wav_path, "WAV file of what the I2S3 stream shifted out");
    app.add_option("--events", o.events_path, "event log, one JSON object per line");
    app.add_option("--vcd", o.vcd_path, "VCD trace of the LEDs and the button");
    app.add_option("--registers", o.registers_path,
                   "log of every register access: time (ns), address, size, R/W, value");
    app.add_option("--figures", o.figures_path,
                   "the run's figures as JSON: instructions, cycles, CPU share, stack, mask time");
    app.add_option("--press", presses,
                   "button press at T seconds, held H (default 0.3): T[:H]; overlapping presses "
                   "are one hold");
    app.add_option("--unplug", unplugs, "pull the stick out at T seconds");
    app.add_option("--replug", replugs, "plug it in again at T seconds");
    app.add_option("--quirk", quirks, "a quirk or fault of the stick: NAME[=N]");
    app.add_option("--max-time", max_time,
                   "stop after this much time (seconds, default 600); a run stopped there exits 1");
    app.add_flag("--crystal-fails", o.crystal_fails,
                 "the 8 MHz crystal does not start (the image blinks the red LED)");
    app.add_option("--stack-overflow-at", overflow_at,
                   "at T seconds the emulator moves the main stack pointer to just above the "
                   "stack's MPU guard, so that the image's next pushes overflow");
    app.add_option("--prefetch", o.machine.prefetch,
                   "the flash prefetch in the cycle estimate: -1 as the image sets FLASH_ACR "
                   "(default), 0 off, 1 on")
        ->check(CLI::Range(-1, 1));
    app.add_flag("--profile", o.machine.profile,
                 "add to the figures the estimated cycles by function (the 40 dearest)");
    app.add_flag("--trace-exceptions", o.machine.trace_exceptions,
                 "print every exception entry and return");
    app.add_flag("-q,--quiet", o.quiet, "no summary");
    app.footer(stick_cli::exit_status_help(
        "a model's rule violation, a fault taken by the image, a lockup, the run stopped at "
        "--max-time",
        "the image or the stick image cannot be read; an output file cannot be written"));
    const int status = stick_cli::parse(app, argc, argv);
    if (status >= 0)
        return status;
    std::string error;
    auto usage = [&](const std::string& e) {
        std::fprintf(stderr, "stickplayer-emu: %s\n", e.c_str());
        return stick_cli::kUsage;
    };
    for (const auto& q : quirks) {
        if (!sim::parse_quirk(q, o.quirks, error))
            return usage(error);
    }
    for (const auto& p : presses) {
        stick_cli::Hold hold{};
        if (!stick_cli::parse_press(p, 0.3, hold, error))
            return usage(error);
        o.holds.push_back(hold);
    }
    // Done after the loop, since overlaps show only with every press at hand: 1:0.5 and 1.2:0.5
    // become one hold from 1.0 to 1.7 s.
    o.holds = stick_cli::merge_holds(std::move(o.holds));
    // Both lists go through the same check; the tuples hold pointers, so the results land in
    // Options itself.
    for (auto [list, out, name] : {std::tuple{&unplugs, &o.unplugs_ns, "--unplug"},
                                   std::tuple{&replugs, &o.replugs_ns, "--replug"}}) {
        for (double t : *list) {
            uint64_t ns = 0;
            if (!stick_cli::positive_seconds(t, name, ns, error))
                return usage(error);
            out->push_back(ns);
        }
    }
    if (!stick_cli::positive_seconds(max_time, "--max-time", o.max_time_ns, error))
        return usage(error);
    // With the default 0 overflow_at_ns stays as it was, and main takes 0 there as no overflow
    // wanted.
    if (overflow_at > 0) {
        if (!stick_cli::positive_seconds(overflow_at, "--stack-overflow-at",
                                         o.machine.overflow_at_ns, error))
            return usage(error);
    }
    return -1;
}

// Called after the run, as it reads the final counters of the emulator and of State. Every
// quotient has a guard against a zero divisor, so a run that ended at once gives 0.0 and not NaN.
void write_figures(const Options& o, double wall_s) {
    const emu::RunFigures f = emu::figures();
    const uint64_t elapsed = sim::now_ns();
    nlohmann::ordered_json j;
    j["instructions"] = f.instructions;
    j["cycles"] = f.busy_cycles;
    j["run_s"] = static_cast<double>(elapsed) / 1e9;
    j["sleep_s"] = static_cast<double>(f.sleep_ns) / 1e9;
    // The part of simulated time not spent asleep: 7.5 s of sleep in a run of 10 s gives 0.25.
    j["cpu_share"] = elapsed > 0 ? 1.0 - static_cast<double>(f.sleep_ns) / elapsed : 0.0;
    j["cycles_per_instruction"] =
        f.instructions > 0 ? static_cast<double>(f.busy_cycles) / f.instructions : 0.0;
    const State& s = st();
    // The span is 0 when no frames came or all came in one call; the share below is then 0.0.
    const uint64_t span = s.last_frame_ns - s.first_frame_ns;
    j["playing_s"] = static_cast<double>(span) / 1e9;
    j["playing_cpu_share"] =
        span > 0 ? 1.0 - static_cast<double>(s.last_frame_sleep_ns - s.first_frame_sleep_ns) / span
                 : 0.0;
    j["playing_cycles"] = s.last_frame_cycles - s.first_frame_cycles;
    j["playing_handler_cycles"] = s.last_frame_handler_cycles - s.first_frame_handler_cycles;
    j["flash_line_hits"] = f.flash_hits;
    j["flash_line_misses"] = f.flash_misses;
    j["exceptions"] = f.exceptions_taken;
    j["faults"] = f.faults;
    j["deepest_stack_bytes"] = f.deepest_stack_bytes;
    j["longest_audio_masked_us"] = static_cast<double>(st().longest_masked_ns) / 1e3;
    // 168 cycles are one microsecond at 168 MHz: 16,800 cycles give 100 us.
    j["longest_audio_masked_handler_us"] =
        static_cast<double>(st().longest_masked_handler_cycles) / 168.0;
    j["cpu_share_handlers"] = elapsed > 0 ? static_cast<double>(f.handler_cycles) / 168e6 /
                                                (static_cast<double>(elapsed) / 1e9)
                                          : 0.0;
    // The emulator's own measure, apart from the stretches timed between audio_irq_mask and
    // audio_irq_unmask above.
    j["longest_primask_us"] = static_cast<double>(emu::longest_masked_ns()) / 1e3;
    for (const auto& w : emu::watched_functions()) {
        j["functions"][w.function] = {{"calls", w.calls},
                                      {"longest_cycles", w.longest_cycles},
                                      {"longest_instructions", w.longest_instructions},
                                      {"total_cycles", w.total_cycles}};
    }
    if (o.machine.profile) {
        // Created as an array up front, so that an empty profile is written as [] and not left
        // out.
        j["profile"] = decltype(j)::array();
        for (const auto& p : emu::profile()) {
            // The cut keeps the first 40 entries as they come, so it relies on emu::profile()
            // giving the dearest first.
            if (j["profile"].size() == 40)
                break;
            j["profile"].push_back({{"function", p.function},
                                    {"cycles", p.cycles},
                                    {"instructions", p.instructions},
                                    {"flash_wait_cycles", p.flash_wait_cycles}});
        }
    }
    j["audio_frames"] = st().frames;
    j["wall_s"] = wall_s;
    j["instructions_per_wall_s"] = wall_s > 0 ? f.instructions / wall_s : 0.0;
    // Frames times 1000 over the rate in millihertz are seconds of audio: 441,000 frames at
    // 44,100,000 give 10 s, and made in 5 s of wall time that is 2.0.
    j["audio_s_per_wall_s"] = wall_s > 0 && st().wav_rate > 0
                                  ? static_cast<double>(st().frames) * 1000.0 /
                                        static_cast<double>(st().wav_rate) / wall_s
                                  : 0.0;
    if (!o.figures_path.empty()) {
        std::ofstream out(o.figures_path);
        out << j.dump(2) << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    State& s = st();
    const int parsed = parse(argc, argv, s.o);
    if (parsed >= 0)
        return parsed;
    // A reference and not a copy: what is later changed through s.o, such as the overflow address,
    // is seen here too.
    const Options& o = s.o;
    std::string error;
    // The WAV is opened only at the first frames, so the path is tested now, before a long run is
    // spent on it.
    if (!o.wav_path.empty() && !stick_cli::check_writable(o.wav_path, error)) {
        std::fprintf(stderr, "stickplayer-emu: %s\n", error.c_str());
        return stick_cli::kInput;
    }
    if (!o.events_path.empty()) {
        s.events = std::fopen(o.events_path.c_str(), "w");
        if (s.events == nullptr) {
            std::fprintf(stderr, "stickplayer-emu: cannot write %s: %s\n", o.events_path.c_str(),
                         std::strerror(errno));
            return stick_cli::kInput;
        }
    }
    std::FILE* registers = nullptr;
    if (!o.registers_path.empty()) {
        registers = std::fopen(o.registers_path.c_str(), "w");
        if (registers == nullptr) {
            std::fprintf(stderr, "stickplayer-emu: cannot write %s\n", o.registers_path.c_str());
            return stick_cli::kInput;
        }
    }
    std::ifstream in(o.stick, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // An image that could not be opened or read gives an empty vector and ends here as well.
    if (image.size() < 512) {
        std::fprintf(stderr, "stickplayer-emu: stick image %s is smaller than one block\n",
                     o.stick.c_str());
        return stick_cli::kInput;
    }

    sim::reset();
    sim::set_crystal_starts(!o.crystal_fails);
    // The player's start-up waits for the crystal a bounded time; a typical crystal
    // starts well within it.
    sim::set_crystal_startup_ns(100'000);
    sim::otgfs::reset();
    // State owns the stick, and the USB core model gets a bare pointer to it, so it must outlive
    // the run. Inserting it does not connect it yet; that is the plug event at time 0.
    s.stick = std::make_unique<sim::UsbStick>(std::move(image), o.quirks);
    sim::otgfs::insert(s.stick.get());
    sim::i2s3::reset();
    sim::cs43l22::reset();
    sim::i2s3::set_frame_sink(on_frames);
    sim::cs43l22::set_register_sink([](uint8_t reg, uint8_t value) {
        log_event("codec", {{"reg", int{reg}}, {"value", int{value}}});
    });
    // Indexed by pin minus 12, so pin 13 is orange. It is static so that the listener can use it
    // without a capture.
    static const char* const kLeds[] = {"green", "orange", "red", "blue"};
    sim::add_pin_listener([](uint64_t, sim::Port port, int pin, bool level) {
        if (port == sim::Port::D && pin >= 12 && pin <= 15)
            log_event("led", {{"led", kLeds[pin - 12]}, {"on", level}});
        if (port == sim::Port::A && pin == 0)
            log_event(level ? "press" : "release");
    });
    sim::VcdWriter vcd;
    if (!o.vcd_path.empty()) {
        if (!vcd.open(o.vcd_path, {{sim::Port::D, 12, "led_green"},
                                   {sim::Port::D, 13, "led_orange"},
                                   {sim::Port::D, 14, "led_red"},
                                   {sim::Port::D, 15, "led_blue"},
                                   {sim::Port::A, 0, "button"}})) {
            std::fprintf(stderr, "stickplayer-emu: cannot write %s\n", o.vcd_path.c_str());
            return stick_cli::kInput;
        }
        vcd.attach();
    }
    for (const auto& h : o.holds) {
        sim::schedule_button(h.at_ns, h.hold_ns);
    }
    // Must be set before the run, since plug_change lowers it at each event and it is unsigned:
    // one event more than counted would wrap it and the run would miss its end.
    s.plugs_to_come = 1 + o.unplugs_ns.size() + o.replugs_ns.size();
    sim::at_ns(0, [] { plug_change(true); });
    for (uint64_t t : o.unplugs_ns) {
        sim::at_ns(t, [] { plug_change(false); });
    }
    for (uint64_t t : o.replugs_ns) {
        sim::at_ns(t, [] { plug_change(true); });
    }
    if (registers != nullptr)
        sim::log_register_accesses(registers);
    watch_the_player();
    // The fault's own time is passed on, so the event carries that and not the time of this call.
    emu::on_fault([](const emu::FaultReport& f) {
        log_event("fault", {{"text", f.text}}, f.t_ns);
    });
    if (o.machine.overflow_at_ns != 0) {
        // A word above the guard's 256 bytes at the stack's bottom (the linker's _sstack).
        emu::ElfImage elf;
        // The address comes from the ELF's symbol, so it follows the linker script: _sstack at
        // 0x20000000 would give 0x20000104. It is written through s.o because o is const.
        if (elf.load(o.machine.elf_path, error)) {
            s.o.machine.overflow_stack_to = elf.address_of("_sstack") + 256 + 4;
        }
    }

    sim::RunOptions options;
    options.run_for_ns = o.max_time_ns;
    options.spin_mover = false;
    const auto wall_start = std::chrono::steady_clock::now();
    const sim::RunEnd how = sim::run(run_image, options);
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // The limit counts as the reason only if nothing else has ended the run first.
    if (how == sim::RunEnd::TimeReached && s.end == End::kNone)
        s.end = End::kMaxTime;
    vcd.close(sim::now_ns());
    if (registers != nullptr) {
        // The log is detached before its file is closed, so that no later register access writes
        // to a closed stream.
        sim::log_register_accesses(nullptr);
        std::fclose(registers);
    }
    static const char* const kEnds[] = {"none", "done", "unplugged", "max-time", "fault"};
    // The last event: the file is closed just below while State::events keeps its value, so
    // nothing may call log_event after that.
    log_event("end", {{"reason", kEnds[static_cast<int>(s.end)]}});
    if (s.wav != nullptr)
        sf_close(s.wav);
    if (s.events != nullptr)
        std::fclose(s.events);
    // Written before the exit status is worked out, so runs that fail leave their figures too.
    write_figures(o, wall_s);
    if (!s.error.empty())
        return stick_cli::kInput;
    const emu::RunFigures f = emu::figures();
    if (!o.quiet) {
        std::fprintf(stderr,
                     "stickplayer-emu: %d walk(s), %d open(s), %llu sample frames, %.3f s; "
                     "%llu instructions, %llu cycles, CPU %.1f %%, %.2f s wall\n",
                     s.walks, s.opens, static_cast<unsigned long long>(s.frames),
                     static_cast<double>(sim::now_ns()) / 1e9,
                     static_cast<unsigned long long>(f.instructions),
                     static_cast<unsigned long long>(f.busy_cycles),
                     sim::now_ns() > 0
                         ? 100.0 * (1.0 - static_cast<double>(f.sleep_ns) / sim::now_ns())
                         : 0.0,
                     wall_s);
    }
    // From here the first condition that holds sets the exit status: model violations and
    // anomalies, then faults of the image, then nothing played, then the time limit. A faulting
    // run that also hit --max-time is thus reported as a fault.
    const size_t violations = sim::violations().size();
    const size_t anomalies = sim::anomalies().size();
    if (violations > 0 || anomalies > 0) {
        std::fprintf(stderr, "stickplayer-emu: %zu rule violation(s) and %zu anomaly(ies)\n",
                     violations, anomalies);
        return stick_cli::kFault;
    }
    if (!emu::faults().empty() || emu::locked_up()) {
        std::fprintf(stderr, "stickplayer-emu: the image took %zu fault(s)%s\n",
                     emu::faults().size(), emu::locked_up() ? " and locked up" : "");
        return stick_cli::kFault;
    }
    // Only a completed walk is judged this way; a run that ended because the stick was pulled for
    // good may have played nothing and still exits with kOk.
    if (s.end == End::kDone && s.played == 0) {
        std::fprintf(stderr, "stickplayer-emu: nothing playable: %d file(s) opened, none played\n",
                     s.opened);
        return stick_cli::kInput;
    }
    if (s.end == End::kMaxTime) {
        std::fprintf(stderr, "stickplayer-emu: stopped at --max-time, %.3f s\n",
                     static_cast<double>(o.max_time_ns) / 1e9);
        return stick_cli::kFault;
    }
    return stick_cli::kOk;
}
