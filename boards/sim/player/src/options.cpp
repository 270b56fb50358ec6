// stickplayer-sim's options: parsed and checked here, so that the run only sees sound values.
#include "options.h"

#include <cmath>
#include <cstdio>

namespace player_sim {
namespace {

// Seconds a press is held when --press gives no H. The help text of --press states the same 0.3 in
// words, so the two change together.
constexpr double kDefaultHoldS = 0.3;

// Hands back the usage exit status, so that a failed check can print and leave parse_options in
// one return statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "stickplayer-sim: %s\n", message.c_str());
    return stick_cli::kUsage;
}

}  // namespace

// Works in two passes: CLI11 fills `o` and a few locals, then the locals are checked, converted
// and moved into `o`. The first bad value ends it, with `o` partly filled, so `o` is only to be
// used after -1. The lists in `o` are appended to, so it expects a fresh Options.
int parse_options(int argc, char** argv, Options& o) {
    CLI::App app{
        "Runs the stickplayer firmware on the simulated board with a USB stick plugged in.\n"
        "Audio time is virtual: the output is the same at every speed. The run ends when the\n"
        "firmware has nothing left to do (the stick walked to its end, pulled out, or without\n"
        "a FAT volume) and no plug event is still to come, or at --max-time; the event log's\n"
        "last line says why."};
    // These locals hold values that still need converting or combining. CLI11 keeps references to
    // them, so they must live until the parse below is over.
    std::vector<std::string> presses, quirks;
    std::vector<double> unplugs, replugs;
    uint32_t read_error = 0;
    bool realtime = false;
    // Replaces the default in Options::max_time_ns, since max_time is converted on every run,
    // given or not.
    double max_time = 3600;
    double min_time = 0;
    app.add_option("--stick", o.stick, "stick image, or a folder to make one from with mkstick")
        ->required();
    app.add_option("--wav", o.wav_path, "WAV file of the samples handed to the audio driver");
    app.add_option("--wav-dir", o.wav_dir,
                   "folder for one WAV per played file, each at the rate it played at");
    app.add_option("--events", o.events_path, "event log, one JSON object per line");
    app.add_option("--vcd", o.vcd_path, "VCD trace of the LEDs and the button");
    app.add_option("--registers", o.registers_path,
                   "log of every register access: time (ns), address, size, R/W, value");
    app.add_option("--press", presses,
                   "button press at T seconds of audio time (the t of the progress line and "
                   "the event log), held H (default 0.3): T[:H]; overlapping presses are one hold");
    app.add_option("--unplug", unplugs, "pull the stick out at T seconds");
    app.add_option("--replug", replugs, "plug it in again at T seconds");
    // The option is kept because block 0 is a valid LBA: only its count tells --read-error 0 from
    // no --read-error.
    auto* read_error_option =
        app.add_option("--read-error", read_error, "the stick fails every read of block LBA");
    app.add_option("--quirk", quirks, "a quirk or fault of the stick: NAME[=N]");
    app.add_option("--speed", o.speed,
                   "audio seconds per wall-clock second (default: as fast as it goes)");
    app.add_flag("--realtime", realtime, "the same as --speed 1");
    app.add_flag("-q,--quiet", o.quiet, "no progress line and no summary");
    app.add_flag("--no-display", o.no_display,
                 "no display on PE5..PE10, and the player's display code switched off: the "
                 "player as it was before it had one");
    app.add_flag("--board-usb", o.board_usb,
                 "the board's own OTG FS driver over the register model of the core, instead of "
                 "the transfer-level USB controller");
    app.add_flag("--board-audio", o.board_audio,
                 "the board's own audio driver over the I2S3/DMA1 and I2C1/CS43L22 register "
                 "models, instead of the transfer-level audio driver");
    bool board = false;
    app.add_flag("--board", board, "--board-usb and --board-audio: all of the board's drivers");
    app.add_option("--max-time", max_time,
                   "stop after this much audio time (seconds, default 3600); a run stopped "
                   "there exits 1");
    app.add_option("--min-time", min_time,
                   "go on to at least this much audio time (seconds) after the run's end is due, "
                   "to watch the LEDs; the end event's reason stays the first one due");
    app.add_option(
        "--storm", o.storm_us,
        "stress test: audio requests from a host thread at random instants, MEAN microseconds "
        "apart, instead of the stream's pace (the WAV and the timing are then not the board's)");
    app.add_option("--storm-seed", o.storm_seed, "seed of --storm's random intervals");
    app.add_option("--handovers", o.handovers_path,
                   "raw file of every block handed to the driver, in order");
    app.footer(stick_cli::exit_status_help(
        "a model's rule violation or anomaly, a stick that never got ready, the run stopped at "
        "--max-time",
        "the stick image or folder cannot be read, has no FAT volume, or nothing on it "
        "plays; an output file cannot be written"));
    const int status = stick_cli::parse(app, argc, argv);
    // Zero counts as an end too: any status that is not negative goes to the caller as the exit
    // status.
    if (status >= 0) {
        return status;
    }

    std::string error;
    for (const auto& q : quirks) {
        if (!sim::parse_quirk(q, o.quirks, error)) {
            return usage_error(error);
        }
    }
    // Sets the same field as --quirk read-error=LBA and comes after the quirks, so it wins:
    // --quirk read-error=5 with --read-error 9 leaves 9.
    if (read_error_option->count() > 0) {
        o.quirks.read_error_lba = read_error;
    }
    for (const auto& p : presses) {
        stick_cli::Hold hold{};
        if (!stick_cli::parse_press(p, kDefaultHoldS, hold, error)) {
            return usage_error(error);
        }
        o.holds.push_back(hold);
    }
    // Presses may be given in any order and may overlap: 1:2 and 2:3 cover 1 to 3 s and 2 to 5 s,
    // and become one hold from 1 to 5 s.
    o.holds = stick_cli::merge_holds(std::move(o.holds));
    // Unlike the holds, plug times stay in the order given, in two separate lists. Run::plugs is a
    // single list in time order, so the ordering is left to whoever builds it.
    for (double t : unplugs) {
        uint64_t ns = 0;
        if (!stick_cli::positive_seconds(t, "--unplug", ns, error)) {
            return usage_error(error);
        }
        o.unplugs_ns.push_back(ns);
    }
    for (double t : replugs) {
        uint64_t ns = 0;
        if (!stick_cli::positive_seconds(t, "--replug", ns, error)) {
            return usage_error(error);
        }
        o.replugs_ns.push_back(ns);
    }
    if (!stick_cli::positive_seconds(max_time, "--max-time", o.max_time_ns, error)) {
        return usage_error(error);
    }
    // Checked only when given, because the default of 0 stands for no minimum and is not a
    // positive time.
    if (app.count("--min-time") > 0 &&
        !stick_cli::positive_seconds(min_time, "--min-time", o.min_time_ns, error)) {
        return usage_error(error);
    }
    // Applied after the parse, so it overrides --speed wherever it stands: --speed 4 --realtime
    // runs at 1.
    if (realtime) {
        o.speed = 1.0;
    }
    if (board) {
        o.board_usb = true;
        o.board_audio = true;
    }
    // A speed of 0 means as fast as it goes, but only as the default; typed in, it is refused. The
    // isfinite test stops infinity, which would pass the comparison with 0.
    if (app.count("--speed") > 0 && !(std::isfinite(o.speed) && o.speed > 0)) {
        return usage_error("--speed must be a positive number of audio seconds per second");
    }
    // storm_us keeps its default of 0 when --storm is absent, so here too only a given value is
    // checked.
    if (app.count("--storm") > 0 && !(std::isfinite(o.storm_us) && o.storm_us > 0)) {
        return usage_error("--storm must be a positive number of microseconds");
    }
    return -1;
}

}  // namespace player_sim
