// libFuzzer target: device answers the host stack must survive (descriptors, CSW, sense, capacity, whole bring-ups).
//
// Input byte 0 picks the mode. Even: every parser runs over the rest of the input.
// Odd: the rest drives a scripted device behind a fake controller; each transaction
// takes its handshake and IN data from the input, and the device falls silent and
// goes away when the input ends. The host is stepped to readiness and then asked
// for blocks; nothing may crash, hang or write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "usbh/wire.h"
#include "usbh_core.h"
#include "usbh_msc_core.h"

USB_OTG_CORE_HANDLE USB_OTG_Core;
USBH_HOST USB_Host;

namespace {

class ScriptedController final : public usbh::HostController {
public:
    void load(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
        pos_ = 0;
        ms_ = 0;
        for (Pipe& p : pipes_) p = Pipe{};
    }
    bool exhausted() const { return pos_ >= size_; }

    bool port_connected() override { return !exhausted(); }
    bool port_take_disconnect() override { return false; }
    void port_reset(bool) override {}
    usbh::Speed port_speed() override { return usbh::Speed::kFull; }
    bool port_enabled() override { return true; }
    void port_power(bool) override {}
    bool port_overcurrent() override { return false; }
    uint32_t frame_ms() override { return ++ms_; }
    bool open_pipe(uint8_t pipe, const usbh::PipeConfig& config) override {
        if (pipe >= usbh::kPipeCount) return false;
        pipes_[pipe] = Pipe{};
        pipes_[pipe].mps = config.max_packet == 0 ? 8 : config.max_packet;
        return true;
    }
    void reset_toggle(uint8_t) override {}
    bool submit(uint8_t pipe, usbh::Token token, uint8_t* buffer, uint32_t length) override {
        if (pipe >= usbh::kPipeCount) return false;
        pipes_[pipe] = Pipe{true, token, buffer, length, 0, pipes_[pipe].mps};
        return true;
    }
    usbh::XferResult poll(uint8_t pipe, uint32_t& actual) override {
        if (pipe >= usbh::kPipeCount || !pipes_[pipe].armed) return usbh::XferResult::kError;
        Pipe& p = pipes_[pipe];
        ms_ += 1;
        actual = p.done;
        if (exhausted()) return end(p, usbh::XferResult::kError);
        const uint8_t choice = next();
        switch (choice & 7) {
        case 0:
            return usbh::XferResult::kNak;
        case 1:
            return end(p, usbh::XferResult::kStall);
        case 2:
            return end(p, usbh::XferResult::kError);
        default:
            break;
        }
        if (p.token != usbh::Token::kIn) {
            p.done = p.length;
            actual = p.done;
            return end(p, usbh::XferResult::kAck);
        }
        // One packet: up to mps bytes, but the buffer bounds what arrives.
        uint32_t n = next() % (p.mps + 1u);
        if (n > p.length - p.done) n = p.length - p.done;
        for (uint32_t i = 0; i < n; ++i) p.buffer[p.done + i] = next();
        p.done += n;
        actual = p.done;
        if (p.done == p.length || n < p.mps) return end(p, usbh::XferResult::kAck);
        return usbh::XferResult::kBusy;
    }
    void cancel(uint8_t pipe) override {
        if (pipe < usbh::kPipeCount) pipes_[pipe].armed = false;
    }

private:
    struct Pipe {
        bool armed = false;
        usbh::Token token = usbh::Token::kIn;
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        uint32_t done = 0;
        uint16_t mps = 8;
    };
    uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
    usbh::XferResult end(Pipe& p, usbh::XferResult r) {
        p.armed = false;
        return r;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    uint32_t ms_ = 0;
    Pipe pipes_[usbh::kPipeCount];
};

ScriptedController controller;

const USBH_Usr_cb_TypeDef kNoEvents = {};

void parsers(const uint8_t* p, size_t n) {
    uint8_t mps = 0;
    usbh::parse_device_descriptor_head(p, n, mps);
    usbh::DeviceDescriptor d{};
    usbh::parse_device_descriptor(p, n, d);
    uint16_t total = 0;
    uint8_t value = 0;
    usbh::parse_config_head(p, n, total, value);
    usbh::MscInterface m{};
    usbh::find_msc_interface(p, n, m);
    usbh::Csw csw{};
    const uint32_t tag = n >= 4 ? usbh::get_le32(p) : 0;
    usbh::check_csw(p, n, tag, 4096, csw);
    usbh::Sense s{};
    usbh::parse_sense(p, n, s);
    usbh::Capacity c{};
    usbh::parse_capacity(p, n, c);
}

void scripted_device(const uint8_t* p, size_t n) {
    controller.load(p, n);
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &kNoEvents);
    for (int i = 0; i < 20000 && !controller.exhausted(); ++i) {
        USBH_Process(&USB_OTG_Core, &USB_Host);
        if (usbh::msc_ready(USB_OTG_Core, USB_Host) || USB_Host.state == usbh::HostState::kStopped) break;
    }
    static uint8_t blocks[4 * 512 + 16];
    const uint32_t count = USB_Host.msc.block_count;
    if (usbh::msc_ready(USB_OTG_Core, USB_Host) && count > 0) {
        std::memset(blocks + 4 * 512, 0xA5, 16);
        usbh::msc_read(USB_OTG_Core, USB_Host, 0, count < 4 ? count : 4, blocks);
        for (int i = 0; i < 16; ++i) {
            if (blocks[4 * 512 + i] != 0xA5) __builtin_trap();  // wrote past the request
        }
    }
    USBH_Process(&USB_OTG_Core, &USB_Host);
}

}  // namespace

usbh::HostController& usbh::board_controller(uint8_t) { return controller; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        parsers(data + 1, size - 1);
    } else {
        scripted_device(data + 1, size - 1);
    }
    return 0;
}
