// Where the simulator watches the firmware's walk and file calls: link-time wraps (-Wl,--wrap) of
// their symbols.
//
// The firmware stays as it is built for the board; the linker sends its calls of
// play_directory, f_open, f_read, f_close and the USB callbacks' fat::mount here first. The
// names are the C++ symbols.
#include <cstring>

#include "fat/mount.h"
#include "fat/names.h"
#include "ff.h"
#include "mp3dec.h"
#include "run.h"
#include "sim/audio.h"
#include "sim/sim.h"
#include "stick_cli/names.h"
#include "stickplayer.h"

namespace {

// The name the walk would open this entry by: its long name if that is one path element,
// else its short name.
const char* walk_name(const FILINFO& fno) {
    const char* lfn = fno.lfname != nullptr ? fno.lfname : "";
    return fat::is_path_element(lfn) ? lfn : fno.fname;
}

// Why the walk would pass over this entry, by the walk's own rules; nullptr if it plays it.
const char* skip_reason(const FILINFO& fno, const char* name) {
    if (fno.fname[0] == '.') {
        return "its short name begins with a dot";
    }
    if ((fno.fattrib & AM_DIR) != 0) {
        return "a folder";
    }
    if (!fat::is_path_element(name)) {
        return "neither its long nor its short name is one path element";
    }
    const char* ext = get_filename_ext(name);
    if (std::strcmp(ext, "mp3") != 0 && std::strcmp(ext, "MP3") != 0 &&
        std::strcmp(ext, "Mp3") != 0) {
        return "not named .mp3, .MP3 or .Mp3";
    }
    return nullptr;
}

// The entry read last was neither opened nor is there one after it: the walk passed it over.
void pass_over_pending_entry() {
    auto& r = player_sim::run();
    if (!r.entry_pending) {
        return;
    }
    r.entry_pending = false;
    if (r.entry.reason.empty()) {
        // Playable by its name, yet not opened: its path did not fit the path buffer.
        r.entry.reason = "its path is too long";
    }
    r.skipped.push_back(r.entry);
    player_sim::log_event("skipped", {{"name", r.entry.name}, {"reason", r.entry.reason}});
}

}  // namespace

namespace player_sim {

void count_decoded_frames() {
    auto& r = run();
    if (!r.files.empty()) {
        r.files.back().decoded = r.frames_decoded - r.files.back().decoded_at_open;
    }
}

}  // namespace player_sim

extern "C" {
FRESULT __real__Z9f_readdirP3DIRP7FILINFO(DIR* dp, FILINFO* fno);
int __real_MP3Decode(HMP3Decoder decoder, unsigned char** inbuf, int* bytes_left, short* out,
                     int use_size);

// In the audio interrupt: a file counts as played once a frame of it decoded.
int __wrap_MP3Decode(HMP3Decoder decoder, unsigned char** inbuf, int* bytes_left, short* out,
                     int use_size) {
    const int err = __real_MP3Decode(decoder, inbuf, bytes_left, out, use_size);
    if (err == ERR_MP3_NONE) {
        player_sim::run().frames_decoded.fetch_add(1, std::memory_order_relaxed);
    }
    return err;
}

// Each entry the walk reads: the one before it, if the walk did not open it, was passed over.
// The firmware's count of the files before the walk (for the display) reads the same entries
// and opens none: only the walk's own reads count.
FRESULT __wrap__Z9f_readdirP3DIRP7FILINFO(DIR* dp, FILINFO* fno) {
    const FRESULT res = __real__Z9f_readdirP3DIRP7FILINFO(dp, fno);
    sim::InterruptsBlocked blocked;
    auto& r = player_sim::run();
    if (!r.walk_running) {
        return res;
    }
    pass_over_pending_entry();
    if (res == FR_OK && fno != nullptr && fno->fname[0] != '\0') {
        const char* name = walk_name(*fno);
        const char* reason = skip_reason(*fno, name);
        r.entry = {stick_cli::name_as_text(name), reason != nullptr ? reason : ""};
        r.entry_pending = true;
    }
    return res;
}

FRESULT __real__Z14play_directoryPKch(const char* path, unsigned char seek);
FRESULT __real__Z6f_openP3FILPKch(FIL* fp, const char* path, BYTE mode);
FRESULT __real__Z7f_closeP3FIL(FIL* fp);
FRESULT __real__Z6f_readP3FILPvjPj(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT __real__ZN3fat5mountERNS_11BlockDeviceE(fat::BlockDevice& device);

// The stick's volume, mounted once the stick is ready: a failure leaves the firmware waiting
// for a replug.
FRESULT __wrap__ZN3fat5mountERNS_11BlockDeviceE(fat::BlockDevice& device) {
    const FRESULT res = __real__ZN3fat5mountERNS_11BlockDeviceE(device);
    sim::InterruptsBlocked blocked;
    auto& r = player_sim::run();
    r.mount_failed = res != FR_OK;
    r.mount_result = res;
    r.last_change_ns = sim::now_ns();
    player_sim::log_event("mount", {{"result", static_cast<int>(res)}});
    return res;
}

FRESULT __wrap__Z14play_directoryPKch(const char* path, unsigned char seek) {
    {
        sim::InterruptsBlocked blocked;
        auto& r = player_sim::run();
        r.walk_running = true;
        ++r.walks;
        // The main loop has just seen enum_done raised and cleared it.
        player_sim::log_event("ready");
        player_sim::log_event("walk", {{"path", stick_cli::name_as_text(path)}});
    }
    const FRESULT res = __real__Z14play_directoryPKch(path, seek);
    {
        sim::InterruptsBlocked blocked;
        pass_over_pending_entry();
        auto& r = player_sim::run();
        r.walk_running = false;
        ++r.walks_done;
        r.last_change_ns = sim::now_ns();
        player_sim::log_event("walk_end", {{"result", static_cast<int>(res)}});
    }
    player_sim::check_end(sim::now_ns());
    return res;
}

FRESULT __wrap__Z6f_openP3FILPKch(FIL* fp, const char* path, BYTE mode) {
    const FRESULT res = __real__Z6f_openP3FILPKch(fp, path, mode);
    sim::InterruptsBlocked blocked;
    auto& r = player_sim::run();
    r.entry_pending = false;
    player_sim::count_decoded_frames();
    const std::string name = stick_cli::name_as_text(path);
    r.files.push_back({name, static_cast<int>(res), r.frames_decoded, 0});
    if (res == FR_OK) {
        r.last_read_result = FR_OK;
        r.last_read_short = false;
        r.current_file = name;
        r.file_start_frame = sim::audio::frames();
    }
    player_sim::log_event("open", {{"path", name}, {"result", static_cast<int>(res)}});
    return res;
}

// Every read of the open file: the tag reader's, the initial fill and the refills.
FRESULT __wrap__Z6f_readP3FILPvjPj(FIL* fp, void* buff, UINT btr, UINT* br) {
    const FRESULT res = __real__Z6f_readP3FILPvjPj(fp, buff, btr, br);
    sim::InterruptsBlocked blocked;
    auto& r = player_sim::run();
    r.last_read_result = res;
    r.last_read_short = br == nullptr || *br < btr;
    player_sim::log_event(
        "read",
        {{"want", btr}, {"got", br != nullptr ? *br : 0u}, {"result", static_cast<int>(res)}});
    return res;
}

FRESULT __wrap__Z7f_closeP3FIL(FIL* fp) {
    const FRESULT res = __real__Z7f_closeP3FIL(fp);
    sim::InterruptsBlocked blocked;
    auto& r = player_sim::run();
    if (!r.files.empty()) {
        auto& f = r.files.back();
        if (r.last_read_result == FR_OK && !r.last_read_short && !sim::pin_level(sim::Port::A, 0)) {
            f.given_up = true;
            player_sim::log_event("given_up", {{"path", f.path}});
        }
    }
    player_sim::log_event("close");
    return res;
}
}
