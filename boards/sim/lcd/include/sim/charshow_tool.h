// The charshow tools' command line, board set-up and report, whoever runs the demo's code: the
// demo compiled for the host (charshow-sim) or the board image in the emulator (charshow-emu).
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace sim {

struct CharshowRunner {
    const char* tool;         // the program's name in messages
    const char* description;  // for --help
    // Options of its own (the image to run); may be empty.
    std::function<void(CLI::App&)> add_options;
    // The run's main function for sim::run, called once the board is set up.
    int (*main_fn)() = nullptr;
    // Whether the simulator's spin mover may move the clock (sim.h); an emulator moves it
    // by the instructions it runs and wants the same output at every speed.
    bool spin_mover = true;
    // After the run: faults of its own to report; true if there were any.
    std::function<bool()> faulted;
};

int charshow_tool(int argc, char** argv, const CharshowRunner& runner);

}  // namespace sim
