// Thumb-2 instruction classes and their cycles, and the ART accelerator's line cache (see
// cycles.h).
#include "emu/cycles.h"

#include <bit>
#include <cstring>

namespace emu {
namespace {

struct Insn {
    uint32_t cycles = 1;
    bool load_store = false;  // a single load or store, which pipelines with the next
    bool fp = false;
    bool mask = false;
    BlockEnd end = BlockEnd::kFallThrough;
};

constexpr uint32_t kP = kTakenBranchRefill;

Insn classify16(uint16_t hw) {
    Insn i;
    if ((hw & 0xFF00) == 0x4700) {  // BX, BLX register
        i.cycles = 1 + kP;
        i.end = BlockEnd::kBranch;
    } else if ((hw & 0xFF87) == 0x4687) {  // MOV pc, Rm
        i.cycles = 1 + kP;
        i.end = BlockEnd::kBranch;
    } else if ((hw & 0xF800) == 0x4800 || (hw & 0xF000) == 0x5000 ||
               (hw >= 0x6000 && hw < 0xA000)) {
        i.cycles = 2;
        i.load_store = true;
    } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
        i.cycles = 1 + std::popcount(static_cast<unsigned>(hw & 0x1FF));
    } else if ((hw & 0xFE00) == 0xBC00) {  // POP
        i.cycles = 1 + std::popcount(static_cast<unsigned>(hw & 0x1FF));
        if (hw & 0x100) {
            i.cycles += kP;
            i.end = BlockEnd::kBranch;
        }
    } else if ((hw & 0xF000) == 0xC000) {  // LDM, STM
        i.cycles = 1 + std::popcount(static_cast<unsigned>(hw & 0xFF));
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
        i.end = BlockEnd::kConditionalBranch;
    } else if ((hw & 0xF000) == 0xD000 && (hw & 0x0E00) != 0x0E00) {  // B<cond>
        i.end = BlockEnd::kConditionalBranch;
    } else if ((hw & 0xF800) == 0xE000) {  // B
        i.cycles = 1 + kP;
        i.end = BlockEnd::kBranch;
    } else if ((hw & 0xFFE8) == 0xB660) {  // CPSIE, CPSID
        i.mask = true;
    }
    return i;
}

Insn classify_fp(uint16_t hw1, uint16_t hw2) {
    Insn i;
    i.fp = true;
    const uint32_t op = hw1 & 0x0FF0;  // below the 0xE/0xF nibble
    if ((op & 0x0F00) == 0x0E00) {
        if (hw2 & 0x10)  // VMOV core <-> single, VMRS, VMSR
            return i;
        const uint32_t opc1 = hw1 & 0x00B0;
        switch (opc1) {
            case 0x0000:  // VMLA, VMLS
            case 0x0010:  // VNMLA, VNMLS
            case 0x0090:  // VFNMA, VFNMS
            case 0x00A0:  // VFMA, VFMS
                i.cycles = 3;
                break;
            case 0x0080:  // VDIV
                i.cycles = 14;
                break;
            case 0x00B0:  // VSQRT among the other two-register operations
                if ((hw1 & 0x000F) == 0x1 && (hw2 & 0x00C0) == 0x00C0)
                    i.cycles = 14;
                break;
            default:
                break;
        }
        return i;
    }
    if ((op & 0x0FE0) == 0x0C40)  // VMOV of two core registers
        i.cycles = 2;
    else if ((op & 0x0F20) == 0x0D00) {  // VLDR, VSTR
        i.cycles = 2;
        i.load_store = true;
    } else  // VLDM, VSTM, VPUSH, VPOP
        i.cycles = 1 + (hw2 & 0xFF);
    return i;
}

Insn classify32(uint16_t hw1, uint16_t hw2) {
    Insn i;
    if ((hw1 & 0xEC00) == 0xEC00 && ((hw2 >> 8) & 0xE) == 0xA)
        return classify_fp(hw1, hw2);
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) {  // branches, misc control
        const uint32_t kind = hw2 & 0x5000;
        const uint32_t cond = (hw1 >> 6) & 0xF;
        if (kind == 0x0000) {
            if ((cond & 0xE) != 0xE) {
                i.end = BlockEnd::kConditionalBranch;
            } else if ((hw1 & 0xFFE0) == 0xF380) {  // MSR
                i.mask = true;
            } else if ((hw1 & 0xFFF0) == 0xF3B0 && ((hw2 >> 4) & 0xF) == 0x6) {  // ISB
                i.cycles = 1 + kP;
            }
        } else {  // B.W, BL, BLX
            i.cycles = 1 + kP;
            i.end = BlockEnd::kBranch;
        }
        return i;
    }
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM
        i.cycles = 1 + std::popcount(static_cast<unsigned>(hw2));
        if ((hw1 & 0x10) && (hw2 & 0x8000)) {
            i.cycles += kP;
            i.end = BlockEnd::kBranch;
        }
        return i;
    }
    if ((hw1 & 0xFE40) == 0xE840) {
        if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB, TBH
            i.cycles = 2 + kP;
            i.end = BlockEnd::kBranch;
        } else if ((hw1 & 0xFFE0) == 0xE840) {  // LDREX, STREX
            i.cycles = 2;
        } else {  // LDRD, STRD
            i.cycles = 3;
        }
        return i;
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
        i.cycles = 2;
        i.load_store = true;
        if ((hw1 & 0x0070) == 0x0050 && (hw2 >> 12) == 0xF) {  // LDR pc
            i.cycles = 2 + kP;
            i.end = BlockEnd::kBranch;
            i.load_store = false;
        }
        return i;
    }
    if ((hw1 & 0xFF80) == 0xFB00) {  // 32-bit multiplies
        const uint32_t op1 = (hw1 >> 4) & 7;
        if (op1 == 0 && (hw2 >> 12) != 0xF)
            i.cycles = 2;  // MLA, MLS
        return i;
    }
    if ((hw1 & 0xFF80) == 0xFB80) {  // long multiplies, divides
        const uint32_t op1 = (hw1 >> 4) & 7;
        if (op1 == 1 || op1 == 3)
            i.cycles = 7;
        return i;
    }
    return i;
}

}  // namespace

BlockCost cost_of_block(const uint8_t* code, uint32_t size, uint32_t address) {
    BlockCost c;
    if (size > 0)
        c.line_cycles.assign(((address + size - 1) >> 4) - (address >> 4) + 1, 0);
    bool previous_load_store = false;
    for (uint32_t at = 0; at + 2 <= size;) {
        const uint32_t start = at;
        uint16_t hw1 = 0;
        std::memcpy(&hw1, code + at, 2);
        Insn i;
        if ((hw1 >> 11) >= 0x1D && at + 4 <= size) {
            uint16_t hw2 = 0;
            std::memcpy(&hw2, code + at + 2, 2);
            i = classify32(hw1, hw2);
            at += 4;
        } else {
            i = classify16(hw1);
            at += 2;
        }
        if (i.load_store && previous_load_store)
            i.cycles -= 1;
        previous_load_store = i.load_store;
        if (i.fp && c.first_fp < 0) {
            c.first_fp = static_cast<int32_t>(c.instructions);
            c.first_fp_offset = start;
        }
        c.changes_mask = c.changes_mask || i.mask;
        c.cycles += i.cycles;
        c.line_cycles[((address + start) >> 4) - (address >> 4)] += static_cast<uint16_t>(i.cycles);
        c.end = i.end;
        ++c.instructions;
    }
    return c;
}

void FlashFetch::configure(uint32_t acr) {
    latency_ = acr & 0x7;
    prefetch_ = acr & (1u << 8);
    const bool cache = acr & (1u << 9);
    if (acr & (1u << 11))  // ICRST: the cache is emptied
        tags_.fill(0);
    if (cache && !cache_)
        tags_.fill(0);
    cache_ = cache;
}

bool FlashFetch::lookup(uint32_t line) {
    ++clock_;
    int oldest = 0;
    for (int i = 0; i < kLines; ++i) {
        if (tags_[i] == line) {
            used_[i] = clock_;
            return true;
        }
        if (used_[i] < used_[oldest])
            oldest = i;
    }
    tags_[oldest] = line;
    used_[oldest] = clock_;
    return false;
}

uint32_t FlashFetch::fetch(uint32_t address, uint32_t size, bool after_branch,
                          std::span<const uint16_t> line_cycles) {
    // Flash and its alias at 0: tag lines by their offset in flash, 0 meaning empty.
    const uint32_t first = ((address & 0x000FFFFFu) >> 4) + 1;
    const uint32_t last = (((address + size - 1) & 0x000FFFFFu) >> 4) + 1;
    uint32_t waits = 0;
    for (uint32_t line = first; line <= last; ++line) {
        const uint32_t k = line - first;
        const uint32_t spent = k < line_cycles.size() ? line_cycles[k] : 0;
        if (line == last_line_) {
            spent_in_last_line_ += spent;
            continue;
        }
        const bool sequential = !after_branch || line != first;
        const bool hit = cache_ ? lookup(line) : false;
        if (hit) {
            ++hits_;
        } else {
            ++misses_;
            if (prefetch_ && sequential && line == last_line_ + 1) {
                // The read ahead began when the last line arrived and takes latency + 1.
                if (spent_in_last_line_ < latency_ + 1)
                    waits += latency_ + 1 - spent_in_last_line_;
            } else {
                waits += latency_;
            }
        }
        last_line_ = line;
        spent_in_last_line_ = spent;
    }
    return waits;
}

}  // namespace emu
