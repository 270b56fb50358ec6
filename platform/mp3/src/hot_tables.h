// The tables the inner loops read all the time: on the M4 copies in core-coupled RAM.
#pragma once

#include <cstdint>

#include "tables.h"

namespace mp3 {

// On the board flash answers after 5 wait states and its data cache holds 128 bytes, so
// the synthesis window (2 KiB, all of it read for every slot) and the Huffman lookup (read
// at random) would miss nearly every 16-byte line. CCM has no wait states and is not used
// otherwise (DMA cannot reach it, which these never need). MP3InitDecoder fills the copies.
#if defined(__arm__)
extern float g_synth_window[sizeof tables::kSynthWindow / sizeof tables::kSynthWindow[0]];
extern uint16_t g_huff_lookup[sizeof tables::kHuffLookup / sizeof tables::kHuffLookup[0]];
inline const float* synth_window() { return g_synth_window; }
inline const uint16_t* huff_lookup() { return g_huff_lookup; }
#else
inline const float* synth_window() { return tables::kSynthWindow; }
inline const uint16_t* huff_lookup() { return tables::kHuffLookup; }
#endif

void place_hot_tables();

}  // namespace mp3
