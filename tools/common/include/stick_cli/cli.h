// What every command-line tool of the project shares: one scheme of exit statuses, checks of
// times and output paths, and button presses as holds.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace stick_cli {

// The same numbers in every tool (stickplayer-sim, charshow-sim, mkstick, stickfs, mp3dec,
// lcdlog), so that scripts can tell a broken command line from a bad input from a found fault.
enum Exit : int {
    kOk = 0,
    kFault = 1,  // the run found a fault: a model's rule violation or anomaly, a broken contract
    kUsage = 2,  // the command line is wrong: an unknown option, a value out of range
    kInput =
        3,  // an input or output file is unusable: missing, unwritable, not what the tool takes
};

// The paragraph every tool's --help ends with; `fault` and `input` say what the two mean for
// this tool.
std::string exit_status_help(const std::string& fault, const std::string& input);

// Parses the command line. -1: go on; otherwise the status to exit with (0 after --help,
// kUsage for a bad command line, the message printed).
int parse(CLI::App& app, int argc, char** argv);

// A positive, finite number of seconds within a day of virtual time, in nanoseconds. False,
// with a message naming `what`, for zero, negative, NaN or huge values.
bool positive_seconds(double s, const char* what, uint64_t& ns, std::string& error);

// "PATH: no such file or folder" and the like: why `path` could not be opened, from errno, in
// the same words in every tool.
std::string file_error(const std::string& path, int err);

// Creates or truncates `path` for writing now, so that a run fails before it starts rather than
// after (the file is written for real later). False, with a message, when it cannot be written.
bool check_writable(const std::string& path, std::string& error);

// The button held from `at_ns` for `hold_ns`.
struct Hold {
    uint64_t at_ns;
    uint64_t hold_ns;
};

// "T" or "T:H" in seconds, both positive; H defaults to `default_hold_s`.
bool parse_press(const std::string& text, double default_hold_s, Hold& hold, std::string& error);

// Presses whose holds overlap or touch are one hold: the button cannot be pressed twice at once.
// Sorted by start.
std::vector<Hold> merge_holds(std::vector<Hold> holds);

}  // namespace stick_cli
