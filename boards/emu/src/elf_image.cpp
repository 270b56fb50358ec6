// Reads the ELF32 files the ARM toolchain links: program headers for the load image, the symbol
// table for names. Only what a linked executable has; nothing is relocated.
#include "emu/elf_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {
namespace {

uint32_t u32(const std::vector<uint8_t>& f, std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, f.data() + at, 4);
    return v;
}
uint16_t u16(const std::vector<uint8_t>& f, std::size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, f.data() + at, 2);
    return v;
}

bool within(const std::vector<uint8_t>& f, uint64_t at, uint64_t size) {
    return at <= f.size() && size <= f.size() - at;
}

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttNotype = 0;
constexpr uint8_t kSttObject = 1;
constexpr uint8_t kSttFunc = 2;

}  // namespace

bool ElfImage::load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    if (f.size() < 52 ||
        std::memcmp(f.data(),
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        f[4] != 1 || f[5] != 1 || u16(f, 18) != 40) {
        error = path + " is not a 32-bit little-endian ARM ELF file";
        return false;
    }
    segments_.clear();
    symbols_.clear();
    const uint32_t phoff = u32(f, 28);
    const uint16_t phentsize = u16(f, 42);
    const uint16_t phnum = u16(f, 44);
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint64_t ph = phoff + uint64_t{i} * phentsize;
        if (!within(f, ph, 32)) {
            error = path + ": program header outside the file";
            return false;
        }
        if (u32(f, ph) != kPtLoad)
            continue;
        const uint32_t offset = u32(f, ph + 4);
        const uint32_t paddr = u32(f, ph + 12);
        const uint32_t filesz = u32(f, ph + 16);
        if (filesz == 0)
            continue;
        if (!within(f, offset, filesz)) {
            error = path + ": segment outside the file";
            return false;
        }
        segments_.push_back(LoadSegment{
            paddr, std::vector<uint8_t>(f.begin() + offset, f.begin() + offset + filesz)});
    }
    const uint32_t shoff = u32(f, 32);
    const uint16_t shentsize = u16(f, 46);
    const uint16_t shnum = u16(f, 48);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + uint64_t{i} * shentsize;
        if (!within(f, sh, 40) || u32(f, sh + 4) != kShtSymtab)
            continue;
        const uint32_t symoff = u32(f, sh + 16);
        const uint32_t symsize = u32(f, sh + 20);
        const uint32_t link = u32(f, sh + 24);
        const uint64_t strsh = shoff + uint64_t{link} * shentsize;
        if (!within(f, symoff, symsize) || !within(f, strsh, 40))
            continue;
        const uint32_t stroff = u32(f, strsh + 16);
        const uint32_t strsize = u32(f, strsh + 20);
        if (!within(f, stroff, strsize))
            continue;
        for (uint64_t s = symoff; s + 16 <= uint64_t{symoff} + symsize; s += 16) {
            const uint8_t type = f[s + 12] & 0xF;
            if (type != kSttFunc && type != kSttObject && type != kSttNotype)
                continue;
            const uint32_t name = u32(f, s);
            if (name >= strsize)
                continue;
            const char* text = reinterpret_cast<const char*>(f.data() + stroff + name);
            const std::size_t len = strnlen(text, strsize - name);
            if (len == 0 || text[0] == '$')  // mapping symbols ($t, $d)
                continue;
            uint32_t value = u32(f, s + 4);
            if (type == kSttFunc)
                value &= ~1u;
            symbols_.push_back(Symbol{value, u32(f, s + 8), std::string(text, len)});
        }
    }
    std::sort(symbols_.begin(), symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    if (segments_.empty()) {
        error = path + " has nothing to load";
        return false;
    }
    return true;
}

std::string ElfImage::describe(uint32_t address) const {
    char text[32];
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    while (it != symbols_.begin()) {
        --it;
        if (address - it->address < std::max<uint32_t>(it->size, 1)) {
            std::snprintf(text, sizeof text, "+0x%X", address - it->address);
            return it->name + text;
        }
        if (it->size != 0)
            break;
    }
    std::snprintf(text, sizeof text, "0x%08X", address);
    return text;
}

uint32_t ElfImage::address_of(const std::string& name) const {
    for (const auto& s : symbols_) {
        if (s.name == name)
            return s.address;
    }
    return 0;
}

}  // namespace emu
