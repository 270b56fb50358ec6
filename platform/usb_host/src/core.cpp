// Host core: attach, reset and enumeration state machine, control transfers, detach.
#include <cstring>

#include "usbh_core.h"

namespace usbh {
namespace {

// An event left null in the callback table is skipped here, but the table pointer itself must be
// valid, since callers read the entry through it. Handlers run synchronously inside the step that
// raises them.
void notify(void (*event)()) {
    if (event != nullptr) event();
}

// Returns with the reset still driven. process_step measures the hold from this stamp and releases
// it, so nothing blocks meanwhile.
void start_port_reset(HostController& hc, USBH_HOST& host) {
    hc.port_reset(true);
    host.timer_ms = hc.frame_ms();
    host.state = HostState::kResetHold;
}

// Reopened whenever the address or the endpoint 0 packet size changes, because the pipe carries
// both as settings. Update host.device first, then call this.
void open_control_pipe(HostController& hc, USBH_HOST& host) {
    hc.open_pipe(kPipeControl, PipeConfig{host.device.address, 0, EpType::kControl, host.device.max_packet0,
                                          host.device.speed});
}

// The descriptor type goes in the high byte of the value field and index 0 in the low byte. The
// answer overwrites config_buffer, so an earlier descriptor has to be parsed before the next one
// is requested.
void get_descriptor(USBH_HOST& host, uint8_t type, uint16_t length) {
    control_start(host, SetupPacket{0x80, kReqGetDescriptor, static_cast<uint16_t>(type << 8), 0, length},
                  host.config_buffer);
}

// Starts over from a port reset rather than repeating the failed request, because the device may
// be left half addressed. The counter is raised before the test: with a limit of 3, the first two
// failures reset the port and the third stops the host until a detach.
void enumeration_failed(HostController& hc, USBH_HOST& host) {
    if (++host.enum_attempts < kEnumAttempts) {
        start_port_reset(hc, host);
        return;
    }
    host.state = HostState::kStopped;
    notify(host.usr_cb->UnrecoveredError);
}

// EnumerationDone is raised before the class has accepted the device, so it may be followed
// directly by DeviceNotSupported. On success the class's Init has only begun its bring-up; its
// Process, called from kClass, finishes it.
void configured(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    notify(host.usr_cb->EnumerationDone);
    if (host.class_cb->Init(&core, &host) != USBH_OK) {
        host.state = HostState::kStopped;
        notify(host.usr_cb->DeviceNotSupported);
        return;
    }
    host.state = HostState::kClass;
}

// Walks enum_state one control transfer at a time. Each finished request is parsed and the next
// one armed in the same call; a refused parse breaks out of the switch to the common failure at
// the end. kAddressRecovery is handled first because no transfer is pending then, and control_step
// would report a failure for an idle one.
void enumerate_step(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    HostController& hc = *core.controller;
    if (host.enum_state == EnumState::kAddressRecovery) {
        // The stamp may fall late within a frame, so a difference of 2 can mean little more than 1
        // ms. Waiting until the difference exceeds the limit guarantees the full time.
        if (hc.frame_ms() - host.timer_ms <= kAddressRecoveryMs) return;
        // The device takes its new address only after the status stage of SET_ADDRESS, so the pipe
        // keeps the old address until that transfer and the recovery time are over.
        host.device.address = kDeviceAddress;
        open_control_pipe(hc, host);
        host.enum_state = EnumState::kDeviceFull;
        get_descriptor(host, kDescDevice, 18);
        return;
    }

    const StepResult r = control_step(core, host);
    if (r == StepResult::kBusy) return;
    if (r != StepResult::kDone) {
        enumeration_failed(hc, host);
        return;
    }
    const uint32_t got = host.control.actual;
    switch (host.enum_state) {
    case EnumState::kDeviceHead: {
        uint8_t mps = 0;
        if (!parse_device_descriptor_head(host.config_buffer, got, mps)) break;
        host.device.max_packet0 = mps;
        // The first request ran with a provisional packet size of 8; later ones need the size the
        // device has just reported.
        open_control_pipe(hc, host);
        host.enum_state = EnumState::kSetAddress;
        control_start(host, SetupPacket{0x00, kReqSetAddress, kDeviceAddress, 0, 0}, nullptr);
        return;
    }
    case EnumState::kSetAddress:
        host.timer_ms = hc.frame_ms();
        host.enum_state = EnumState::kAddressRecovery;
        return;
    case EnumState::kDeviceFull: {
        DeviceDescriptor d{};
        if (!parse_device_descriptor(host.config_buffer, got, d)) break;
        host.device.vendor_id = d.vendor_id;
        host.device.product_id = d.product_id;
        host.enum_state = EnumState::kConfigHead;
        get_descriptor(host, kDescConfiguration, 9);
        return;
    }
    case EnumState::kConfigHead: {
        uint16_t total = 0;
        if (!parse_config_head(host.config_buffer, got, total, host.device.config_value)) break;
        // A configuration longer than our buffer is read in part; the walk over it
        // stays inside what arrived.
        if (total > kConfigBufferSize) total = kConfigBufferSize;
        host.enum_state = EnumState::kConfigFull;
        get_descriptor(host, kDescConfiguration, total);
        return;
    }
    case EnumState::kConfigFull:
        // Records what arrived, which may be less than was asked for, so that later parsing stays
        // within valid bytes.
        host.device.config_length = static_cast<uint16_t>(got);
        host.device.has_msc = find_msc_interface(host.config_buffer, got, host.device.msc);
        host.enum_state = EnumState::kSetConfiguration;
        // Sent even when no mass-storage interface was found. The refusal comes later, when the
        // class's Init sees has_msc.
        control_start(host, SetupPacket{0x00, kReqSetConfiguration, host.device.config_value, 0, 0}, nullptr);
        return;
    case EnumState::kSetConfiguration:
        configured(core, host);
        return;
    case EnumState::kAddressRecovery:
        return;
    }
    enumeration_failed(hc, host);
}

void cancel_all(HostController& hc) {
    for (uint8_t pipe = 0; pipe < kPipeCount; ++pipe) hc.cancel(pipe);
}

// Stops the pipes before the class state is dropped, because transfers in flight may still point
// into buffers held there. The disconnect event comes last, so its handler already sees the new
// state and an empty device record.
void detach(USB_OTG_CORE_HANDLE& core, USBH_HOST& host, HostState next) {
    HostController& hc = *core.controller;
    cancel_all(hc);
    // Tested before the state is overwritten. A device lost during debounce, reset or enumeration
    // has not reached the class, so DeInit is skipped for it.
    if (host.state == HostState::kClass || host.state == HostState::kReady || host.state == HostState::kStopped) {
        host.class_cb->DeInit(&core, &host);
    }
    host.state = next;
    host.gone = false;
    host.device = DeviceInfo{};
    host.control = ControlXfer{};
    notify(host.usr_cb->DeviceDisconnected);
}

}  // namespace

// Polls a pipe under an inactivity limit, not a limit on the whole transfer: any change in the
// byte count restarts the clock, so a long but moving transfer can outlast timeout_ms. The caller
// keeps both progress variables between calls and sets them when it submits. The unsigned
// difference stays right when the frame counter wraps.
XferResult wait_step(HostController& hc, uint8_t pipe, uint32_t timeout_ms, uint32_t& last_progress_ms,
                     uint32_t& last_actual, uint32_t& actual) {
    const XferResult r = hc.poll(pipe, actual);
    if (r != XferResult::kBusy && r != XferResult::kNak) return r;
    const uint32_t now = hc.frame_ms();
    if (actual != last_actual) {
        last_actual = actual;
        last_progress_ms = now;
        return r;
    }
    if (now - last_progress_ms >= timeout_ms) {
        hc.cancel(pipe);
        return XferResult::kTimeout;
    }
    return r;
}

// Skips one wait when the last USBH_Process changed a state, since the follow-up work may have no
// interrupt coming to announce it. Clearing the flag lets the next call sleep unless another step
// sets it again.
void wait_for_event(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    if (host.moved) {
        host.moved = false;
        return;
    }
    if (core.controller != nullptr) core.controller->wait_for_event();
}

// Latches the loss in host.gone, so a quick replug in the middle of a command cannot make the old
// device look present again. The latch holds until detach or the return from kPortOff clears it.
// The controller must be set.
bool device_gone(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    if (host.gone) return true;
    HostController& hc = *core.controller;
    if (hc.port_take_disconnect() || !hc.port_connected() || hc.port_overcurrent())
        host.gone = true;
    return host.gone;
}

// Prepares the one control transfer shared by enumeration, the class and halt recovery, so a new
// start discards whatever was pending. The setup packet is encoded into host.control, but data is
// kept as a pointer and must outlive the transfer.
void control_start(USBH_HOST& host, const SetupPacket& setup, uint8_t* data) {
    ControlXfer& c = host.control;
    encode_setup(setup, c.setup);
    c.data = data;
    c.length = setup.length;
    c.data_in = (setup.request_type & 0x80) != 0;
    c.stage = CtrlStage::kSetup;
    c.armed = false;
    c.actual = 0;
}

namespace {

// Resets the progress clock per stage, so each stage gets its own timeout. A refused submit leaves
// the transfer idle, and further steps then fail instead of polling a pipe with nothing on it.
StepResult control_submit(HostController& hc, ControlXfer& c, CtrlStage stage, Token token, uint8_t* buffer,
                          uint32_t length) {
    c.stage = stage;
    c.last_actual = 0;
    c.last_progress_ms = hc.frame_ms();
    if (!hc.submit(kPipeControl, token, buffer, length)) {
        c.stage = CtrlStage::kIdle;
        return StepResult::kFail;
    }
    return StepResult::kBusy;
}

}  // namespace

// Advances at most one stage per call: setup, data if the length is not zero, then status. Any
// end, good or bad, returns the stage to kIdle, so the result is reported once and the next call
// fails until control_start runs again.
StepResult control_step(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    HostController& hc = *core.controller;
    ControlXfer& c = host.control;
    if (c.stage == CtrlStage::kIdle) return StepResult::kFail;

    // Armed on the first step, so that starting a transfer needs no controller.
    if (!c.armed) {
        c.armed = true;
        return control_submit(hc, c, CtrlStage::kSetup, Token::kSetup, c.setup, 8);
    }

    uint32_t actual = 0;
    const XferResult r = wait_step(hc, kPipeControl, kControlTimeoutMs, c.last_progress_ms, c.last_actual, actual);
    if (r == XferResult::kBusy || r == XferResult::kNak) return StepResult::kBusy;
    if (r == XferResult::kStall) {
        c.stage = CtrlStage::kIdle;
        return StepResult::kStall;
    }
    if (r != XferResult::kAck) {
        c.stage = CtrlStage::kIdle;
        return StepResult::kFail;
    }

    switch (c.stage) {
    case CtrlStage::kSetup:
        if (c.length > 0) {
            return control_submit(hc, c, CtrlStage::kData, c.data_in ? Token::kIn : Token::kOut, c.data, c.length);
        }
        return control_submit(hc, c, CtrlStage::kStatus, Token::kIn, nullptr, 0);
    case CtrlStage::kData:
        c.actual = actual;
        // The status stage runs opposite to the data: reading a descriptor ends with an OUT, while
        // a request without data, such as SET_ADDRESS, ends with an IN.
        return control_submit(hc, c, CtrlStage::kStatus, c.data_in ? Token::kOut : Token::kIn, nullptr, 0);
    case CtrlStage::kStatus:
        c.stage = CtrlStage::kIdle;
        return StepResult::kDone;
    case CtrlStage::kIdle:
        break;
    }
    return StepResult::kFail;
}

}  // namespace usbh

using namespace usbh;

void USBH_Init(USB_OTG_CORE_HANDLE* core, uint8_t core_id, USBH_HOST* host, const USBH_Class_cb_TypeDef* class_cb,
               const USBH_Usr_cb_TypeDef* usr_cb) {
    core->core_id = core_id;
    core->controller = &board_controller(core_id);
    std::memset(static_cast<void*>(host), 0, sizeof(*host));
    host->class_cb = class_cb;
    host->usr_cb = usr_cb;
    host->state = HostState::kIdle;
    core->controller->port_power(true);
    notify(usr_cb->Init);
}

namespace {

// Where the state machines stand: a step that changes it has more to do at once (a
// transfer that is armed on the next step, a command that follows another).
struct StepMark {
    HostState state;
    EnumState enum_state;
    CtrlStage control_stage;
    // Needed because the first control_step submits the setup packet while the stage stays kSetup;
    // only this flag shows that something moved.
    bool control_armed;
    MscStage msc_stage;
    BotStage bot_stage;
    bool sensing;
    bool operator==(const StepMark&) const = default;
};

// A state that can leave follow-up work without an interrupt must be listed here, or
// wait_for_event may sleep although the next step is due.
StepMark mark_of(const USBH_HOST& host) {
    return StepMark{host.state,          host.enum_state, host.control.stage, host.control.armed,
                    host.msc.stage,      host.msc.bot.stage, host.msc.sensing};
}

void process_step(USB_OTG_CORE_HANDLE* core, USBH_HOST* host);

}  // namespace

void USBH_Process(USB_OTG_CORE_HANDLE* core, USBH_HOST* host) {
    if (core->controller == nullptr) return;
    const StepMark before = mark_of(*host);
    process_step(core, host);
    host->moved = !(mark_of(*host) == before);
}

namespace {

// Overcurrent is tested first: device_gone counts it as a loss too and would lead to kIdle with
// the port still powered. The loss check comes before the switch, so no state acts on a device
// that has left.
void process_step(USB_OTG_CORE_HANDLE* core, USBH_HOST* host) {
    HostController& hc = *core->controller;
    const uint32_t now = hc.frame_ms();
    if (host->state != HostState::kPortOff && hc.port_overcurrent()) {
        // The stick draws too much: cut its power, and treat what is there afterwards
        // as a new device.
        detach(*core, *host, HostState::kPortOff);
        hc.port_power(false);
        host->timer_ms = now;
        return;
    }
    if (host->state != HostState::kIdle && host->state != HostState::kPortOff &&
        device_gone(*core, *host)) {
        detach(*core, *host, HostState::kIdle);
        return;
    }
    switch (host->state) {
    case HostState::kIdle:
        if (hc.port_connected()) {
            // Takes any disconnect noted before this attach; left pending, it would make
            // device_gone drop the new device on the next step.
            hc.port_take_disconnect();
            host->timer_ms = now;
            host->state = HostState::kDebounce;
            notify(host->usr_cb->DeviceAttached);
        }
        break;
    case HostState::kDebounce:
        if (now - host->timer_ms >= kDebounceMs) {
            host->enum_attempts = 0;
            start_port_reset(hc, *host);
        }
        break;
    case HostState::kResetHold:
        if (now - host->timer_ms > kResetHoldMs) {
            hc.port_reset(false);
            host->timer_ms = now;
            host->state = HostState::kResetRecovery;
        }
        break;
    case HostState::kResetRecovery:
        if (!hc.port_enabled()) {
            // Timed from the release of the reset. A port that does not enable counts as a failed
            // attempt and is reset again while attempts remain.
            if (now - host->timer_ms >= kPortEnableTimeoutMs)
                enumeration_failed(hc, *host);
            break;
        }
        if (now - host->timer_ms > kResetRecoveryMs) {
            if (hc.port_speed() != Speed::kFull) {
                // Mass storage is full speed; a low-speed device is not ours.
                host->state = HostState::kStopped;
                notify(host->usr_cb->DeviceNotSupported);
                break;
            }
            // A reset puts the device back at the default address, so what an earlier attempt
            // learned no longer holds.
            host->device = DeviceInfo{};
            host->device.speed = hc.port_speed();
            // Eight is the smallest endpoint 0 packet size USB allows, and the eight bytes asked
            // for end with the field that gives the real size.
            host->device.max_packet0 = 8;
            open_control_pipe(hc, *host);
            host->enum_state = EnumState::kDeviceHead;
            get_descriptor(*host, kDescDevice, 8);
            host->state = HostState::kEnumerate;
        }
        break;
    case HostState::kEnumerate:
        enumerate_step(*core, *host);
        break;
    case HostState::kClass:
    case HostState::kReady: {
        const USBH_Status s = host->class_cb->Process(core, host);
        if (s == USBH_FAIL) {
            host->state = HostState::kStopped;
            notify(host->usr_cb->UnrecoveredError);
        } else if (s == USBH_OK && host->state == HostState::kClass) {
            // Set before the event because msc_ready requires kReady: a handler that mounts the
            // volume reads sectors from inside this call.
            host->state = HostState::kReady;
            notify(host->usr_cb->DeviceReady);
        }
        break;
    }
    // Left only through the loss and overcurrent checks above, so a refused device stays ignored
    // until it is unplugged.
    case HostState::kStopped:
        break;
    case HostState::kPortOff:
        if (hc.port_overcurrent()) {
            // The off time restarts as long as overcurrent persists, so power returns only after
            // the full pause without it.
            host->timer_ms = now;
        } else if (now - host->timer_ms >= kPowerOffMs) {
            hc.port_power(true);
            hc.port_take_disconnect();
            host->gone = false;
            host->state = HostState::kIdle;
        }
        break;
    }
}

}  // namespace
