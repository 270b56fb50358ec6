// I2C1 master (RM0090 "I2C master mode"): polled transfers, each flag wait bounded by a poll count.
#include "i2c1.h"

#include "pins.h"
#include "player_clock.h"
#include "stm32f4/board.h"
#include "stm32f4xx.h"

namespace discovery::i2c1 {
namespace {

namespace board = stm32f4::board;

// Clearing ADDR starts a one-byte reception; STOP must be set before that byte ends,
// so nothing may come in between. The simulator's register accesses are atomic and
// its models keep their own time, so there the section needs no mask.
class NoInterrupts {
  public:
#if defined(STM32F4_SIM_REGISTERS)
    NoInterrupts() = default;
#else
    NoInterrupts() {
        asm volatile("mrs %0, primask" : "=r"(primask_));
        __disable_irq();
    }
    ~NoInterrupts() {
        if ((primask_ & 1u) == 0) {
            __enable_irq();
        }
    }

  private:
    uint32_t primask_ = 0;
#endif
};

void configure() {
    I2C1->CR1 = I2C_CR1_SWRST;
    I2C1->CR1 = 0;
    I2C1->CR2 = board::kI2cFreqMhz;  // FREQ, bits 5:0
    I2C1->CCR = board::kI2cCcr;
    I2C1->TRISE = board::kI2cTrise;
    I2C1->CR1 = I2C_CR1_PE;
}

// Waits for one of `flags` in SR1; a missing acknowledge or a bus error ends the wait.
Result wait_sr1(uint32_t flags) {
    for (uint32_t poll = 0; poll < board::kI2cPollLimit; ++poll) {
        const uint32_t sr1 = I2C1->SR1;
        if ((sr1 & I2C_SR1_AF) != 0) {
            return Result::kNack;
        }
        if ((sr1 & (I2C_SR1_BERR | I2C_SR1_ARLO)) != 0) {
            return Result::kBusError;
        }
        if ((sr1 & flags) != 0) {
            return Result::kOk;
        }
    }
    return Result::kTimeout;
}

Result wait_not_busy() {
    for (uint32_t poll = 0; poll < board::kI2cPollLimit; ++poll) {
        if ((I2C1->SR2 & I2C_SR2_BUSY) == 0) {
            return Result::kOk;
        }
    }
    return Result::kTimeout;
}

// A slave that lost its place in a transfer (the master reset while it sent a 0, a glitch
// on SCL) holds SDA low until it has clocked out its byte, and the peripheral, which then
// reads BUSY, never sends a START: no reset of ours ends that.
bool bus_stuck() {
    return (I2C1->SR2 & I2C_SR2_BUSY) != 0 || (GPIOB->IDR & board::kI2cSdaPinB) == 0;
}

// Half a standard-mode clock period and more (tLOW 4.7 us, tHIGH 4.0 us).
constexpr uint32_t kBusClearHalfPeriodUs = 5;
constexpr uint32_t kBusClearPulses = 9;

// The bus clear of the I2C-bus manual (UM10204 3.1.16): with the peripheral off and both
// pins as open-drain outputs, up to nine SCL pulses until the slave lets SDA go, then a STOP.
// SWRST last: BUSY may stay set after the lines are free (errata: the analog filter).
void clear_bus() {
    constexpr uint16_t scl = board::kI2cSclPinB;
    constexpr uint16_t sda = board::kI2cSdaPinB;
    I2C1->CR1 = 0;
    GPIOB->BSRRL = scl | sda;  // let go before the pins become outputs
    constexpr uint32_t scl_field = 2 * 6;
    constexpr uint32_t sda_field = 2 * 9;
    static_assert(scl == 1u << 6 && sda == 1u << 9);
    GPIOB->MODER = (GPIOB->MODER & ~((3u << scl_field) | (3u << sda_field))) | (1u << scl_field) |
                   (1u << sda_field);
    for (uint32_t pulse = 0; pulse < kBusClearPulses && (GPIOB->IDR & sda) == 0; ++pulse) {
        GPIOB->BSRRH = scl;
        clock::wait_us(kBusClearHalfPeriodUs);
        GPIOB->BSRRL = scl;
        clock::wait_us(kBusClearHalfPeriodUs);
    }
    // STOP: SDA low while SCL is low, SCL high, then SDA high.
    GPIOB->BSRRH = scl;
    clock::wait_us(kBusClearHalfPeriodUs);
    GPIOB->BSRRH = sda;
    clock::wait_us(kBusClearHalfPeriodUs);
    GPIOB->BSRRL = scl;
    clock::wait_us(kBusClearHalfPeriodUs);
    GPIOB->BSRRL = sda;
    clock::wait_us(kBusClearHalfPeriodUs);
    set_alternate_function(GPIOB, scl | sda, board::kI2cAf, true);
    configure();
}

// Before a transfer: the bus free, or freed by a bus clear.
Result wait_idle() {
    if (wait_not_busy() == Result::kOk) {
        return Result::kOk;
    }
    if (bus_stuck()) {
        clear_bus();
    }
    return wait_not_busy();
}

// Start condition and address byte; on kOk ADDR is set and SR1 was read last, so the
// caller's read of SR2 clears it. (A read for its effect is written as a conversion:
// a discarded Reg of the simulator's backing would not read.)
Result address(uint8_t address_byte) {
    I2C1->CR1 = I2C1->CR1 | I2C_CR1_START;
    Result r = wait_sr1(I2C_SR1_SB);
    if (r != Result::kOk) {
        return r;
    }
    I2C1->DR = address_byte;
    return wait_sr1(I2C_SR1_ADDR);
}

Result send(uint8_t byte) {
    const Result r = wait_sr1(I2C_SR1_TXE);
    if (r == Result::kOk) {
        I2C1->DR = byte;
    }
    return r;
}

// Ends a transfer: a stop condition; after a failure the error flags are cleared (they
// clear on a write of 0) and a peripheral that lost track is reset, or the bus cleared if
// a slave holds it.
Result finish(Result r) {
    I2C1->CR1 = I2C1->CR1 | I2C_CR1_STOP;
    if (r != Result::kOk) {
        I2C1->SR1 = 0;
        if (r == Result::kTimeout && bus_stuck()) {
            clear_bus();
        } else if (r == Result::kTimeout || r == Result::kBusError) {
            configure();
        }
    }
    return r;
}

}  // namespace

void init() {
    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOBEN;
    RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;
    static_cast<void>(
        uint32_t{RCC->APB1ENR});  // the clock must reach the peripheral before the first access
    set_alternate_function(GPIOB, board::kI2cSclPinB | board::kI2cSdaPinB, board::kI2cAf, true);
    configure();
}

Result write(uint8_t address_byte, const uint8_t* bytes, uint32_t count) {
    Result r = wait_idle();
    if (r != Result::kOk) {
        return finish(r);
    }
    r = address(address_byte);
    if (r == Result::kOk) {
        static_cast<void>(uint32_t{I2C1->SR2});
        for (uint32_t i = 0; i < count && r == Result::kOk; ++i) {
            r = send(bytes[i]);
        }
        if (r == Result::kOk) {
            r = wait_sr1(I2C_SR1_BTF);
        }
    }
    return finish(r);
}

Result read_register(uint8_t address_byte, uint8_t reg, uint8_t& value) {
    Result r = wait_idle();
    if (r != Result::kOk) {
        return finish(r);
    }
    r = address(address_byte);
    if (r == Result::kOk) {
        static_cast<void>(uint32_t{I2C1->SR2});
        r = send(reg);
    }
    if (r == Result::kOk) {
        r = wait_sr1(I2C_SR1_BTF);
    }
    if (r == Result::kOk) {
        r = address(static_cast<uint8_t>(address_byte | 1u));
    }
    if (r != Result::kOk) {
        return finish(r);
    }
    // One byte: not acknowledged, and the stop set right after ADDR is cleared.
    I2C1->CR1 = I2C1->CR1 & ~I2C_CR1_ACK;
    {
        [[maybe_unused]] NoInterrupts quiet;
        static_cast<void>(uint32_t{I2C1->SR2});
        I2C1->CR1 = I2C1->CR1 | I2C_CR1_STOP;
    }
    r = wait_sr1(I2C_SR1_RXNE);
    if (r == Result::kOk) {
        value = static_cast<uint8_t>(I2C1->DR);
        return r;
    }
    return finish(r);
}

}  // namespace discovery::i2c1
