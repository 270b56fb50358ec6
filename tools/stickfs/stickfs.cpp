// stickfs: lists and reads a stick image through the firmware's own FAT reader, to see the stick as the player does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fat/mount.h"
#include "ff.h"
#include "sim/image_disk.h"
#include "stick_cli/cli.h"

namespace {

// What a result means for someone looking at a stick image.
const char* result_words(FRESULT r) {
    switch (r) {
        case FR_DISK_ERR:
            return "a block of the image could not be read";
        case FR_NO_FILE:
            return "no such file";
        case FR_NO_PATH:
            return "no such folder";
        case FR_INVALID_NAME:
            return "not a valid path";
        case FR_DENIED:
            return "not a file (a folder?)";
        case FR_INVALID_OBJECT:
            return "the volume's structures are damaged";
        case FR_NO_FILESYSTEM:
            return "no FAT volume found on the image";
        case FR_INT_ERR:
            return "the volume's structures are inconsistent";
        // main() prints the reader's own name for the result next to these words, so nothing is
        // lost here.
        default:
            return "failed";
    }
}

// Prints one tab-separated line per entry and returns an FRESULT as an int. Entries printed before
// an error stay printed.
int list(const std::string& dir_path, int lfsize) {
    DIR dir;
    FRESULT r = f_opendir(&dir, dir_path.c_str());
    if (r != FR_OK) return r;
    // At least one byte, so that lfname points at real storage even when lfsize is 0; the reader
    // is still told the true size.
    std::vector<char> lfn(static_cast<size_t>(lfsize > 0 ? lfsize : 1));
    FILINFO info{};
    info.lfname = lfn.data();
    info.lfsize = lfsize;
    for (;;) {
        r = f_readdir(&dir, &info);
        if (r != FR_OK) return r;
        // An empty short name is how f_readdir() reports the end of the directory.
        if (info.fname[0] == '\0') return FR_OK;
        // The attribute is two hex digits, so a folder with no other bits set shows as 10. With no
        // long-name buffer the third column is empty but its tab remains.
        std::printf("%02X\t%s\t%s\n", info.fattrib, info.fname, lfsize > 0 ? info.lfname : "");
    }
}

// Copies the file to standard output from offset on, in pieces of up to 4096 bytes, and returns an
// FRESULT as an int.
int cat(const std::string& path, uint32_t offset) {
    FIL file;
    FRESULT r = f_open(&file, path.c_str(), FA_READ);
    if (r != FR_OK) return r;
    r = f_lseek(&file, offset);
    static uint8_t buffer[4096];
    // A failed seek skips the loop, and its result is returned once the file is closed.
    while (r == FR_OK) {
        UINT got = 0;
        r = f_read(&file, buffer, sizeof buffer, &got);
        if (got > 0 && std::fwrite(buffer, 1, got, stdout) != got) return FR_DISK_ERR;
        // A short read means the end. A file of exactly 8192 bytes takes a third read, which gets
        // 0 bytes and stops the loop.
        if (got < sizeof buffer) break;
    }
    f_close(&file);
    return r;
}

}  // namespace

// Mounts the image, runs one of the two subcommands and turns its FRESULT into an exit status. The
// statistics and the unmount follow on failure too.
int main(int argc, char** argv) {
    CLI::App app{"Lists and reads a FAT stick image with the firmware's FAT reader."};
    // Exactly one subcommand is required, so below, when ls was not parsed, it was cat.
    app.require_subcommand(1);
    std::string image;
    std::string path;
    uint32_t offset = 0;
    int lfsize = 256;
    bool stats = false;
    app.add_flag("--stats", stats, "print block-device requests and sectors to stderr");

    CLI::App* ls = app.add_subcommand("ls", "one line per entry: attribute (hex), short name, long name");
    ls->add_option("IMAGE", image, "stick image")->required();
    ls->add_option("DIR", path, "directory (default: the root)");
    // 0 is allowed and leaves out the long names.
    ls->add_option("--lfsize", lfsize, "size of the long-name buffer, as the player's 256")
        ->check(CLI::Range(0, 4096));

    CLI::App* cat_cmd = app.add_subcommand("cat", "writes a file's bytes to standard output");
    cat_cmd->add_option("IMAGE", image, "stick image")->required();
    cat_cmd->add_option("PATH", path, "file, e.g. /SONG.MP3")->required();
    cat_cmd->add_option("--offset", offset, "first byte, reached with f_lseek");

    app.footer(stick_cli::exit_status_help(
        "never: stickfs only reads", "the image cannot be read, has no FAT volume, or the path "
        "is not on it; the message names the reader's result, e.g. FR_NO_FILE"));
    const int parsed = stick_cli::parse(app, argc, argv);
    if (parsed >= 0) return parsed;

    sim::ImageDisk disk;
    if (!disk.open_file(image)) {
        std::fprintf(stderr, "stickfs: cannot open %s\n", stick_cli::file_error(image, errno).c_str());
        return stick_cli::kInput;
    }
    const bool listing = ls->parsed();
    int result = fat::mount(disk);
    // Runs only on a mounted volume; otherwise the mount's own result is what gets reported.
    if (result == FR_OK) result = listing ? list(path, lfsize) : cat(path, offset);
    // Pushes out buffered output first, so that an error message appears after the entries that
    // came before it.
    std::fflush(stdout);
    if (result != FR_OK) {
        const auto r = static_cast<FRESULT>(result);
        // These two results concern the image as a whole, so it is named instead of the path. An
        // empty path is shown as the root, which is what ls lists by default.
        const std::string where = r == FR_NO_FILESYSTEM || r == FR_DISK_ERR ? image
                                  : path.empty()                            ? std::string("/")
                                                                            : path;
        std::fprintf(stderr, "stickfs: %s: %s (%s)\n", where.c_str(), result_words(r),
                     fat::result_name(r));
    }
    if (stats) {
        std::fprintf(stderr, "requests %llu sectors %llu\n",
                     static_cast<unsigned long long>(disk.stats().requests),
                     static_cast<unsigned long long>(disk.stats().sectors));
    }
    // Done while disk still exists, as it is destroyed when main() returns.
    fat::unmount();
    return result == FR_OK ? stick_cli::kOk : stick_cli::kInput;
}
