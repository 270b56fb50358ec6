// Test hook of the Layer III decoder: each frame's output as float, before rounding to 16 bits.
#pragma once

#include "mp3dec.h"

namespace mp3::testing {

// Called once for every frame that MP3Decode decodes successfully (not for underflow or
// error frames), after the 16-bit output has been written. pcm holds samples_per_channel
// x channels values, interleaved like the 16-bit output, full scale 1.0, neither rounded
// nor clipped. The buffer is only valid during the call.
using FloatTap = void (*)(void* ctx, const float* pcm, int samples_per_channel, int channels);

// Installs (or, with nullptr, removes) the tap on a decoder. MP3InitDecoder removes it.
// Costs one pointer test per granule when unused; the float frame buffer (9 KiB) is only
// linked into programs that call this function.
void set_float_tap(HMP3Decoder decoder, FloatTap tap, void* ctx);

}  // namespace mp3::testing
