// Test hooks of the Layer III decoder: each frame's output as float, and marks between its stages.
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

// The stages of a decode, in the order they run per granule. A library built with
// MP3_STAGE_MARKS calls mp3_stage_mark(stage) whenever one begins (kStageFrame: header,
// side information, reservoir, and the end of a frame), for a benchmark that times them;
// the program provides the function. Other builds have no marks.
enum Stage : int {
    kStageFrame,
    kStageHuffman,    // scalefactors, Huffman decoding, requantisation
    kStageStereo,     // mid/side and intensity
    kStageHybrid,     // alias reduction, IMDCT, overlap-add
    kStageSynthesis,  // polyphase filterbank
    kStagePcm,        // rounding to 16 bits
    kStageCount
};

}  // namespace mp3::testing

#if defined(MP3_STAGE_MARKS)
extern "C" void mp3_stage_mark(int stage);
#endif
