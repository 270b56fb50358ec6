// From QEMU log lines to the display (see decoder.h).
#include "decoder.h"

#include <cstdio>

#include "stm32f4/device.h"

namespace lcdlog {
namespace {

// A log without exec lines has no times: the changes are then replayed this far
// apart, after the power-on wait, enough for any instruction, so that the text can
// still be read back (and no timing is judged).
constexpr uint64_t kUntimedStartNs = 1'000'000'000;
constexpr uint64_t kUntimedStepNs = 5'000'000;

}  // namespace

namespace {

// QEMU's GPIO placeholder reads 0, so a read-modify-write of a configuration
// register stores only the fields the firmware meant to change (those of the pin
// being set up) and zeroes the rest. On the chip the other fields keep their
// values: merge field by field, a field written non-zero taking that value.
// (A pin set back to mode 0 or pull 0 is therefore not seen; charshow never does.)
uint32_t merge_fields(uint32_t old_value, uint32_t written) {
    uint32_t out = old_value;
    for (int field = 0; field < 16; ++field) {
        const uint32_t mask = 3u << (2 * field);
        if ((written & mask) != 0) {
            out = (out & ~mask) | (written & mask);
        }
    }
    return out;
}

}  // namespace

bool GpioPort::access(const DeviceAccess& a) {
    if (!a.write) {
        return false;
    }
    const uint16_t before = levels();
    switch (a.offset) {
        case offsetof(GPIO_TypeDef, MODER):
            moder_ = merge_fields(moder_, a.value);
            break;
        case offsetof(GPIO_TypeDef, PUPDR):
            pupdr_ = merge_fields(pupdr_, a.value);
            break;
        case offsetof(GPIO_TypeDef, ODR):
            odr_ = static_cast<uint16_t>(a.value);
            break;
        case offsetof(GPIO_TypeDef, BSRRL):
            // A 32-bit store here is the whole BSRR: set in the low half, reset in the high.
            odr_ = static_cast<uint16_t>(odr_ | (a.value & 0xFFFFu));
            if (a.size == 4) {
                odr_ = static_cast<uint16_t>(odr_ & ~(a.value >> 16));
            }
            break;
        case offsetof(GPIO_TypeDef, BSRRH):
            odr_ = static_cast<uint16_t>(odr_ & ~a.value);
            break;
        default:
            break;
    }
    return levels() != before;
}

uint16_t GpioPort::levels() const {
    uint16_t out = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const uint32_t mode = (moder_ >> (2 * pin)) & 3u;
        const uint32_t pull = (pupdr_ >> (2 * pin)) & 3u;
        const bool level = mode == 1 ? ((odr_ >> pin) & 1u) != 0 : pull == 1;
        out = static_cast<uint16_t>(out | (level ? 1u << pin : 0u));
    }
    return out;
}

Decoder::Decoder(DecoderOptions options)
    : options_(std::move(options)),
      lcd_(std::make_unique<sim::lcd::Hd44780>(options_.profile)),
      wiring_(*lcd_),
      reader_([this](const DeviceAccess& a) { on_access(a); }),
      untimed_ns_(kUntimedStartNs) {
    lcd_->on_violation([this](const sim::lcd::Violation& v) {
        if (reader_.has_timing()) {
            std::fprintf(stderr, "%s\n", v.text().c_str());
        }
    });
}

uint64_t Decoder::to_ns(uint64_t ticks) const {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * 1'000'000'000u) /
                                 options_.core_hz);
}

void Decoder::on_access(const DeviceAccess& a) {
    if (a.device != options_.port || !a.write) {
        return;
    }
    ++port_writes_;
    if (!port_.access(a)) {
        return;
    }
    const uint64_t ticks = options_.count_cycles ? a.cycles : a.instructions;
    uint64_t t = to_ns(ticks);
    if (!reader_.has_timing()) {
        untimed_ns_ += kUntimedStepNs;
        t = untimed_ns_;
    }
    last_change_ns_ = t;
    last_change_ticks_ = ticks;
    ++pin_changes_;
    wiring_.levels(t, port_.levels());
    if (listener_) {
        listener_(t, port_.levels());
    }
}

}  // namespace lcdlog
