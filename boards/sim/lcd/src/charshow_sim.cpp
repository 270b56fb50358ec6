// charshow-sim: runs the charshow demo firmware on the simulated board and prints what the display
// shows.
#include "sim/charshow_tool.h"

int charshow_main();

int main(int argc, char** argv) {
    sim::CharshowRunner runner;
    runner.tool = "charshow-sim";
    runner.description =
        "Runs the charshow demo on the simulated board and prints the 2x16 display at the end.";
    runner.main_fn = charshow_main;
    return sim::charshow_tool(argc, argv, runner);
}
