// charshow-sim: runs the charshow demo firmware on the simulated board and prints what the display
// shows.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/display.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/vcd.h"

int charshow_main();

namespace {

uint64_t seconds_to_ns(double s) {
    return static_cast<uint64_t>(std::llround(s * 1e9));
}

struct Press {
    double at_s;
    double hold_s;
};

// "T" or "T:H", seconds.
bool parse_press(const std::string& text, Press* press) {
    const auto colon = text.find(':');
    try {
        std::size_t used = 0;
        press->at_s = std::stod(text.substr(0, colon), &used);
        if (used != (colon == std::string::npos ? text.size() : colon))
            return false;
        press->hold_s = 0.2;
        if (colon != std::string::npos) {
            const std::string hold = text.substr(colon + 1);
            press->hold_s = std::stod(hold, &used);
            if (used != hold.size())
                return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return press->at_s >= 0 && press->hold_s >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Runs the charshow demo on the simulated board and prints the 2x16 display at the end."};
    std::vector<std::string> press_texts;
    double run_for_s = 3.0;
    std::string vcd_path;
    std::string profile_name = "3v3";
    std::string start_name = "power-on";
    bool crystal_fails = false;
    double crystal_startup_ms = sim::kCrystalStartupNs / 1e6;
    app.add_option(
           "--press", press_texts,
           "Button pressed at virtual time T seconds, held H seconds (default 0.2); repeatable")
        ->type_name("T[:H]");
    app.add_option("--run-for", run_for_s, "Virtual seconds to run (default 3)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--vcd", vcd_path, "Write the display and button pins as a VCD trace");
    app.add_option("--profile", profile_name,
                   "Display timing: 3v3 (2.7-4.5 V), slow (140 kHz oscillator), 5v")
        ->check(CLI::IsMember({"3v3", "slow", "5v"}));
    app.add_option(
           "--display-start", start_name,
           "State of the display controller at reset: power-on (8-bit), 4bit, 4bit-mid-byte")
        ->check(CLI::IsMember({"power-on", "4bit", "4bit-mid-byte"}));
    app.add_flag("--crystal-fails", crystal_fails,
                 "The 8 MHz crystal does not start (the firmware stays at 16 MHz)");
    app.add_option("--crystal-startup", crystal_startup_ms,
                   "Start-up time of the crystal in ms (default 2, the datasheet's typical); "
                   "SystemInit waits 1280 polls, about 0.3 ms at 16 MHz, before it stays at 16 MHz")
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    std::vector<Press> presses;
    for (const auto& text : press_texts) {
        Press p{};
        if (!parse_press(text, &p)) {
            std::fprintf(stderr, "charshow-sim: --press wants T or T:H in seconds, got '%s'\n",
                         text.c_str());
            return 2;
        }
        presses.push_back(p);
    }

    const sim::lcd::Profile profile = profile_name == "slow" ? sim::lcd::profile_slow_oscillator()
                                      : profile_name == "5v" ? sim::lcd::profile_5v()
                                                             : sim::lcd::profile_3v3();
    const sim::lcd::StartState start = start_name == "4bit" ? sim::lcd::StartState::FourBitInSync
                                       : start_name == "4bit-mid-byte"
                                           ? sim::lcd::StartState::FourBitMidByte
                                           : sim::lcd::StartState::EightBit;

    sim::reset();
    sim::set_crystal_starts(!crystal_fails);
    sim::set_crystal_startup_ns(static_cast<uint64_t>(std::llround(crystal_startup_ms * 1e6)));
    sim::Display display(profile, start);
    display.attach();
    sim::VcdWriter vcd;
    if (!vcd_path.empty()) {
        if (!vcd.open(vcd_path, {{sim::Port::E, 5, "lcd_rs"},
                                 {sim::Port::E, 6, "lcd_e"},
                                 {sim::Port::E, 7, "lcd_d4"},
                                 {sim::Port::E, 8, "lcd_d5"},
                                 {sim::Port::E, 9, "lcd_d6"},
                                 {sim::Port::E, 10, "lcd_d7"},
                                 {sim::Port::A, 0, "button"}})) {
            std::fprintf(stderr, "charshow-sim: cannot write %s\n", vcd_path.c_str());
            return 2;
        }
        vcd.attach();
    }
    for (const auto& p : presses) {
        sim::schedule_button(seconds_to_ns(p.at_s), seconds_to_ns(p.hold_s));
    }

    sim::RunOptions options;
    options.run_for_ns = seconds_to_ns(run_for_s);
    sim::run(charshow_main, options);
    vcd.close(sim::now_ns());

    if (sim::core_clock_hz() != 168'000'000u) {
        std::fprintf(stderr,
                     "charshow-sim: the demo ran at %.0f MHz (the crystal was not ready "
                     "within SystemInit's polls)\n",
                     sim::core_clock_hz() / 1e6);
    }
    for (const auto& line : display.model().shown()) {
        std::printf("|%s|\n", line.c_str());
    }
    const auto& violations = display.model().violations();
    const auto anomalies = sim::anomalies();
    if (!violations.empty() || !anomalies.empty()) {
        std::fprintf(
            stderr,
            "charshow-sim: %zu display protocol violation(s), %zu board rule violation(s)\n",
            violations.size(), anomalies.size());
        return 1;
    }
    return 0;
}
