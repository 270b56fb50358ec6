// The player's USB socket in the simulator: the transfer-level controller, or with --board-usb the
// board's own OTG FS driver over the register model of the core.
//
// Both put the same stick (image, quirks, faults) behind the port; the glue makes the plug
// schedule through usb_plug. The transfer-level controller moves audio time itself and calls the
// glue's step after every move; with the register model the clock moves by register
// accesses and polling jumps, and the framework's main-context hook calls the step.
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
    UsbStep step = nullptr;
};

BoardUsb& board_usb() {
    static BoardUsb b;
    return b;
}

void main_context_step() {
    board_usb().step(nullptr, sim::now_ns());
}

}  // namespace

bool usb_setup(bool board, const std::string& image_path, const sim::StickQuirks& quirks,
               UsbStep step, std::string& error) {
    BoardUsb& b = board_usb();
    b.on = board;
    if (!board) {
        sim::SimUsb& usb = sim::usb();
        usb.reset();
        if (!usb.insert_file(image_path, quirks, error)) {
            return false;
        }
        usb.set_step_hook(step, nullptr);
        return true;
    }
    // Read block by block, as at the transfer level: an image may be far bigger than memory.
    std::unique_ptr<sim::UsbStick> stick = sim::UsbStick::open_file(image_path, quirks, error);
    if (!stick) {
        return false;
    }
    // SystemInit gives the crystal a fixed number of polls (about 0.3 ms at 16 MHz),
    // shorter than a real crystal's start-up; the OTG core needs the PLL, so this
    // crystal starts within them.
    sim::set_crystal_startup_ns(100'000);
    sim::otgfs::reset();
    b.stick = std::move(stick);
    sim::otgfs::insert(b.stick.get());
    board::otg_fs_power_on();
    sim::set_board_controller(&board::otg_fs());
    b.step = step;
    sim::set_main_context_hook(&main_context_step);
    return true;
}

void usb_plug(bool plug) {
    if (board_usb().on) {
        plug ? sim::otgfs::plug() : sim::otgfs::unplug();
    } else {
        plug ? sim::usb().plug() : sim::usb().unplug();
    }
}

bool usb_plugged() {
    return board_usb().on ? sim::otgfs::plugged() : sim::usb().plugged();
}

void usb_advance_ns(uint64_t ns) {
    if (board_usb().on) {
        sim::advance_ns(ns);
    } else {
        sim::usb().advance_ns(ns);
    }
}

sim::UsbStick& usb_stick() {
    return board_usb().on ? *board_usb().stick : *sim::usb().stick();
}

}  // namespace player_sim
