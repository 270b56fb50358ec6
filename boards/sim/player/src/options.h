// stickplayer-sim's command line: what the run is asked to do, checked before anything starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/usb_stick.h"
#include "stick_cli/cli.h"

namespace player_sim {

struct Options {
    std::string stick;  // an image, or a folder to make one from
    std::string wav_path, events_path, vcd_path, handovers_path, registers_path;
    std::string wav_dir;                 // one WAV per played file
    std::vector<stick_cli::Hold> holds;  // merged, in time order
    std::vector<uint64_t> unplugs_ns, replugs_ns;
    sim::StickQuirks quirks;
    double speed = 0;  // audio seconds per wall second; 0: as fast as it goes
    bool quiet = false;
    uint64_t max_time_ns = 3'600'000'000'000ull;
    uint64_t min_time_ns = 0;  // the run goes on at least this long, whatever ended it
    double storm_us = 0;
    unsigned storm_seed = 1;
    bool board_usb = false;  // the board's OTG FS driver over the register model
    bool board_audio = false;  // the board's audio driver over the I2S3 and CS43L22 models
    bool no_display = false;   // no display on PE5..PE10, and the player's display code off
};

// -1 when the run can go on; otherwise the exit status (the message printed).
int parse_options(int argc, char** argv, Options& options);

}  // namespace player_sim
