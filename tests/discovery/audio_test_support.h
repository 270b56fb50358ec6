// What the audio driver's tests share: a scripted player callback, the captured output, a scenario
// on the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "audio_i2s.h"
#include "player_start.h"
#include "sim/i2s3.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/board.h"

namespace audio_test {

namespace audio = discovery::audio;

// What the callback hands over for its k-th request: a block of `values` (< 0: nothing).
// Past the end of the script the last answer repeats.
inline std::vector<int> script;
inline volatile int requests_seen = 0;
inline volatile int requests_at_stop = -1;
inline int request_slots[4096];
inline int16_t arrays[2][4096];
inline std::vector<int16_t> out;

// Block k's values are its own, so that every sample in the output says where it came from.
inline int16_t value_of(int request, int i) {
    return static_cast<int16_t>(request * 4099 + i + 1);
}

inline void callback(void*, int slot) {
    const int k = requests_seen;
    request_slots[k % 4096] = slot;
    requests_seen = k + 1;
    const int values = script[static_cast<size_t>(k) < script.size() ? k : script.size() - 1];
    if (values < 0) {
        return;
    }
    int16_t* array = arrays[slot != 0 ? 0 : 1];
    for (int i = 0; i < values; ++i) {
        array[i] = value_of(k, i);
    }
    audio::provide(array, values);
}

// The values of answer k that play: an odd count loses its last value (a block starts
// on the left channel), and < 0 is no block.
inline int answer(int k) {
    const int values = script[static_cast<size_t>(k) < script.size() ? k : script.size() - 1];
    return values < 0 ? values : values & ~1;
}

// The output the script gives for its first `blocks` blocks: a block of nothing or of
// 0 values is silence of the last length (a frame's worth before any).
inline std::vector<int16_t> expected(int blocks) {
    std::vector<int16_t> e;
    int last = static_cast<int>(audio::kDefaultSilenceValues);
    for (int k = 0; k < blocks; ++k) {
        const int values = answer(k);
        if (values > 0) {
            for (int i = 0; i < values; ++i) {
                e.push_back(value_of(k, i));
            }
            last = values;
        } else {
            e.insert(e.end(), static_cast<size_t>(last), 0);
        }
    }
    return e;
}

// How many whole blocks of the script `out` holds; -1 if it ends inside one.
inline int blocks_in_output() {
    size_t total = 0;
    int last = static_cast<int>(audio::kDefaultSilenceValues);
    for (int k = 0; total < out.size(); ++k) {
        const int values = answer(k);
        last = values > 0 ? values : last;
        total += static_cast<size_t>(last);
        if (total == out.size()) {
            return k + 1;
        }
    }
    return out.empty() ? 0 : -1;
}

// The time `blocks` blocks of the script take at the board's rate.
inline uint64_t duration_ns(int blocks) {
    uint64_t frames = 0;
    int last = static_cast<int>(audio::kDefaultSilenceValues);
    for (int k = 0; k < blocks; ++k) {
        const int values = answer(k);
        last = values > 0 ? values : last;
        frames += static_cast<uint64_t>(last / 2);
    }
    return frames * 1'000'000'000'000ull / 44'108'072ull;
}

inline void reset_board() {
    sim::reset();
    sim::i2s3::reset();
    audio::reset_state();
    requests_seen = 0;
    requests_at_stop = -1;
    out.clear();
    out.reserve(size_t{8} << 20);
    sim::i2s3::set_frame_sink([](const int16_t* values, uint32_t frames) {
        out.insert(out.end(), values, values + 2 * frames);
    });
    sim::attach_interrupt(audio::kDmaIrq, &audio::dma_interrupt);
    sim::attach_interrupt(audio::kRequestIrq, &audio::request_interrupt);
}

inline sim::RunEnd run(int (*scenario)(), uint64_t limit_ns = 5'000'000'000ull) {
    sim::RunOptions options;
    options.run_for_ns = limit_ns;
    options.spin_mover = false;
    return sim::run(scenario, options);
}

}  // namespace audio_test
