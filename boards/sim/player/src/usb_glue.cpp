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
#include "stm32f4xx.h"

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
        // The display's counted waits move the clock outside the controller's moves.
        board_usb().step = step;
        sim::add_main_context_hook(&main_context_step);
        return true;
    }
    // The image's blocks are read from the file as the driver asks for them, as at the
    // transfer level: a big image costs no more than a small one, and the file is never written.
    std::unique_ptr<sim::UsbStick> stick = sim::UsbStick::open_file(image_path, quirks, error);
    if (!stick) {
        return false;
    }
    sim::otgfs::reset();
    b.stick = std::move(stick);
    sim::otgfs::insert(b.stick.get());
    board::otg_fs_power_on();
    sim::attach_interrupt(OTG_FS_IRQn, &board::otg_fs_interrupt);
    sim::set_board_controller(&board::otg_fs());
    b.step = step;
    sim::add_main_context_hook(&main_context_step);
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
