// The shared command-line pieces: exit statuses, checks of times and output paths, press holds.
#include "stick_cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace stick_cli {
namespace {

// Longer than any run is meant to be, short enough that nanoseconds stay far from overflow.
constexpr double kMaxSeconds = 86'400.0;

bool parse_seconds(const std::string& text, double& s) {
    try {
        std::size_t used = 0;
        s = std::stod(text, &used);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string exit_status_help(const std::string& fault, const std::string& input) {
    return "Exit status: 0 success; 1 the run found a fault (" + fault +
           "); 2 usage error (unknown option, bad or out-of-range value); 3 input error (" + input +
           ").";
}

int parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? kOk : kUsage;
    }
    return -1;
}

bool positive_seconds(double s, const char* what, uint64_t& ns, std::string& error) {
    if (!std::isfinite(s) || s <= 0 || s > kMaxSeconds) {
        char text[160];
        std::snprintf(text, sizeof text, "%s must be more than 0 s and at most %.0f s, not %g",
                      what, kMaxSeconds, s);
        error = text;
        return false;
    }
    ns = static_cast<uint64_t>(std::llround(s * 1e9));
    return true;
}

bool check_writable(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

bool parse_press(const std::string& text, double default_hold_s, Hold& hold, std::string& error) {
    const auto colon = text.find(':');
    double at = 0;
    double length = default_hold_s;
    const bool ok = parse_seconds(text.substr(0, colon), at) &&
                    (colon == std::string::npos || parse_seconds(text.substr(colon + 1), length));
    if (!ok) {
        error = "--press takes T or T:H in seconds, not '" + text + "'";
        return false;
    }
    return positive_seconds(at, "a press's time", hold.at_ns, error) &&
           positive_seconds(length, "a press's hold", hold.hold_ns, error);
}

std::vector<Hold> merge_holds(std::vector<Hold> holds) {
    std::stable_sort(holds.begin(), holds.end(),
                     [](const Hold& a, const Hold& b) { return a.at_ns < b.at_ns; });
    std::vector<Hold> merged;
    for (const Hold& h : holds) {
        if (!merged.empty() && h.at_ns <= merged.back().at_ns + merged.back().hold_ns) {
            Hold& last = merged.back();
            last.hold_ns = std::max(last.at_ns + last.hold_ns, h.at_ns + h.hold_ns) - last.at_ns;
        } else {
            merged.push_back(h);
        }
    }
    return merged;
}

}  // namespace stick_cli
