// Helpers for the FAT reader's tests: the generated images, mtools output, a recursive walk.
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace fat_test {

std::string images_dir() {
    const char* dir = std::getenv("FAT_IMAGES");
    return dir != nullptr ? dir : "images";
}

// Opening at the end lets tellg give the size, so the buffer is right before the seek back. A file
// that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> data(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // The output was read to its end first, so the command is not cut off while still writing.
    // pclose returns a wait status: an exit code counts only after a normal exit, and a command
    // killed by a signal reports -1.
    const int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Inside single quotes the shell takes every character literally except the quote itself, which is
// written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

FRESULT list_dir(const std::string& path, std::vector<Listed>& out, int lfsize) {
    out.clear();
    DIR dir;
    FRESULT r = f_opendir(&dir, path.c_str());
    if (r != FR_OK) return r;
    // At least one byte, so that lfname points at real storage even when lfsize is 0.
    std::vector<char> lfn(static_cast<size_t>(lfsize > 0 ? lfsize : 1));
    FILINFO info{};
    info.lfname = lfn.data();
    info.lfsize = lfsize;
    // More than any legal directory holds: a reader that never ends is a failure too.
    for (int i = 0; i < 70000; ++i) {
        r = f_readdir(&dir, &info);
        if (r != FR_OK) return r;
        // FatFs marks the end of a directory with FR_OK and an empty name, not with an error.
        if (info.fname[0] == '\0') return FR_OK;
        out.push_back({info.fattrib, info.fname, lfsize > 0 ? info.lfname : "", info.fsize});
    }
    return FR_INT_ERR;
}

namespace {

FRESULT read_all(const std::string& path, uint32_t budget) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), FA_READ);
    if (r != FR_OK) return r;
    static uint8_t buf[8192];
    // The budget is checked before each read, so 12000 leads to three reads, 15000 bytes. The
    // counter needs 64 bits: with the default budget a 32-bit one would wrap from 4294965000 to
    // 2704 and never stop.
    for (uint64_t done = 0; done < budget; done += 5000) {
        UINT got = 0;
        r = f_read(&f, buf, 5000, &got);
        if (r != FR_OK || got < 5000) break;
    }
    // And the seeks the tag reader makes: forward, back, past the end.
    if (r == FR_OK) {
        UINT got = 0;
        f_lseek(&f, f.fsize / 2);
        r = f_read(&f, buf, 1000, &got);
        f_lseek(&f, 1);
        if (r == FR_OK) r = f_read(&f, buf, 700, &got);
        f_lseek(&f, 0xFFFFFFFF);
    }
    f_close(&f);
    return r;
}

// `depth` is the number of levels still allowed, and `first` is shared by the whole recursion: the
// earliest failure stays in it while the walk goes on with the siblings.
FRESULT walk(const std::string& path, const WalkLimits& limits, int depth, FRESULT& first) {
    std::vector<Listed> entries;
    FRESULT r = list_dir(path, entries, 256);
    if (r != FR_OK) {
        // As the player's walk: a directory that cannot be read ends there.
        if (first == FR_OK) first = r;
        return first;
    }
    if (entries.size() > limits.entries_per_dir) entries.resize(limits.entries_per_dir);
    for (const Listed& e : entries) {
        // Following these would walk the same directories again until the depth ran out.
        if (e.fname == "." || e.fname == "..") continue;
        const std::string name = !e.lfname.empty() ? e.lfname : e.fname;
        const std::string child = path + "/" + name;
        if (e.attr & AM_DIR) {
            if (depth > 0) walk(child, limits, depth - 1, first);
        } else {
            r = read_all(child, limits.bytes_per_file);
            if (r != FR_OK && first == FR_OK) first = r;
        }
    }
    return first;
}

}  // namespace

FRESULT walk_everything(const WalkLimits& limits) {
    FRESULT first = FR_OK;
    return walk("", limits, limits.depth, first);
}

}  // namespace fat_test
