// A VCD (value change dump) writer for board pins, readable by GTKWave and PulseView.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {

class VcdWriter {
  public:
    struct Signal {
        Port port;
        int pin;
        std::string name;  // e.g. "lcd_e"; the port and pin are prefixed
    };

    VcdWriter() = default;
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Opens the file and writes the header with every signal at its level now.
    bool open(const std::string& path, std::vector<Signal> signals);

    // Registers the writer as a pin listener of the board.
    void attach();

    void change(uint64_t t_ns, Port port, int pin, bool level);

    // Ends the dump at `t_ns` and closes the file.
    void close(uint64_t t_ns);

  private:
    std::FILE* file_ = nullptr;
    std::vector<Signal> signals_;
    uint64_t last_t_ = ~0ull;
};

}  // namespace sim
