// The shared command-line pieces: exit statuses, checks of times and output paths, press holds.
#include "stick_cli/cli.h"

#include <algorithm>
#include <cctype>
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

const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
    if (const CLI::Option* option = app.get_option_no_throw(name)) {
        return option;
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (const CLI::Option* option = sub->get_option_no_throw(name)) {
            return option;
        }
    }
    return nullptr;
}

// An option-like word of the command line that no option of the app or its subcommands has.
std::string unknown_option(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            break;
        }
        // Negative numbers are values, not options.
        if (word.size() < 2 || word[0] != '-' || std::isdigit(static_cast<unsigned char>(word[1])) ||
            word[1] == '.') {
            continue;
        }
        if (word[1] == '-') {
            const std::string name = word.substr(0, word.find('='));
            if (find_option(app, name) == nullptr) {
                return name;
            }
            continue;
        }
        // A cluster of short flags ("-qv"): each letter up to one that takes a value.
        for (size_t k = 1; k < word.size(); ++k) {
            const std::string name = std::string("-") + word[k];
            const CLI::Option* option = find_option(app, name);
            if (option == nullptr) {
                return name;
            }
            if (option->get_items_expected_min() > 0) {
                break;
            }
        }
    }
    return "";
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
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e) == 0 ? kOk : kUsage;
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e) == 0 ? kOk : kUsage;
    } catch (const CLI::ParseError& e) {
        // One line that names the program and what is wrong; an unknown option first, since
        // it is why the rest of the line does not parse.
        std::string program = argc > 0 ? argv[0] : "tool";
        program = program.substr(program.find_last_of('/') + 1);
        const std::string unknown = unknown_option(app, argc, argv);
        std::string what = e.what();
        if (!unknown.empty()) {
            what = "unknown option " + unknown;
        } else if (const auto pos = what.find(" not in range "); pos != std::string::npos) {
            // CLI11 quotes the bound of its number checks with all of its digits.
            what = what.substr(0, pos) + " out of range";
        }
        std::fprintf(stderr, "%s: %s (%s --help lists the options)\n", program.c_str(),
                     what.c_str(), program.c_str());
        return kUsage;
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

std::string file_error(const std::string& path, int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return path + ": no such file or folder";
        case EACCES:
        case EPERM:
            return path + ": permission denied";
        case EISDIR:
            return path + ": a folder, not a file";
        default:
            return path + ": " + std::strerror(err);
    }
}

bool check_writable(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write " + file_error(path, errno);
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
