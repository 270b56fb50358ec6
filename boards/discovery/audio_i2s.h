// The board's audio driver: PLLI2S, I2S3 master with MCLK, DMA1 stream 7 and the CS43L22, behind
// Audio.h.
//
// The stream. DMA1 stream 7 (channel 0, SPI3_TX) runs in normal mode, one block per
// transfer, restarted from its transfer-complete interrupt with the other slot's
// block. Normal mode rather than double-buffer mode: blocks change length (2304
// values for MPEG-1 frames, 1152 for MPEG-2, the previous file's length on an
// underflow), and double-buffer mode shares one NDTR between its two targets; a
// restart per block handles every length the same way and lets a stop end exactly
// at a block's end, as the player's slots are counted.
//
// Two interrupts. The transfer-complete interrupt (highest priority) only restarts the
// stream and pends the request interrupt (SPI3's line, whose peripheral sources stay
// disabled); that one runs the player's callback for the slot that ended, at a priority
// below the USB core. audio_irq_mask masks the request interrupt only, so a main
// context that masks it never delays the restart (the I2S has two half-word times,
// about 22 us, before it runs dry).
//
// Slots. Slot 0's block plays first; each time a block ends, the other slot's block
// starts and the slot that ended is asked for again, so a block handed over for a slot
// plays after the one playing now. A slot that starts without a block plays silence of
// the last block's length (an underrun); so does a block of 0 values (NDTR 0 is not a
// transfer): 1152 frames when nothing has played yet, and at most that. Odd counts drop
// their last value, so that every block starts on the left channel.
//
// Stop. StopAudio lets the block in flight end and starts no other; then the codec
// powers down while MCLK still runs, and the I2S stops once it is idle.
#pragma once

#include <cstdint>

#include "Audio.h"
#include "stm32f4xx.h"

namespace discovery::audio {

inline constexpr IRQn_Type kDmaIrq = DMA1_Stream7_IRQn;
inline constexpr IRQn_Type kRequestIrq = SPI3_IRQn;
// The silence of an underrun or an empty block: an MPEG-1 frame's worth at most.
inline constexpr uint32_t kDefaultSilenceValues = 2304;

struct Stats {
    uint32_t blocks;      // blocks handed over that started playing
    uint32_t underruns;   // slots that started without a block
    uint32_t dma_errors;  // transfer or direct-mode errors (the stream moved on)
    uint32_t requests;    // callback runs
    int last_underrun_slot;
};

void initialize(int plln, int pllr, int i2sdiv, int odd);
void set_volume(int volume);
void play(AudioCallbackFunction* callback, void* context);
void provide(void* samples, int numsamples);
void stop();
void irq_mask();
void irq_unmask();
void idle();

// The two interrupt handlers (the board's vector table, or the simulator's lines).
void dma_interrupt();
void request_interrupt();

Stats stats();
bool codec_ready();

// The driver's and the codec driver's state as a reset leaves it (zero): on the chip the
// start-up does that; a simulated board that starts over in the same process calls this.
void reset_state();

}  // namespace discovery::audio
