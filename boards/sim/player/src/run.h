// What stickplayer-sim's parts share: the scenario, the outputs and the run's state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/usb_stick.h"

namespace player_sim {

struct Press {
    uint64_t at_ns;
    uint64_t hold_ns;
};

// The run's state, touched from the CPU thread only (hooks and the firmware's calls).
struct Run {
    // Audio time: the board's clock, moved by transfers, register writes and idle waits.
    uint64_t service_ns = 0;  // the instant the glue is at while it plays what fell due
    // Button edges, in time order.
    struct Edge {
        uint64_t at_ns;
        bool level;
    };
    std::vector<Edge> edges;
    size_t next_edge = 0;
    // Plug events as scheduled, for the log.
    struct Plug {
        uint64_t at_ns;
        bool plug;
    };
    std::vector<Plug> plugs;
    size_t next_plug = 0;

    bool plugged = false;
    uint64_t last_plug_ns = 0;  // of the last plug or unplug
    int walks_at_plug = 0;
    bool never_ready = false;
    std::FILE* events = nullptr;
    bool walk_running = false;
    int walks = 0;
    int opens = 0;
    int played = 0;  // files whose audio was started
    uint64_t file_start_frame = 0;
    std::string current_file;
    uint64_t limit_ns = 0;
    bool limit_hit = false;
    bool quiet = false;
    bool tty = false;
    bool board_audio = false;  // --board-audio: the board's audio driver over the models
};

Run& run();

// One line of the event log: {"t":..., "sample":..., "event":name, ...fields}.
void log_event(const char* name, nlohmann::ordered_json fields = nlohmann::ordered_json::object());

// Called after the walk has returned: ends the run unless a plug event is still to come.
void walk_returned();

// The USB socket (usb_glue.cpp): the transfer-level controller, or the board's own OTG FS
// driver over the register model (`board`). Set up after sim::reset() with the plug
// schedule in run().plugs; `step` runs on the CPU thread after every move of the clock.
using UsbStep = void (*)(void* context, uint64_t now_ns);
bool usb_setup(bool board, const std::string& image_path, const sim::StickQuirks& quirks,
               UsbStep step, std::string& error);
void usb_plug_now();
bool usb_plugged();
bool usb_events_pending();  // a scheduled plug or unplug is still to come
void usb_advance_ns(uint64_t ns);

// --board-audio (board_audio.cpp): the evaluation board's audio driver runs over the
// register-level models of I2S3 with DMA1 and of I2C1 with the CS43L22. Attach after
// sim::audio's set-up, before the run; start_board is the board's start-up before main.
void attach_board_audio();
void start_board();

}  // namespace player_sim
