// stickfs: lists and reads a stick image through the firmware's own FAT reader, to see the stick as the player does.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "fat/mount.h"
#include "ff.h"
#include "sim/image_disk.h"

namespace {

int list(const std::string& dir_path, int lfsize) {
    DIR dir;
    FRESULT r = f_opendir(&dir, dir_path.c_str());
    if (r != FR_OK) return r;
    std::vector<char> lfn(static_cast<size_t>(lfsize > 0 ? lfsize : 1));
    FILINFO info{};
    info.lfname = lfn.data();
    info.lfsize = lfsize;
    for (;;) {
        r = f_readdir(&dir, &info);
        if (r != FR_OK) return r;
        if (info.fname[0] == '\0') return FR_OK;
        std::printf("%02X\t%s\t%s\n", info.fattrib, info.fname, lfsize > 0 ? info.lfname : "");
    }
}

int cat(const std::string& path, uint32_t offset) {
    FIL file;
    FRESULT r = f_open(&file, path.c_str(), FA_READ);
    if (r != FR_OK) return r;
    r = f_lseek(&file, offset);
    static uint8_t buffer[4096];
    while (r == FR_OK) {
        UINT got = 0;
        r = f_read(&file, buffer, sizeof buffer, &got);
        if (got > 0 && std::fwrite(buffer, 1, got, stdout) != got) return FR_DISK_ERR;
        if (got < sizeof buffer) break;
    }
    f_close(&file);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lists and reads a FAT stick image with the firmware's FAT reader."};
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
    ls->add_option("--lfsize", lfsize, "size of the long-name buffer, as the player's 256")
        ->check(CLI::Range(0, 4096));

    CLI::App* cat_cmd = app.add_subcommand("cat", "writes a file's bytes to standard output");
    cat_cmd->add_option("IMAGE", image, "stick image")->required();
    cat_cmd->add_option("PATH", path, "file, e.g. /SONG.MP3")->required();
    cat_cmd->add_option("--offset", offset, "first byte, reached with f_lseek");

    CLI11_PARSE(app, argc, argv);

    sim::ImageDisk disk;
    if (!disk.open_file(image)) {
        std::fprintf(stderr, "stickfs: cannot open %s\n", image.c_str());
        return FR_NOT_READY;
    }
    int result = fat::mount(disk);
    if (result == FR_OK) result = ls->parsed() ? list(path, lfsize) : cat(path, offset);
    std::fflush(stdout);
    if (result != FR_OK) std::fprintf(stderr, "stickfs: %s\n", fat::result_name(static_cast<FRESULT>(result)));
    if (stats) {
        std::fprintf(stderr, "requests %llu sectors %llu\n",
                     static_cast<unsigned long long>(disk.stats().requests),
                     static_cast<unsigned long long>(disk.stats().sectors));
    }
    fat::unmount();
    return result;
}
