// A board image as its ELF file gives it: the bytes to load at their load addresses, the entry,
// and the symbol table (for naming the function a fault or a figure lies in).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct LoadSegment {
    uint32_t load_address;  // where the bytes lie in the flashed image (the ELF's physical address)
    std::vector<uint8_t> bytes;
};

struct Symbol {
    uint32_t address;  // Thumb bit cleared
    uint32_t size;
    std::string name;
};

class ElfImage {
  public:
    // False, with a reason, unless `path` is a 32-bit little-endian ARM executable.
    bool load(const std::string& path, std::string& error);

    const std::vector<LoadSegment>& segments() const { return segments_; }

    // "name+0x12" for the function or object holding `address`, "0x..." when none does.
    std::string describe(uint32_t address) const;
    // The address of a symbol by name (Thumb bit cleared); 0 when there is none.
    uint32_t address_of(const std::string& name) const;

  private:
    std::vector<LoadSegment> segments_;
    std::vector<Symbol> symbols_;  // functions and objects, by address
};

}  // namespace emu
