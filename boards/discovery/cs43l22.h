// The CS43L22 codec over I2C1: bring-up, power-up and power-down as its datasheet orders them,
// volume.
#pragma once

#include <cstdint>

namespace discovery::cs43l22 {

// Registers (CS43L22 datasheet, "Register Quick Reference").
inline constexpr uint8_t kRegChipId = 0x01;
inline constexpr uint8_t kRegPowerCtl1 = 0x02;
inline constexpr uint8_t kRegPowerCtl2 = 0x04;
inline constexpr uint8_t kRegClockingCtl = 0x05;
inline constexpr uint8_t kRegInterfaceCtl1 = 0x06;
inline constexpr uint8_t kRegAnalogZcSr = 0x0A;
inline constexpr uint8_t kRegMiscCtl = 0x0E;
inline constexpr uint8_t kRegPlaybackCtl2 = 0x0F;
inline constexpr uint8_t kRegMasterVolA = 0x20;
inline constexpr uint8_t kRegMasterVolB = 0x21;

inline constexpr uint8_t kPowerDown = 0x01;  // Power Ctl 1 after reset: settings may load
inline constexpr uint8_t kPowerUp = 0x9E;
inline constexpr uint8_t kPowerDownNow = 0x9F;  // from playing: the power-down sequence
inline constexpr uint8_t kChipId = 0x1C;        // Chip ID register bits 7:3
inline constexpr uint8_t kMuteAll = 0xF0;       // Playback Ctl 2: headphone and speaker A/B mutes

// The master volume register for a volume of 0..255: 0.5 dB a step, 231 is 0 dB, 255
// +12 dB, 0 the bottom of the scale (-102 dB; 0 also mutes). The mapping is one to one,
// so the volume can be read back from the register.
constexpr uint8_t master_volume(int volume) {
    return static_cast<uint8_t>((volume + 0x19) & 0xFF);
}
constexpr int volume_of_master(uint8_t reg) {
    return (reg - 0x19) & 0xFF;
}
static_assert(master_volume(231) == 0x00 && master_volume(255) == 0x18 && master_volume(0) == 0x19);
static_assert(master_volume(230) == 0xFF && volume_of_master(master_volume(175)) == 175);

// Reset pulse on PD4, chip ID check, settings (headphones on, speaker off, I2S slave,
// 16-bit, clock auto-detect, outputs muted) and the required initialisation writes,
// all while Power Ctl 1 holds 0x01. False if the codec did not answer or is not a
// CS43L22; it is then left in reset.
bool start();

// Whether the last start() succeeded.
bool ready();

// MCLK and LRCK must be running: powers the codec up and unmutes it unless the volume is 0.
void power_up();

// Mute, power down, and the 100 us the codec needs before MCLK may stop.
void power_down();

// Master volume A and B; 0 also mutes while the codec is powered up.
void set_volume(int volume);

// The driver's state as a reset leaves it (see discovery::audio::reset_state).
void reset_state();

}  // namespace discovery::cs43l22
