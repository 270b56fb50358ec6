// I2C1 master and the CS43L22 codec's control port and register file, on the virtual clock.
#include "sim/cs43l22.h"

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

#include "sim/i2s3.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/device.h"

namespace sim::cs43l22 {
namespace {

constexpr const char* kI2c = "I2C1";

std::map<std::string, int>& rule_reports() {
    static std::map<std::string, int> reports;
    return reports;
}

constexpr const char* kCodec = "CS43L22";
constexpr uint32_t kWindow = 0x400;
constexpr uint64_t kNever = ~0ull;

// Chip ID 11100 (CS43L22), revision 011 (B1): DS792 7.1.
constexpr uint8_t kChipId = 0xE3;
constexpr uint8_t kPowerDown = 0x01;
constexpr uint8_t kPowerUp = 0x9E;
constexpr uint8_t kPowerDownToo = 0x9F;
constexpr uint64_t kPowerDownSettleNs = 100'000;  // DS792 4.10 step 4
constexpr uint32_t kMaxSclHz = 100'000;           // DS792: control port fSCL at most 100 kHz

// Bits of SR1 that software clears by writing 0 (RM0090 27.6.6).
constexpr uint32_t kSr1WriteZeroClears = I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF | I2C_SR1_OVR |
                                         (1u << 12) | I2C_SR1_TIMEOUT | (1u << 15);

// A rule broken at every transfer would flood the log: each is reported a few times.
void violation(const char* model, const std::string& what) {
    static constexpr int kReportsPerRule = 5;
    const std::string rule = what.substr(0, what.find(':'));
    const int n = ++rule_reports()[std::string(model) + rule];
    if (n <= kReportsPerRule) {
        sim::report_violation(model, what);
    } else if (n == kReportsPerRule + 1) {
        sim::report_violation(model, rule + ": further occurrences not reported");
    }
}

std::string hex2(uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

std::string us_text(uint64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(ns) / 1e3);
    return buf;
}

// ---- The codec -----------------------------------------------------------------------

struct Codec {
    uint8_t regs[128] = {};
    bool answers = true;
    bool in_reset = true;
    bool powered = false;
    uint8_t map = 0;
    bool incr = false;
    bool expecting_map = false;
    int init_step = 0;  // of the five required initialisation writes (DS792 4.11) done in order
    bool power_down_pending = false;
    uint64_t power_down_at = 0;
    std::function<void(uint8_t, uint8_t)> sink;
};

// Defaults after reset (DS792 6, register quick reference). 0x00, 0x32 and 0x47 are the
// undocumented registers of the required initialisation; their reset values are not
// published and read 0 here.
void codec_defaults(Codec& c) {
    for (auto& r : c.regs)
        r = 0;
    c.regs[0x01] = kChipId;
    c.regs[0x02] = kPowerDown;
    c.regs[0x04] = 0x05;
    c.regs[0x05] = 0xA0;
    c.regs[0x08] = 0x81;
    c.regs[0x09] = 0x82;
    c.regs[0x0A] = 0xA5;
    c.regs[0x0D] = 0x60;
    c.regs[0x0E] = 0x02;
    c.regs[0x1F] = 0x88;
    c.regs[0x28] = 0x7F;
    c.regs[0x29] = 0xC0;
    c.regs[0x34] = 0x5F;
    c.powered = false;
    c.map = 0;
    c.incr = false;
    c.init_step = 0;
    c.power_down_pending = false;
}

bool read_only(uint8_t reg) {
    return reg == 0x01 || reg == 0x2E || reg == 0x30 || reg == 0x31;
}

// Headphone amplifiers muted (Playback Ctl 2, 0x0F bits 7:6) or both PCM channels muted
// (0x1A/0x1B bit 7): the outputs are silent.
bool outputs_muted(const Codec& c) {
    const bool hp = (c.regs[0x0F] & 0xC0u) == 0xC0u;
    const bool pcm = (c.regs[0x1A] & 0x80u) && (c.regs[0x1B] & 0x80u);
    return hp || pcm;
}

void track_required_init(Codec& c, uint8_t reg, uint8_t value) {
    // DS792 4.11, in this order: 0x00 <- 0x99, 0x47 <- 0x80, 0x32 bit 7 set, 0x32 bit 7
    // cleared, 0x00 <- 0x00.
    if (reg == 0x00 && value == 0x99) {
        c.init_step = 1;
    } else if (reg == 0x47 && value == 0x80 && c.init_step == 1) {
        c.init_step = 2;
    } else if (reg == 0x32 && (value & 0x80u) && c.init_step == 2) {
        c.init_step = 3;
    } else if (reg == 0x32 && !(value & 0x80u) && c.init_step == 3) {
        c.init_step = 4;
    } else if (reg == 0x00 && value == 0x00 && c.init_step == 4) {
        c.init_step = 5;
    } else if ((reg == 0x00 || reg == 0x47 || reg == 0x32) && c.init_step != 5) {
        c.init_step = 0;  // out of order: the sequence starts again
    }
}

const char* next_init_write(int step) {
    static constexpr const char* kSteps[5] = {"0x00 <- 0x99", "0x47 <- 0x80", "0x32 bit 7 set",
                                              "0x32 bit 7 cleared", "0x00 <- 0x00"};
    return step < 5 ? kSteps[step] : "none";
}

Codec& codec();
void let_sda_go_in_reset();

// Interface Ctl 1 (0x06) against I2S3, the bus master: the codec must be a slave, in the
// format I2S3 sends (DS792 7.5; RM0090 28.5.8 I2SSTD).
void check_interface(const Codec& c) {
    const uint8_t ifc = c.regs[0x06];
    if (ifc & 0x80u) {
        violation(kCodec, "interface: Interface Ctl 1 = " + hex2(ifc) +
                              " makes the codec master (M/S = 1) while I2S3 is master: both "
                              "drive SCLK and LRCK (DS792 7.5)");
    }
    const uint32_t standard = (sim::i2s3::i2scfgr() & SPI_I2SCFGR_I2SSTD) >> 4;
    const uint32_t dacdif = (ifc >> 2) & 3u;
    // Philips <-> I2S (01), MSB-justified <-> left-justified (00), LSB <-> right (10).
    static constexpr uint32_t kDacdifFor[4] = {1, 0, 2, 3};
    static constexpr const char* kStandard[4] = {"Philips", "MSB-justified", "LSB-justified",
                                                 "PCM"};
    if (standard == 3 || dacdif != kDacdifFor[standard]) {
        violation(kCodec, "interface: DACDIF = " + std::to_string(dacdif) +
                              " in Interface Ctl 1 while I2S3 sends " + kStandard[standard] +
                              " (I2SSTD = " + std::to_string(standard) +
                              "): the samples are misaligned (DS792 7.5)");
    }
}

void power_ctl_1(Codec& c, uint8_t value) {
    if (value == kPowerUp) {
        if (c.powered)
            return;
        if (c.init_step != 5) {
            violation(kCodec, "powered up before the required initialisation writes: " +
                                  std::to_string(c.init_step) + " of the 5 done in order, next " +
                                  next_init_write(c.init_step) + " (DS792 4.9 step 4, 4.11)");
        }
        check_interface(c);
        if (!sim::i2s3::mclk_running()) {
            violation(kCodec,
                      "powered up without MCLK: Power Ctl 1 = 0x9E while I2S3 drives "
                      "no MCK on PC7 (DS792 4.9 step 5: MCLK before 0x9E)");
        }
        c.powered = true;
        c.power_down_pending = false;
        return;
    }
    if (value == kPowerDown || value == kPowerDownToo) {
        if (c.powered) {
            if (!outputs_muted(c)) {
                violation(kCodec,
                          "powered down with the outputs not muted: Power Ctl 1 = " + hex2(value) +
                              " while 0x0F = " + hex2(c.regs[0x0F]) +
                              ", 0x1A = " + hex2(c.regs[0x1A]) + ", 0x1B = " + hex2(c.regs[0x1B]) +
                              " (DS792 4.10 step 1: mute first)");
            }
            c.power_down_pending = true;
            c.power_down_at = sim::now_ns();
        }
        c.powered = false;
        return;
    }
    violation(kCodec, "reserved Power Ctl 1 value " + hex2(value) +
                          " (DS792 7.2: 0x01 or 0x9F down, 0x9E up)");
}

void write_register(uint8_t reg, uint8_t value) {
    Codec& c = codec();
    reg &= 0x7Fu;
    if (c.sink)
        c.sink(reg, value);
    if (read_only(reg))
        return;
    if (c.powered && reg >= 0x04 && reg <= 0x07) {
        violation(kCodec, "setting loaded while powered up: register " + hex2(reg) + " <- " +
                              hex2(value) +
                              " while Power Ctl 1 = 0x9E (DS792 4.9 step 3: load "
                              "settings while Power Ctl 1 = 0x01)");
    }
    if (c.powered && (reg == 0x00 || reg == 0x32 || reg == 0x47)) {
        violation(kCodec, "required initialisation write while powered up: " + hex2(reg) + " <- " +
                              hex2(value) + " (DS792 4.9 step 4 comes before step 6)");
    }
    track_required_init(c, reg, value);
    c.regs[reg] = value;
    if (reg == 0x02)
        power_ctl_1(c, value);
}

uint8_t read_register() {
    Codec& c = codec();
    const uint8_t v = c.regs[c.map & 0x7Fu];
    if (c.incr)
        c.map = static_cast<uint8_t>((c.map + 1) & 0x7Fu);
    return v;
}

// A byte the master sent after the address: the first is MAP (INCR in bit 7), the rest
// data (DS792 5.1).
void codec_byte_written(uint8_t b) {
    Codec& c = codec();
    if (c.expecting_map) {
        c.map = b & 0x7Fu;
        c.incr = b & 0x80u;
        c.expecting_map = false;
        return;
    }
    write_register(c.map, b);
    if (c.incr)
        c.map = static_cast<uint8_t>((c.map + 1) & 0x7Fu);
}

bool codec_acks_address(uint8_t address_byte) {
    const Codec& c = codec();
    return (address_byte >> 1) == kAddress && c.answers && !c.in_reset;
}

void mclk_changed(bool running) {
    Codec& c = codec();
    if (running)
        return;
    if (c.powered && !c.in_reset) {
        violation(kCodec,
                  "MCLK removed while powered up (DS792 4.10: Power Ctl 1 = 0x9F, "
                  "100 us, then MCLK)");
    } else if (c.power_down_pending) {
        const uint64_t after = sim::now_ns() - c.power_down_at;
        if (after < kPowerDownSettleNs) {
            violation(kCodec, "MCLK removed " + us_text(after) + " after Power Ctl 1 = 0x9F, " +
                                  us_text(kPowerDownSettleNs - after) +
                                  " too early (DS792 4.10 step 4: wait at least "
                                  "100 us)");
        }
    }
    c.power_down_pending = false;
}

void reset_pin(bool level) {
    Codec& c = codec();
    if (!level && !c.in_reset) {
        if (c.powered) {
            violation(kCodec,
                      "RESET (PD4) low while powered up: the outputs pop (DS792 4.10: "
                      "power down with 0x9F first)");
        }
        c.in_reset = true;
        codec_defaults(c);
    } else if (level) {
        c.in_reset = false;
    }
    if (!level)
        let_sda_go_in_reset();
}

// ---- I2C1 ------------------------------------------------------------------------------

enum class Phase : uint8_t {
    kIdle,
    kStarting,   // START condition on its way
    kStarted,    // SB: waiting for the address in DR
    kAddress,    // address byte on the wire
    kAddressed,  // ADDR: waiting for SR1 then SR2
    kNacked,     // AF: waiting for STOP or START
    kTransmit,
    kReceive,
};

struct Bus {
    uint32_t cr1 = 0;
    uint32_t cr2 = 0;
    uint32_t oar1 = 0;
    uint32_t oar2 = 0;
    uint32_t ccr = 0;
    uint32_t trise = 0x02;
    uint32_t fltr = 0;
    uint32_t sr1 = 0;
    uint32_t sr2 = 0;
    Phase phase = Phase::kIdle;
    uint8_t dr = 0;
    bool dr_full = false;   // transmit: a byte waiting in DR; receive: RxNE
    bool shifting = false;  // a byte on the wire
    uint8_t shift = 0;
    bool shift_full = false;  // receive: a byte held in the shift register (BTF)
    bool pos_ack = false;     // receive with POS: the (N)ACK latched for the byte on the wire
    bool last_acked = false;  // receive: the master ACKed the last byte it took
    bool stop_pending = false;
    bool start_pending = false;
    bool sr1_read_after_sb = false;
    bool sr1_read_with_addr = false;
    bool setup_checked = false;
    uint64_t bit_ns = 10'000;
    uint64_t event_ns = kNever;
    uint64_t generation = 0;
};

// SCL (PB6) and SDA (PB9) as the pins have them. The board's pull-ups hold both high
// unless a device pulls one low. The peripheral's transfers are modelled byte by byte and
// do not move the lines; what moves them is the codec holding SDA (hold_sda_low) and the
// firmware driving the pins as GPIO outputs, as a bus clear does.
struct Wire {
    bool scl = true;
    bool sda = true;
    // The peripheral's BUSY as the lines set it (RM0090 27.6.7: set on SDA or SCL low, also
    // while PE = 0). The manual clears it at a STOP; the errata (ES0182 2.14.7) has it stay
    // set after the lines were driven as GPIO, until SWRST. Taken strictly: only SWRST, with
    // both lines high, clears it.
    bool busy = false;
    int hold = 0;  // SCL falling edges until the codec lets SDA go; 0: not holding
    uint64_t scl_rose_ns = 0;
    uint64_t scl_fell_ns = 0;
};

struct Model {
    Bus bus;
    Codec codec;
    Wire wire;
};

Model& mdl() {
    static Model model;
    return model;
}

Codec& codec() {
    return mdl().codec;
}

Bus& bus() {
    return mdl().bus;
}

Wire& wire() {
    return mdl().wire;
}

// Standard-mode timing of a bus the firmware clocks itself (UM10204 table 10).
constexpr uint64_t kTLowNs = 4'700;    // tLOW: SCL low
constexpr uint64_t kTHighNs = 4'000;   // tHIGH: SCL high
constexpr uint64_t kTSuStoNs = 4'000;  // tSU;STO: SCL high before SDA rises for a STOP

// The pin's mode as the firmware set it: 1 a general-purpose output.
uint32_t pin_mode(int pin) {
    return (peek_register(GPIOB_BASE + offsetof(GPIO_TypeDef, MODER)) >> (2 * pin)) & 3u;
}

void release_sda() {
    wire().hold = 0;
    // The codec lets go right after the edge (its data hold time), not inside the listener.
    sim::at_ns(sim::now_ns(), [] {
        if (wire().hold == 0)
            sim::set_input(Port::B, 9, true);
    });
}

// A codec in reset drives nothing.
void let_sda_go_in_reset() {
    if (wire().hold != 0)
        release_sda();
}

// A level change of SCL or SDA.
void line_changed(int pin, bool level) {
    Wire& w = wire();
    const uint64_t now = sim::now_ns();
    const bool gpio = pin_mode(pin) == 1u;
    if (gpio && !((peek_register(GPIOB_BASE + offsetof(GPIO_TypeDef, OTYPER)) >> pin) & 1u)) {
        violation(kI2c, std::string("lines driven push-pull: PB") + std::to_string(pin) +
                            " is a push-pull output; a device holding the line low meets a "
                            "driven high (UM10204 3.1.1: open-drain outputs, wired-AND)");
    }
    if (pin == 6) {
        w.scl = level;
        if (!level) {
            if (gpio && now - w.scl_rose_ns < kTHighNs) {
                violation(kI2c, "SCL high for " + us_text(now - w.scl_rose_ns) +
                                    ", standard mode needs 4.0 us (UM10204 table 10, tHIGH)");
            }
            w.scl_fell_ns = now;
            if (w.hold > 0 && --w.hold == 0)
                release_sda();
        } else {
            if (gpio && now - w.scl_fell_ns < kTLowNs) {
                violation(kI2c, "SCL low for " + us_text(now - w.scl_fell_ns) +
                                    ", standard mode needs 4.7 us (UM10204 table 10, tLOW)");
            }
            w.scl_rose_ns = now;
        }
    } else {
        w.sda = level;
        if (level && w.scl && gpio && now - w.scl_rose_ns < kTSuStoNs) {
            violation(kI2c, "STOP " + us_text(now - w.scl_rose_ns) +
                                " after SCL rose, standard mode needs 4.0 us (UM10204 table 10, "
                                "tSU;STO)");
        }
    }
    if (!w.scl || !w.sda)
        w.busy = true;
}

bool i2c1_clocked() {
    return peek_register(RCC_BASE + offsetof(RCC_TypeDef, APB1ENR)) & RCC_APB1ENR_I2C1EN;
}

uint32_t pclk1_hz() {
    const uint32_t ppre1 =
        (peek_register(RCC_BASE + offsetof(RCC_TypeDef, CFGR)) >> RCC_CFGR_PPRE1_Pos) & 0x7u;
    const uint32_t hclk = sim::core_clock_hz();
    return ppre1 < 4 ? hclk : hclk >> (ppre1 - 3);
}

// RM0090 8.3.2: select the output type before switching MODER to the alternate function,
// or the pin drives push-pull for a moment. Read from the log of the firmware's writes.
std::string pins_switched_before_open_drain() {
    uint32_t otyper = 0;
    uint32_t moder = 0x00000280u;  // GPIOB's reset value
    bool reported[16] = {};
    std::string wrong;
    for (const auto& w : sim::register_writes()) {
        if (w.address == GPIOB_BASE + offsetof(GPIO_TypeDef, OTYPER)) {
            otyper = w.value;
        } else if (w.address == GPIOB_BASE + offsetof(GPIO_TypeDef, MODER)) {
            for (int pin : {6, 9}) {
                const bool was_af = ((moder >> (2 * pin)) & 3u) == 2u;
                const bool is_af = ((w.value >> (2 * pin)) & 3u) == 2u;
                if (is_af && !was_af && !((otyper >> pin) & 1u) && !reported[pin]) {
                    reported[pin] = true;
                    wrong += std::string(wrong.empty() ? "" : ", ") + "PB" + std::to_string(pin);
                }
            }
            moder = w.value;
        }
    }
    return wrong;
}

// The first time the bus is used after PE: clock set-up and pins.
void check_setup() {
    Bus& b = bus();
    const uint32_t freq = b.cr2 & I2C_CR2_FREQ;
    const uint32_t pclk1 = pclk1_hz();
    if (freq * 1'000'000u != pclk1) {
        violation(kI2c, "clock set-up: CR2 FREQ = " + std::to_string(freq) + " MHz, PCLK1 is " +
                            std::to_string(pclk1) + " Hz (RM0090 27.6.2: FREQ is the APB1 clock)");
    }
    uint32_t ccr = b.ccr & I2C_CCR_CCR;
    if (b.ccr & I2C_CCR_FS) {
        violation(kI2c,
                  "clock set-up: fast mode (CCR F/S = 1); the CS43L22's control "
                  "port runs at most 100 kHz (DS792 3, switching "
                  "characteristics)");
    } else if (ccr < 4) {
        violation(kI2c, "clock set-up: CCR = " + std::to_string(ccr) +
                            ", below the standard-mode minimum 4 (RM0090 27.6.8)");
        ccr = 4;
    }
    const uint64_t scl = pclk1 / (2ull * ccr);
    if (!(b.ccr & I2C_CCR_FS) && scl > kMaxSclHz) {
        violation(kI2c, "clock set-up: SCL at " + std::to_string(scl) +
                            " Hz from CCR = " + std::to_string(ccr) +
                            ", above 100 kHz (RM0090 27.6.8: Thigh = Tlow = CCR * "
                            "TPCLK1; DS792: fSCL at most 100 kHz)");
    }
    if ((b.trise & 0x3Fu) != freq + 1) {
        violation(kI2c, "clock set-up: TRISE = " + std::to_string(b.trise & 0x3Fu) +
                            ", standard mode wants FREQ + 1 = " + std::to_string(freq + 1) +
                            " (RM0090 27.6.9: 1000 ns / TPCLK1 + 1)");
    }
    b.bit_ns = scl == 0 ? 10'000 : (1'000'000'000ull + scl - 1) / scl;
    std::string wrong;
    for (int pin : {6, 9}) {
        const uint32_t moder = peek_register(GPIOB_BASE + offsetof(GPIO_TypeDef, MODER));
        const uint32_t otyper = peek_register(GPIOB_BASE + offsetof(GPIO_TypeDef, OTYPER));
        const uint32_t afr =
            peek_register(GPIOB_BASE + offsetof(GPIO_TypeDef, AFR) + (pin >= 8 ? 4u : 0u));
        const bool ok = ((moder >> (2 * pin)) & 3u) == 2u && ((otyper >> pin) & 1u) &&
                        ((afr >> (4 * (pin & 7))) & 0xFu) == 4u;
        if (!ok)
            wrong += std::string(wrong.empty() ? "" : ", ") + "PB" + std::to_string(pin);
    }
    if (!wrong.empty()) {
        violation(kI2c, "pins: " + wrong +
                            " not in AF4 open drain at START (SCL PB6, SDA PB9; "
                            "RM0090 8.3.2, 27.3; STM32F407 datasheet table 9)");
    }
    const std::string early = pins_switched_before_open_drain();
    if (!early.empty()) {
        violation(kI2c, "pins: " + early +
                            " switched to the alternate function before OTYPER made "
                            "them open drain: the bus was driven push-pull (RM0090 "
                            "8.3.2)");
    }
}

void on_event(uint64_t generation);

void schedule_in(uint64_t ns) {
    Bus& b = bus();
    b.event_ns = sim::now_ns() + ns;
    const uint64_t generation = ++b.generation;
    sim::at_ns(b.event_ns, [generation] { on_event(generation); });
}

void to_idle() {
    Bus& b = bus();
    b.phase = Phase::kIdle;
    b.sr1 &= ~(I2C_SR1_SB | I2C_SR1_ADDR | I2C_SR1_BTF | I2C_SR1_TXE | I2C_SR1_RXNE);
    b.sr2 = 0;
    b.shifting = false;
    b.dr_full = false;
    b.shift_full = false;
    b.stop_pending = false;
    b.event_ns = kNever;
    ++b.generation;
    codec().expecting_map = false;
}

// STOP or a repeated START, once nothing is on the wire.
void end_of_byte_conditions() {
    Bus& b = bus();
    if (b.stop_pending || b.start_pending)
        schedule_in(b.bit_ns);
}

void start_receive_byte() {
    Bus& b = bus();
    b.shifting = true;
    b.pos_ack = b.cr1 & I2C_CR1_ACK;
    schedule_in(9 * b.bit_ns);
}

void byte_done() {
    Bus& b = bus();
    b.shifting = false;
    if (b.phase == Phase::kTransmit) {
        codec_byte_written(b.shift);  // the codec ACKs every byte
        if (b.dr_full) {
            b.shift = b.dr;
            b.dr_full = false;
            b.shifting = true;
            b.sr1 |= I2C_SR1_TXE;
            schedule_in(9 * b.bit_ns);
            return;
        }
        b.sr1 |= I2C_SR1_BTF | I2C_SR1_TXE;
        end_of_byte_conditions();
        return;
    }
    // Receive. RM0090 27.6.1: ACK is the (N)ACK after the byte; with POS, the one
    // latched for the byte in the shift register.
    const bool ack = (b.cr1 & I2C_CR1_POS) ? b.pos_ack : (b.cr1 & I2C_CR1_ACK) != 0;
    const uint8_t value = read_register();
    b.last_acked = ack;
    if (!b.dr_full) {
        b.dr = value;
        b.dr_full = true;
        b.sr1 |= I2C_SR1_RXNE;
    } else {
        b.shift = value;
        b.shift_full = true;
        b.sr1 |= I2C_SR1_BTF;
    }
    if (b.stop_pending || b.start_pending || !ack) {
        end_of_byte_conditions();
        return;
    }
    if (!b.shift_full)
        start_receive_byte();
}

void generate_stop() {
    Bus& b = bus();
    if (b.phase == Phase::kReceive && b.last_acked) {
        violation(kI2c,
                  "last byte received with ACK before STOP: the master must NACK it; "
                  "clear ACK before the last byte (for one byte, before clearing "
                  "ADDR) (RM0090 27.3.3, master receiver)");
    }
    const bool keep_rx = b.phase == Phase::kReceive;
    const uint8_t dr = b.dr;
    const bool rx_full = b.dr_full;
    const uint8_t shift = b.shift;
    const bool shift_full = b.shift_full;
    b.cr1 &= ~I2C_CR1_STOP;
    to_idle();
    if (keep_rx) {
        // What was received stays readable after the STOP.
        b.dr = dr;
        b.dr_full = rx_full;
        b.shift = shift;
        b.shift_full = shift_full;
        if (rx_full)
            b.sr1 |= I2C_SR1_RXNE;
        if (shift_full)
            b.sr1 |= I2C_SR1_BTF;
    }
}

void on_event(uint64_t generation) {
    Bus& b = bus();
    if (generation != b.generation)
        return;
    b.event_ns = kNever;
    if (b.shifting) {
        if (b.phase == Phase::kAddress) {
            b.shifting = false;
            const bool read = b.shift & 1u;
            if (codec_acks_address(b.shift)) {
                b.phase = Phase::kAddressed;
                b.sr1 |= I2C_SR1_ADDR;
                b.sr2 = I2C_SR2_MSL | I2C_SR2_BUSY | (read ? 0u : I2C_SR2_TRA);
                codec().expecting_map = !read;
            } else {
                b.phase = Phase::kNacked;
                b.sr1 |= I2C_SR1_AF;
            }
            end_of_byte_conditions();
            return;
        }
        byte_done();
        return;
    }
    if (b.stop_pending) {
        generate_stop();
        if (b.start_pending)
            schedule_in(b.bit_ns);  // a START asked for meanwhile follows the STOP
        return;
    }
    if (b.start_pending) {
        b.start_pending = false;
        b.cr1 &= ~I2C_CR1_START;
        if (b.phase == Phase::kReceive && b.last_acked) {
            violation(kI2c,
                      "last byte received with ACK before a repeated START "
                      "(RM0090 27.3.3, master receiver)");
        }
        const uint8_t dr = b.dr;
        const bool rx_full = b.phase == Phase::kReceive && b.dr_full;
        to_idle();
        b.phase = Phase::kStarted;
        b.sr1 |= I2C_SR1_SB;
        b.sr2 = I2C_SR2_MSL | I2C_SR2_BUSY;
        b.sr1_read_after_sb = false;
        if (rx_full) {
            b.dr = dr;
            b.dr_full = true;
            b.sr1 |= I2C_SR1_RXNE;
        }
        return;
    }
}

void request_start() {
    Bus& b = bus();
    if (!b.setup_checked) {
        b.setup_checked = true;
        check_setup();
    }
    b.start_pending = true;
    if (b.phase == Phase::kIdle)
        b.phase = Phase::kStarting;
    // RM0090 27.3.3: the START goes out once BUSY is clear; here it waits for good.
    if (b.phase == Phase::kStarting && wire().busy)
        return;
    if (!b.shifting && b.event_ns == kNever)
        schedule_in(b.bit_ns);
}

void request_stop() {
    Bus& b = bus();
    if (b.phase == Phase::kIdle) {
        b.cr1 &= ~I2C_CR1_STOP;
        return;
    }
    if (b.phase == Phase::kTransmit && b.dr_full) {
        violation(kI2c, "STOP set while a byte is still in DR (TxE = 0): byte " + hex2(b.dr) +
                            " never goes out (RM0090 27.3.3 EV8_2: STOP once TxE = 1 "
                            "and BTF = 1)");
        b.dr_full = false;
    }
    b.stop_pending = true;
    // While ADDR is pending the STOP waits for the data phase (see addr_cleared).
    if (!b.shifting && b.event_ns == kNever && b.phase != Phase::kAddressed)
        schedule_in(b.bit_ns);
}

void write_dr(uint8_t value) {
    Bus& b = bus();
    switch (b.phase) {
        case Phase::kStarted:
            if (!b.sr1_read_after_sb) {
                violation(kI2c, "address " + hex2(value) +
                                    " written to DR before SR1 was read after SB "
                                    "(RM0090 27.3.3 EV5: SB is cleared by reading SR1, "
                                    "then writing DR)");
            }
            b.sr1 &= ~I2C_SR1_SB;
            b.phase = Phase::kAddress;
            b.shift = value;
            b.shifting = true;
            b.last_acked = false;
            schedule_in(9 * b.bit_ns);
            return;
        case Phase::kTransmit:
            b.sr1 &= ~I2C_SR1_BTF;
            if (!b.shifting) {
                b.shift = value;
                b.shifting = true;
                b.sr1 |= I2C_SR1_TXE;
                schedule_in(9 * b.bit_ns);
                return;
            }
            if (b.dr_full) {
                violation(kI2c, "DR written while TxE = 0: byte " + hex2(b.dr) +
                                    " overwritten by " + hex2(value) +
                                    " (RM0090 27.3.3 EV8: write DR when TxE = 1)");
            }
            b.dr = value;
            b.dr_full = true;
            b.sr1 &= ~I2C_SR1_TXE;
            return;
        case Phase::kAddressed:
            // SCL is held until ADDR is cleared; the byte waits in DR.
            violation(kI2c, "DR written (" + hex2(value) +
                                ") while ADDR is set: clear ADDR by reading SR1, "
                                "then SR2 (RM0090 27.3.3 EV6)");
            b.dr = value;
            b.dr_full = (b.sr2 & I2C_SR2_TRA) != 0;
            return;
        default:
            b.dr = value;  // nothing goes out (RM0090 27.6.5)
            return;
    }
}

uint8_t read_dr() {
    Bus& b = bus();
    if (!b.dr_full)
        return b.dr;
    const uint8_t value = b.dr;
    if (b.shift_full) {
        b.dr = b.shift;
        b.shift_full = false;
        b.sr1 &= ~I2C_SR1_BTF;
        if (b.phase == Phase::kReceive && b.last_acked && !b.stop_pending && !b.start_pending)
            start_receive_byte();
    } else {
        b.dr_full = false;
        b.sr1 &= ~I2C_SR1_RXNE;
    }
    return value;
}

// ADDR cleared by SR1 then SR2 (RM0090 27.6.7): the data phase begins.
void addr_cleared() {
    Bus& b = bus();
    b.sr1 &= ~I2C_SR1_ADDR;
    b.sr1_read_with_addr = false;
    if (b.sr2 & I2C_SR2_TRA) {
        b.phase = Phase::kTransmit;
        b.sr1 |= I2C_SR1_TXE;
        if (b.dr_full) {
            b.dr_full = false;
            write_dr(b.dr);
            return;
        }
        end_of_byte_conditions();
        return;
    }
    // A STOP set while ADDR was pending comes after this byte (RM0090 27.6.1 STOP).
    b.phase = Phase::kReceive;
    start_receive_byte();
}

class I2c1 final : public Peripheral {
  public:
    uint32_t read(uint32_t offset, uint32_t) override {
        Bus& b = bus();
        if (!i2c1_clocked())
            return 0;
        switch (offset) {
            case offsetof(I2C_TypeDef, CR1):
                return b.cr1;
            case offsetof(I2C_TypeDef, CR2):
                return b.cr2;
            case offsetof(I2C_TypeDef, OAR1):
                return b.oar1;
            case offsetof(I2C_TypeDef, OAR2):
                return b.oar2;
            case offsetof(I2C_TypeDef, DR):
                return read_dr();
            case offsetof(I2C_TypeDef, SR1):
                if (b.sr1 & I2C_SR1_SB)
                    b.sr1_read_after_sb = true;
                if (b.sr1 & I2C_SR1_ADDR)
                    b.sr1_read_with_addr = true;
                // Only events change SR1 while neither ADDR nor RxNE (which reads of SR2 and
                // DR clear) is set.
                if (!(b.sr1 & (I2C_SR1_ADDR | I2C_SR1_RXNE)) && b.event_ns != kNever)
                    sim::stable_until(b.event_ns);
                return b.sr1;
            case offsetof(I2C_TypeDef, SR2): {
                const uint32_t value = b.sr2 | (wire().busy ? I2C_SR2_BUSY : 0u);
                if ((b.sr1 & I2C_SR1_ADDR) && b.sr1_read_with_addr)
                    addr_cleared();
                else if (!(b.sr1 & I2C_SR1_ADDR) && b.event_ns != kNever)
                    sim::stable_until(b.event_ns);
                return value;
            }
            case offsetof(I2C_TypeDef, CCR):
                return b.ccr;
            case offsetof(I2C_TypeDef, TRISE):
                return b.trise;
            case offsetof(I2C_TypeDef, FLTR):
                return b.fltr;
            default:
                return 0;
        }
    }

    void write(uint32_t offset, uint32_t, uint32_t value) override {
        Bus& b = bus();
        if (!i2c1_clocked()) {
            violation(kI2c, "clock off: write of " + hex2(value) + " to I2C1 offset " +
                                hex2(offset) +
                                " while RCC APB1ENR I2C1EN = 0: ignored, as on the "
                                "chip (RM0090 7.3.13)");
            return;
        }
        switch (offset) {
            case offsetof(I2C_TypeDef, CR1):
                write_cr1(value & 0xFFFFu);
                break;
            case offsetof(I2C_TypeDef, CR2):
                b.cr2 = value & 0x1F3Fu;
                break;
            case offsetof(I2C_TypeDef, OAR1):
                b.oar1 = value;
                break;
            case offsetof(I2C_TypeDef, OAR2):
                b.oar2 = value;
                break;
            case offsetof(I2C_TypeDef, DR):
                write_dr(static_cast<uint8_t>(value));
                break;
            case offsetof(I2C_TypeDef, SR1):
                b.sr1 &= value | ~kSr1WriteZeroClears;
                break;
            case offsetof(I2C_TypeDef, CCR):
            case offsetof(I2C_TypeDef, TRISE):
                if (b.cr1 & I2C_CR1_PE) {
                    violation(kI2c,
                              std::string(offset == offsetof(I2C_TypeDef, CCR) ? "CCR" : "TRISE") +
                                  " written while PE = 1 (RM0090 27.6.8, 27.6.9: only while the "
                                  "I2C is disabled)");
                }
                (offset == offsetof(I2C_TypeDef, CCR) ? b.ccr : b.trise) = value & 0xFFFFu;
                break;
            case offsetof(I2C_TypeDef, FLTR):
                b.fltr = value;
                break;
            default:
                break;
        }
    }

  private:
    static void write_cr1(uint32_t value) {
        Bus& b = bus();
        if (value & I2C_CR1_SWRST) {
            const uint64_t generation = b.generation + 1;
            b = Bus{};
            b.generation = generation;
            b.cr1 = I2C_CR1_SWRST;
            wire().busy = !(wire().scl && wire().sda);
            return;
        }
        const bool was_enabled = b.cr1 & I2C_CR1_PE;
        const uint32_t rising = value & ~b.cr1;
        b.cr1 = (b.cr1 & (I2C_CR1_START | I2C_CR1_STOP)) | value;
        if (!(value & I2C_CR1_PE)) {
            // RM0090 27.6.1: PE = 0 releases the bus and clears the flags.
            b.cr1 &= ~(I2C_CR1_START | I2C_CR1_STOP);
            b.sr1 = 0;
            to_idle();
            b.start_pending = false;
            b.setup_checked = false;
            return;
        }
        if (!was_enabled)
            b.setup_checked = false;
        if (rising & I2C_CR1_START)
            request_start();
        if (rising & I2C_CR1_STOP)
            request_stop();
    }
};

I2c1 g_i2c1;

}  // namespace

void reset() {
    rule_reports().clear();
    Model& model = mdl();
    model.bus = Bus{};
    auto& c = model.codec;
    c.sink = nullptr;
    c.answers = true;
    codec_defaults(c);
    c.in_reset = !sim::pin_level(Port::D, 4);
    c.expecting_map = false;
    attach_peripheral(I2C1_BASE, kWindow, &g_i2c1);
    // The board's pull-ups on SCL and SDA.
    sim::set_input(Port::B, 6, true);
    sim::set_input(Port::B, 9, true);
    model.wire = Wire{};
    sim::add_pin_listener([](uint64_t, Port port, int pin, bool level) {
        if (port == Port::D && pin == 4)
            reset_pin(level);
        if (port == Port::B && (pin == 6 || pin == 9))
            line_changed(pin, level);
    });
    sim::i2s3::add_mclk_listener(mclk_changed);
}

void set_register_sink(std::function<void(uint8_t reg, uint8_t value)> sink) {
    codec().sink = std::move(sink);
}

void set_answers(bool answers) {
    codec().answers = answers;
}

void hold_sda_low(int pulses) {
    sim::InterruptsBlocked blocked;
    wire().hold = pulses;
    sim::set_input(Port::B, 9, false);
}

uint8_t register_value(uint8_t reg) {
    sim::InterruptsBlocked blocked;
    return codec().regs[reg & 0x7Fu];
}

bool powered_up() {
    sim::InterruptsBlocked blocked;
    return codec().powered && !codec().in_reset;
}

}  // namespace sim::cs43l22
