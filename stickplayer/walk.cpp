// The root-directory walk: plays every regular file whose extension is mp3, MP3 or Mp3.
#include <cstdio>
#include <cstring>

#include "fat/names.h"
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

}  // namespace

const char* get_filename_ext(const char* filename) {
    const char* dot = std::strrchr(filename, '.');
    if (dot == nullptr || dot == filename) {
        return "";
    }
    return dot + 1;
}

FRESULT play_directory(const char* path, unsigned char seek) {
    (void)seek;
    FRESULT res;
    FILINFO fno;
    DIR dir;
    char buffer[kPathSize];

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
        if (fno.fname[0] == '.') {
            continue;
        }
        // A name that is not one path element ("DIR/SONG.MP3" in a long name, say) would
        // open something other than the entry listed: the short name serves instead, and
        // an entry with neither is passed over.
        const char* fn = fat::is_path_element(lfn) ? lfn : fno.fname;
        if ((fno.fattrib & AM_DIR) != 0 || !fat::is_path_element(fn)) {
            continue;
        }
        // A long name too long for the path buffer is played by its short name,
        // which always fits under the root.
        if (!build_path(buffer, path, fn) && !build_path(buffer, path, fno.fname)) {
            continue;
        }
        if (is_mp3_extension(get_filename_ext(buffer))) {
            play_mp3(buffer);
        }
    }
}
