// The SPI3/I2S3 + DMA1 and I2C1 + CS43L22 register models against firmware-like sequences.
//
// `play_main` is the audio path brought up as RM0090 and DS792 describe it: clocks,
// pins, the codec reset and its control port, PLLI2S, I2S3 master transmit, DMA1
// stream 7 (normal mode, restarted in its transfer-complete interrupt), the codec's
// power-up and power-down. Each row of the fault table changes one step of it and
// names the violation a model must report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/cs43l22.h"
#include "sim/i2s3.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/core.h"
#include "stm32f4/device.h"
#include "stm32f4xx.h"

namespace {

enum class Fault {
    kNone,
    // I2S3 / DMA1
    kNoSpi3Clock,
    kNoDma1Clock,
    kPinNotAf6,
    kNoPllI2sWait,
    kForbiddenI2sDiv,
    kI2sBeforeDma,
    kI2sprWhileEnabled,
    kNdtrZero,
    kParNotSpi3Dr,
    kWrongChannel,
    kByteSizes,
    kCrWhileEnabled,
    kFlagsNotCleared,
    kRightChannelFirst,
    kWriteOwnedBlock,
    kStopWhileBusy,
    kTxdmaenBeforeStream,
    kFlagLeftSet,
    // I2C1 / CS43L22
    kI2cPushPullFirst,
    kI2cFastClock,
    kCcrWhilePe,
    kAddressBeforeSr1,
    kSr2NotRead,
    kStopWithByteInDr,
    kReadAckLeftOn,
    kSkipRequiredInit,
    kPowerUpWithoutMclk,
    kSettingWhilePoweredUp,
    kCodecAsMaster,
    kNoMuteBeforePowerDown,
    kMclkStoppedEarly,
};

Fault g_fault = Fault::kNone;

constexpr uint32_t kBlockFrames = 96;
constexpr uint32_t kBlockValues = 2 * kBlockFrames;
constexpr uint8_t kVolume = 0x18;  // +12 dB, the top of Master Volume Control (DS792)

int16_t g_blocks[2][kBlockValues];
int16_t g_ccm_block[kBlockValues] STM32F4_CCM;

volatile uint32_t g_tc_count = 0;
volatile uint32_t g_te_count = 0;
volatile uint32_t g_blocks_started = 0;
volatile uint32_t g_blocks_wanted = 2;

// Results the main function leaves for the test.
uint64_t g_rate_mhz = 0;
bool g_powered_while_playing = false;
uint8_t g_chip_id = 0;
bool g_codec_answered = false;
uint32_t g_ndtr_samples[2] = {};
uint64_t g_ndtr_times[2] = {};
uint64_t g_i2se_ns = 0;
uint64_t g_tc_ns = 0;
uint32_t g_cr_after = 0;
bool g_release_reset = true;

constexpr uint32_t kLongValues = 4000;
int16_t g_long_block[kLongValues];

inline bool faulty(Fault f) {
    return g_fault == f;
}

// A read for its side effect. `(void)reg` would not read in the simulator: a discarded
// Reg<T> is never converted.
template <typename T>
void read_register(const stm32f4::Reg<T>& reg) {
    [[maybe_unused]] const T value = reg;
}

// Bounded as a driver's waits are; polls of a model's status jump the clock, so a
// block of 96 frames takes a few thousand.
template <typename Pred>
bool wait_for(Pred pred, uint32_t polls = 20'000) {
    for (uint32_t i = 0; i < polls; ++i) {
        if (pred())
            return true;
    }
    return false;
}

// ---- I2C1 master, RM0090 27.3.3 -----------------------------------------------------

bool i2c_start(uint8_t address_byte) {
    I2C1->CR1 |= I2C_CR1_START;
    if (faulty(Fault::kAddressBeforeSr1)) {
        sim::advance_ns(20'000);  // SB is there; SR1 is never read
    } else if (!wait_for([] { return (I2C1->SR1 & I2C_SR1_SB) != 0; })) {
        return false;
    }
    I2C1->DR = address_byte;
    if (!wait_for([] { return (I2C1->SR1 & (I2C_SR1_ADDR | I2C_SR1_AF)) != 0; }))
        return false;
    if (I2C1->SR1 & I2C_SR1_AF) {
        I2C1->CR1 |= I2C_CR1_STOP;
        I2C1->SR1 = ~I2C_SR1_AF;
        return false;
    }
    return true;
}

void i2c_wait_idle() {
    wait_for([] { return (I2C1->SR2 & I2C_SR2_BUSY) == 0; });
}

bool codec_write(uint8_t reg, uint8_t value) {
    if (!i2c_start(0x94)) {
        i2c_wait_idle();
        return false;
    }
    read_register(I2C1->SR1);
    if (!(faulty(Fault::kSr2NotRead) && reg == 0x04))
        read_register(I2C1->SR2);  // ADDR cleared
    I2C1->DR = reg;
    if (faulty(Fault::kStopWithByteInDr) && reg == 0x04) {
        I2C1->DR = value;
        I2C1->CR1 |= I2C_CR1_STOP;  // the value is still in DR
        i2c_wait_idle();
        return true;
    }
    wait_for([] { return (I2C1->SR1 & I2C_SR1_TXE) != 0; });
    I2C1->DR = value;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_BTF) != 0; });
    I2C1->CR1 |= I2C_CR1_STOP;
    i2c_wait_idle();
    return true;
}

// MAP write, repeated START, one byte read with NACK (RM0090 27.3.3, single byte).
bool codec_read(uint8_t reg, uint8_t* value) {
    if (!i2c_start(0x94)) {
        i2c_wait_idle();
        return false;
    }
    read_register(I2C1->SR1);
    read_register(I2C1->SR2);
    I2C1->DR = reg;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_BTF) != 0; });
    if (faulty(Fault::kReadAckLeftOn))
        I2C1->CR1 |= I2C_CR1_ACK;
    if (!i2c_start(0x95)) {
        i2c_wait_idle();
        return false;
    }
    if (!faulty(Fault::kReadAckLeftOn))
        I2C1->CR1 &= ~I2C_CR1_ACK;
    read_register(I2C1->SR1);
    read_register(I2C1->SR2);
    I2C1->CR1 |= I2C_CR1_STOP;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_RXNE) != 0; });
    *value = static_cast<uint8_t>(I2C1->DR);
    i2c_wait_idle();
    return true;
}

// ---- The stream -----------------------------------------------------------------------

DMA_Stream_TypeDef* stream7() {
    return &DMA1->STREAM[7];
}

constexpr uint32_t kStream7Flags = DMA_STREAM_FLAGS << 22;

uint32_t stream_cr() {
    uint32_t cr = DMA_SxCR_DIR_M2P | DMA_SxCR_MINC | DMA_SxCR_PSIZE_16 | DMA_SxCR_MSIZE_16 |
                  DMA_SxCR_PL_HIGH | DMA_SxCR_TCIE | DMA_SxCR_TEIE;
    if (faulty(Fault::kWrongChannel))
        cr |= 1u << DMA_SxCR_CHSEL_Pos;
    if (faulty(Fault::kByteSizes))
        cr &= ~(DMA_SxCR_PSIZE | DMA_SxCR_MSIZE);
    return cr;
}

// RM0090 10.3.17: EN off, flags cleared, addresses, count, then the configuration and EN.
void start_block(const int16_t* block, uint32_t values, bool clear_flags = true) {
    stream7()->CR = 0;
    wait_for([] { return (stream7()->CR & DMA_SxCR_EN) == 0; });
    if (clear_flags)
        DMA1->HIFCR = kStream7Flags;
    // A register's bus address is its place in the memory map.
    stream7()->PAR = SPI3_BASE + (faulty(Fault::kParNotSpi3Dr) ? offsetof(SPI_TypeDef, CR1)
                                                               : offsetof(SPI_TypeDef, DR));
    stream7()->M0AR = stm32f4::bus_address(block);
    stream7()->NDTR = faulty(Fault::kNdtrZero) ? 0 : values;
    stream7()->FCR = 0;  // direct mode
    stream7()->CR = stream_cr();
    stream7()->CR = stream_cr() | DMA_SxCR_EN;
    g_blocks_started = g_blocks_started + 1;
}

// The stream's interrupt: normal mode restarted on transfer complete.
void stream7_handler() {
    const uint32_t hisr = DMA1->HISR;
    if (hisr & (DMA_TEIF << 22))
        g_te_count = g_te_count + 1;
    if (!(hisr & (DMA_TCIF << 22))) {
        DMA1->HIFCR = hisr & kStream7Flags;
        return;
    }
    g_tc_count = g_tc_count + 1;
    g_tc_ns = sim::now_ns();
    if (faulty(Fault::kFlagLeftSet)) {
        if (g_blocks_started < g_blocks_wanted)
            start_block(g_blocks[g_blocks_started % 2], kBlockValues, false);
        return;  // TCIF stays set
    }
    if (g_blocks_started < g_blocks_wanted) {
        if (faulty(Fault::kFlagsNotCleared)) {
            start_block(g_blocks[g_blocks_started % 2], kBlockValues, false);
            DMA1->HIFCR = kStream7Flags;
            return;
        }
        DMA1->HIFCR = hisr & kStream7Flags;
        start_block(g_blocks[g_blocks_started % 2], kBlockValues);
        return;
    }
    DMA1->HIFCR = hisr & kStream7Flags;
}

void fill_blocks() {
    for (uint32_t b = 0; b < 2; ++b) {
        for (uint32_t i = 0; i < kBlockFrames; ++i) {
            g_blocks[b][2 * i] = static_cast<int16_t>(1000 * (b + 1) + i);       // left
            g_blocks[b][2 * i + 1] = static_cast<int16_t>(-1000 * (b + 1) - i);  // right
        }
    }
}

void pin_af(GPIO_TypeDef* port, int pin, uint32_t af) {
    port->AFR[pin / 8] =
        (port->AFR[pin / 8] & ~(0xFu << (4 * (pin % 8)))) | (af << (4 * (pin % 8)));
    port->MODER = (port->MODER & ~(3u << (2 * pin))) | (2u << (2 * pin));
}

void bring_up_clocks_and_pins() {
    SystemInit();           // 168 MHz, APB1 42 MHz
    RCC->AHB1ENR |= 0x0Fu;  // GPIOA..GPIOD
    if (!faulty(Fault::kNoDma1Clock))
        RCC->AHB1ENR |= RCC_AHB1ENR_DMA1EN;
    RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;
    if (!faulty(Fault::kNoSpi3Clock))
        RCC->APB1ENR |= RCC_APB1ENR_SPI3EN;
    read_register(RCC->APB1ENR);  // the delay after a clock enable

    // Codec reset: PD4 output, low, then high (DS792 4.9 steps 1-2).
    GPIOD->MODER = (GPIOD->MODER & ~(3u << 8)) | (1u << 8);
    GPIOD->BSRRH = 1u << 4;
    sim::advance_ns(1'000'000);
    if (g_release_reset)
        GPIOD->BSRRL = 1u << 4;

    // I2C1 on PB6/PB9, AF4, open drain before the alternate mode (RM0090 8.3.2).
    if (faulty(Fault::kI2cPushPullFirst)) {
        pin_af(GPIOB, 6, 4);
        pin_af(GPIOB, 9, 4);
        GPIOB->OTYPER |= (1u << 6) | (1u << 9);
    } else {
        GPIOB->OTYPER |= (1u << 6) | (1u << 9);
        pin_af(GPIOB, 6, 4);
        pin_af(GPIOB, 9, 4);
    }
    // I2S3: WS PA4, MCK PC7, CK PC10, SD PC12, AF6.
    pin_af(GPIOA, 4, 6);
    pin_af(GPIOC, 7, 6);
    if (!faulty(Fault::kPinNotAf6))
        pin_af(GPIOC, 10, 6);
    pin_af(GPIOC, 12, 6);
}

void bring_up_i2c() {
    // 100 kHz standard mode from 42 MHz: FREQ 42, CCR 210, TRISE 43, then PE (RM0090 27.6).
    I2C1->CR1 = 0;
    I2C1->CR2 = 42;
    I2C1->CCR = faulty(Fault::kI2cFastClock) ? 105 : 210;
    I2C1->TRISE = 43;
    I2C1->CR1 = I2C_CR1_PE;
    if (faulty(Fault::kCcrWhilePe))
        I2C1->CCR = 210;
}

void load_codec_settings() {
    g_codec_answered = codec_read(0x01, &g_chip_id);
    // While Power Ctl 1 = 0x01 (DS792 4.9 step 3).
    codec_write(0x04, 0xAF);                                         // headphones on, speakers off
    codec_write(0x05, 0x80);                                         // clock auto-detect
    codec_write(0x06, faulty(Fault::kCodecAsMaster) ? 0x84 : 0x04);  // slave, I2S, 16-bit
    codec_write(0x20, kVolume);
    codec_write(0x21, kVolume);
    // The required initialisation (DS792 4.11).
    codec_write(0x00, 0x99);
    if (!faulty(Fault::kSkipRequiredInit))
        codec_write(0x47, 0x80);
    codec_write(0x32, 0x80);
    codec_write(0x32, 0x00);
    codec_write(0x00, 0x00);
}

void start_i2s_clock() {
    // PLLI2S: N = 271, R = 2 (0x200043C0) while it is off, then on and locked.
    RCC->PLLI2SCFGR = 0x200043C0u;
    RCC->CR |= RCC_CR_PLLI2SON;
    if (!faulty(Fault::kNoPllI2sWait))
        wait_for([] { return (RCC->CR & RCC_CR_PLLI2SRDY) != 0; });
    // I2SDIV 6, ODD 0, MCKOE (0x206); master transmit, Philips, 16-bit (0x0A00).
    SPI3->I2SPR = faulty(Fault::kForbiddenI2sDiv) ? 0x201 : 0x206;
    SPI3->I2SCFGR = 0x0A00;
}

int play_main() {
    fill_blocks();
    NVIC_EnableIRQ(DMA1_Stream7_IRQn);
    bring_up_clocks_and_pins();
    bring_up_i2c();
    load_codec_settings();
    start_i2s_clock();

    // RM0090 28.3.9: the stream, then TXDMAEN, then I2SE.
    if (faulty(Fault::kPowerUpWithoutMclk))
        codec_write(0x02, 0x9E);
    if (faulty(Fault::kI2sBeforeDma))
        SPI3->I2SCFGR = 0x0A00 | SPI_I2SCFGR_I2SE;
    if (faulty(Fault::kTxdmaenBeforeStream))
        SPI3->CR2 = SPI_CR2_TXDMAEN;
    // An odd first block puts the second one's first half-word on the right channel.
    start_block(g_blocks[0], faulty(Fault::kRightChannelFirst) ? kBlockValues - 1 : kBlockValues);
    if (faulty(Fault::kWriteOwnedBlock))
        g_blocks[0][kBlockValues - 4] = 0x7777;
    if (faulty(Fault::kCrWhileEnabled))
        stream7()->CR = stream_cr() | DMA_SxCR_EN | DMA_SxCR_CIRC;
    SPI3->CR2 = SPI_CR2_TXDMAEN;
    if (!faulty(Fault::kI2sBeforeDma))
        SPI3->I2SCFGR = 0x0A00 | SPI_I2SCFGR_I2SE;
    if (faulty(Fault::kI2sprWhileEnabled))
        SPI3->I2SPR = 0x206;

    // MCLK runs: power up (DS792 4.9 step 6).
    if (!faulty(Fault::kPowerUpWithoutMclk))
        codec_write(0x02, 0x9E);
    if (faulty(Fault::kSettingWhilePoweredUp))
        codec_write(0x06, 0x04);
    g_rate_mhz = sim::i2s3::rate_millihz();
    g_powered_while_playing = sim::cs43l22::powered_up();

    wait_for([] {
        read_register(stream7()->NDTR);  // moves the clock while the blocks play
        return g_tc_count >= g_blocks_wanted;
    });
    if (faulty(Fault::kStopWhileBusy)) {
        SPI3->I2SCFGR = 0x0A00;  // the last half-word is still in the buffer
        return 0;
    }

    // Power-down (DS792 4.10): mute, 0x9F, at least 100 us, then MCLK off.
    if (!faulty(Fault::kNoMuteBeforePowerDown))
        codec_write(0x0F, 0xF0);
    codec_write(0x02, 0x9F);
    if (!faulty(Fault::kMclkStoppedEarly))
        sim::advance_ns(150'000);
    // RM0090 28.4.5: I2SE off only with TXE = 1 and BSY = 0.
    wait_for([] { return (SPI3->SR & (SPI_SR_TXE | SPI_SR_BSY)) == SPI_SR_TXE; });
    SPI3->I2SCFGR = 0x0A00;
    SPI3->CR2 = 0;
    return 0;
}

// NDTR read 1 ms apart while one long block plays, and the transfer-complete instant.
int ndtr_main() {
    NVIC_EnableIRQ(DMA1_Stream7_IRQn);
    bring_up_clocks_and_pins();
    start_i2s_clock();
    start_block(g_long_block, kLongValues);
    SPI3->CR2 = SPI_CR2_TXDMAEN;
    SPI3->I2SCFGR = 0x0A00 | SPI_I2SCFGR_I2SE;
    g_i2se_ns = sim::now_ns();
    for (int i = 0; i < 2; ++i) {
        g_ndtr_times[i] = sim::now_ns();
        g_ndtr_samples[i] = stream7()->NDTR;
        sim::advance_ns(1'000'000);
    }
    wait_for(
        [] {
            read_register(stream7()->NDTR);
            return g_tc_count >= 1;
        },
        100'000);
    return 0;
}

// A block in the core-coupled RAM, which the DMA cannot reach.
int ccm_main() {
    NVIC_EnableIRQ(DMA1_Stream7_IRQn);
    bring_up_clocks_and_pins();
    start_i2s_clock();
    start_block(g_ccm_block, kBlockValues);
    SPI3->CR2 = SPI_CR2_TXDMAEN;
    g_cr_after = stream7()->CR;
    return 0;
}

uint8_t g_pair[2] = {};

// MAP with INCR (bit 7) and two data bytes, then the two read back with POS: set POS and
// ACK, clear ADDR, clear ACK, wait BTF, STOP, read DR twice (RM0090 27.3.3, two bytes).
uint64_t g_write_ns = 0;

int codec_pair_main() {
    bring_up_clocks_and_pins();
    bring_up_i2c();
    const uint64_t t0 = sim::now_ns();
    if (!i2c_start(0x94))
        return 1;
    read_register(I2C1->SR1);
    read_register(I2C1->SR2);
    I2C1->DR = 0x80 | 0x20;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_TXE) != 0; });
    I2C1->DR = 0x11;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_TXE) != 0; });
    I2C1->DR = 0x22;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_BTF) != 0; });
    I2C1->CR1 |= I2C_CR1_STOP;
    i2c_wait_idle();
    g_write_ns = sim::now_ns() - t0;

    if (!i2c_start(0x94))
        return 1;
    read_register(I2C1->SR1);
    read_register(I2C1->SR2);
    I2C1->DR = 0x80 | 0x20;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_BTF) != 0; });
    I2C1->CR1 |= I2C_CR1_POS | I2C_CR1_ACK;
    if (!i2c_start(0x95))
        return 1;
    read_register(I2C1->SR1);
    read_register(I2C1->SR2);
    I2C1->CR1 &= ~I2C_CR1_ACK;
    wait_for([] { return (I2C1->SR1 & I2C_SR1_BTF) != 0; });
    I2C1->CR1 |= I2C_CR1_STOP;
    g_pair[0] = static_cast<uint8_t>(I2C1->DR);
    g_pair[1] = static_cast<uint8_t>(I2C1->DR);
    I2C1->CR1 &= ~I2C_CR1_POS;
    i2c_wait_idle();
    return 0;
}

int codec_id_main() {
    if (std::getenv("AUDIO_MODELS_LOG"))
        sim::log_register_accesses(stderr);
    bring_up_clocks_and_pins();
    bring_up_i2c();
    g_codec_answered = codec_read(0x01, &g_chip_id);
    return 0;
}

// ---- Double-buffer and circular streams, and a stop in mid-block ----------------------

void fill_generation(int16_t* values, uint32_t frames, int generation) {
    for (uint32_t i = 0; i < frames; ++i) {
        values[2 * i] = static_cast<int16_t>(1000 * generation + i);
        values[2 * i + 1] = static_cast<int16_t>(-1000 * generation - static_cast<int>(i));
    }
}

volatile int g_next_generation = 0;
volatile uint32_t g_half_count = 0;
bool g_write_current_target = false;

// Double-buffer mode: on transfer complete CT already points at the other block, so the
// one that just finished is refilled (RM0090 10.3.9).
void dbm_handler() {
    const uint32_t hisr = DMA1->HISR;
    DMA1->HIFCR = hisr & kStream7Flags;
    if (hisr & (DMA_TEIF << 22))
        g_te_count = g_te_count + 1;
    if (!(hisr & (DMA_TCIF << 22)))
        return;
    g_tc_count = g_tc_count + 1;
    const bool ct = stream7()->CR & DMA_SxCR_CT;
    const int finished = ct ? 0 : 1;
    fill_generation(g_blocks[finished], kBlockFrames, g_next_generation);
    g_next_generation = g_next_generation + 1;
    const bool m1 = g_write_current_target ? ct : !ct;
    (m1 ? stream7()->M1AR : stream7()->M0AR) = stm32f4::bus_address(g_blocks[finished]);
}

int dbm_main() {
    NVIC_EnableIRQ(DMA1_Stream7_IRQn);
    bring_up_clocks_and_pins();
    start_i2s_clock();
    fill_generation(g_blocks[0], kBlockFrames, 1);
    fill_generation(g_blocks[1], kBlockFrames, 2);
    g_next_generation = 3;
    stream7()->CR = 0;
    DMA1->HIFCR = kStream7Flags;
    stream7()->PAR = SPI3_BASE + offsetof(SPI_TypeDef, DR);
    stream7()->M0AR = stm32f4::bus_address(g_blocks[0]);
    stream7()->M1AR = stm32f4::bus_address(g_blocks[1]);
    stream7()->NDTR = kBlockValues;
    stream7()->FCR = 0;
    stream7()->CR = stream_cr() | DMA_SxCR_DBM;
    stream7()->CR = stream_cr() | DMA_SxCR_DBM | DMA_SxCR_EN;
    SPI3->CR2 = SPI_CR2_TXDMAEN;
    SPI3->I2SCFGR = 0x0A00 | SPI_I2SCFGR_I2SE;
    wait_for([] {
        read_register(stream7()->NDTR);
        return g_tc_count >= 3 || g_te_count > 0;
    });
    sim::advance_ns(500'000);  // into the fourth block
    // Stop in mid-block: EN off ends the stream with TCIF (RM0090 10.3.14).
    stream7()->CR = stream_cr() | DMA_SxCR_DBM;
    wait_for([] { return (stream7()->CR & DMA_SxCR_EN) == 0; });
    g_ndtr_samples[0] = stream7()->NDTR;
    wait_for([] { return (SPI3->SR & (SPI_SR_TXE | SPI_SR_BSY)) == SPI_SR_TXE; });
    SPI3->I2SCFGR = 0x0A00;
    return 0;
}

// Circular mode over one buffer of two halves, each refilled once the DMA has left it.
int16_t g_ring[2 * kBlockValues];

void circular_handler() {
    const uint32_t hisr = DMA1->HISR;
    DMA1->HIFCR = hisr & kStream7Flags;
    if (hisr & ((DMA_HTIF | DMA_TCIF) << 22)) {
        const int half = (hisr & (DMA_TCIF << 22)) ? 1 : 0;
        fill_generation(g_ring + half * kBlockValues, kBlockFrames, g_next_generation);
        g_next_generation = g_next_generation + 1;
        g_half_count = g_half_count + 1;
    }
}

int circular_main() {
    NVIC_EnableIRQ(DMA1_Stream7_IRQn);
    bring_up_clocks_and_pins();
    start_i2s_clock();
    fill_generation(g_ring, kBlockFrames, 1);
    fill_generation(g_ring + kBlockValues, kBlockFrames, 2);
    g_next_generation = 3;
    stream7()->CR = 0;
    DMA1->HIFCR = kStream7Flags;
    stream7()->PAR = SPI3_BASE + offsetof(SPI_TypeDef, DR);
    stream7()->M0AR = stm32f4::bus_address(g_ring);
    stream7()->NDTR = 2 * kBlockValues;
    stream7()->FCR = 0;
    const uint32_t cr = stream_cr() | DMA_SxCR_CIRC | DMA_SxCR_HTIE;
    stream7()->CR = cr;
    stream7()->CR = cr | DMA_SxCR_EN;
    SPI3->CR2 = SPI_CR2_TXDMAEN;
    SPI3->I2SCFGR = 0x0A00 | SPI_I2SCFGR_I2SE;
    wait_for([] {
        read_register(stream7()->NDTR);
        return g_half_count >= 4;
    });
    stream7()->CR = cr & ~(DMA_SxCR_TCIE | DMA_SxCR_HTIE);
    wait_for([] { return (SPI3->SR & (SPI_SR_TXE | SPI_SR_BSY)) == SPI_SR_TXE; });
    SPI3->I2SCFGR = 0x0A00;
    return 0;
}

// Stream 5 carries SPI3_TX as well (RM0090 10.3.3, table 42); its flags sit at bit 6 of HISR.
volatile uint32_t g_stream5_tc = 0;

void stream5_handler() {
    const uint32_t hisr = DMA1->HISR;
    DMA1->HIFCR = hisr & (DMA_STREAM_FLAGS << dma_flag_shift(5));
    if (hisr & (DMA_TCIF << dma_flag_shift(5)))
        g_stream5_tc = g_stream5_tc + 1;
}

int stream5_main() {
    NVIC_EnableIRQ(DMA1_Stream5_IRQn);
    bring_up_clocks_and_pins();
    start_i2s_clock();
    fill_generation(g_blocks[0], kBlockFrames, 1);
    DMA_Stream_TypeDef* st = &DMA1->STREAM[5];
    st->CR = 0;
    DMA1->HIFCR = DMA_STREAM_FLAGS << dma_flag_shift(5);
    st->PAR = SPI3_BASE + offsetof(SPI_TypeDef, DR);
    st->M0AR = stm32f4::bus_address(g_blocks[0]);
    st->NDTR = kBlockValues;
    st->CR = stream_cr();
    st->CR = stream_cr() | DMA_SxCR_EN;
    SPI3->CR2 = SPI_CR2_TXDMAEN;
    SPI3->I2SCFGR = 0x0A00 | SPI_I2SCFGR_I2SE;
    wait_for([st] {
        read_register(st->NDTR);
        return g_stream5_tc >= 1;
    });
    wait_for([] { return (SPI3->SR & (SPI_SR_TXE | SPI_SR_BSY)) == SPI_SR_TXE; });
    SPI3->I2SCFGR = 0x0A00;
    return 0;
}

std::vector<int16_t> generations(int first, int count) {
    std::vector<int16_t> out(2 * kBlockFrames * count);
    for (int g = 0; g < count; ++g)
        fill_generation(out.data() + 2 * kBlockFrames * g, kBlockFrames, first + g);
    return out;
}

class AudioModels : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        sim::set_crystal_startup_ns(200'000);  // within SystemInit's polls
        sim::i2s3::reset();
        sim::cs43l22::reset();
        sim::attach_interrupt(DMA1_Stream7_IRQn, stream7_handler);
        sim::i2s3::set_frame_sink([this](const int16_t* v, uint32_t frames) {
            frames_.insert(frames_.end(), v, v + 2 * frames);
        });
        sim::cs43l22::set_register_sink([this](uint8_t reg, uint8_t value) {
            codec_writes_.push_back({reg, value});
        });
        g_tc_count = 0;
        g_te_count = 0;
        g_blocks_started = 0;
        g_blocks_wanted = 2;
        g_rate_mhz = 0;
        g_powered_while_playing = false;
        g_chip_id = 0;
        g_codec_answered = false;
        g_release_reset = true;
        g_tc_ns = 0;
        g_half_count = 0;
        g_write_current_target = false;
    }

    void run(int (*main_fn)(), Fault fault) {
        g_fault = fault;
        sim::RunOptions options;
        options.run_for_ns = 200'000'000;
        options.spin_mover = false;
        sim::run(main_fn, options);
    }

    static bool reported(const std::string& model, const std::string& rule) {
        for (const auto& v : sim::violations()) {
            if (v.rfind(model + ": " + rule, 0) == 0)
                return true;
        }
        return false;
    }

    std::vector<int16_t> frames_;
    std::vector<std::pair<uint8_t, uint8_t>> codec_writes_;
};

TEST_F(AudioModels, CorrectSequencePlaysBothBlocksWithoutViolation) {
    run(play_main, Fault::kNone);
    EXPECT_TRUE(sim::violations().empty());
    EXPECT_EQ(g_rate_mhz, 44'108'072u);
    EXPECT_TRUE(g_codec_answered);
    EXPECT_EQ(g_chip_id >> 3, 0x1Cu);
    EXPECT_TRUE(g_powered_while_playing);
    EXPECT_FALSE(sim::cs43l22::powered_up());
    EXPECT_EQ(sim::cs43l22::register_value(0x20), kVolume);
    EXPECT_EQ(sim::cs43l22::register_value(0x21), kVolume);
    EXPECT_EQ(sim::cs43l22::register_value(0x02), 0x9F);
    EXPECT_EQ(g_tc_count, 2u);
    // The frames as the DMA read them: block 0, then block 1, left first.
    std::vector<int16_t> expected(g_blocks[0], g_blocks[0] + kBlockValues);
    expected.insert(expected.end(), g_blocks[1], g_blocks[1] + kBlockValues);
    EXPECT_EQ(frames_, expected);
    EXPECT_EQ(sim::i2s3::frames_out(), 2u * kBlockFrames);
    EXPECT_GT(sim::i2s3::stats().silent_frames, 0u);  // the power-down wait
    ASSERT_GE(codec_writes_.size(), 3u);
    EXPECT_EQ(codec_writes_.front(), (std::pair<uint8_t, uint8_t>{0x04, 0xAF}));
    EXPECT_EQ(codec_writes_.back(), (std::pair<uint8_t, uint8_t>{0x02, 0x9F}));
}

TEST_F(AudioModels, NdtrCountsDownAtTheI2sRate) {
    g_blocks_wanted = 1;
    run(ndtr_main, Fault::kNone);
    EXPECT_TRUE(sim::violations().empty());
    // Two half-words per frame at 44 108.07 Hz: 88.216 items per ms.
    const double ms = static_cast<double>(g_ndtr_times[1] - g_ndtr_times[0]) / 1e6;
    const double items = static_cast<double>(g_ndtr_samples[0] - g_ndtr_samples[1]);
    EXPECT_NEAR(items, 2 * 44.10807 * ms, 1.0);
    // The last item is taken as the one before it starts to go out: slot 3998 of 4000.
    const double slot_ns = 1e9 / (2 * 44108.07);
    EXPECT_NEAR(static_cast<double>(g_tc_ns - g_i2se_ns), 3998 * slot_ns, 2 * slot_ns);
    EXPECT_EQ(sim::i2s3::frames_out(), 0u + kLongValues / 2 - 1);  // the last still on the wire
}

TEST_F(AudioModels, DoubleBufferAlternatesTargetsAndStopsInMidBlockWithTcif) {
    sim::attach_interrupt(DMA1_Stream7_IRQn, dbm_handler);
    run(dbm_main, Fault::kNone);
    EXPECT_TRUE(sim::violations().empty());
    // Three transfer completes, then the fourth TCIF from the software disable.
    EXPECT_EQ(g_tc_count, 4u);
    // Blocks 1, 2, 3 whole, then the part of block 4 read before the stop.
    const std::vector<int16_t> whole = generations(1, 3);
    ASSERT_GT(frames_.size(), whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), frames_.begin()));
    const uint32_t read_of_fourth = kBlockValues - g_ndtr_samples[0];
    EXPECT_EQ(frames_.size(), whole.size() + read_of_fourth + (read_of_fourth & 1u));
}

TEST_F(AudioModels, DoubleBufferWriteToTheCurrentTargetIsATransferError) {
    sim::attach_interrupt(DMA1_Stream7_IRQn, dbm_handler);
    g_write_current_target = true;
    run(dbm_main, Fault::kNone);
    EXPECT_TRUE(reported("DMA1", "current target's address written in double-buffer mode"));
    EXPECT_EQ(g_te_count, 1u);
}

TEST_F(AudioModels, CircularHalvesRefilledBehindTheDmaAreNotAViolation) {
    sim::attach_interrupt(DMA1_Stream7_IRQn, circular_handler);
    run(circular_main, Fault::kNone);
    EXPECT_TRUE(sim::violations().empty());
    const std::vector<int16_t> expected = generations(1, 4);
    ASSERT_GE(frames_.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frames_.begin()));
}

TEST_F(AudioModels, Stream5CarriesSpi3TxToo) {
    g_stream5_tc = 0;
    sim::attach_interrupt(DMA1_Stream5_IRQn, stream5_handler);
    run(stream5_main, Fault::kNone);
    EXPECT_TRUE(sim::violations().empty());
    EXPECT_EQ(g_stream5_tc, 1u);
    EXPECT_EQ(frames_, generations(1, 1));
}

TEST_F(AudioModels, CcmBufferIsRefusedWithATransferError) {
    run(ccm_main, Fault::kNone);
    EXPECT_TRUE(reported("DMA1", "memory not reachable by the DMA"));
    EXPECT_EQ(g_te_count, 1u);
    EXPECT_EQ(g_cr_after & DMA_SxCR_EN, 0u);  // the stream is disabled by the error
    EXPECT_EQ(sim::i2s3::stats().items, 0u);
    EXPECT_EQ(sim::i2s3::stats().transfer_errors, 1u);
}

TEST_F(AudioModels, SilentCodecNacksItsAddress) {
    sim::cs43l22::set_answers(false);
    run(codec_id_main, Fault::kNone);
    EXPECT_FALSE(g_codec_answered);
    EXPECT_TRUE(codec_writes_.empty());
    EXPECT_TRUE(sim::violations().empty());
}

TEST_F(AudioModels, CodecAutoIncrementsAndTwoByteReadWithPosEndsWithNack) {
    run(codec_pair_main, Fault::kNone);
    EXPECT_TRUE(sim::violations().empty());
    EXPECT_EQ(sim::cs43l22::register_value(0x20), 0x11);
    EXPECT_EQ(sim::cs43l22::register_value(0x21), 0x22);
    EXPECT_EQ(g_pair[0], 0x11);
    EXPECT_EQ(g_pair[1], 0x22);
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {{0x20, 0x11}, {0x21, 0x22}};
    EXPECT_EQ(codec_writes_, expected);
    // START, four bytes of nine clocks (address, MAP, two data) and STOP at 100 kHz:
    // 38 bit times, 380 us.
    EXPECT_GE(g_write_ns, 380'000u);
    EXPECT_LE(g_write_ns, 390'000u);
}

TEST_F(AudioModels, CodecInResetNacksItsAddress) {
    g_release_reset = false;
    run(codec_id_main, Fault::kNone);
    EXPECT_FALSE(g_codec_answered);
    EXPECT_TRUE(sim::violations().empty());
}

TEST_F(AudioModels, CodecOutOfResetAnswersWithItsChipId) {
    run(codec_id_main, Fault::kNone);
    EXPECT_TRUE(g_codec_answered);
    EXPECT_EQ(g_chip_id, 0xE3);  // CS43L22 (11100), revision B1
    EXPECT_TRUE(sim::violations().empty());
}

struct FaultRow {
    const char* name;
    Fault fault;
    const char* model;
    const char* rule;
};

class FaultTable : public AudioModels, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultTable, IsReported) {
    const FaultRow row = GetParam();
    run(play_main, row.fault);
    EXPECT_TRUE(reported(row.model, row.rule)) << "expected " << row.model << ": " << row.rule;
}

// One wrong step of the sequence each, and the rule it breaks.
const FaultRow kFaults[] = {
    {"NoSpi3Clock", Fault::kNoSpi3Clock, "I2S3", "clock off"},              // RM0090 7.3.13
    {"NoDma1Clock", Fault::kNoDma1Clock, "DMA1", "clock off"},              // RM0090 7.3.10
    {"PinNotAf6", Fault::kPinNotAf6, "I2S3", "pins not in AF6"},            // RM0090 8.3.2
    {"NoPllI2sWait", Fault::kNoPllI2sWait, "I2S3", "no I2S clock"},         // RM0090 7.3.1
    {"ForbiddenI2sDiv", Fault::kForbiddenI2sDiv, "I2S3", "I2S prescaler"},  // RM0090 28.5.9
    {"I2sBeforeDma", Fault::kI2sBeforeDma, "I2S3", "enable order"},         // RM0090 28.3.9
    {"I2sprWhileEnabled", Fault::kI2sprWhileEnabled, "I2S3",
     "I2SPR written while I2SE = 1"},                               // RM0090 28.5.9
    {"NdtrZero", Fault::kNdtrZero, "DMA1", "NDTR 0 at EN"},         // RM0090 10.5.6
    {"ParNotSpi3Dr", Fault::kParNotSpi3Dr, "DMA1", "not SPI3_TX"},  // RM0090 10.5.7
    {"WrongChannel", Fault::kWrongChannel, "DMA1", "not SPI3_TX"},  // RM0090 10.3.3
    {"ByteSizes", Fault::kByteSizes, "DMA1", "not SPI3_TX"},        // RM0090 10.5.5
    {"CrWhileEnabled", Fault::kCrWhileEnabled, "DMA1",
     "protected register written while EN = 1"},  // 10.5.5
    {"FlagsNotCleared", Fault::kFlagsNotCleared, "DMA1",
     "flags not cleared before EN"},  // RM0090 10.3.17
    {"RightChannelFirst", Fault::kRightChannelFirst, "I2S3",
     "first half-word of a block on the right channel"},
    {"WriteOwnedBlock", Fault::kWriteOwnedBlock, "DMA1", "memory changed under the DMA"},
    {"StopWhileBusy", Fault::kStopWhileBusy, "I2S3", "stopped while busy"},        // RM0090 28.4.5
    {"TxdmaenBeforeStream", Fault::kTxdmaenBeforeStream, "I2S3", "enable order"},  // 28.3.9
    {"FlagLeftSet", Fault::kFlagLeftSet, "DMA1", "interrupt flag not cleared"},    // 10.4
    {"I2cPushPullFirst", Fault::kI2cPushPullFirst, "I2C1",
     "pins: PB6, PB9 switched to the alternate function before OTYPER"},     // RM0090 8.3.2
    {"I2cFastClock", Fault::kI2cFastClock, "I2C1", "clock set-up"},          // RM0090 27.6.8
    {"CcrWhilePe", Fault::kCcrWhilePe, "I2C1", "CCR written while PE = 1"},  // RM0090 27.6.8
    {"AddressBeforeSr1", Fault::kAddressBeforeSr1, "I2C1",
     "address 0x94 written to DR before SR1"},  // 27.3.3 EV5
    {"Sr2NotRead", Fault::kSr2NotRead, "I2C1", "DR written (0x04) while ADDR is set"},  // EV6
    {"StopWithByteInDr", Fault::kStopWithByteInDr, "I2C1",
     "STOP set while a byte is still in DR"},  // 27.3.3 EV8_2
    {"ReadAckLeftOn", Fault::kReadAckLeftOn, "I2C1",
     "last byte received with ACK"},  // RM0090 27.3.3
    {"SkipRequiredInit", Fault::kSkipRequiredInit, "CS43L22",
     "powered up before the required initialisation"},
    {"PowerUpWithoutMclk", Fault::kPowerUpWithoutMclk, "CS43L22",
     "powered up without MCLK"},  // DS792 4.9
    {"SettingWhilePoweredUp", Fault::kSettingWhilePoweredUp, "CS43L22",
     "setting loaded while powered up"},                               // DS792 4.9
    {"CodecAsMaster", Fault::kCodecAsMaster, "CS43L22", "interface"},  // DS792 7.5
    {"NoMuteBeforePowerDown", Fault::kNoMuteBeforePowerDown, "CS43L22",
     "powered down with the outputs not muted"},
    {"MclkStoppedEarly", Fault::kMclkStoppedEarly, "CS43L22", "MCLK removed"},  // DS792 4.10
};

INSTANTIATE_TEST_SUITE_P(Rules, FaultTable, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
