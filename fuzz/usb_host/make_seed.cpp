// Records seeds for usb_host_fuzz: the simulated stick's answers to a bring-up and one read, in the fuzzer's script format.
//
// make_seed OUT [QUIRK...]: runs the host stack against the simulated stick (an
// all-zero 128-block image with the given quirks), turns every transaction's
// outcome into the scripted device's bytes and writes them, mode byte first, to OUT.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/usb_controller.h"
#include "usbh_core.h"
#include "usbh_msc_core.h"

USB_OTG_CORE_HANDLE USB_OTG_Core;
USBH_HOST USB_Host;

namespace {

// Passes everything to the simulated controller and writes down what the device did.
class Recorder final : public usbh::HostController {
public:
    explicit Recorder(sim::SimUsb& inner) : inner_(inner) {}
    std::vector<uint8_t> script{1};

    bool port_connected() override { return inner_.port_connected(); }
    bool port_take_disconnect() override { return inner_.port_take_disconnect(); }
    void port_reset(bool drive) override { inner_.port_reset(drive); }
    usbh::Speed port_speed() override { return inner_.port_speed(); }
    bool port_enabled() override { return inner_.port_enabled(); }
    void port_power(bool on) override { inner_.port_power(on); }
    bool port_overcurrent() override { return inner_.port_overcurrent(); }
    uint32_t frame_ms() override { return inner_.frame_ms(); }
    bool open_pipe(uint8_t pipe, const usbh::PipeConfig& config) override { return inner_.open_pipe(pipe, config); }
    void reset_toggle(uint8_t pipe) override { inner_.reset_toggle(pipe); }
    bool submit(uint8_t pipe, usbh::Token token, uint8_t* buffer, uint32_t length) override {
        pipes_[pipe] = Pipe{token, buffer, 0};
        return inner_.submit(pipe, token, buffer, length);
    }
    usbh::XferResult poll(uint8_t pipe, uint32_t& actual) override {
        const usbh::XferResult r = inner_.poll(pipe, actual);
        Pipe& p = pipes_[pipe];
        switch (r) {
        case usbh::XferResult::kNak: script.push_back(0); break;
        case usbh::XferResult::kStall: script.push_back(1); break;
        case usbh::XferResult::kError:
        case usbh::XferResult::kTimeout: script.push_back(2); break;
        case usbh::XferResult::kBusy:
        case usbh::XferResult::kAck:
            if (p.token == usbh::Token::kIn) {
                script.push_back(3);
                script.push_back(static_cast<uint8_t>(actual - p.seen));
                script.insert(script.end(), p.buffer + p.seen, p.buffer + actual);
            } else if (r == usbh::XferResult::kAck) {
                script.push_back(3);  // the scripted device takes an OUT whole
            }
            break;
        }
        p.seen = actual;
        return r;
    }
    void cancel(uint8_t pipe) override { inner_.cancel(pipe); }

private:
    struct Pipe {
        usbh::Token token = usbh::Token::kIn;
        uint8_t* buffer = nullptr;
        uint32_t seen = 0;
    };
    sim::SimUsb& inner_;
    Pipe pipes_[usbh::kPipeCount];
};

const USBH_Usr_cb_TypeDef kNoEvents = {};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_seed OUT [QUIRK...]\n");
        return 2;
    }
    sim::StickQuirks quirks;
    for (int i = 2; i < argc; ++i) {
        std::string error;
        if (!sim::parse_quirk(argv[i], quirks, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    sim::SimUsb& usb = sim::usb();
    usb.insert(std::vector<uint8_t>(128 * 512, 0), quirks);
    usb.plug();
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &kNoEvents);
    Recorder recorder(usb);
    USB_OTG_Core.controller = &recorder;
    for (int i = 0; i < 200000 && !usbh::msc_ready(USB_OTG_Core, USB_Host); ++i) {
        USBH_Process(&USB_OTG_Core, &USB_Host);
    }
    static uint8_t blocks[4 * 512];
    usbh::msc_read(USB_OTG_Core, USB_Host, 0, 4, blocks);

    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    std::fwrite(recorder.script.data(), 1, recorder.script.size(), out);
    std::fclose(out);
    // A stick the class gives up on for its size or its blocks is a bring-up seed too.
    const bool refused = USB_Host.msc.refusal == usbh::MscRefusal::kTooLarge ||
                         USB_Host.msc.refusal == usbh::MscRefusal::kBlockSize;
    return usbh::msc_ready(USB_OTG_Core, USB_Host) || refused ? 0 : 1;
}
