// The player's USB socket in the simulator: the transfer-level controller, or with --board-usb the
// board's own OTG FS driver over the register model of the core.
//
// Both put the same stick (image, quirks, faults) behind the port and follow the same
// plug schedule. The transfer-level controller moves audio time itself and calls the
// glue's step after every move; with the register model the clock moves by register
// accesses and polling jumps, and the framework's main-context hook calls the step.
#include <fstream>
#include <iterator>
#include <memory>

#include "otg_fs.h"
#include "run.h"
#include "sim/otgfs.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "sim/usb_controller.h"

namespace player_sim {
namespace {

struct BoardUsb {
    bool on = false;
    std::unique_ptr<sim::UsbStick> stick;
    size_t plugs_pending = 0;
    UsbStep step = nullptr;
};

BoardUsb& board_usb() {
    static BoardUsb b;
    return b;
}

void main_context_step() {
    board_usb().step(nullptr, sim::now_ns());
}

bool read_image(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open stick image " + path;
        return false;
    }
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (image.size() < 512) {
        error = "stick image " + path + " is smaller than one block";
        return false;
    }
    return true;
}

}  // namespace

bool usb_setup(bool board, const std::string& image_path, const sim::StickQuirks& quirks,
               UsbStep step, std::string& error) {
    const Run& r = run();
    BoardUsb& b = board_usb();
    b.on = board;
    if (!board) {
        sim::SimUsb& usb = sim::usb();
        usb.reset();
        if (!usb.insert_file(image_path, quirks, error)) {
            return false;
        }
        for (const auto& p : r.plugs) {
            if (p.plug) {
                usb.schedule_plug(p.at_ns);
            } else {
                usb.schedule_unplug(p.at_ns);
            }
        }
        usb.set_step_hook(step, nullptr);
        return true;
    }
    std::vector<uint8_t> image;
    if (!read_image(image_path, image, error)) {
        return false;
    }
    // SystemInit gives the crystal a fixed number of polls (about 0.3 ms at 16 MHz),
    // shorter than a real crystal's start-up; the OTG core needs the PLL, so this
    // crystal starts within them.
    sim::set_crystal_startup_ns(100'000);
    sim::otgfs::reset();
    b.stick = std::make_unique<sim::UsbStick>(std::move(image), quirks);
    sim::otgfs::insert(b.stick.get());
    b.plugs_pending = r.plugs.size();
    for (const auto& p : r.plugs) {
        const bool plug = p.plug;
        sim::at_ns(p.at_ns, [plug] {
            --board_usb().plugs_pending;
            if (plug) {
                sim::otgfs::plug();
            } else {
                sim::otgfs::unplug();
            }
        });
    }
    board::otg_fs_power_on();
    sim::set_board_controller(&board::otg_fs());
    b.step = step;
    sim::set_main_context_hook(&main_context_step);
    return true;
}

void usb_plug_now() {
    if (board_usb().on) {
        sim::otgfs::plug();
    } else {
        sim::usb().plug();
    }
}

bool usb_plugged() {
    return board_usb().on ? sim::otgfs::plugged() : sim::usb().plugged();
}

bool usb_events_pending() {
    return board_usb().on ? board_usb().plugs_pending > 0 : sim::usb().events_pending();
}

void usb_advance_ns(uint64_t ns) {
    if (board_usb().on) {
        sim::advance_ns(ns);
    } else {
        sim::usb().advance_ns(ns);
    }
}

}  // namespace player_sim
