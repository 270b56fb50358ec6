// The root-directory walk: plays every regular file whose extension is mp3, MP3 or Mp3.
#include <cstdio>
#include <cstring>

#include "fat/names.h"
#include "now_playing.h"
#include "player.h"
#include "stickplayer.h"

namespace {

// Lent to the file system through the entry record; static, too big for the stack.
char lfn[kLongNameSize];

bool is_mp3_extension(const char* ext) {
    return std::strcmp(ext, "mp3") == 0 || std::strcmp(ext, "MP3") == 0 ||
           std::strcmp(ext, "Mp3") == 0;
}

// "%s/%s" into the path buffer; false when it would not fit with its NUL.
bool build_path(char* buffer, const char* path, const char* name) {
    const int n = std::snprintf(buffer, kPathSize, "%s/%s", path, name);
    return n >= 0 && static_cast<unsigned>(n) < kPathSize;
}

// Whether the walk plays the entry just read; if so, its path is in `buffer`, and
// `short_name` tells whether it was built from the entry's short name.
bool selected(const char* path, const FILINFO& fno, char* buffer, bool& short_name) {
    if (fno.fname[0] == '.') {
        return false;
    }
    // A name that is not one path element ("DIR/SONG.MP3" in a long name, say) would
    // open something other than the entry listed: the short name serves instead, and
    // an entry with neither is passed over.
    const char* fn = fat::is_path_element(lfn) ? lfn : fno.fname;
    if ((fno.fattrib & AM_DIR) != 0 || !fat::is_path_element(fn)) {
        return false;
    }
    // A long name too long for the path buffer is played by its short name,
    // which always fits under the root.
    short_name = fn == fno.fname;
    if (!build_path(buffer, path, fn)) {
        if (!build_path(buffer, path, fno.fname)) {
            return false;
        }
        short_name = true;
    }
    return is_mp3_extension(get_filename_ext(buffer));
}

}  // namespace

const char* get_filename_ext(const char* filename) {
    const char* dot = std::strrchr(filename, '.');
    if (dot == nullptr || dot == filename) {
        return "";
    }
    return dot + 1;
}

int count_mp3_files(const char* path) {
    FILINFO fno;
    DIR dir;
    char buffer[kPathSize];
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    int files = 0;
    bool short_name = false;
    if (f_opendir(&dir, path) != FR_OK) {
        return 0;
    }
    while (f_readdir(&dir, &fno) == FR_OK && fno.fname[0] != '\0') {
        if (selected(path, fno, buffer, short_name)) {
            ++files;
        }
    }
    return files;
}

FRESULT play_directory(const char* path, unsigned char seek) {
    (void)seek;
    FRESULT res;
    FILINFO fno;
    DIR dir;
    char buffer[kPathSize];
    bool short_name = false;

    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;

    res = f_opendir(&dir, path);
    if (res != FR_OK) {
        return res;
    }
    for (;;) {
        res = f_readdir(&dir, &fno);
        if (res != FR_OK) {
            return res;
        }
        if (fno.fname[0] == '\0') {
            return res;
        }
        if (selected(path, fno, buffer, short_name)) {
            now_playing_next_file(short_name);
            play_mp3(buffer);
        }
    }
}
