// Feeds a whole stream to the decoder the way the player's file player and callback do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "mp3dec.h"

namespace mp3feed {

inline constexpr int kBufferSize = 8192;        // the player's stream buffer
inline constexpr int kRefillThreshold = 4096;   // refill as soon as fewer bytes are left
inline constexpr int kKeepAfterFailedSync = 3;  // a header may straddle the window's end
inline constexpr int kMaxFrameValues = 2 * 1152;
inline constexpr int kBlockValues = 4096;  // one of the player's sample arrays

// One MP3Decode call as the loop made it.
struct Call {
    long long offset = 0;  // stream offset of *inbuf when MP3Decode was called
    int window = 0;        // bytes_left handed to MP3Decode
    int result = 0;
    int consumed = 0;
    MP3FrameInfo info{};               // MP3GetLastFrameInfo after the call, valid when result is 0
    std::span<const short> pcm;        // outputSamps values after result 0, empty otherwise
    std::span<const float> pcm_float;  // the float tap's values for this call, if it fired
    int float_channels = 0;
    // The rate the player would set the audio up for, from the stream's start (with
    // Options::as_player; 0 otherwise, or when the start showed no frame).
    int32_t stream_rate_hz = 0;
};

// Ways the decoder can break the contract the player relies on.
enum class Fault {
    kNone,
    kConsumedTooMuch,    // more than bytes_left, or a negative amount
    kUnderflowConsumed,  // ERR_MP3_INDATA_UNDERFLOW moved the cursor
    kNoProgress,         // an error other than input underflow consumed nothing
    kSuccessConsumedNothing,
    kBadFrameInfo,    // outputSamps or nChans out of range after success
    kSyncOutOfRange,  // MP3FindSyncWord returned an offset past the window
    kStall,           // input underflow with a full window that no refill can grow
};
const char* fault_name(Fault fault);

struct Options {
    bool float_tap = false;    // collect the float output of each call
    long long max_calls = -1;  // stop after this many MP3Decode calls (negative: no bound)
    // Look at the initial fill as the player does: take the rate of its first frame and
    // step over an encoder's information frame (Xing, Info, VBRI) at the start.
    bool as_player = false;
};

struct Stats {
    long long calls = 0;
    long long frames = 0;             // ERR_MP3_NONE
    std::map<int, long long> errors;  // result code -> count, other than ERR_MP3_NONE
    long long bytes_skipped = 0;      // dropped by sync searches
    long long refills = 0;
    Fault fault = Fault::kNone;  // the first broken rule, if any
    long long fault_offset = -1;
    MP3FrameInfo first_info{};  // of the first decoded frame
    bool any_frame = false;
};

using CallSink = void (*)(void* ctx, const Call& call);

// Runs the player's loop over `stream`: an 8192-byte window refilled to its end
// whenever fewer than 4096 bytes are left; each step searches the sync word, drops
// the bytes before it and calls MP3Decode once. At the end of the stream the loop
// keeps decoding until no complete frame is left. When the search finds nothing it
// drops the searched bytes but the last three, so that the next refill can complete
// a header. A contract break is recorded in Stats::fault and ends the run.
Stats feed(std::span<const uint8_t> stream, const Options& options, CallSink sink, void* ctx);

// What the player hands to the audio driver for a call: decoded frames as they are,
// mono widened to two equal channels; a main-data underflow, or a frame at another
// rate than Call::stream_rate_hz, as silence of the previous block's length (nothing
// before the first decoded frame); nothing for any other result.
class Handover {
  public:
    // Returns the block for `call` (empty when the player hands over none).
    std::span<const short> block(const Call& call);

  private:
    short block_[kBlockValues] = {};
    int last_count_ = 0;
};

}  // namespace mp3feed
