// Helpers for the FAT reader's tests: the generated images, mtools output, a recursive walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ff.h"

namespace fat_test {

// Folder the images were generated into (the fat.images fixture).
std::string images_dir();
std::vector<uint8_t> read_file(const std::string& path);
// Runs a shell command and returns its standard output; `status` gets its exit status.
std::string run(const std::string& command, int* status = nullptr);
std::string shell_quote(const std::string& s);

struct Listed {
    BYTE attr;
    std::string fname;
    std::string lfname;
    DWORD size;
};

// f_readdir over `path` with a long-name buffer of `lfsize` bytes; stops at the first failure.
FRESULT list_dir(const std::string& path, std::vector<Listed>& out, int lfsize = 1024);

struct WalkLimits {
    int depth = 6;                   // subdirectory levels below the root
    size_t entries_per_dir = 100000; // entries acted on per directory
    uint32_t bytes_per_file = 0xFFFFFFFF;
};

// Opens, lists and reads everything reachable from the root within `limits`, as an
// untrusted stick is handled; returns the first failure seen (or FR_OK). Never aborts.
FRESULT walk_everything(const WalkLimits& limits = {});

}  // namespace fat_test
