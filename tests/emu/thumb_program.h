// Thumb programs the emulator's tests have the ARM toolchain assemble at test time.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace emu_test {

// A case's text made a file name: letters and digits kept, the rest '_', at most 40 long.
inline std::string file_name(std::string text) {
    for (char& ch : text) {
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return text.substr(0, 40);
}

// Assembles `source` as <EMU_TEST_WORK>/<name>.s and returns its bytes: the .text section as
// assembled when `ld_flags` is empty, else the whole program linked with them; empty on failure.
inline std::vector<uint8_t> assemble(const std::string& name, const std::string& source,
                                     const std::string& ld_flags) {
    const char* dir = std::getenv("EMU_TEST_WORK");
    const std::string base = std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
    {
        std::ofstream out(base + ".s");
        out << source;
    }
    std::string cmd = "arm-none-eabi-as -o " + base + ".o " + base + ".s && ";
    if (ld_flags.empty())
        cmd += "arm-none-eabi-objcopy -O binary -j .text " + base + ".o " + base + ".bin";
    else
        cmd += "arm-none-eabi-ld " + ld_flags + " -o " + base + ".elf " + base + ".o && " +
               "arm-none-eabi-objcopy -O binary " + base + ".elf " + base + ".bin";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(base + ".bin", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

}  // namespace emu_test
