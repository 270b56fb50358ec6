// Register-level model of I2C1 as master and the CS43L22 codec on it (address 0x94, reset on PD4).
//
// I2C1 (RM0090 27.3.3, 27.6): START/SB, the address byte, ADDR cleared by reading SR1
// then SR2, AF on a NACK, TxE/BTF in transmission, RxNE/BTF and the ACK/POS rules in
// reception, STOP; each byte takes nine SCL periods of the rate CR2 FREQ and CCR give,
// on the virtual clock. The clock set-up (FREQ equal to PCLK1, CCR and TRISE for at
// most 100 kHz, written while PE = 0) and the pins (PB6 SCL, PB9 SDA in AF4, open drain
// set before the alternate mode, RM0090 8.3.2) are checked when the bus is first used.
//
// CS43L22 (DS792): the control port's write (chip address, MAP with INCR in bit 7,
// data) and read (a write of MAP, then a read from it) with auto-increment (5.1); it
// answers only while PD4 is high and set_answers allows; the register file with its
// defaults, chip ID 0x01 = 111 00 011 (CS43L22 rev B1), power state in Power Ctl 1
// (0x02: 0x01 or 0x9F down, 0x9E up). Checked: the required initialisation writes
// (4.11) before Power Ctl 1 = 0x9E, interface and clocking settings (0x04-0x07) loaded
// while powered down (4.9), MCLK running at power-up (4.9), and the power-down order:
// outputs muted, 0x02 = 0x9F, at least 100 us, then MCLK may stop (4.10); at power-up
// the interface (0x06) must be a slave in the format I2S3 sends. Polling only: I2C
// interrupts and DMA are not modelled.
//
// The lines (the I2C-bus manual UM10204; RM0090 27.6.7): SCL and SDA with the
// board's pull-ups, as the GPIO model sees the pins. A codec that holds SDA low
// (hold_sda_low) makes the peripheral read BUSY and hold back its START, until a bus
// clear: SCL pulses until SDA is high, a STOP, then SWRST (the BUSY that the lines set is
// cleared by SWRST only). Checked while the firmware drives the lines as GPIO: open drain,
// and SCL's low and high times and the STOP's set-up time of standard mode.
#pragma once

#include <cstdint>
#include <functional>

namespace sim::cs43l22 {

// 7-bit address 0x4A (AD0 low on the board): 0x94 for a write, 0x95 for a read.
inline constexpr uint8_t kAddress = 0x4A;

// Attaches I2C1 (I2C1_BASE), listens to PD4 and to MCLK. Once after each sim::reset(),
// after sim::i2s3::reset() (whose reset drops the MCLK listener), before run().
void reset();

// Every codec register write, in order, as the codec took it.
void set_register_sink(std::function<void(uint8_t reg, uint8_t value)> sink);

// false: a codec that never ACKs (its address NACKed even with PD4 high).
void set_answers(bool answers);

// The codec loses its place in a transfer (a glitch on SCL, the master reset while it
// sent a 0 bit) and holds SDA low, as a slave does until it has clocked out its byte. It
// lets go at the `pulses`-th falling edge of SCL (the bus clear of the I2C-bus manual
// gives it up to nine, UM10204 3.1.16), never with kForever, and at once when its reset
// (PD4) is asserted. While SDA is low the peripheral reads BUSY and sends no START. Call
// while the bus is idle.
inline constexpr int kForever = -1;
void hold_sda_low(int pulses);

uint8_t register_value(uint8_t reg);
// Power Ctl 1 = 0x9E and out of reset.
bool powered_up();

}  // namespace sim::cs43l22
