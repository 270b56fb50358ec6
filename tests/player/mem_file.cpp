// The in-memory file behind the FAT calls: FatFs semantics as the player relies on them (short
// reads at the end, seeks clamped to the size).
#include "mem_file.h"

#include <cstring>

namespace mem_file {
namespace {

// The bytes are not copied: the caller must keep them alive for as long as the file is read.
const uint8_t* g_data = nullptr;
size_t g_size = 0;
Counters g_counters;
uint64_t g_fail_from = UINT64_MAX;
UINT g_piece = 0xFFFFFFFFu;
PieceHook g_hook = nullptr;
bool g_in_read = false;
DWORD g_read_start = 0;
constexpr uint32_t kOpen = 0x6D656D31;  // mount_id of an open file

}  // namespace

void load(const uint8_t* data, size_t size) {
    g_data = data;
    // FIL holds the size in 32 bits, so a larger one is cut to the largest that fits.
    g_size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size;
    g_counters = {};
    g_fail_from = UINT64_MAX;
    // The piece size and hook are left as they were, unlike the counters and the failure point.
    g_in_read = false;
}

const Counters& counters() {
    return g_counters;
}

void fail_reads_from(uint64_t n) {
    g_fail_from = n;
}

void set_piece_hook(UINT piece, PieceHook hook) {
    // A piece of 0 would never move the copy loop in f_read forward.
    g_piece = piece == 0 ? 1 : piece;
    g_hook = hook;
}

DWORD stream_position(const FIL& fp) {
    // fptr moves only after the last piece, so a hook sees where the current read began.
    return g_in_read ? g_read_start : fp.fptr;
}

}  // namespace mem_file

using namespace mem_file;

FRESULT f_open(FIL* fp, const char* path, BYTE mode) {
    (void)path;
    ++g_counters.opens;
    if (fp == nullptr || mode != FA_READ)
        return FR_INVALID_OBJECT;
    std::memset(fp, 0, sizeof *fp);
    fp->fsize = static_cast<DWORD>(g_size);
    fp->mount_id = kOpen;
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    *br = 0;
    // Failing calls count as well. Numbers start at 0, so fail_reads_from(2) lets two reads
    // through.
    const uint64_t call = g_counters.reads++;
    if (fp == nullptr || fp->mount_id != kOpen)
        return FR_INVALID_OBJECT;
    if (call >= g_fail_from)
        return FR_DISK_ERR;
    // This cannot wrap, because f_read and f_lseek never take fptr past fsize.
    const DWORD left = fp->fsize - fp->fptr;
    const UINT count = btr < left ? btr : left;
    auto* dst = static_cast<uint8_t*>(buff);
    g_in_read = true;
    g_read_start = fp->fptr;
    UINT done = 0;
    while (done < count) {
        const UINT n = count - done < g_piece ? count - done : g_piece;
        std::memcpy(dst + done, g_data + fp->fptr + done, n);
        done += n;
        // The hook runs between pieces only: 1000 bytes in pieces of 400 call it at 400 and 800.
        if (done < count && g_hook != nullptr)
            g_hook(done);
    }
    g_in_read = false;
    fp->fptr += count;
    *br = count;
    return FR_OK;
}

FRESULT f_lseek(FIL* fp, DWORD ofs) {
    ++g_counters.seeks;
    if (fp == nullptr || fp->mount_id != kOpen)
        return FR_INVALID_OBJECT;
    fp->fptr = ofs < fp->fsize ? ofs : fp->fsize;
    return FR_OK;
}

FRESULT f_close(FIL* fp) {
    if (fp == nullptr || fp->mount_id != kOpen)
        return FR_INVALID_OBJECT;
    fp->mount_id = 0;
    return FR_OK;
}
