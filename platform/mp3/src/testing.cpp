// Float output tap for tests: gathers each frame's granules into interleaved float PCM.
#include "mp3/testing.h"

#include "state.h"

namespace mp3::testing {

namespace {

struct Tap {
    FloatTap tap;
    void* ctx;
    float frame[2 * 2 * kLines];
};

Tap g_tap;

// The synthesis produces 16-bit full scale; scaling by a power of two is exact.
constexpr float kToFullScale = 1.0f / 32768.0f;

// pcm[ch] holds sample 32 t + j at index 18 j + t (see polyphase_synthesis).
void on_granule(void* ctx, const float* const* pcm, int channels, int granule, int granules) {
    Tap& t = *static_cast<Tap*>(ctx);
    float* out = t.frame + granule * kLines * channels;
    for (int ch = 0; ch < channels; ++ch) {
        for (int n = 0; n < kLines; ++n) {
            out[n * channels + ch] = pcm[ch][18 * (n & 31) + (n >> 5)] * kToFullScale;
        }
    }
    if (granule == granules - 1) t.tap(t.ctx, t.frame, granules * kLines, channels);
}

}  // namespace

void set_float_tap(HMP3Decoder decoder, FloatTap tap, void* ctx) {
    if (decoder == nullptr) return;
    Decoder& d = *static_cast<Decoder*>(decoder);
    g_tap.tap = tap;
    g_tap.ctx = ctx;
    d.hook = tap != nullptr ? on_granule : nullptr;
    d.hook_ctx = &g_tap;
}

}  // namespace mp3::testing
