// charshow-emu: runs the charshow board image (the ELF as flashed) in the Cortex-M4 emulator on
// the simulated board and prints what the display shows, as charshow-sim does for the host build.
#include <cstdio>
#include <string>

#include "emu/machine.h"
#include "sim/charshow_tool.h"
#include "stick_cli/cli.h"

namespace {

emu::MachineOptions g_options;
std::string g_error;

int run_board_image() {
    if (!emu::run_image(g_options, g_error))
        std::fprintf(stderr, "charshow-emu: %s\n", g_error.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sim::CharshowRunner runner;
    runner.tool = "charshow-emu";
    runner.description =
        "Runs the charshow board image in the Cortex-M4 emulator on the simulated board and "
        "prints the 2x16 display at the end.";
    runner.add_options = [](CLI::App& app) {
        app.add_option("elf", g_options.elf_path, "The board image (charshow.elf)")
            ->required()
            ->check(CLI::ExistingFile);
        app.add_flag("--trace-exceptions", g_options.trace_exceptions,
                     "Print every exception entry and return");
    };
    runner.main_fn = run_board_image;
    runner.spin_mover = false;
    runner.faulted = [] {
        if (!g_error.empty())
            return true;
        const emu::RunFigures f = emu::figures();
        std::fprintf(stderr, "charshow-emu: %llu instructions, %llu cycles\n",
                     static_cast<unsigned long long>(f.instructions),
                     static_cast<unsigned long long>(f.busy_cycles));
        return !emu::faults().empty() || emu::locked_up();
    };
    return sim::charshow_tool(argc, argv, runner);
}
