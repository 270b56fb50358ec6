// The player's feeding loop over an in-memory stream, with the decoder's contract checked on every
// call.
#include "mp3feed/feed.h"

#include <algorithm>
#include <cstring>

#include "mp3/testing.h"
#include "stream_start.h"

namespace mp3feed {
namespace {

// Float output of the latest decoder call in which the tap ran. feed() clears fired before each
// decode and reads the rest only when it is set, so values left from an earlier call are not
// reported again.
struct FloatCapture {
    float values[kMaxFrameValues];
    int count = 0;
    int channels = 0;
    bool fired = false;
};

// ctx is the FloatCapture that feed() registers. The clamp keeps the copy inside values, and a
// negative product copies nothing.
void capture_float(void* ctx, const float* pcm, int samples_per_channel, int channels) {
    auto* capture = static_cast<FloatCapture*>(ctx);
    const int count = std::clamp(samples_per_channel * channels, 0, kMaxFrameValues);
    std::memcpy(capture->values, pcm, sizeof(float) * static_cast<size_t>(count));
    capture->count = count;
    capture->channels = channels;
    capture->fired = true;
}

}  // namespace

const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return "none";
        case Fault::kConsumedTooMuch:
            return "consumed more than it was given";
        case Fault::kUnderflowConsumed:
            return "input underflow consumed input";
        case Fault::kNoProgress:
            return "error without progress";
        case Fault::kSuccessConsumedNothing:
            return "decoded a frame without consuming it";
        case Fault::kBadFrameInfo:
            return "frame info out of range";
        case Fault::kSyncOutOfRange:
            return "sync offset outside the window";
        case Fault::kStall:
            return "input underflow on a full window";
    }
    return "?";
}

// Each pass tops up the window, finds a sync word, decodes one frame, checks what the decoder did
// to the window and only then calls the sink. The spans in a Call point into the static buffers,
// so the sink must use or copy them before it returns, and two runs must not overlap.
Stats feed(std::span<const uint8_t> stream, const Options& options, CallSink sink, void* ctx) {
    Stats stats;
    // Static like the player's buffers: a frame's worth of output per call.
    static unsigned char buffer[kBufferSize];
    static short pcm[kBlockValues];
    static FloatCapture capture;

    HMP3Decoder decoder = MP3InitDecoder();
    if (options.float_tap) {
        mp3::testing::set_float_tap(decoder, capture_float, &capture);
    }

    size_t next = 0;  // next stream byte to read into the window
    auto read_into = [&](unsigned char* dst, int want) {
        const int got =
            static_cast<int>(std::min<size_t>(static_cast<size_t>(want), stream.size() - next));
        if (got > 0) {
            std::memcpy(dst, stream.data() + next, static_cast<size_t>(got));
        }
        next += static_cast<size_t>(got);
        return got;
    };

    // Initial fill: only what was read counts.
    unsigned char* read_ptr = buffer;
    int bytes_left = read_into(buffer, kBufferSize);
    // A short read is the sign of the end. A stream of exactly kBufferSize bytes leaves this false
    // until a later refill reads nothing.
    bool at_end = bytes_left < kBufferSize;
    int32_t stream_rate_hz = 0;
    if (options.as_player) {
        // The skip moves pointer and count together. Without as_player the rate stays 0, which
        // Handover::block() takes as no rate to compare with.
        const StreamStart start = examine_stream_start(buffer, bytes_left);
        read_ptr += start.skip;
        bytes_left -= start.skip;
        stats.bytes_skipped += start.skip;
        stream_rate_hz = start.rate_hz;
    }

    auto fail = [&](Fault fault, long long offset) {
        stats.fault = fault;
        stats.fault_offset = offset;
    };

    while (stats.fault == Fault::kNone) {
        if (options.max_calls >= 0 && stats.calls >= options.max_calls) {
            break;
        }
        if (!at_end && bytes_left < kRefillThreshold) {
            // The unread tail moves to the front so that a frame split by the window's end becomes
            // contiguous; source and target can overlap, hence memmove. With an 8192-byte buffer
            // and 1000 bytes left, 7192 are wanted.
            std::memmove(buffer, read_ptr, static_cast<size_t>(bytes_left));
            read_ptr = buffer;
            const int want = kBufferSize - bytes_left;
            const int got = read_into(buffer + bytes_left, want);
            bytes_left += got;
            at_end = got < want;
            ++stats.refills;
        }
        // Stream offset of read_ptr: 8192 bytes read and 3000 of them unread put it at 5192.
        const long long window_offset = static_cast<long long>(next) - bytes_left;

        const int sync = MP3FindSyncWord(read_ptr, bytes_left);
        if (sync < 0) {
            if (at_end) {
                stats.bytes_skipped += bytes_left;
                break;
            }
            // The tail stays because a sync word may begin in it and end in bytes not yet read.
            const int drop = std::max(0, bytes_left - kKeepAfterFailedSync);
            read_ptr += drop;
            bytes_left -= drop;
            stats.bytes_skipped += drop;
            continue;
        }
        // An offset equal to bytes_left is out of range too, as it would leave no byte to decode.
        if (sync >= bytes_left) {
            fail(Fault::kSyncOutOfRange, window_offset);
            break;
        }
        read_ptr += sync;
        bytes_left -= sync;
        stats.bytes_skipped += sync;

        Call call;
        call.stream_rate_hz = stream_rate_hz;
        call.offset = window_offset + sync;
        call.window = bytes_left;
        capture.fired = false;
        unsigned char* const before = read_ptr;
        const int before_left = bytes_left;
        call.result = MP3Decode(decoder, &read_ptr, &bytes_left, pcm, 0);
        ++stats.calls;
        call.consumed = static_cast<int>(read_ptr - before);

        // Pointer and count must move by the same amount and stay within the window: from 4000
        // bytes, an advance of 417 must leave 3583.
        if (call.consumed < 0 || call.consumed > before_left ||
            before_left - bytes_left != call.consumed) {
            fail(Fault::kConsumedTooMuch, call.offset);
            break;
        }
        if (call.result == ERR_MP3_INDATA_UNDERFLOW) {
            // The same frame is offered again after a refill, so its first bytes must still be in
            // the window.
            if (call.consumed != 0) {
                fail(Fault::kUnderflowConsumed, call.offset);
                break;
            }
        } else if (call.consumed == 0) {
            // With nothing consumed, the next pass would meet the same bytes again and the loop
            // would not end.
            fail(call.result == ERR_MP3_NONE || call.result == ERR_MP3_MAINDATA_UNDERFLOW
                     ? Fault::kSuccessConsumedNothing
                     : Fault::kNoProgress,
                 call.offset);
            break;
        }

        if (call.result == ERR_MP3_NONE) {
            MP3GetLastFrameInfo(decoder, &call.info);
            const int n = call.info.outputSamps;
            // Checked before outputSamps becomes the length of the span over pcm. It counts the
            // values of all channels: 2304 in 2 channels are 1152 each.
            if (call.info.nChans < 1 || call.info.nChans > 2 || n <= 0 || n > kMaxFrameValues ||
                n % call.info.nChans != 0) {
                fail(Fault::kBadFrameInfo, call.offset);
                break;
            }
            call.pcm = std::span<const short>(pcm, static_cast<size_t>(n));
            ++stats.frames;
            if (!stats.any_frame) {
                stats.first_info = call.info;
                stats.any_frame = true;
            }
        } else {
            // Input underflows that a refill cures are counted here too, so a count need not mean
            // a lost frame.
            ++stats.errors[call.result];
        }
        if (capture.fired) {
            call.pcm_float =
                std::span<const float>(capture.values, static_cast<size_t>(capture.count));
            call.float_channels = capture.channels;
        }
        if (sink != nullptr) {
            sink(ctx, call);
        }

        if (call.result == ERR_MP3_INDATA_UNDERFLOW) {
            if (at_end) {
                break;  // a frame cut off by the end of the stream
            }
            // Below the threshold an underflow is normal, as the next pass refills: with a
            // threshold of 4096, 5000 bytes less a sync offset of 2000 leave 3000.
            if (bytes_left >= kRefillThreshold) {
                // The player would wait for a refill that never comes.
                fail(Fault::kStall, call.offset);
                break;
            }
        }
    }
    if (options.float_tap) {
        mp3::testing::set_float_tap(decoder, nullptr, nullptr);
    }
    MP3FreeDecoder(decoder);
    return stats;
}

// The returned span points into block_ and holds until the next call. last_count_ remembers the
// length of the last decoded block, after widening, and sets the length of any silence that
// follows: a mono frame of 1152 values gives 2304, and so does the underflow after it.
std::span<const short> Handover::block(const Call& call) {
    const bool other_rate = call.result == ERR_MP3_NONE && call.stream_rate_hz != 0 &&
                            call.info.samprate != call.stream_rate_hz;
    if (call.result == ERR_MP3_NONE && !other_rate) {
        const int n = static_cast<int>(call.pcm.size());
        if (call.info.nChans == 1) {
            for (int i = 0; i < n; ++i) {
                block_[2 * i] = call.pcm[static_cast<size_t>(i)];
                block_[2 * i + 1] = call.pcm[static_cast<size_t>(i)];
            }
            last_count_ = 2 * n;
        } else {
            std::copy(call.pcm.begin(), call.pcm.end(), block_);
            last_count_ = n;
        }
        return {block_, static_cast<size_t>(last_count_)};
    }
    if (call.result == ERR_MP3_MAINDATA_UNDERFLOW || other_rate) {
        // last_count_ is left alone, so a run of such frames gives blocks of equal length.
        std::fill(block_, block_ + last_count_, short{0});
        return {block_, static_cast<size_t>(last_count_)};
    }
    return {};
}

}  // namespace mp3feed
