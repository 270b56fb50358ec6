// Test build of stickplayer-sim: the refill's move of the unconsumed bytes is split in two, and the
// next audio request falls due between the halves.
//
// The move is the only call between the refill's load of bytes_left and its store of
// read_ptr, so it is the one place where a request that is not masked would preempt
// the main context with the stream's shared state half updated. The linker sends the
// firmware's memmove here (under ASan the compiler calls __asan_memmove instead); a
// move into the stream buffer while the audio plays is done in two halves, and between
// them the clock moves on to the next slot boundary, whose request is delivered at
// once unless the audio interrupt is masked. Moving the bytes front to back in two
// steps is a correct move, as the destination lies before the source.
#include <cstddef>

#include "player.h"
#include "run.h"
#include "sim/audio.h"
#include "sim/sim.h"
#include "sim/usb_controller.h"

#if STICK_PREEMPT_ASAN_MOVE
#define STICK_MOVE_WRAP __wrap___asan_memmove
#define STICK_MOVE_REAL __real___asan_memmove
#else
#define STICK_MOVE_WRAP __wrap_memmove
#define STICK_MOVE_REAL __real_memmove
#endif

extern "C" void* STICK_MOVE_REAL(void* dst, const void* src, std::size_t n);

namespace {

bool g_inside = false;  // a split move is running (the handler's own moves pass through)

}  // namespace

extern "C" void* STICK_MOVE_WRAP(void* dst, const void* src, std::size_t n) {
    if (dst != file_read_buffer || n < 2 || g_inside || !sim::on_cpu_thread() ||
        !sim::audio::playing()) {
        return STICK_MOVE_REAL(dst, src, n);
    }
    g_inside = true;
    const std::size_t half = n / 2;
    STICK_MOVE_REAL(dst, src, half);
    {
        sim::InterruptsBlocked blocked;
        player_sim::log_event("split_move", {{"bytes", n}});
    }
    const uint64_t now = sim::now_ns();
    const uint64_t boundary = sim::audio::next_boundary_ns();
    // The USB model's step hook plays the boundary and raises its request.
    player_sim::usb_advance_ns(boundary > now ? boundary - now : 1);
    STICK_MOVE_REAL(static_cast<unsigned char*>(dst) + half,
                    static_cast<const unsigned char*>(src) + half, n - half);
    g_inside = false;
    return dst;
}
