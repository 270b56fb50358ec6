// I2C1 as a 100 kHz bus master for the codec: writes and one-register reads, every wait bounded.
#pragma once

#include <cstdint>

namespace discovery::i2c1 {

enum class Result : uint8_t {
    kOk,
    kNack,      // the addressed device (or a data byte) was not acknowledged
    kBusError,  // misplaced start/stop or lost arbitration
    kTimeout,   // a flag never came; the peripheral has been reset, the bus cleared if held
};

// Pins PB6/PB9, the peripheral's clock and its 100 kHz timing; the bus is then idle.
void init();

// One transfer: start, `address` (write), the bytes, stop. A bus found held (a slave
// keeping SDA low, BUSY that stays) is cleared first: up to nine SCL pulses, a STOP and a
// reset of the peripheral.
Result write(uint8_t address, const uint8_t* bytes, uint32_t count);

// Reads one byte from register `reg` of the device: a write of the register number,
// a repeated start, a one-byte read.
Result read_register(uint8_t address, uint8_t reg, uint8_t& value);

}  // namespace discovery::i2c1
