// VCD output of pin changes: one wire per watched pin, time in nanoseconds.
#include "sim/vcd.h"

namespace sim {
namespace {

// Identifiers are printable characters from '!' on, one per signal.
std::string identifier(std::size_t index) {
    std::string id;
    // The digits come out lowest first, in base 94: index 0 gives "!", 93 gives "~", 94 gives "!"
    // then a double quote. Testing after the push gives index 0 its one character.
    do {
        id.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index != 0);
    return id;
}

}  // namespace

VcdWriter::~VcdWriter() {
    if (file_ != nullptr)
        std::fclose(file_);
}

bool VcdWriter::open(const std::string& path, std::vector<Signal> signals) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr)
        return false;
    signals_ = std::move(signals);
    std::fprintf(file_,
                 "$date simulated board $end\n$timescale 1ns $end\n$scope module board $end\n");
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        const Signal& s = signals_[i];
        std::fprintf(file_, "$var wire 1 %s P%s%d_%s $end\n", identifier(i).c_str(),
                     port_name(s.port), s.pin, s.name.c_str());
    }
    // The levels under $dumpvars are the starting state; change() records only what differs later.
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n#%llu\n$dumpvars\n",
                 static_cast<unsigned long long>(now_ns()));
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        std::fprintf(file_, "%d%s\n", pin_level(signals_[i].port, signals_[i].pin) ? 1 : 0,
                     identifier(i).c_str());
    }
    std::fprintf(file_, "$end\n");
    // The header already wrote this time, so a change in the same nanosecond adds no second "#"
    // line.
    last_t_ = now_ns();
    return true;
}

// The listener keeps a bare this pointer, so the writer must outlive every call to it.
void VcdWriter::attach() {
    add_pin_listener(
        [this](uint64_t t, Port port, int pin, bool level) { change(t, port, pin, level); });
}

void VcdWriter::change(uint64_t t_ns, Port port, int pin, bool level) {
    if (file_ == nullptr)
        return;
    // The loop runs on after a match, so a pin listed twice updates both wires.
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        if (signals_[i].port == port && signals_[i].pin == pin) {
            if (t_ns != last_t_) {
                std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(t_ns));
                last_t_ = t_ns;
            }
            std::fprintf(file_, "%d%s\n", level ? 1 : 0, identifier(i).c_str());
        }
    }
}

void VcdWriter::close(uint64_t t_ns) {
    if (file_ == nullptr)
        return;
    // A closing timestamp stretches the last levels to t_ns, even if no pin changed since.
    if (t_ns != last_t_)
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(t_ns));
    std::fclose(file_);
    // Null turns later change() calls into no-ops and keeps the destructor from closing twice.
    file_ = nullptr;
}

}  // namespace sim
