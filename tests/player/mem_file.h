// One file in memory behind the FAT calls the player makes (f_open, f_read, f_lseek, f_close), for
// tests and fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ff.h"

namespace mem_file {

struct Counters {
    uint64_t opens = 0;
    uint64_t reads = 0;  // f_read calls
    uint64_t seeks = 0;  // f_lseek calls
};

// Every f_open opens these bytes (which must outlive the use), whatever the path.
// Counters start again at zero; no failure is armed.
void load(const uint8_t* data, size_t size);
const Counters& counters();

// The f_read call with this number (0 = the first after load) and every later one fail
// with FR_DISK_ERR, as a pulled stick does. UINT64_MAX: none.
void fail_reads_from(uint64_t n);

// f_read copies in pieces of this many bytes (at least 1) and calls the hook after
// each piece but the last, with the bytes copied so far; the file position moves only
// when the whole read is done, as the reader's does.
using PieceHook = void (*)(UINT done);
void set_piece_hook(UINT piece, PieceHook hook);

// The file position at which the read in progress started, or the position when none is.
DWORD stream_position(const FIL& fp);

}  // namespace mem_file
