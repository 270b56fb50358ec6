// Where the simulator watches the firmware's walk and file calls: link-time wraps (-Wl,--wrap) of
// their symbols.
//
// The firmware stays as it is built for the board; the linker sends its calls of
// play_directory, f_open, f_read, f_close and the USB callbacks' fat::mount here first. The
// names are the C++ symbols.
#include "fat/mount.h"
#include "ff.h"
#include "run.h"
#include "sim/audio.h"
#include "sim/sim.h"

extern "C" {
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
        player_sim::log_event("walk", {{"path", player_sim::name_as_text(path)}});
    }
    const FRESULT res = __real__Z14play_directoryPKch(path, seek);
    {
        sim::InterruptsBlocked blocked;
        auto& r = player_sim::run();
        r.walk_running = false;
        ++r.walks_done;
        player_sim::log_event("walk_end", {{"result", static_cast<int>(res)}});
    }
    player_sim::check_end(sim::now_ns());
    return res;
}

FRESULT __wrap__Z6f_openP3FILPKch(FIL* fp, const char* path, BYTE mode) {
    const FRESULT res = __real__Z6f_openP3FILPKch(fp, path, mode);
    sim::InterruptsBlocked blocked;
    auto& r = player_sim::run();
    ++r.opens;
    const std::string name = player_sim::name_as_text(path);
    r.files.push_back({name, static_cast<int>(res), false});
    if (res == FR_OK) {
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
    player_sim::log_event(
        "read",
        {{"want", btr}, {"got", br != nullptr ? *br : 0u}, {"result", static_cast<int>(res)}});
    return res;
}

FRESULT __wrap__Z7f_closeP3FIL(FIL* fp) {
    const FRESULT res = __real__Z7f_closeP3FIL(fp);
    sim::InterruptsBlocked blocked;
    player_sim::log_event("close");
    return res;
}
}
