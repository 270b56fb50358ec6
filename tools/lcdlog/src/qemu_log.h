// Reads QEMU's -d in_asm,exec,nochain,unimp log and recovers when each peripheral access happened.
//
// `-d unimp` lines carry no time. Under -icount the log has what is needed to
// follow execution exactly, though:
//   - "IN:" blocks (in_asm) list the instructions of each translated block (TB);
//     the next "Trace" line is the first run of that TB, keyed by its host address.
//   - each "Trace" line (exec, with nochain so that none is skipped) is one run of
//     a TB; the previous TB ran all its instructions, unless
//   - "cpu_io_recompile: rewound execution of TB to X": it stopped before X (an I/O
//     access in the middle of a TB is re-run as a TB of its own), or
//   - "Stopped execution of TB chain before": it ran none (icount budget refill).
//   - an access under -icount is the last instruction of its TB, so it happens
//     after the TB's other instructions.
//
// Time is counted twice: in executed instructions, and in the fewest Cortex-M4
// cycles those instructions can take (timings of the core's reference manual with
// zero wait states: a load 2 cycles or 1 when it follows another load/store, a
// store 1, a taken branch 2, a load/store multiple 1 + registers, IT folded away,
// a conditional load or multiple 1 as it may be skipped, everything else 1). Either, divided by the
// core clock, is a lower bound of the real time on the chip; the cycle count is the tighter one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lcdlog {

struct DeviceAccess {
    uint64_t instructions;  // executed before the accessing instruction
    uint64_t cycles;        // least core cycles those took
    std::string device;     // as QEMU names it: "GPIOE", "RCC" ...
    bool write;
    uint8_t size;     // bytes
    uint32_t offset;  // within the device
    uint32_t value;   // written value; 0 for reads (QEMU's placeholders read 0)
};

// One instruction as the in_asm listing shows it, classified for the cycle count.
struct Instruction {
    enum class Kind : uint8_t { Other, Load, Store, Branch, ConditionalBranch, Folded };
    uint32_t pc = 0;
    uint8_t size = 2;    // bytes
    uint8_t cycles = 1;  // least cycles, before the load and branch adjustments
    Kind kind = Kind::Other;
    bool jumps_to_itself = false;  // "b ." : an endless loop, such as the default handler
};

// "0x08000204:  b082       sub      sp, #8" -> the instruction; false if not such a line.
bool parse_instruction(std::string_view line, Instruction* out);

class QemuLogReader {
  public:
    using AccessSink = std::function<void(const DeviceAccess&)>;

    explicit QemuLogReader(AccessSink sink) : sink_(std::move(sink)) {}

    // One line of the log, without its line end.
    void feed(std::string_view line);

    // Executed up to the start of the TB now running.
    uint64_t instructions() const { return executed_; }
    uint64_t cycles() const { return cycles_; }

    // Whether the log carried exec/in_asm information (else counts are all 0).
    bool has_timing() const { return traces_ > 0; }

    // Lines that looked like log records but could not be understood.
    uint64_t malformed_lines() const { return malformed_; }

    // Whether execution sits in a branch to itself (an unhandled exception or a
    // finished program): nothing more will happen, however long QEMU runs.
    bool stuck() const { return self_loop_runs_ >= kStuckRuns; }
    uint32_t stuck_pc() const { return stuck_pc_; }

  private:
    struct Block {
        std::vector<Instruction> code;
    };

    // Runs the first `count` instructions of the pending TB; `next_pc` is where
    // execution went on (decides whether a final branch was taken).
    void run_pending(std::size_t count, uint64_t next_pc);
    uint64_t prefix_cycles(std::size_t count) const;
    void on_trace(std::string_view line);
    void on_rewind(std::string_view line);
    void on_unimp(std::string_view line);

    AccessSink sink_;
    std::unordered_map<uint64_t, Block> blocks_;  // by host address of the TB
    bool reading_block_ = false;
    Block translating_;
    bool translated_pending_ = false;  // an IN: block waits for its first Trace

    const Block* pending_ = nullptr;
    std::size_t pending_ran_ = 0;       // instructions of the pending TB that ran
    bool after_memory_access_ = false;  // the last executed instruction was a load/store
    uint64_t executed_ = 0;
    uint64_t cycles_ = 0;
    uint64_t traces_ = 0;
    uint64_t malformed_ = 0;
    static constexpr int kStuckRuns = 3;
    int self_loop_runs_ = 0;
    uint32_t stuck_pc_ = 0;
};

}  // namespace lcdlog
