// CS43L22 driver (datasheet DS792: "Recommended Power-Up Sequence", "Required Initialization
// Settings", "Recommended Power-Down Sequence").
#include "cs43l22.h"

#include "i2c1.h"
#include "player_clock.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

namespace discovery::cs43l22 {
namespace {

namespace board = stm32f4::board;
using i2c1::Result;

struct Codec {
    bool ready = false;
    bool powered = false;
    int volume = 0;
};
Codec codec;

// After Power Ctl 1 = 0x9F the codec needs at least 100 us of MCLK to power down.
constexpr uint32_t kPowerDownUs = 100;
// Reset held low, and the time after its release before the first I2C transfer.
constexpr uint32_t kResetUs = 1000;

// The memory address pointer's top bit makes the codec step through registers.
constexpr uint8_t kIncrement = 0x80;

// A codec that stops answering counts as gone: the next start() tries it again.
bool transfer(const uint8_t* bytes, uint32_t count) {
    if (i2c1::write(board::kCodecAddress, bytes, count) == Result::kOk) {
        return true;
    }
    codec.ready = false;
    return false;
}

bool write(uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    return transfer(bytes, 2);
}

bool read(uint8_t reg, uint8_t& value) {
    return i2c1::read_register(board::kCodecAddress, reg, value) == Result::kOk;
}

void hold_reset(bool in_reset) {
    if (in_reset) {
        GPIO_ResetBits(GPIOD, board::kCodecResetPinD);
    } else {
        GPIO_SetBits(GPIOD, board::kCodecResetPinD);
    }
}

bool unmuted() {
    return write(kRegPlaybackCtl2, codec.volume == 0 ? kMuteAll : 0x00);
}

bool load_settings() {
    uint8_t id = 0;
    if (!read(kRegChipId, id) || (id >> 3) != kChipId) {
        return false;
    }
    // Power Ctl 1 is 0x01 after reset; everything below loads while it stays there.
    // Nothing here depends on the sample rate: with the speed and the MCLK ratio
    // auto-detected the codec follows whatever MCLK (256 Fs) and LRCK the I2S gives,
    // so a file at another rate changes the I2S clock only.
    return write(kRegPowerCtl2, 0xAF)         // headphone A/B on, speaker A/B off
           && write(kRegClockingCtl, 0x80)    // MCLK ratio auto-detected
           && write(kRegInterfaceCtl1, 0x04)  // slave, I2S (DACDIF 01), 16-bit words
           && write(kRegAnalogZcSr, 0x00)     // no analog soft ramp or zero cross: the
           && write(kRegMiscCtl, 0x00)        // power-down wants them off; no passthrough
           && write(kRegPlaybackCtl2, kMuteAll);
}

// The datasheet's required initialisation writes, after the settings.
bool required_writes() {
    uint8_t reg32 = 0;
    return write(0x00, 0x99) && write(0x47, 0x80) && read(0x32, reg32) &&
           write(0x32, static_cast<uint8_t>(reg32 | 0x80)) &&
           write(0x32, static_cast<uint8_t>(reg32 & ~0x80)) && write(0x00, 0x00);
}

}  // namespace

bool start() {
    RCC_AHB1PeriphClockCmd(board::kClockGpioD, ENABLE);
    GPIO_InitTypeDef reset_pin{};
    reset_pin.GPIO_Pin = board::kCodecResetPinD;
    reset_pin.GPIO_Mode = GPIO_Mode_OUT;
    reset_pin.GPIO_Speed = GPIO_Speed_2MHz;
    reset_pin.GPIO_OType = GPIO_OType_PP;
    reset_pin.GPIO_PuPd = GPIO_PuPd_NOPULL;
    hold_reset(true);
    GPIO_Init(GPIOD, &reset_pin);
    i2c1::init();

    codec.ready = false;
    codec.powered = false;
    clock::wait_us(kResetUs);
    hold_reset(false);
    clock::wait_us(kResetUs);
    codec.ready = true;  // for the writes; cleared by the first that fails
    if (!load_settings() || !required_writes()) {
        codec.ready = false;
        hold_reset(true);
    }
    return codec.ready;
}

bool ready() {
    return codec.ready;
}

void power_up() {
    if (!codec.ready || codec.powered) {
        return;
    }
    codec.powered = write(kRegPowerCtl1, kPowerUp);
    if (codec.powered) {
        (void)unmuted();
    }
}

void power_down() {
    if (!codec.ready || !codec.powered) {
        return;
    }
    (void)write(kRegPlaybackCtl2, kMuteAll);
    (void)write(kRegPowerCtl1, kPowerDownNow);
    codec.powered = false;
    clock::wait_us(kPowerDownUs);
}

void set_volume(int volume) {
    codec.volume = volume < 0 ? 0 : (volume > 255 ? 255 : volume);
    if (!codec.ready) {
        return;
    }
    const uint8_t reg = master_volume(codec.volume);
    if (codec.powered && codec.volume == 0) {
        (void)write(kRegPlaybackCtl2, kMuteAll);
    }
    const uint8_t bytes[3] = {static_cast<uint8_t>(kRegMasterVolA | kIncrement), reg, reg};
    (void)transfer(bytes, 3);
    if (codec.powered && codec.volume != 0) {
        (void)unmuted();
    }
}

void reset_state() {
    codec = Codec{};
}

}  // namespace discovery::cs43l22
