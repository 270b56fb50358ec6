// Test bench for the host stack: the firmware's globals, a simulated stick, and bounded stepping.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim/usb_controller.h"
#include "usbh_core.h"
#include "usbh_msc_core.h"
#include "usbh_usr.h"

namespace usbtest {

inline std::string fixture_dir() { return USB_TEST_FIXTURES; }

inline std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline const std::vector<uint8_t>& stick_image() {
    static const std::vector<uint8_t> image = slurp(fixture_dir() + "/stick.img");
    return image;
}

// A fresh host and the test stick with the given quirks, plugged in at time 0.
inline void start(const std::vector<std::string>& quirks, const std::vector<uint8_t>& image = stick_image()) {
    sim::StickQuirks q;
    for (const std::string& text : quirks) {
        std::string error;
        ASSERT_TRUE(sim::parse_quirk(text, q, error)) << error;
    }
    sim::usb().reset();
    sim::usb().insert(image, q);
    sim::usb().plug();
    enum_done = 0;
    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);
}

inline constexpr uint32_t kMaxCalls = 400'000;
inline constexpr uint64_t kMaxNs = 10'000'000'000ull;  // 10 s of virtual time

struct Steps {
    uint32_t calls;
    uint64_t elapsed_ns;
    bool reached;
};

// Steps USBH_Process until `done()` holds, the host stops, or the bounds run out.
template <typename Done>
Steps process_until(Done done) {
    const uint64_t t0 = sim::usb().now_ns();
    Steps r{0, 0, false};
    while (r.calls < kMaxCalls && sim::usb().now_ns() - t0 < kMaxNs) {
        if (done()) {
            r.reached = true;
            break;
        }
        USBH_Process(&USB_OTG_Core, &USB_Host);
        ++r.calls;
        if (USB_Host.state == usbh::HostState::kStopped) break;
    }
    r.elapsed_ns = sim::usb().now_ns() - t0;
    return r;
}

inline Steps process_until_mounted() {
    return process_until([] { return enum_done >= 2; });
}

}  // namespace usbtest
