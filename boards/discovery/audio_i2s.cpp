// The board's audio driver: PLLI2S, I2S3 and DMA1 stream 7 in normal mode, a block per transfer.
#include "audio_i2s.h"

#include <cstddef>

#include "cs43l22.h"
#include "ms_clock.h"
#include "pins.h"
#include "stm32f4/board.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

namespace discovery::audio {
namespace {

namespace stm = stm32f4::board;

static_assert(stm::kAudioDmaStream >= 4, "streams 4..7 report in HISR/HIFCR");
constexpr uint32_t kFlagShift = dma_flag_shift(stm::kAudioDmaStream);
constexpr uint32_t kDmaErrors = DMA_TEIF | DMA_DMEIF | DMA_FEIF;
// Channel 0, memory (incrementing) to SPI3_DR, half-words, high priority; interrupts on
// the end of the block and on errors.
constexpr uint32_t kDmaConfig = (stm::kAudioDmaChannel << DMA_SxCR_CHSEL_Pos) | DMA_SxCR_PL_HIGH |
                                DMA_SxCR_MSIZE_16 | DMA_SxCR_PSIZE_16 | DMA_SxCR_MINC |
                                DMA_SxCR_DIR_M2P | DMA_SxCR_TCIE | DMA_SxCR_TEIE | DMA_SxCR_DMEIE;
constexpr uint32_t kSpi3DataRegister = SPI3_BASE + offsetof(SPI_TypeDef, DR);
// NDTR holds 16 bits; an even count keeps the next block on the left channel.
constexpr uint32_t kMaxBlockValues = 0xFFFEu;
// Polls of a register that must change within a few bus cycles (a stream's EN going
// to 0, the I2S's last half-word leaving); a stuck one is left behind after this many.
constexpr uint32_t kRegisterPollLimit = 100'000;
constexpr uint32_t kPllLockUs = 2000;
// Status polls while waiting for the left slot: a frame is two 11 us slots at 44.1 kHz,
// a poll of SPI3_SR at least 4 core cycles (an APB1 read); this is over 100 us.
constexpr uint32_t kSlotPollLimit = 5'000;

struct Block {
    const int16_t* samples;
    uint32_t count;
};

// Shared between the main context and the two handlers; the comments say who writes.
struct Stream {
    AudioCallbackFunction* callback = nullptr;  // main, while stopped
    void* context = nullptr;
    bool configured = false;         // main: initialize() set the clock, the I2S and the stream up
    uint32_t rate_hz = 0;            // main
    volatile bool playing = false;   // main: from play() to the end of stop()
    volatile bool stopping = false;  // main: the block in flight is the last
    volatile bool started = false;   // request handler: the first block went out
    volatile bool running = false;   // a block is in flight (set on start, cleared on its end)
    volatile int asked = -1;         // request handler: the slot the callback serves
    volatile int in_flight = 0;      // slot of the block in flight
    Block queued[2] = {};            // ProvideAudioBuffer (request handler)
    volatile bool queued_ready[2] = {};
    uint32_t last_count = 0;  // values of the last block that started
    // Requests in order: pushed by the transfer-complete handler (and play()), taken by
    // the request handler, which it preempts.
    volatile uint8_t requests[4] = {};
    volatile uint32_t request_head = 0;
    volatile uint32_t request_tail = 0;
    Stats stats = {};
    bool led_shows_failure = false;
};
Stream s;

// The silence of an underrun or an empty block: a frame's worth of zeros, in SRAM (never
// CCM), never written.
int16_t silence[kDefaultSilenceValues];

DMA_Stream_TypeDef& dma_stream() {
    return DMA1->STREAM[stm::kAudioDmaStream];
}

uint32_t take_dma_flags() {
    const uint32_t flags = (DMA1->HISR >> kFlagShift) & DMA_STREAM_FLAGS;
    if (flags != 0) {
        DMA1->HIFCR = flags << kFlagShift;
    }
    return flags;
}

bool wait_stream_disabled() {
    for (uint32_t poll = 0; poll < kRegisterPollLimit; ++poll) {
        if ((dma_stream().CR & DMA_SxCR_EN) == 0) {
            return true;
        }
    }
    return false;
}

void ask_for(int slot) {
    s.requests[s.request_tail % 4] = static_cast<uint8_t>(slot);
    s.request_tail = s.request_tail + 1;
    NVIC_SetPendingIRQ(kRequestIrq);
}

// With the I2S running, a block may start only where the next half-word goes out on
// the left: the transmit buffer empty (TXE) and the next slot the left one (CHSIDE 0).
// After a normal transfer's end that is at most one slot away; after an error, or a
// late restart, the I2S has run on and this keeps left and right where they belong.
void wait_for_left_slot() {
    if ((SPI3->I2SCFGR & SPI_I2SCFGR_I2SE) == 0) {
        return;
    }
    for (uint32_t poll = 0; poll < kSlotPollLimit; ++poll) {
        const uint32_t sr = SPI3->SR;
        if ((sr & SPI_SR_TXE) != 0 && (sr & SPI_SR_CHSIDE) == 0) {
            return;
        }
    }
}

// Starts the block queued for `slot`, or silence if there is none.
void start_block(int slot) {
    Block block{silence, 0};
    if (s.queued_ready[slot]) {
        __DMB();
        block = s.queued[slot];
        s.queued_ready[slot] = false;
        ++s.stats.blocks;
    } else {
        ++s.stats.underruns;
        s.stats.last_underrun_slot = slot;
    }
    if (block.count == 0) {
        const uint32_t last = s.last_count != 0 ? s.last_count : kDefaultSilenceValues;
        block = {silence, last < kDefaultSilenceValues ? last : kDefaultSilenceValues};
    } else {
        s.last_count = block.count;
    }
    DMA_Stream_TypeDef& stream = dma_stream();
    if (!wait_stream_disabled()) {
        stream.CR = stream.CR & ~DMA_SxCR_EN;
        (void)wait_stream_disabled();
    }
    (void)take_dma_flags();
    stream.M0AR = stm32f4::bus_address(block.samples);
    stream.NDTR = block.count;
    stream.CR = kDmaConfig;
    s.in_flight = slot;
    s.running = true;
    wait_for_left_slot();
    stream.CR = kDmaConfig | DMA_SxCR_EN;
}

// The first block: the stream first, then the I2S's DMA requests, then the I2S itself,
// whose first request then finds the stream ready and whose first half-word is left.
void start_stream() {
    start_block(0);
    SPI3->CR2 = SPI_CR2_TXDMAEN;
    SPI3->I2SCFGR = stm::kI2sConfig | SPI_I2SCFGR_I2SE;
    s.started = true;
    ask_for(1);
}

void stop_dma() {
    DMA_Stream_TypeDef& stream = dma_stream();
    if ((stream.CR & DMA_SxCR_EN) != 0) {
        stream.CR = stream.CR & ~DMA_SxCR_EN;
        (void)wait_stream_disabled();
    }
    (void)take_dma_flags();
    NVIC_ClearPendingIRQ(kDmaIrq);
    s.running = false;
}

// The I2S ends its frame cleanly: the last half-word handed over and shifted out.
void stop_i2s() {
    if ((SPI3->I2SCFGR & SPI_I2SCFGR_I2SE) != 0) {
        for (uint32_t poll = 0; poll < kRegisterPollLimit; ++poll) {
            const uint32_t sr = SPI3->SR;
            if ((sr & SPI_SR_TXE) != 0 && (sr & SPI_SR_BSY) == 0) {
                break;
            }
        }
        SPI3->I2SCFGR = stm::kI2sConfig;
    }
    SPI3->CR2 = 0;
}

// The block in flight plays to its end (its length at the sample rate, and a margin).
// The wait looks at the stream's flags, which change at its end; the clock is read
// every few passes for the bound.
void wait_for_block_end() {
    const uint32_t frames = s.last_count != 0 ? s.last_count / 2 : kDefaultSilenceValues / 2;
    const uint64_t block_us = s.rate_hz != 0 ? uint64_t{frames} * 1'000'000 / s.rate_hz : 0;
    const uint32_t limit_us = static_cast<uint32_t>(block_us) + 5000;
    const uint32_t start = board::clock_us();
    while (s.running && board::clock_us() - start <= limit_us) {
        for (int pass = 0; pass < 64 && s.running; ++pass) {
            static_cast<void>(uint32_t{DMA1->HISR});
        }
    }
}

// The blue LED, which nothing else drives, lights while the codec does not answer:
// the player then goes on playing without sound.
void show_codec_state() {
    const bool failed = !cs43l22::ready();
    if (failed == s.led_shows_failure) {
        return;
    }
    s.led_shows_failure = failed;
    RCC_AHB1PeriphClockCmd(stm::kClockGpioD, ENABLE);
    GPIO_InitTypeDef led{};
    led.GPIO_Pin = stm::kLedBlue;
    led.GPIO_Mode = GPIO_Mode_OUT;
    led.GPIO_Speed = GPIO_Speed_100MHz;
    led.GPIO_OType = GPIO_OType_PP;
    led.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOD, &led);
    if (failed) {
        GPIO_SetBits(GPIOD, stm::kLedBlue);
    } else {
        GPIO_ResetBits(GPIOD, stm::kLedBlue);
    }
}

bool wait_pll_i2s(bool ready) {
    const uint32_t start = board::clock_us();
    for (;;) {
        if (((RCC->CR & RCC_CR_PLLI2SRDY) != 0) == ready) {
            return true;
        }
        if (board::clock_us() - start > kPllLockUs) {
            return false;
        }
    }
}

// PLLI2S is reprogrammed only while off, and only when its configuration changes.
bool start_pll_i2s(uint32_t config) {
    const uint32_t fields = RCC_PLLI2SCFGR_PLLI2SN | RCC_PLLI2SCFGR_PLLI2SR;
    if ((RCC->CR & RCC_CR_PLLI2SON) != 0) {
        if ((RCC->PLLI2SCFGR & fields) == config && (RCC->CR & RCC_CR_PLLI2SRDY) != 0) {
            return true;
        }
        RCC->CR &= ~RCC_CR_PLLI2SON;
        if (!wait_pll_i2s(false)) {
            return false;
        }
    }
    RCC->CFGR &= ~RCC_CFGR_I2SSRC;
    RCC->PLLI2SCFGR = config;
    RCC->CR |= RCC_CR_PLLI2SON;
    return wait_pll_i2s(true);
}

}  // namespace

void initialize(int plln, int pllr, int i2sdiv, int odd) {
    stop();
    s.configured = false;
    if (!stm::i2s_setup_valid(plln, pllr, i2sdiv, odd)) {
        return;
    }
    const auto n = static_cast<uint32_t>(plln);
    const auto r = static_cast<uint32_t>(pllr);
    const auto div = static_cast<uint32_t>(i2sdiv);
    const auto odd_bit = static_cast<uint32_t>(odd);

    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOCEN | RCC_AHB1ENR_DMA1EN;
    RCC->APB1ENR |= RCC_APB1ENR_SPI3EN;
    static_cast<void>(
        uint32_t{RCC->APB1ENR});  // the clocks must reach the peripherals before the first access
    if (!start_pll_i2s((n << RCC_PLLI2SCFGR_PLLI2SN_Pos) | (r << RCC_PLLI2SCFGR_PLLI2SR_Pos))) {
        return;
    }

    set_alternate_function(GPIOA, stm::kI2sWsPinA, stm::kI2sAf, false);
    set_alternate_function(GPIOC, stm::kI2sMckPinC | stm::kI2sCkPinC | stm::kI2sSdPinC, stm::kI2sAf,
                           false);

    // The I2S is off here (stop() above): prescaler, then mode.
    SPI3->CR2 = 0;
    SPI3->I2SPR = SPI_I2SPR_MCKOE | (odd_bit != 0 ? SPI_I2SPR_ODD : 0u) | div;
    SPI3->I2SCFGR = stm::kI2sConfig;

    DMA_Stream_TypeDef& stream = dma_stream();
    stream.PAR = kSpi3DataRegister;
    stream.FCR = 0;  // direct mode: one half-word per I2S request
    stream.CR = kDmaConfig;

    NVIC_SetPriority(kDmaIrq, stm::kPriorityAudioDma);
    NVIC_SetPriority(kRequestIrq, stm::kPriorityAudioRequest);
    NVIC_ClearPendingIRQ(kDmaIrq);
    NVIC_EnableIRQ(kDmaIrq);

    // The codec's set-up is the same at every rate: its clocking auto-detects the speed
    // from MCLK and LRCK (MCLK = 256 Fs here), so a new rate needs only the new clock.
    if (!cs43l22::ready()) {
        (void)cs43l22::start();
    }
    show_codec_state();
    s.rate_hz = stm::i2s_sample_rate_hz(n, r, div, odd_bit);
    s.configured = true;
}

void set_volume(int volume) {
    cs43l22::set_volume(volume);
    show_codec_state();
}

void play(AudioCallbackFunction* callback, void* context) {
    stop();
    if (!s.configured || callback == nullptr) {
        return;
    }
    s.callback = callback;
    s.context = context;
    s.queued_ready[0] = false;
    s.queued_ready[1] = false;
    s.request_head = 0;
    s.request_tail = 0;
    s.asked = -1;
    s.started = false;
    s.stopping = false;
    s.playing = true;
    NVIC_ClearPendingIRQ(kRequestIrq);
    NVIC_EnableIRQ(kRequestIrq);
    ask_for(0);  // served at once: its handler starts the stream after the first block
    __DSB();
    __ISB();
    if (s.started) {
        cs43l22::power_up();  // MCLK and LRCK run from here on
    }
    show_codec_state();
}

void provide(void* samples, int numsamples) {
    const int slot = s.asked;
    if (slot < 0 || !s.playing) {
        return;  // not answering a request
    }
    uint32_t count = numsamples <= 0 ? 0u : static_cast<uint32_t>(numsamples);
    count = (count > kMaxBlockValues ? kMaxBlockValues : count) & ~1u;
    s.queued[slot] = {static_cast<const int16_t*>(samples), count};
    __DMB();  // the block before its flag: the transfer-complete handler may look at once
    s.queued_ready[slot] = true;
}

void stop() {
    if (!s.playing) {
        return;
    }
    NVIC_DisableIRQ(kRequestIrq);
    s.stopping = true;
    wait_for_block_end();
    stop_dma();
    cs43l22::power_down();  // while MCLK still runs
    stop_i2s();
    NVIC_ClearPendingIRQ(kRequestIrq);
    s.request_head = s.request_tail;
    s.queued_ready[0] = false;
    s.queued_ready[1] = false;
    s.started = false;
    s.playing = false;
    s.callback = nullptr;
    show_codec_state();
}

void irq_mask() {
    NVIC_DisableIRQ(kRequestIrq);
}

void irq_unmask() {
    if (s.playing && !s.stopping) {
        NVIC_EnableIRQ(kRequestIrq);
    }
}

void idle() {
    // Safe with the flags the player waits on: if the interrupt that sets one comes
    // between the test and this, the 1 ms tick still wakes the core.
    __WFI();
}

void dma_interrupt() {
    const uint32_t flags = take_dma_flags();
    if ((flags & kDmaErrors) != 0) {
        ++s.stats.dma_errors;
    }
    if ((flags & DMA_TCIF) == 0 && (dma_stream().CR & DMA_SxCR_EN) != 0) {
        return;  // an error the stream carries on through
    }
    s.running = false;
    if (!s.playing || s.stopping || !s.started) {
        return;
    }
    const int ended = s.in_flight;
    start_block(1 - ended);
    ask_for(ended);
}

void request_interrupt() {
    while (s.playing && !s.stopping && s.request_head != s.request_tail) {
        const int slot = s.requests[s.request_head % 4];
        s.request_head = s.request_head + 1;
        s.asked = slot;
        ++s.stats.requests;
        s.callback(s.context, slot);
        s.asked = -1;
        if (!s.started) {
            start_stream();
        }
    }
}

Stats stats() {
    return s.stats;
}

bool codec_ready() {
    return cs43l22::ready();
}

void reset_state() {
    s = Stream{};
    cs43l22::reset_state();
}

}  // namespace discovery::audio
