// SPI3/I2S3 master transmitter and DMA1 streams 5 and 7 as registers on the virtual clock.
#include "sim/i2s3.h"

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/core.h"
#include "stm32f4/device.h"

namespace sim::i2s3 {
namespace {

// Plays the registers of SPI3 in I2S mode and of two DMA1 streams against the virtual clock, with
// the state in one Model behind m(). Register accesses and scheduled events go through catch_up,
// which starts the slots that are due; a slot empties the transmit buffer, and the empty buffer
// makes the serving stream read its next half-word from memory. Two slots make a frame, which
// flush_frames hands to the sink. Writes catch up first, so that elapsed slots still see the old
// registers. reset() replaces the Model and attaches both register windows.
constexpr const char* kI2s = "I2S3";
constexpr const char* kDma = "DMA1";
constexpr uint32_t kWindow = 0x400;  // each peripheral's slot in the memory map
constexpr uint32_t kSpi3Dr = SPI3_BASE + offsetof(SPI_TypeDef, DR);
constexpr uint64_t kNever = ~0ull;
constexpr int kReportsPerRule = 5;

constexpr uint32_t kStreamBase = offsetof(DMA_TypeDef, STREAM);
constexpr uint32_t kStreamSize = sizeof(DMA_Stream_TypeDef);

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string hex16(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return buf;
}

std::string us_text(uint64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f us", static_cast<double>(ns) / 1e3);
    return buf;
}

struct Stream {
    Stream(int n, int line) : number(n), irq(line) {}
    int number;
    int irq;
    uint32_t cr = 0;  // EN and CT kept by the model
    // EN lives here and not in cr: write_cr strips the bit and read_stream puts it back, so code
    // that tests cr for EN finds it clear.
    bool enabled = false;
    uint32_t ndtr = 0;  // items left
    // Kept because ndtr counts down: circular laps, buffer switches and a new EN reload from it.
    uint32_t ndtr_programmed = 0;
    uint32_t par = 0;
    uint32_t m0ar = 0;
    uint32_t m1ar = 0;
    uint32_t fcr = 0x21;  // reset value: FIFO empty, threshold 1/2
    bool serves_spi3 = false;
    // The block being read: its address, length, the items read, and what memory held
    // when the stream took it.
    uint32_t block_address = 0;
    uint32_t block_items = 0;
    uint32_t done = 0;
    // False when the block lies outside SRAM and flash. Its items are not read then, and the first
    // request ends the stream with TEIF.
    bool memory_ok = true;
    bool change_reported = false;
    // One entry per item; with MINC clear only entry 0 is used, since the stream then reads the
    // same address each time.
    std::vector<uint16_t> snapshot;
};

struct Model {
    // SPI3
    uint32_t cr1 = 0;
    uint32_t cr2 = 0;
    uint32_t i2scfgr = 0;
    uint32_t i2spr = 0x0002;  // reset value
    bool running = false;     // I2SE set and the I2S clock there
    // Millihertz, not megahertz: 47 991 071 means 47.991 kHz.
    uint64_t rate_mhz = 0;
    uint64_t t0 = 0;  // slot 0's start
    // Slot k starts at t0 + k * slot_num / slot_den ns.
    uint64_t slot_num = 0;
    uint64_t slot_den = 1;
    // First slot not yet started. Its lowest bit is the channel, 0 for left and 1 for right, so
    // the count has to restart at 0 with each start.
    uint64_t next_slot = 0;
    bool buffer_full = false;
    uint16_t buffer = 0;
    bool shifting_data = false;  // the slot on the wire carries a half-word, not silence
    int16_t left = 0;
    bool left_valid = false;
    // DMA1
    Stream streams[2] = {{5, DMA1_Stream5_IRQn}, {7, DMA1_Stream7_IRQn}};
    uint32_t hisr = 0;
    // Plain storage for the streams that are not modelled: eight streams of six registers, indexed
    // by word, so [2] is PAR.
    uint32_t other_streams[8][6] = {};
    // The instant last handed to the clock, remembered so that schedule() does not queue the same
    // one at each register access.
    uint64_t scheduled_ns = kNever;
    // Outputs
    FrameSink sink;
    std::vector<int16_t> frames;  // waiting for the sink
    std::vector<std::function<void(bool)>> mclk_listeners;
    bool mclk_was = false;
    Stats stats;
    std::map<std::string, int> reports;
};

Model& m() {
    static Model model;
    return model;
}

// One rule, reported up to kReportsPerRule times: a broken rule in a stream would
// otherwise repeat at every block.
void violation(const char* model, const std::string& rule, const std::string& detail) {
    // Counted by model and rule without the detail, so one rule broken at different addresses
    // shares one allowance. Reports 1 to 5 go out in full, the 6th becomes a closing note and
    // later ones are dropped.
    const int n = ++m().reports[std::string(model) + rule];
    if (n <= kReportsPerRule) {
        sim::report_violation(model, rule + ": " + detail);
    } else if (n == kReportsPerRule + 1) {
        sim::report_violation(model, rule + ": further occurrences not reported");
    }
}

bool spi3_clocked() {
    return peek_register(RCC_BASE + offsetof(RCC_TypeDef, APB1ENR)) & RCC_APB1ENR_SPI3EN;
}

bool dma1_clocked() {
    return peek_register(RCC_BASE + offsetof(RCC_TypeDef, AHB1ENR)) & RCC_AHB1ENR_DMA1EN;
}

bool plli2s_locked() {
    return peek_register(RCC_BASE + offsetof(RCC_TypeDef, CR)) & RCC_CR_PLLI2SRDY;
}

// Whether the pin is in alternate function `af` (MODER = 10, AFR = af).
bool pin_in_af(uintptr_t port_base, int pin, uint32_t af) {
    const uint32_t moder = peek_register(port_base + offsetof(GPIO_TypeDef, MODER));
    // AFR is two words of eight pins, four bits each: PC10 is in the second word at bits 11 to 8
    // (pin & 7 = 2), PC7 in the first at bits 31 to 28.
    const uint32_t afr =
        peek_register(port_base + offsetof(GPIO_TypeDef, AFR) + (pin >= 8 ? 4u : 0u));
    return ((moder >> (2 * pin)) & 3u) == 2u && ((afr >> (4 * (pin & 7))) & 0xFu) == af;
}

// Computes each slot from t0 instead of adding up rounded periods, so the rounding error stays
// below 1 ns however long the stream runs. The product needs 128 bits: with slot_num = 21.504e12,
// as in the example in check_clock_and_rate, 64 bits would overflow near slot 857 800, after about
// nine seconds.
uint64_t slot_start(uint64_t k) {
    const Model& s = m();
    return s.t0 +
           static_cast<uint64_t>(static_cast<unsigned __int128>(k) * s.slot_num / s.slot_den);
}

uint32_t& stream_flags_word() {
    return m().hisr;
}

uint32_t stream_flags(const Stream& st) {
    return (stream_flags_word() >> dma_flag_shift(st.number)) & DMA_STREAM_FLAGS;
}

// FIFO errors are enabled in FCR and the other four flags in CR, hence the two registers. The
// arguments need not be the stream's full registers: write_cr passes just the enables that were
// newly set.
bool interrupt_wanted(uint32_t cr, uint32_t fcr, uint32_t flags) {
    return ((flags & DMA_TCIF) && (cr & DMA_SxCR_TCIE)) ||
           ((flags & DMA_HTIF) && (cr & DMA_SxCR_HTIE)) ||
           ((flags & DMA_TEIF) && (cr & DMA_SxCR_TEIE)) ||
           ((flags & DMA_DMEIF) && (cr & DMA_SxCR_DMEIE)) ||
           ((flags & DMA_FEIF) && (fcr & DMA_SxFCR_FEIE));
}

// Sets flags of the stream and raises its interrupt if one of them is enabled (RM0090 10.4).
// The line is a level: a flag its handler left set would keep the interrupt firing on the
// chip, which the model shows when the flag comes again still set.
void set_flags(Stream& st, uint32_t flags) {
    // Taken before the new flags go in; afterwards each of them would look as if it had still been
    // set.
    const uint32_t again = flags & stream_flags(st);
    if (interrupt_wanted(st.cr, st.fcr, again)) {
        violation(kDma, "interrupt flag not cleared",
                  "stream " + std::to_string(st.number) + " flags " +
                      hex(again << dma_flag_shift(st.number)) +
                      " set again while still set with their interrupt enabled: on the chip the "
                      "interrupt fires without end (RM0090 10.4, 10.5.4: clear through HIFCR)");
    }
    stream_flags_word() |= flags << dma_flag_shift(st.number);
    // Only flags set by this call count, so a different flag that is still pending does not raise
    // the interrupt again.
    if (interrupt_wanted(st.cr, st.fcr, flags)) {
        ++m().stats.interrupts;
        sim::raise_interrupt(st.irq);
    }
}

// Both conditions matter: an enabled stream may belong to another request, and serves_spi3 keeps
// its last value after the stream stops.
Stream* serving_stream() {
    for (Stream& st : m().streams) {
        if (st.enabled && st.serves_spi3)
            return &st;
    }
    return nullptr;
}

// With MINC clear the stream stays on one half-word, so only two bytes have to be reachable
// whatever NDTR says.
uint32_t item_bytes(const Stream& st) {
    return (st.cr & DMA_SxCR_MINC) ? 2u * st.block_items : 2u;
}

// Copies what memory holds now for items first to end - 1, the reference that transfer_item
// compares its reads with. An empty range or unreachable memory is left alone; with MINC clear the
// range collapses to the half-word at index 0.
void refresh_snapshot(Stream& st, uint32_t first, uint32_t end) {
    if (!st.memory_ok || first >= end)
        return;
    if (!(st.cr & DMA_SxCR_MINC)) {
        first = 0;
        end = 1;
    }
    bus_read(st.block_address + 2 * first, st.snapshot.data() + first, 2 * (end - first));
}

// The stream takes a block: from M0AR or M1AR as CT says (RM0090 10.3.9), NDTR items.
void take_block(Stream& st) {
    Model& s = m();
    const bool ct = st.cr & DMA_SxCR_CT;
    // CT picks M1AR only in double-buffer mode; otherwise the block is at M0AR whatever CT holds.
    // The low bit is dropped because items are half-words.
    st.block_address = ((st.cr & DMA_SxCR_DBM) && ct ? st.m1ar : st.m0ar) & ~1u;
    // The caller has to load ndtr first, since the block's length is taken from it here.
    st.block_items = st.ndtr;
    st.done = 0;
    st.change_reported = false;
    st.snapshot.assign(st.block_items == 0 ? 1 : st.block_items, 0);
    ++s.stats.blocks;
    // An empty block has no address range to check. It is marked good so that it does not turn
    // into a transfer error; transfer_item serves nothing from it.
    if (st.block_items == 0) {
        st.memory_ok = true;
        return;
    }
    const uint32_t bytes = item_bytes(st);
    const BusRegion region = bus_region(st.block_address, bytes);
    st.memory_ok = region == BusRegion::kSram || region == BusRegion::kFlash;
    const std::string where = "stream " + std::to_string(st.number) + " " +
                              (ct && (st.cr & DMA_SxCR_DBM) ? "M1AR" : "M0AR") + " = " +
                              hex(st.block_address) + ", " + std::to_string(bytes) + " bytes";
    if (region == BusRegion::kCcm) {
        violation(kDma, "memory not reachable by the DMA",
                  where +
                      " lies in the CCM data RAM, which only the CPU reaches "
                      "(RM0090 2.3, embedded SRAM): transfer error");
    } else if (!st.memory_ok) {
        violation(
            kDma, "memory not reachable by the DMA",
            where + " is not memory the DMA reaches (RM0090 2.2, memory map): transfer error");
    }
    refresh_snapshot(st, 0, st.block_items);
}

void stream_stopped(Stream& st) {
    st.enabled = false;
}

// One item from memory into the transmit buffer (the request of TXE).
void transfer_item(Stream& st) {
    Model& s = m();
    if (st.ndtr == 0)
        return;  // RM0090 10.5.6: nothing is served with NDTR = 0
    if (!st.memory_ok) {
        // RM0090 10.3.18: a bus error ends the stream with TEIF.
        ++s.stats.transfer_errors;
        // Stopped before the flag goes up, so that EN already reads 0 when TEIF is seen. No item
        // reaches the buffer.
        stream_stopped(st);
        set_flags(st, DMA_TEIF);
        return;
    }
    // next_slot is the slot that will take this item. With blocks of 5 items, items 0 to 4 go to
    // slots 0 to 4 and the next block starts at slot 5, an odd one, so it is reported. Before I2SE
    // no slot is running and the test does not apply.
    if (st.done == 0 && s.running && (s.next_slot & 1u)) {
        violation(kI2s, "first half-word of a block on the right channel",
                  "stream " + std::to_string(st.number) + " block at " + hex(st.block_address) +
                      " starts in slot " + std::to_string(s.next_slot) +
                      " (CHSIDE = 1): left and right are swapped (RM0090 28.4.5, 28.5.3 CHSIDE)");
    }
    const uint32_t index = (st.cr & DMA_SxCR_MINC) ? st.done : 0;
    uint16_t value = 0;
    bus_read(st.block_address + 2 * index, &value, 2);
    // One report per block, since a buffer refilled too early can differ at many items. The value
    // sent is the one read now, not the snapshot.
    if (value != st.snapshot[index] && !st.change_reported) {
        st.change_reported = true;
        violation(kDma, "memory changed under the DMA",
                  "stream " + std::to_string(st.number) + " item " + std::to_string(index) +
                      " at " + hex(st.block_address + 2 * index) + " was " +
                      hex16(st.snapshot[index]) + " when the stream took the block, " +
                      hex16(value) + " when it read it");
    }
    s.buffer = value;
    s.buffer_full = true;
    ++s.stats.items;
    ++st.done;
    --st.ndtr;
    // Rounded down: a block of 5 raises HTIF after 2 items, and a block of 1 has no half and
    // raises TCIF alone.
    const uint32_t half = st.block_items / 2;
    uint32_t flags = 0;
    if (half > 0 && st.done == half) {
        flags |= DMA_HTIF;
        // In plain circular mode the CPU refills one half while the stream reads the other. The
        // second half may have been rewritten since the last snapshot, so its reference is renewed
        // when the stream enters it. A double-buffer block has to stay fixed until it ends.
        if ((st.cr & DMA_SxCR_CIRC) && !(st.cr & DMA_SxCR_DBM))
            refresh_snapshot(st, half, st.block_items);  // the second half is the DMA's now
    }
    if (st.ndtr == 0) {
        flags |= DMA_TCIF;
        if (st.cr & DMA_SxCR_DBM) {
            // CT has to flip and NDTR to be reloaded before take_block, which picks the address by
            // CT and the length by NDTR. With NDTR = 4 and CT = 0, the fourth item leaves CT = 1,
            // NDTR = 4 and a snapshot of M1AR's block, so that buffer must be filled by now, while
            // M0AR's is free for the CPU.
            st.cr ^= DMA_SxCR_CT;
            st.ndtr = st.ndtr_programmed;
            take_block(st);
        } else if (st.cr & DMA_SxCR_CIRC) {
            // A lap returns to item 0 at the same address, so the block is not taken anew. Only
            // the first half is copied here; the second may still be refilled until HTIF.
            st.ndtr = st.ndtr_programmed;
            st.done = 0;
            st.change_reported = false;
            ++s.stats.blocks;
            refresh_snapshot(st, 0, half > 0 ? half : st.block_items);
        } else {
            stream_stopped(st);  // RM0090 10.5.5: EN cleared at the end of the transfer
        }
    }
    // Flags go up last, when CT, NDTR and EN already describe what follows the finished block, so
    // a handler that reads them finds the new state.
    if (flags != 0)
        set_flags(st, flags);
}

// TXE with TXDMAEN is a request; the stream answers at once (RM0090 28.4.10).
void serve_requests() {
    Model& s = m();
    // A full buffer is TXE = 0 and so no request. One call moves at most one item, because that
    // item fills the buffer again.
    if (s.buffer_full || !(s.cr2 & SPI_CR2_TXDMAEN))
        return;
    if (Stream* st = serving_stream())
        transfer_item(*st);
}

void flush_frames() {
    Model& s = m();
    if (s.frames.empty())
        return;
    // Without a sink the frames are dropped, so the vector does not grow from one catch-up to the
    // next.
    if (s.sink)
        s.sink(s.frames.data(), static_cast<uint32_t>(s.frames.size() / 2));
    s.frames.clear();
}

// Closes a frame with the left half kept from the slot before. Validity is passed apart from the
// value, so a frame of real zero samples is still sent while one without data only counts as
// silent. Clearing left_valid keeps the old sample out of a later frame.
void end_frame(int16_t right, bool right_valid) {
    Model& s = m();
    if (s.left_valid || right_valid) {
        s.frames.push_back(s.left_valid ? s.left : 0);
        s.frames.push_back(right_valid ? right : 0);
        ++s.stats.frames_out;
    } else {
        ++s.stats.silent_frames;
    }
    s.left_valid = false;
}

// Slot k starts: the shift register takes the buffer, or sends silence.
void start_slot() {
    Model& s = m();
    const bool valid = s.buffer_full;
    const auto value = static_cast<int16_t>(valid ? s.buffer : 0);
    s.buffer_full = false;
    s.shifting_data = valid;
    if ((s.next_slot & 1u) == 0) {
        s.left = value;
        s.left_valid = valid;
    } else {
        end_frame(value, valid);
    }
    // Advanced before the request is served, because the item fetched now goes out in the
    // following slot and transfer_item checks that slot's channel. Traced from a start with the
    // buffer full: slot 0 sends item 0 and fetches item 1; slot 1 sends item 1, completes the
    // frame and fetches item 2.
    ++s.next_slot;
    serve_requests();
}

void schedule();

void catch_up(uint64_t t) {
    Model& s = m();
    // A slot that starts exactly at t is included, which lets slot 0 go out at the instant of
    // I2SE. After a long gap the missed slots still run one by one, so flags and block switches
    // keep their order.
    while (s.running && slot_start(s.next_slot) <= t)
        start_slot();
    flush_frames();
    // The slots just run, or the register write before them, may have moved the next HTIF or TCIF,
    // so the event is planned again.
    schedule();
}

// The next instant something the firmware can see happens on its own: HTIF or TCIF of the
// serving stream. One item is read per slot.
uint64_t next_event_ns() {
    const Model& s = m();
    const Stream* st = nullptr;
    for (const Stream& c : s.streams) {
        if (c.enabled && c.serves_spi3)
            st = &c;
    }
    // No flag is due by itself unless the clock runs, a stream serves SPI3 with items left, and
    // TXDMAEN lets it be asked.
    if (!s.running || st == nullptr || st->ndtr == 0 || !(s.cr2 & SPI_CR2_TXDMAEN))
        return kNever;
    const uint32_t half = st->block_items / 2;
    // Items still to be read up to the flag: to HTIF in the first half, otherwise to the end.
    // Example: 8 items, 1 read and waiting in the buffer, next_slot = 0. HTIF needs 3 more; slots
    // 0, 1 and 2 each read one, so it falls on the start of slot 0 + 3 - 1 = 2.
    uint64_t items = st->ndtr;
    if (half > 0 && st->done < half)
        items = std::min<uint64_t>(items, half - st->done);
    // With the buffer empty the next item would already have been read.
    return slot_start(s.next_slot + items - 1);
}

void schedule() {
    Model& s = m();
    const uint64_t t = next_event_ns();
    // An event already queued is not withdrawn when the plan changes. A stale one only calls
    // catch_up, which starts no slot before its time.
    if (t == kNever || t == s.scheduled_ns)
        return;
    s.scheduled_ns = t;
    sim::at_ns(t, [] { catch_up(sim::now_ns()); });
}

void notify_mclk() {
    Model& s = m();
    // Compared with the last state reported, so listeners hear changes and not each register
    // write.
    const bool now = mclk_running();
    if (now == s.mclk_was)
        return;
    s.mclk_was = now;
    for (auto& listener : s.mclk_listeners)
        listener(now);
}

// ---- I2SE: the clock generator and the checks of the master-transmit set-up ----------

bool check_clock_and_rate() {
    // Returns false when no slot clock can be derived, and I2SE then leaves the model stopped. A
    // PLL setting that is out of range but still gives a rate is reported, and the clock runs as
    // written.
    Model& s = m();
    const uint32_t cr = peek_register(RCC_BASE + offsetof(RCC_TypeDef, CR));
    const uint32_t cfgr = peek_register(RCC_BASE + offsetof(RCC_TypeDef, CFGR));
    const uint32_t pllcfgr = peek_register(RCC_BASE + offsetof(RCC_TypeDef, PLLCFGR));
    const uint32_t plli2s = peek_register(RCC_BASE + offsetof(RCC_TypeDef, PLLI2SCFGR));
    if (cfgr & RCC_CFGR_I2SSRC) {
        violation(kI2s, "no I2S clock",
                  "I2SE set with RCC CFGR I2SSRC = 1 (I2S_CKIN), which the board does not "
                  "drive (RM0090 7.3.3)");
        return false;
    }
    if (!(cr & RCC_CR_PLLI2SRDY)) {
        violation(kI2s, "no I2S clock",
                  std::string("I2SE set while PLLI2S is ") +
                      ((cr & RCC_CR_PLLI2SON) ? "not yet locked (PLLI2SRDY = 0)" : "off") +
                      ": no I2SCLK, nothing is shifted (RM0090 7.3.1, 7.3.23)");
        return false;
    }
    // HSE is taken as 8 MHz and HSI as 16 MHz; a board with another crystal needs its own value
    // here, or the computed rates are wrong.
    const uint64_t source = (pllcfgr & RCC_PLLCFGR_PLLSRC_HSE) ? 8'000'000u : 16'000'000u;
    const uint32_t pllm = pllcfgr & RCC_PLLCFGR_PLLM;
    const uint32_t n = (plli2s & RCC_PLLI2SCFGR_PLLI2SN) >> RCC_PLLI2SCFGR_PLLI2SN_Pos;
    const uint32_t r = (plli2s & RCC_PLLI2SCFGR_PLLI2SR) >> RCC_PLLI2SCFGR_PLLI2SR_Pos;
    if (pllm < 2 || n < 50 || n > 432 || r < 2) {
        violation(kI2s, "PLLI2S out of range",
                  "PLLM = " + std::to_string(pllm) + ", PLLI2SN = " + std::to_string(n) +
                      ", PLLI2SR = " + std::to_string(r) +
                      " (RM0090 7.3.2, 7.3.23: M 2..63, N 50..432, R 2..7)");
        // A zero in PLLM or PLLI2SN would lead to a division by zero, and a zero PLLI2SR to slots
        // of no length, which catch_up would never get past.
        if (pllm == 0 || n == 0 || r == 0)
            return false;
    }
    const uint32_t div = s.i2spr & SPI_I2SPR_I2SDIV;
    const uint32_t odd = (s.i2spr & SPI_I2SPR_ODD) ? 1u : 0u;
    if (div < 2) {
        violation(kI2s, "I2S prescaler",
                  "I2SDIV = " + std::to_string(div) +
                      " is a forbidden value (RM0090 28.5.9: 0 and 1 are forbidden)");
        return false;
    }
    // RM0090 28.4.4: with MCK out Fs = I2SCLK / (256 * (2*I2SDIV + ODD)); without it
    // I2SCLK / (32 * (2*I2SDIV + ODD)) for 16-bit channels, 64 for 32-bit ones.
    const uint64_t per_channel = (s.i2spr & SPI_I2SPR_MCKOE)       ? 128u
                                 : (s.i2scfgr & SPI_I2SCFGR_CHLEN) ? 32u
                                                                   : 16u;
    // Example: 8 MHz HSE, PLLM 8, PLLI2SN 258 and PLLI2SR 3 give I2SCLK = 86 MHz; I2SDIV 3 with
    // ODD gives prescale 7, and MCKOE gives per_channel 128. Then slot_num = 21.504e12 and
    // slot_den = 2.064e9, a slot of about 10 418.6 ns, and rate_mhz = 47 991 071. The factor 2 in
    // the rate is there because a frame is two slots.
    const uint64_t prescale = 2u * div + odd;
    s.slot_num = 1'000'000'000ull * per_channel * prescale * pllm * r;
    s.slot_den = source * n;
    s.rate_mhz = source * n * 1000u / (uint64_t{pllm} * r * 2u * per_channel * prescale);
    const uint64_t vco = source / pllm * n;
    if (vco < 100'000'000u || vco > 432'000'000u) {
        violation(kI2s, "PLLI2S out of range",
                  "VCO at " + std::to_string(vco) + " Hz (RM0090 7.3.23: 100 to 432 MHz)");
    }
    return true;
}

void check_master_transmit() {
    // These checks only report: the start goes on with a wrong format or wrong pins, so a single
    // I2SE can show several mistakes in the set-up.
    Model& s = m();
    if ((s.i2scfgr & SPI_I2SCFGR_I2SCFG) != SPI_I2SCFGR_I2SCFG_MASTER_TX) {
        violation(kI2s, "not I2S master transmit",
                  "I2SCFG = " + std::to_string((s.i2scfgr & SPI_I2SCFGR_I2SCFG) >> 8) +
                      " at I2SE (RM0090 28.5.8: 10 is master transmit)");
    }
    if (s.i2scfgr & SPI_I2SCFGR_DATLEN) {
        violation(kI2s, "not I2S master transmit",
                  "DATLEN = " + std::to_string((s.i2scfgr & SPI_I2SCFGR_DATLEN) >> 1) +
                      ": each channel takes two half-words, the 16-bit stream would be split "
                      "across channels (RM0090 28.4.3)");
    }
    struct PinUse {
        uintptr_t port;
        char name;
        int pin;
        const char* what;
        bool needed;
    };
    // MCK is needed only with MCKOE set. Wrong pins are gathered into one report, so a forgotten
    // port does not use up several of the rule's five.
    const PinUse pins[] = {
        {GPIOA_BASE, 'A', 4, "WS", true},
        {GPIOC_BASE, 'C', 7, "MCK", (s.i2spr & SPI_I2SPR_MCKOE) != 0},
        {GPIOC_BASE, 'C', 10, "CK", true},
        {GPIOC_BASE, 'C', 12, "SD", true},
    };
    std::string wrong;
    for (const PinUse& p : pins) {
        if (p.needed && !pin_in_af(p.port, p.pin, 6)) {
            wrong += std::string(wrong.empty() ? "" : ", ") + "P" + p.name + std::to_string(p.pin) +
                     " (" + p.what + ")";
        }
    }
    if (!wrong.empty()) {
        violation(kI2s, "pins not in AF6",
                  wrong +
                      " not in alternate function 6 at I2SE: the signal does not reach the "
                      "codec (RM0090 8.3.2, STM32F407 datasheet table 9)");
    }
    // RM0090 28.3.9 (used by I2S, 28.4.10): the stream, then TXDMAEN, then the enable.
    if ((s.cr2 & SPI_CR2_TXDMAEN) && serving_stream() == nullptr) {
        violation(kI2s, "enable order",
                  "I2SE set with TXDMAEN while no DMA1 stream serves SPI3_TX "
                  "(RM0090 28.3.9: stream, then TXDMAEN, then enable)");
    } else if (!(s.cr2 & SPI_CR2_TXDMAEN) && serving_stream() != nullptr) {
        violation(kI2s, "enable order",
                  "I2SE set before TXDMAEN while the stream is ready: the I2S starts without "
                  "data (RM0090 28.3.9: stream, then TXDMAEN, then enable)");
    }
}

// Starts the slot clock. In SPI mode or without a usable clock it returns with running still false
// while I2SE stays set in i2scfgr; only a rising I2SE leads here, so the firmware has to clear the
// bit and set it again to retry. The transmit buffer is left alone, as it may already hold the
// first half-word, fetched when TXDMAEN was set.
void i2s_enable() {
    Model& s = m();
    if (!(s.i2scfgr & SPI_I2SCFGR_I2SMOD)) {
        violation(kI2s, "not I2S master transmit",
                  "I2SE set with I2SMOD = 0 (SPI mode): I2SE has no effect (RM0090 28.5.8)");
        return;
    }
    check_master_transmit();
    if (!check_clock_and_rate())
        return;
    s.running = true;
    s.t0 = sim::now_ns();
    s.next_slot = 0;
    s.left_valid = false;
    s.shifting_data = false;
}

// Relies on the register write having caught up to now: next_slot then starts in the future, and
// slot_left below cannot go under zero.
void i2s_disable() {
    Model& s = m();
    if (!s.running)
        return;
    // RM0090 28.4.5: "to switch off the I2S, ... wait for TXE = 1 and BSY = 0".
    const bool busy = s.buffer_full || s.shifting_data;
    if (busy) {
        const uint64_t slot_left = slot_start(s.next_slot) - sim::now_ns();
        violation(kI2s, "stopped while busy",
                  std::string("I2SE cleared with ") + (s.buffer_full ? "TXE = 0 and " : "") +
                      "BSY = 1, " + us_text(slot_left) +
                      " before the half-word on the wire is out: the last sample is cut "
                      "(RM0090 28.4.5: wait for TXE = 1 and BSY = 0)");
    }
    // The left half-word has gone out without its partner, so the frame is closed with 0 on the
    // right instead of being lost.
    if (s.left_valid)
        end_frame(0, false);
    flush_frames();
    s.running = false;
    s.rate_mhz = 0;
    // A half-word the DMA had read ahead is dropped here; NDTR is not turned back for it.
    s.buffer_full = false;
    s.shifting_data = false;
}

// ---- SPI3 registers --------------------------------------------------------------------

uint32_t sr_now() {
    const Model& s = m();
    uint32_t sr = s.buffer_full ? 0u : SPI_SR_TXE;
    // TXE shows an empty buffer even before I2SE, while CHSIDE and BSY are given only with the
    // clock running. An odd next_slot means the left half-word is on the wire and the buffer feeds
    // the right channel, hence CHSIDE = 1.
    if (s.running) {
        if (s.next_slot & 1u)
            sr |= SPI_SR_CHSIDE;
        if (s.buffer_full || s.shifting_data)
            sr |= SPI_SR_BSY;
    }
    return sr;
}

class Spi3 final : public Peripheral {
  public:
    uint32_t read(uint32_t offset, uint32_t) override {
        Model& s = m();
        if (!spi3_clocked())
            return 0;
        catch_up(sim::now_ns());
        switch (offset) {
            case offsetof(SPI_TypeDef, CR1):
                return s.cr1;
            case offsetof(SPI_TypeDef, CR2):
                return s.cr2;
            case offsetof(SPI_TypeDef, SR):
                // While running, the status bits next change by themselves when a slot starts, so
                // that instant goes with the value.
                if (s.running)
                    sim::stable_until(slot_start(s.next_slot));
                return sr_now();
            case offsetof(SPI_TypeDef, I2SCFGR):
                return s.i2scfgr;
            case offsetof(SPI_TypeDef, I2SPR):
                return s.i2spr;
            default:
                return 0;
        }
    }

    void write(uint32_t offset, uint32_t, uint32_t value) override {
        Model& s = m();
        if (!spi3_clocked()) {
            violation(kI2s, "clock off",
                      "write of " + hex(value) + " to SPI3 offset " + hex(offset) +
                          " while RCC APB1ENR SPI3EN = 0: ignored, as on the chip (RM0090 7.3.13)");
            return;
        }
        catch_up(sim::now_ns());
        value &= 0xFFFFu;  // 16-bit registers
        switch (offset) {
            case offsetof(SPI_TypeDef, CR1):
                s.cr1 = value;
                break;
            case offsetof(SPI_TypeDef, CR2): {
                // Only the rising edge is judged: writing CR2 again with TXDMAEN already set is
                // not a new start.
                const bool rising = (value & ~s.cr2) & SPI_CR2_TXDMAEN;
                if (rising && serving_stream() == nullptr) {
                    violation(kI2s, "enable order",
                              "TXDMAEN set while no DMA1 stream serves SPI3_TX "
                              "(RM0090 28.3.9: stream, then TXDMAEN, then enable)");
                } else if (rising && s.running) {
                    violation(kI2s, "enable order",
                              "TXDMAEN set after I2SE: the I2S started on an empty buffer and "
                              "the first half-word lands in slot " +
                                  std::to_string(s.next_slot) +
                                  " (RM0090 28.3.9: stream, then TXDMAEN, then enable)");
                }
                s.cr2 = value;
                // With the stream ready and the buffer empty, this fetches the first half-word at
                // once, which is why data is waiting when slot 0 starts.
                serve_requests();
                break;
            }
            case offsetof(SPI_TypeDef, DR):
                // A CPU write fills the same buffer as the DMA, so the stream is not asked again
                // until a slot has taken the half-word.
                s.buffer = static_cast<uint16_t>(value);
                s.buffer_full = true;
                break;
            case offsetof(SPI_TypeDef, I2SCFGR): {
                const bool was_on = s.i2scfgr & SPI_I2SCFGR_I2SE;
                const bool on = value & SPI_I2SCFGR_I2SE;
                // I2SE itself may change; a change in another bit is reported. The new value is
                // stored all the same, but the slot timing stays as computed at the last start.
                if (was_on && ((value ^ s.i2scfgr) & ~SPI_I2SCFGR_I2SE)) {
                    violation(kI2s, "I2SCFGR written while I2SE = 1",
                              hex16(s.i2scfgr) + " -> " + hex16(value) +
                                  " (RM0090 28.5.8: configure while the I2S is disabled)");
                }
                s.i2scfgr = value;
                if (on && !was_on)
                    i2s_enable();
                else if (!on && was_on)
                    i2s_disable();
                // A stop empties the buffer, which is a new request while TXDMAEN and the stream
                // are still on.
                serve_requests();
                // Comes after the start or stop, because mclk_running() depends on running.
                notify_mclk();
                break;
            }
            case offsetof(SPI_TypeDef, I2SPR):
                if (s.i2scfgr & SPI_I2SCFGR_I2SE) {
                    violation(kI2s, "I2SPR written while I2SE = 1",
                              hex16(s.i2spr) + " -> " + hex16(value) +
                                  " (RM0090 28.5.9: configure while the I2S is disabled)");
                }
                s.i2spr = value;
                notify_mclk();
                break;
            default:
                break;
        }
        // Starts slot 0 if this write started the I2S, since t0 is now, and plans the next HTIF or
        // TCIF for the changed state.
        catch_up(sim::now_ns());
    }
};

// ---- DMA1 registers --------------------------------------------------------------------

const char* request_name(int stream, uint32_t channel) {
    // RM0090 10.3.3, table 42: DMA1 requests of streams 5 and 7.
    static constexpr const char* kStream5[8] = {"SPI3_TX",   "I2C1_RX",  "TIM2_CH1",
                                                "USART2_RX", "TIM3_CH2", "TIM2_CH1 (alt)",
                                                "DAC1",      "DAC1"};
    static constexpr const char* kStream7[8] = {"SPI3_TX", "I2C1_TX",  "TIM4_CH3", "TIM2_UP/CH4",
                                                "I2C2_TX", "UART5_TX", "TIM5_UP",  "DAC2"};
    // Any number other than 5 gets the row of stream 7, so this may be called for the two modelled
    // streams only.
    return (stream == 5 ? kStream5 : kStream7)[channel & 7];
}

// Gathers the settings that differ from SPI3_TX into one report, then decides serves_spi3 on three
// of them. Channel, direction and PAR make the stream a source for SPI3; a wrong item size, MINC,
// PINC or PFCTRL is reported, but the stream still serves half-words.
void check_spi3_tx(Stream& st) {
    const uint32_t chsel = (st.cr & DMA_SxCR_CHSEL) >> DMA_SxCR_CHSEL_Pos;
    const std::string who = "stream " + std::to_string(st.number);
    std::string wrong;
    const auto add = [&](const std::string& text) { wrong += (wrong.empty() ? "" : "; ") + text; };
    if (chsel != 0)
        add("CHSEL = " + std::to_string(chsel) + " is " + request_name(st.number, chsel));
    if ((st.cr & DMA_SxCR_DIR) != DMA_SxCR_DIR_M2P)
        add("DIR = " + std::to_string((st.cr & DMA_SxCR_DIR) >> 6) + ", not memory-to-peripheral");
    if (st.par != kSpi3Dr)
        add("PAR = " + hex(st.par) + ", not SPI3->DR " + hex(kSpi3Dr));
    if ((st.cr & DMA_SxCR_PSIZE) != DMA_SxCR_PSIZE_16)
        add("PSIZE not 16-bit (SPI_DR takes half-words)");
    if ((st.cr & DMA_SxCR_MSIZE) != DMA_SxCR_MSIZE_16)
        add("MSIZE not 16-bit");
    if (!(st.cr & DMA_SxCR_MINC))
        add("MINC clear: every item is the same half-word");
    if (st.cr & DMA_SxCR_PINC)
        add("PINC set: the peripheral address moves off SPI3->DR");
    if (st.cr & DMA_SxCR_PFCTRL)
        add("PFCTRL set: SPI3 is not a flow controller");
    if (!wrong.empty()) {
        violation(kDma, "not SPI3_TX",
                  who + " enabled for SPI3 with " + wrong + " (RM0090 10.3.3, 10.5.5, 10.5.7)");
    }
    st.serves_spi3 = chsel == 0 && (st.cr & DMA_SxCR_DIR) == DMA_SxCR_DIR_M2P && st.par == kSpi3Dr;
}

void stream_enable(Stream& st) {
    Model& s = m();
    const std::string who = "stream " + std::to_string(st.number);
    if (const uint32_t flags = stream_flags(st)) {
        violation(kDma, "flags not cleared before EN",
                  who + " enabled with " + hex(flags << dma_flag_shift(st.number)) +
                      " still set in HISR (RM0090 10.5.5 EN, 10.3.17 step 1: clear them first)");
    }
    st.ndtr = st.ndtr_programmed;  // RM0090 10.5.6: reloaded when EN is set again
    if (st.ndtr == 0) {
        violation(kDma, "NDTR 0 at EN",
                  who + " enabled with NDTR = 0: no transaction is served (RM0090 10.5.6)");
    }
    const uint32_t chsel = (st.cr & DMA_SxCR_CHSEL) >> DMA_SxCR_CHSEL_Pos;
    // Either sign of SPI3 brings the check: channel 0 with a wrong PAR, or the right PAR on
    // another channel. With neither, the stream works for another peripheral and gets no requests
    // from here.
    if (chsel == 0 || st.par == kSpi3Dr) {
        check_spi3_tx(st);
    } else {
        st.serves_spi3 = false;
    }
    for (const Stream& other : s.streams) {
        if (&other != &st && other.enabled && other.serves_spi3 && st.serves_spi3) {
            violation(kDma, "two streams on SPI3_TX",
                      "streams 5 and 7 both enabled for SPI3_TX (RM0090 10.3.3)");
        }
    }
    st.enabled = true;
    // The block has to be taken before requests are served, as the transfer uses its address,
    // length and snapshot. With TXDMAEN already set and the buffer empty, the first item is read
    // within this call.
    take_block(st);
    serve_requests();
}

void write_cr(Stream& st, uint32_t value) {
    // RM0090 10.5.5: with EN = 1 only EN and the interrupt enables may change.
    constexpr uint32_t kFree =
        DMA_SxCR_EN | DMA_SxCR_TCIE | DMA_SxCR_HTIE | DMA_SxCR_TEIE | DMA_SxCR_DMEIE;
    // While the stream is off the whole register is taken, CT included, so the firmware can choose
    // the buffer a double-buffer transfer starts with. cr is stored before stream_enable, which
    // reads it.
    if (!st.enabled) {
        st.cr = value & ~DMA_SxCR_EN;
        if (value & DMA_SxCR_EN)
            stream_enable(st);
        return;
    }
    // CT is left out of the comparison because the model flips it at the end of a block, and a
    // read-modify-write may carry the old value. The written CT is not taken either.
    const uint32_t changed = (value ^ st.cr) & ~(kFree | DMA_SxCR_CT);
    if (changed != 0) {
        violation(kDma, "protected register written while EN = 1",
                  "stream " + std::to_string(st.number) + " CR bits " + hex(changed) +
                      " changed while EN = 1: not taken (RM0090 10.5.5)");
    }
    const uint32_t ie_before = st.cr & kFree;
    // The enables change before a disable sets TCIF, so a write that clears EN and TCIE together
    // raises no interrupt.
    st.cr = (st.cr & ~kFree) | (value & kFree & ~DMA_SxCR_EN);
    if (!(value & DMA_SxCR_EN)) {
        // RM0090 10.3.14: a stream disabled by software ends with TCIF.
        stream_stopped(st);
        set_flags(st, DMA_TCIF);
        return;
    }
    // An enable turned on while its flag is already set raises the interrupt at once. Enables that
    // were on before are left out, since set_flags answered them when the flag came. FCR is passed
    // as 0 because this write does not touch it.
    const uint32_t newly = (st.cr & kFree) & ~ie_before;
    if (interrupt_wanted(newly, 0, stream_flags(st))) {
        ++m().stats.interrupts;
        sim::raise_interrupt(st.irq);
    }
}

void write_address(Stream& st, bool m1, uint32_t value) {
    const char* name = m1 ? "M1AR" : "M0AR";
    const std::string who = "stream " + std::to_string(st.number);
    if (!st.enabled) {
        (m1 ? st.m1ar : st.m0ar) = value;
        return;
    }
    if (!(st.cr & DMA_SxCR_DBM)) {
        violation(
            kDma, "protected register written while EN = 1",
            who + " " + name + " = " + hex(value) + " while EN = 1: not taken (RM0090 10.5.8)");
        return;
    }
    // True when CT selects the register being written. With CT = 0 the stream reads M0AR's block,
    // so M1AR may be changed for the block after it, while a write to M0AR ends the stream.
    const bool current = ((st.cr & DMA_SxCR_CT) != 0) == m1;
    if (current) {
        // RM0090 10.3.9, 10.3.18: a write to the current target's address is a transfer error.
        violation(kDma, "current target's address written in double-buffer mode",
                  who + " " + name + " = " + hex(value) + " while CT selects it: TEIF, stream " +
                      "disabled (RM0090 10.3.9)");
        ++m().stats.transfer_errors;
        stream_stopped(st);
        set_flags(st, DMA_TEIF);
        return;
    }
    (m1 ? st.m1ar : st.m0ar) = value;
}

void write_stream(Stream& st, uint32_t reg, uint32_t value) {
    const std::string who = "stream " + std::to_string(st.number);
    // Test and report in one: true means the stream is enabled, the violation has been raised and
    // the value must not be stored.
    const auto locked = [&](const char* name) {
        if (!st.enabled)
            return false;
        violation(kDma, "protected register written while EN = 1",
                  who + " " + name + " = " + hex(value) + " while EN = 1: not taken (RM0090 10.5)");
        return true;
    };
    switch (reg) {
        case offsetof(DMA_Stream_TypeDef, CR):
            write_cr(st, value);
            break;
        case offsetof(DMA_Stream_TypeDef, NDTR):
            if (!locked("NDTR")) {
                // Sixteen bits are kept, so a block has at most 65535 items and a write of 65536
                // leaves 0.
                st.ndtr_programmed = value & 0xFFFFu;
                st.ndtr = st.ndtr_programmed;
            }
            break;
        case offsetof(DMA_Stream_TypeDef, PAR):
            if (!locked("PAR"))
                st.par = value;
            break;
        case offsetof(DMA_Stream_TypeDef, M0AR):
            write_address(st, false, value);
            break;
        case offsetof(DMA_Stream_TypeDef, M1AR):
            write_address(st, true, value);
            break;
        case offsetof(DMA_Stream_TypeDef, FCR):
            if (!locked("FCR"))
                st.fcr = (st.fcr & ~0xA7u) | (value & 0xA7u);  // FS is read-only
            break;
        default:
            break;
    }
}

uint32_t read_stream(const Stream& st, uint32_t reg) {
    switch (reg) {
        case offsetof(DMA_Stream_TypeDef, CR):
            // EN is added from enabled, so it reads 0 as soon as the model has stopped the stream
            // at its end or on an error.
            return st.cr | (st.enabled ? DMA_SxCR_EN : 0u);
        case offsetof(DMA_Stream_TypeDef, NDTR):
            return st.ndtr;
        case offsetof(DMA_Stream_TypeDef, PAR):
            return st.par;
        case offsetof(DMA_Stream_TypeDef, M0AR):
            return st.m0ar;
        case offsetof(DMA_Stream_TypeDef, M1AR):
            return st.m1ar;
        case offsetof(DMA_Stream_TypeDef, FCR):
            return st.fcr;
        default:
            return 0;
    }
}

// Null for the streams without a model, which Dma1 then treats as plain storage.
Stream* modelled_stream(int number) {
    for (Stream& st : m().streams) {
        if (st.number == number)
            return &st;
    }
    return nullptr;
}

class Dma1 final : public Peripheral {
  public:
    uint32_t read(uint32_t offset, uint32_t) override {
        Model& s = m();
        if (!dma1_clocked())
            return 0;
        catch_up(sim::now_ns());
        if (offset == offsetof(DMA_TypeDef, HISR)) {
            const uint64_t t = next_event_ns();
            if (t != kNever)
                sim::stable_until(t);
            return s.hisr;
        }
        if (offset < kStreamBase || offset >= kStreamBase + 8 * kStreamSize)
            return 0;  // LISR (streams 0-3 are not modelled), the clear registers
        // The stream registers repeat every 0x18 bytes from 0x10: offset 0x8C is 0x7C past the
        // start, or 5 * 0x18 + 4, which is NDTR of stream 5.
        const int number = static_cast<int>((offset - kStreamBase) / kStreamSize);
        const uint32_t reg = (offset - kStreamBase) % kStreamSize;
        if (const Stream* st = modelled_stream(number)) {
            // While the I2S runs, items are read at slot starts, so NDTR holds until the next one.
            if (reg == offsetof(DMA_Stream_TypeDef, NDTR) && s.running && st->enabled)
                sim::stable_until(slot_start(s.next_slot));
            // EN and CT change only at the end of a block.
            const uint64_t t = next_event_ns();
            if (reg == offsetof(DMA_Stream_TypeDef, CR) && t != kNever)
                sim::stable_until(t);
            return read_stream(*st, reg);
        }
        return s.other_streams[number][reg / 4];
    }

    void write(uint32_t offset, uint32_t, uint32_t value) override {
        Model& s = m();
        if (!dma1_clocked()) {
            violation(kDma, "clock off",
                      "write of " + hex(value) + " to DMA1 offset " + hex(offset) +
                          " while RCC AHB1ENR DMA1EN = 0: ignored, as on the chip (RM0090 7.3.10)");
            return;
        }
        catch_up(sim::now_ns());
        if (offset == offsetof(DMA_TypeDef, LISR) || offset == offsetof(DMA_TypeDef, HISR)) {
            violation(kDma, "read-only ISR written",
                      std::string(offset == 0 ? "LISR" : "HISR") + " = " + hex(value) +
                          ": no effect; flags are cleared through LIFCR/HIFCR (RM0090 10.5.1-4)");
            return;
        }
        if (offset == offsetof(DMA_TypeDef, HIFCR)) {
            // Writing 1 clears a flag and 0 leaves it. The bits sit at the same places in HIFCR
            // and HISR, so no shift is needed.
            s.hisr &= ~value;
            return;
        }
        if (offset < kStreamBase || offset >= kStreamBase + 8 * kStreamSize)
            return;  // LIFCR: streams 0-3 hold no flags here
        const int number = static_cast<int>((offset - kStreamBase) / kStreamSize);
        const uint32_t reg = (offset - kStreamBase) % kStreamSize;
        if (Stream* st = modelled_stream(number)) {
            write_stream(*st, reg, value);
        } else {
            // Stored for reading back; EN moves no data here. PAR is looked up from what was
            // stored earlier, so the test below sees a PAR written before the CR write that sets
            // EN.
            s.other_streams[number][reg / 4] = value;
            if (reg == offsetof(DMA_Stream_TypeDef, CR) && (value & DMA_SxCR_EN) &&
                s.other_streams[number][2] == kSpi3Dr) {
                violation(kDma, "SPI3_TX on the wrong stream",
                          "stream " + std::to_string(number) +
                              " enabled with PAR = SPI3->DR: SPI3_TX is on streams 5 and 7, "
                              "channel 0 (RM0090 10.3.3, table 42)");
            }
        }
        // Enabling or stopping a stream changes when the next flag is due, and this plans it
        // again.
        catch_up(sim::now_ns());
    }
};

// Neither object has state of its own; both work on m(), so reset() can attach the same two again.
Spi3 g_spi3;
Dma1 g_dma1;

}  // namespace

void reset() {
    Model& s = m();
    // Drops the sink, the listeners and the report counts along with the registers, so sinks and
    // listeners have to be set after reset(). Space is reserved afterwards because the assignment
    // replaces the vector.
    s = Model{};
    s.frames.reserve(4096);
    attach_peripheral(SPI3_BASE, kWindow, &g_spi3);
    attach_peripheral(DMA1_BASE, kWindow, &g_dma1);
}

void set_frame_sink(FrameSink sink) {
    m().sink = std::move(sink);
}

uint64_t rate_millihz() {
    return m().running ? m().rate_mhz : 0;
}

// Counts up to the last catch-up; a call to sync() first brings the number up to now.
uint64_t frames_out() {
    sim::InterruptsBlocked blocked;
    return m().stats.frames_out;
}

// Looks at the RCC and GPIO registers anew at each call, so a lost lock or a moved pin shows here
// at once, while listeners hear of it only when a later SPI3 write runs notify_mclk.
bool mclk_running() {
    const Model& s = m();
    return s.running && (s.i2spr & SPI_I2SPR_MCKOE) && plli2s_locked() && spi3_clocked() &&
           pin_in_af(GPIOC_BASE, 7, 6);
}

uint32_t i2scfgr() {
    return m().i2scfgr;
}

void sync() {
    // Keeps an interrupt from entering catch_up while this call is part way through its slots.
    sim::InterruptsBlocked blocked;
    catch_up(sim::now_ns());
}

// The listener is not called on being added; a caller that needs the present state asks
// mclk_running().
void add_mclk_listener(std::function<void(bool running)> listener) {
    m().mclk_listeners.push_back(std::move(listener));
}

Stats stats() {
    // Held while the counters are copied, so that they belong to the same moment.
    sim::InterruptsBlocked blocked;
    return m().stats;
}

}  // namespace sim::i2s3
