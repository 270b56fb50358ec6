// The charshow tools' front end: options, the simulated board with its display, the report of
// what the display shows and of every violation.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/charshow_tool.h"
#include "sim/display.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/vcd.h"
#include "stick_cli/cli.h"

namespace sim {

// Turns a command line into one simulated run of the board and display, then into a report and an
// exit status. Options are parsed and range-checked first, so a bad value ends the tool before
// sim::reset() touches the board. The display, trace and button holds are registered between the
// reset and sim::run(), which drives them while runner.main_fn executes. Afterwards the display's
// text goes to stdout and messages go to stderr. The status then comes from the model's
// violations, the board's anomalies and the runner's own faulted(), in that order.
int charshow_tool(int argc, char** argv, const CharshowRunner& runner) {
    CLI::App app{runner.description};
    if (runner.add_options)
        runner.add_options(app);
    std::vector<std::string> press_texts;
    double run_for_s = 3.0;
    std::string vcd_path;
    std::string registers_path;
    std::string profile_name = "3v3";
    std::string start_name = "power-on";
    bool crystal_fails = false;
    double crystal_startup_ms = sim::kCrystalStartupNs / 1e6;
    app.add_option(
           "--press", press_texts,
           "Button pressed at virtual time T seconds, held H seconds (default 0.2); repeatable; "
           "overlapping presses are one hold")
        ->type_name("T[:H]");
    app.add_option("--run-for", run_for_s, "Virtual seconds to run (default 3)");
    app.add_option("--vcd", vcd_path, "Write the display and button pins as a VCD trace");
    app.add_option("--registers", registers_path,
                   "Log every register access: time (ns), address, size, R/W, value");
    app.add_option("--profile", profile_name,
                   "Display timing: 3v3 (2.7-4.5 V, the default), slow (140 kHz oscillator), 5v. "
                   "The firmware is meant to meet 3v3 and 5v. slow is the datasheet's worst "
                   "case: at 168 MHz (the default crystal) the clear's wait is too short for it "
                   "and the run fails (exit 1); at the 16 MHz a crystal too slow to start "
                   "leaves the demo at (--crystal-startup 12), every wait is 10.5 times longer "
                   "and it passes")
        ->check(CLI::IsMember({"3v3", "slow", "5v"}));
    app.add_option(
           "--display-start", start_name,
           "State of the display controller at reset: power-on (8-bit), 4bit, 4bit-mid-byte")
        ->check(CLI::IsMember({"power-on", "4bit", "4bit-mid-byte"}));
    app.add_flag("--crystal-fails", crystal_fails,
                 "The 8 MHz crystal does not start (the firmware stays at 16 MHz)");
    app.add_option("--crystal-startup", crystal_startup_ms,
                   "Start-up time of the crystal in ms (default 2, the datasheet's typical); "
                   "SystemInit polls it 1280 times over at least 10 ms before it stays at 16 MHz")
        ->check(CLI::NonNegativeNumber);
    app.footer(stick_cli::exit_status_help("a display timing violation or a broken board rule",
                                           "an output file cannot be written"));
    const int parsed = stick_cli::parse(app, argc, argv);
    // A result of zero or more is already the exit status to return; a negative one means carry
    // on.
    if (parsed >= 0)
        return parsed;

    std::string error;
    std::vector<stick_cli::Hold> holds;
    for (const auto& text : press_texts) {
        stick_cli::Hold hold{};
        if (!stick_cli::parse_press(text, 0.2, hold, error)) {
            std::fprintf(stderr, "%s: %s\n", runner.tool, error.c_str());
            return stick_cli::kUsage;
        }
        holds.push_back(hold);
    }
    // Overlapping texts become one hold: 1:0.5 and 1.2:0.5 are pressed from 1.0 s to 1.7 s, so the
    // loop below schedules a single press for them.
    holds = stick_cli::merge_holds(std::move(holds));
    uint64_t run_for_ns = 0;
    if (!stick_cli::positive_seconds(run_for_s, "--run-for", run_for_ns, error)) {
        std::fprintf(stderr, "%s: %s\n", runner.tool, error.c_str());
        return stick_cli::kUsage;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too;
    // llround() below has no defined result for it. The upper limit of 1000 ms is 1e9 ns, far
    // inside 64 bits.
    if (!(crystal_startup_ms >= 0 && crystal_startup_ms <= 1000)) {
        std::fprintf(stderr, "%s: --crystal-startup must be 0 to 1000 ms, not %g\n", runner.tool,
                     crystal_startup_ms);
        return stick_cli::kUsage;
    }
    std::FILE* registers = nullptr;
    if (!registers_path.empty()) {
        // Opened before the simulation starts, so an unwritable path costs no run. errno has to be
        // read before another library call can change it.
        registers = std::fopen(registers_path.c_str(), "w");
        if (registers == nullptr) {
            std::fprintf(stderr, "%s: cannot write %s\n", runner.tool,
                         stick_cli::file_error(registers_path, errno).c_str());
            return stick_cli::kInput;
        }
    }

    // IsMember has limited the names, so the last branch is reached for "3v3" alone, and in the
    // next choice for "power-on" alone.
    const sim::lcd::Profile profile = profile_name == "slow" ? sim::lcd::profile_slow_oscillator()
                                      : profile_name == "5v" ? sim::lcd::profile_5v()
                                                             : sim::lcd::profile_3v3();
    const sim::lcd::StartState start = start_name == "4bit" ? sim::lcd::StartState::FourBitInSync
                                       : start_name == "4bit-mid-byte"
                                           ? sim::lcd::StartState::FourBitMidByte
                                           : sim::lcd::StartState::EightBit;

    sim::reset();
    sim::set_crystal_starts(!crystal_fails);
    // Milliseconds become whole nanoseconds by rounding, not truncation: 2 ms gives 2000000.
    sim::set_crystal_startup_ns(static_cast<uint64_t>(std::llround(crystal_startup_ms * 1e6)));
    // The pin listener that attach() registers holds a pointer to this object, so it must stay in
    // this scope until sim::run() has returned.
    sim::Display display(profile, start);
    display.attach();
    sim::VcdWriter vcd;
    if (!vcd_path.empty()) {
        if (!stick_cli::check_writable(vcd_path, error)) {
            std::fprintf(stderr, "%s: %s\n", runner.tool, error.c_str());
            return stick_cli::kInput;
        }
        // These port E pins repeat the defaults of lcd::WiringPins; a change of wiring has to be
        // made in both places or the trace and the model disagree.
        if (!vcd.open(vcd_path, {{sim::Port::E, 5, "lcd_rs"},
                                 {sim::Port::E, 6, "lcd_e"},
                                 {sim::Port::E, 7, "lcd_d4"},
                                 {sim::Port::E, 8, "lcd_d5"},
                                 {sim::Port::E, 9, "lcd_d6"},
                                 {sim::Port::E, 10, "lcd_d7"},
                                 {sim::Port::A, 0, "button"}})) {
            std::fprintf(stderr, "%s: cannot write %s\n", runner.tool, vcd_path.c_str());
            return stick_cli::kInput;
        }
        vcd.attach();
    }
    for (const auto& h : holds) {
        sim::schedule_button(h.at_ns, h.hold_ns);
    }
    if (registers != nullptr)
        sim::log_register_accesses(registers);

    sim::RunOptions options;
    options.run_for_ns = run_for_ns;
    options.spin_mover = runner.spin_mover;
    sim::run(runner.main_fn, options);
    // The end time is the virtual clock after the run. The call is made whether or not a trace was
    // opened.
    vcd.close(sim::now_ns());
    if (registers != nullptr) {
        // Logging is detached before fclose(), so no later register access can write to a closed
        // stream.
        sim::log_register_accesses(nullptr);
        std::fclose(registers);
    }

    // This is a note on stderr and leaves the exit status alone: a run at 16 MHz can still end
    // with kOk.
    if (sim::core_clock_hz() != 168'000'000u) {
        std::fprintf(stderr,
                     "%s: the demo ran at %.0f MHz (the crystal was not ready "
                     "within SystemInit's polls)\n",
                     runner.tool, sim::core_clock_hz() / 1e6);
    }
    // The bars make leading and trailing blanks of the 16 cells visible.
    for (const auto& line : display.model().shown()) {
        std::printf("|%s|\n", line.c_str());
    }
    const auto& violations = display.model().violations();
    const auto anomalies = sim::anomalies();
    if (!violations.empty() || !anomalies.empty()) {
        // Only the counts are printed here for the display, because the model's default sink has
        // already written each violation to stderr as it happened.
        std::fprintf(stderr, "%s: %zu display protocol violation(s), %zu board rule violation(s)\n",
                     runner.tool, violations.size(), anomalies.size());
        // The hint depends on display violations; a slow run that broke only board rules does not
        // get it.
        if (profile_name == "slow" && !violations.empty()) {
            std::fprintf(stderr,
                         "%s: the firmware is meant to meet the 3v3 and 5v profiles; "
                         "'slow' (a 140 kHz oscillator) needs longer waits than it makes\n",
                         runner.tool);
        }
        return stick_cli::kFault;
    }
    // Reached when both lists above are empty. The function object may be unset, and calling an
    // empty std::function throws, hence the first test.
    if (runner.faulted && runner.faulted())
        return stick_cli::kFault;
    return stick_cli::kOk;
}

}  // namespace sim
