// The cycle estimate of the emulated core: cycles per Thumb instruction from the Cortex-M4
// technical reference manual, and the flash's wait states behind the ART accelerator.
//
// Instruction timings (Cortex-M4 TRM r0p1, 3.3, table 3-1), with P, the pipeline refill
// of a taken branch, taken as 2 (the TRM gives 1 to 3; the fetch's own wait states are
// the flash model's, below):
//   data processing, MOV, shifts, IT, hints: 1; MUL, SMULL/UMULL/SMLAL/UMLAL: 1; MLA, MLS: 2
//   SDIV/UDIV: 2 to 12 by operand, taken as 7
//   LDR/STR (any size): 2, and 1 when it follows another single load or store (pipelined)
//   LDRD/STRD: 3; LDM/STM/PUSH/POP: 1 + registers; a load of PC adds P
//   B, BL, BX, BLX: 1 + P; B<cond>, CBZ/CBNZ: 1, and 1 + P when taken; TBB/TBH: 2 + P
//   FPv4 (TRM 7.2.2): VADD/VSUB/VMUL/VNMUL/VABS/VNEG/VCMP/VCVT/VMOV: 1; VMLA/VMLS/VNMLA/
//   VNMLS/VFMA/VFMS/VFNMA/VFNMS: 3; VDIV, VSQRT: 14; VLDR/VSTR: 2; VLDM/VSTM/VPUSH/VPOP:
//   1 + words; VMOV of two core registers: 2
// Exceptions (TRM 3.3.3): entry 12 cycles, return 10, tail-chain 6; an FP frame written
// at entry adds one cycle per extra word (lazy stacking defers that on the chip).
//
// The flash (RM0090 3.4 and 3.5.1). At LATENCY = n wait states, a 128-bit line read from
// flash takes n extra cycles. The ART accelerator's instruction cache holds 64 lines of
// 128 bits (taken as fully associative, least recently used); a hit costs nothing. With
// prefetch on, the line after the one being executed is read ahead (RM0090 3.5.2): that read
// starts when the current line arrives and takes n + 1 cycles, so a miss on the next
// sequential line waits n + 1 less the cycles the core spent on the current line's
// instructions, and nothing once those reach n + 1 (four 1-cycle 32-bit instructions do
// not: at 5 wait states they leave 2 of the read's 6 cycles to wait). A miss after a taken
// branch costs the n wait states. With the cache off every line is a miss. Data reads from
// flash (constant tables) are charged as cache hits: not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace emu {

enum class BlockEnd : uint8_t { kFallThrough, kConditionalBranch, kBranch };

struct BlockCost {
    uint32_t instructions = 0;
    uint32_t cycles = 0;  // not counting the flash, and a conditional branch as not taken
    BlockEnd end = BlockEnd::kFallThrough;
    int32_t first_fp = -1;         // index of the first floating-point instruction, -1 if none
    uint32_t first_fp_offset = 0;  // its byte offset in the block
    bool changes_mask = false;     // CPS, MSR: the execution priority may have changed
    // Cycles of the instructions that start in each 16-byte flash line the block touches,
    // from the line holding its first byte (what prefetch has to cover, FlashFetch).
    std::vector<uint16_t> line_cycles;
};

// Classifies the Thumb-2 instructions in [code, code + size), which lie at `address`.
BlockCost cost_of_block(const uint8_t* code, uint32_t size, uint32_t address = 0);

inline constexpr uint32_t kTakenBranchRefill = 2;
inline constexpr uint32_t kExceptionEntryCycles = 12;
inline constexpr uint32_t kExceptionReturnCycles = 10;
inline constexpr uint32_t kTailChainCycles = 6;

// FLASH_ACR as it stands and the ART accelerator's instruction cache.
class FlashFetch {
  public:
    void configure(uint32_t acr);
    // Wait states spent fetching [address, address + size) of flash; `after_branch` when
    // execution got there by a taken branch or an exception; `line_cycles` as BlockCost has
    // them (a line without an entry took no cycles).
    uint32_t fetch(uint32_t address, uint32_t size, bool after_branch,
                   std::span<const uint16_t> line_cycles);

    uint64_t misses() const { return misses_; }
    uint64_t hits() const { return hits_; }

  private:
    bool lookup(uint32_t line);

    static constexpr int kLines = 64;
    uint32_t latency_ = 0;
    bool prefetch_ = false;
    bool cache_ = false;
    std::array<uint32_t, kLines> tags_{};
    std::array<uint64_t, kLines> used_{};
    uint64_t clock_ = 0;
    uint32_t last_line_ = ~0u;
    uint32_t spent_in_last_line_ = 0;  // cycles since last_line_ arrived
    uint64_t misses_ = 0;
    uint64_t hits_ = 0;
};

}  // namespace emu
