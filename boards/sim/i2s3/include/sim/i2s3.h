// Register-level model of SPI3 as I2S3 master transmitter, fed by DMA1 stream 5 or 7 (SPI3_TX).
//
// What it models (RM0090)
// -----------------------
// - The I2S clock generator (28.4.4): once I2SE is set, half-word slots go out at
//   I2SCLK / (2 * F * (2*I2SDIV + ODD)), I2SCLK = (PLL input / PLLM) * PLLI2SN / PLLI2SR
//   read from RCC as written, F = 128 with MCKOE, 16 or 32 (CHLEN) without; the first
//   slot is the left channel (Philips). The rate, MCK on PC7 and the slots are taken
//   from the registers, never from anything the driver meant.
// - The transmit buffer and shift register: TXE, BSY and CHSIDE as the slots run; a
//   DMA request whenever TXE is set and TXDMAEN is on (28.4.10). A slot that finds
//   the buffer empty sends silence (the stream ran out): counted, not a violation.
// - DMA1 streams 5 and 7 (10.3, 10.5): NDTR counting down one item per request, normal,
//   circular and double-buffer modes (CT, M0AR/M1AR), HTIF/TCIF/TEIF in HISR, cleared
//   through HIFCR, the stream's interrupt raised while its enable bit allows, EN cleared
//   by the hardware at the end of a normal transfer and on a transfer error, TCIF on a
//   software disable (10.3.14). Memory is read through the 32-bit bus addresses the
//   driver programmed; CCM is not on the DMA's bus (2.3): a violation, and a transfer
//   error as the chip gives.
// Time is computed from the virtual clock: the state catches up to "now" on every
// register access, and the instants of HTIF and TCIF are scheduled on the clock so
// the interrupts come at the right time.
//
// Rules checked (each a sim::report_violation("I2S3" or "DMA1", ...)): clocks enabled
// before use; configuration written while I2SE or EN forbids it; the enable order of
// master transmit with DMA (stream, then TXDMAEN, then I2SE); NDTR 0 with EN; PAR not
// SPI3->DR; CHSEL/DIR/PSIZE/MSIZE/MINC/PINC/PFCTRL not those of SPI3_TX; flags not
// cleared before EN; a block's first half-word on the right channel; memory changed
// under the DMA (a block is snapshot when the stream takes it and compared as it is
// read); I2SE cleared before TXE = 1 and BSY = 0; I2S pins not in AF6 (PA4 WS, PC7
// MCK, PC10 CK, PC12 SD); I2SDIV 0 or 1; PLLI2S not locked at I2SE; a stream flag set
// again while still set with its interrupt enabled (the level interrupt would fire
// without end on the chip). Each rule is reported up to five times per run.
//
// Not modelled: FIFO-mode timing (items move as in direct mode), packing of MSIZE !=
// PSIZE (reported instead), the interrupt re-firing while a flag stays set (reported
// instead). A slot with no data sends silence: the chip's master-mode underrun output
// is not documented.
#pragma once

#include <cstdint>
#include <functional>

namespace sim::i2s3 {

// Attaches SPI3 (SPI3_BASE) and DMA1 (DMA1_BASE). Once after each sim::reset() (the board
// refuses a second window over the same addresses), before run().
void reset();

// Every sample frame shifted out (left, right), in order, as the DMA read it. A frame
// in which neither slot had data is silence on the wire: not sent, counted in
// Stats::silent_frames. A frame with one slot empty is sent with 0 in that slot.
using FrameSink = std::function<void(const int16_t* interleaved, uint32_t frames)>;
void set_frame_sink(FrameSink sink);

// The frame rate from PLLI2SCFGR, I2SPR and I2SCFGR as written, in millihertz; 0 while
// the I2S is not running (I2SE clear, or no I2S clock).
uint64_t rate_millihz();
uint64_t frames_out();
// MCK on PC7: MCKOE, I2SE, PLLI2S locked and the pin in AF6.
bool mclk_running();

// I2SCFGR as the firmware last wrote it (for the codec's check of the audio format).
uint32_t i2scfgr();

// The model keeps up with the clock at every SPI3/DMA1 access and at every HTIF/TCIF
// instant; this brings it up to now, so that every frame shifted out so far has reached
// the sink. After run(), or on the CPU thread.
void sync();

// Called whenever mclk_running() may have changed by a write to SPI3 (for the codec).
void add_mclk_listener(std::function<void(bool running)> listener);

struct Stats {
    uint64_t frames_out = 0;       // frames sent to the sink
    uint64_t silent_frames = 0;    // wire frames with no data in either slot
    uint64_t items = 0;            // half-words the DMA moved
    uint64_t blocks = 0;           // blocks the stream took (enable, DBM switch, circular lap)
    uint64_t transfer_errors = 0;  // TEIF set
    uint64_t interrupts = 0;       // stream interrupts raised
};
Stats stats();

}  // namespace sim::i2s3
