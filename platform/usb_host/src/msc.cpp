// Mass-storage class: bring-up (max LUN, INQUIRY, TEST UNIT READY, capacity) and bulk-only commands.
#include <cstring>

#include "usbh_msc_core.h"

namespace usbh {
namespace {

HostController& hc_of(USB_OTG_CORE_HANDLE& core) { return *core.controller; }

uint8_t data_pipe(const BotCommand& b) { return b.data_in ? kPipeBulkIn : kPipeBulkOut; }

// Bit 7 of an endpoint address marks the IN direction: IN endpoint 1 becomes 0x81, OUT endpoint 2
// stays 0x02.
uint8_t endpoint_address(const USBH_HOST& host, uint8_t pipe) {
    return pipe == kPipeBulkIn ? static_cast<uint8_t>(0x80 | host.device.msc.bulk_in_ep) : host.device.msc.bulk_out_ep;
}

// Only prepares the request; control_step has to carry it out. Once it is done the caller must
// also reset the host's toggle for that pipe, because the device restarts at DATA0.
void clear_halt(USBH_HOST& host, uint8_t pipe) {
    control_start(host, SetupPacket{0x02, kReqClearFeature, kFeatureEndpointHalt, endpoint_address(host, pipe), 0},
                  nullptr);
}

// Keeps the result in the command, so that further bot_step calls return it again instead of
// touching the bus.
BotResult finish(BotCommand& b, BotResult result) {
    b.stage = BotStage::kDone;
    b.result = result;
    return result;
}

// The stage is set even when the submit is refused. Callers must therefore act on false by
// entering reset_recovery, which moves the stage on.
bool arm(HostController& hc, BotCommand& b, BotStage stage, uint8_t pipe, Token token, uint8_t* buffer,
         uint32_t length) {
    b.stage = stage;
    b.last_actual = 0;
    b.last_progress_ms = hc.frame_ms();
    return hc.submit(pipe, token, buffer, length);
}

// After a transport failure: class reset, then clear both halts. The command
// itself is lost either way; the caller decides whether to send it again.
BotResult reset_recovery(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    BotCommand& b = host.msc.bot;
    if (device_gone(core, host)) return finish(b, BotResult::kDetached);
    // Both bulk pipes are stopped before the class reset, so that no old data or status packet is
    // taken for part of the next command.
    hc_of(core).cancel(kPipeBulkIn);
    hc_of(core).cancel(kPipeBulkOut);
    b.stage = BotStage::kResetBoms;
    control_start(host, SetupPacket{0x21, kReqBomsReset, 0, host.device.msc.interface_number, 0}, nullptr);
    return BotResult::kBusy;
}

// The attempt counter covers the whole command: reads repeated after an empty packet and those
// repeated after a STALL draw on the same count.
BotResult read_csw(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    BotCommand& b = host.msc.bot;
    ++b.csw_attempts;
    if (!arm(hc_of(core), b, BotStage::kCsw, kPipeBulkIn, Token::kIn, b.csw, kCswSize)) {
        return reset_recovery(core, host);
    }
    return BotResult::kBusy;
}

BotResult csw_received(USB_OTG_CORE_HANDLE& core, USBH_HOST& host, uint32_t got) {
    BotCommand& b = host.msc.bot;
    // A zero-length packet where the CSW should be: some sticks send one first.
    if (got == 0 && b.csw_attempts < 3) return read_csw(core, host);
    Csw csw{};
    // The tag ties the status to this command, so a leftover CSW from an earlier one is rejected.
    // A phase error means host and device disagree about the data stage, which the bulk-only
    // protocol settles with reset recovery.
    if (check_csw(b.csw, got, b.tag, b.length, csw) != CswCheck::kValid || csw.status == kCswPhaseError) {
        return reset_recovery(core, host);
    }
    b.csw_info = csw;
    // kFailed means the transport worked but the SCSI command did not, so sense data can be
    // fetched next. Transport trouble ends as kError instead.
    return finish(b, csw.status == kCswPassed ? BotResult::kPassed : BotResult::kFailed);
}

}  // namespace

void bot_start(USBH_HOST& host, const uint8_t* cb, uint8_t cb_length, uint8_t* data, uint32_t length,
               bool data_in) {
    BotCommand& b = host.msc.bot;
    // Clears the counters, the result and recovery_failed of the previous command, so callers must
    // read those before starting another.
    b = BotCommand{};
    b.tag = ++host.msc.next_tag;
    Cbw cbw{};
    cbw.tag = b.tag;
    cbw.data_length = length;
    cbw.data_in = data_in;
    cbw.lun = host.msc.lun;
    cbw.cb_length = cb_length;
    std::memcpy(cbw.cb, cb, cb_length > 16 ? 16 : cb_length);
    // The command block is encoded into host.msc here, so cb may be a local array. The data buffer
    // is kept as a pointer and must stay valid until bot_step reports an end.
    encode_cbw(cbw, b.cbw);
    b.data = data;
    b.length = length;
    b.data_in = data_in;
    b.stage = BotStage::kIdle;
}

// Takes one command through CBW, optional data and CSW, at most one transition per call. A STALL
// in the data or status stage detours through clearing the halt and then reads the CSW. Other
// transport failures go to the three reset stages, which end in kError even when they succeed,
// because the command is lost.
BotResult bot_step(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    HostController& hc = hc_of(core);
    BotCommand& b = host.msc.bot;
    uint32_t actual = 0;
    switch (b.stage) {
    case BotStage::kIdle:
        if (device_gone(core, host)) return finish(b, BotResult::kDetached);
        if (!arm(hc, b, BotStage::kCbw, kPipeBulkOut, Token::kOut, b.cbw, kCbwSize)) return reset_recovery(core, host);
        return BotResult::kBusy;

    case BotStage::kCbw: {
        const XferResult r = wait_step(hc, kPipeBulkOut, kBulkTimeoutMs, b.last_progress_ms, b.last_actual, actual);
        if (r == XferResult::kBusy || r == XferResult::kNak) return BotResult::kBusy;
        if (r != XferResult::kAck) return reset_recovery(core, host);
        // Commands without data, such as TEST UNIT READY, go straight from the CBW to the status.
        if (b.length == 0) return read_csw(core, host);
        if (!arm(hc, b, BotStage::kData, data_pipe(b), b.data_in ? Token::kIn : Token::kOut, b.data, b.length)) {
            return reset_recovery(core, host);
        }
        return BotResult::kBusy;
    }

    case BotStage::kData: {
        const XferResult r = wait_step(hc, data_pipe(b), kBulkTimeoutMs, b.last_progress_ms, b.last_actual, actual);
        // Saved before the result is examined, so that a stalled data stage still leaves the count
        // of bytes that did move. Callers use it to detect short answers.
        b.actual = actual;
        if (r == XferResult::kBusy || r == XferResult::kNak) return BotResult::kBusy;
        if (r == XferResult::kAck) return read_csw(core, host);
        if (r == XferResult::kStall) {
            // The device ended the data stage early; the CSW tells why.
            b.stage = BotStage::kClearData;
            clear_halt(host, data_pipe(b));
            return BotResult::kBusy;
        }
        return reset_recovery(core, host);
    }

    case BotStage::kClearData: {
        const StepResult r = control_step(core, host);
        if (r == StepResult::kBusy) return BotResult::kBusy;
        if (r != StepResult::kDone) return reset_recovery(core, host);
        // Clearing the halt returned the device's endpoint to DATA0; without the same step here,
        // the next packet would look like a repeat or be refused.
        hc.reset_toggle(data_pipe(b));
        return read_csw(core, host);
    }

    case BotStage::kCsw: {
        const XferResult r = wait_step(hc, kPipeBulkIn, kBulkTimeoutMs, b.last_progress_ms, b.last_actual, actual);
        if (r == XferResult::kBusy || r == XferResult::kNak) return BotResult::kBusy;
        if (r == XferResult::kAck) return csw_received(core, host, actual);
        // A STALL on the first status read is cleared and the read repeated; one on the second
        // read means attempts is already 2 and leads to reset recovery.
        if (r == XferResult::kStall && b.csw_attempts < 2) {
            b.stage = BotStage::kClearCsw;
            clear_halt(host, kPipeBulkIn);
            return BotResult::kBusy;
        }
        return reset_recovery(core, host);
    }

    case BotStage::kClearCsw: {
        const StepResult r = control_step(core, host);
        if (r == StepResult::kBusy) return BotResult::kBusy;
        if (r != StepResult::kDone) return reset_recovery(core, host);
        hc.reset_toggle(kPipeBulkIn);
        return read_csw(core, host);
    }

    case BotStage::kResetBoms:
    case BotStage::kResetClearIn:
    // One branch serves the chain of class reset, clear IN halt, clear OUT halt. The order
    // matters: the class reset readies the device for a new CBW but leaves its halts and toggles
    // as they were.
    case BotStage::kResetClearOut: {
        const StepResult r = control_step(core, host);
        if (r == StepResult::kBusy) return BotResult::kBusy;
        if (r != StepResult::kDone) {
            if (device_gone(core, host)) return finish(b, BotResult::kDetached);
            // Tells transfer that the device did not even answer its recovery requests, so sending
            // the command again is pointless.
            b.recovery_failed = true;
            return finish(b, BotResult::kError);
        }
        if (b.stage == BotStage::kResetBoms) {
            b.stage = BotStage::kResetClearIn;
            clear_halt(host, kPipeBulkIn);
        } else if (b.stage == BotStage::kResetClearIn) {
            hc.reset_toggle(kPipeBulkIn);
            b.stage = BotStage::kResetClearOut;
            clear_halt(host, kPipeBulkOut);
        } else {
            hc.reset_toggle(kPipeBulkOut);
            return finish(b, BotResult::kError);
        }
        return BotResult::kBusy;
    }

    case BotStage::kDone:
        return b.result;
    }
    return finish(b, BotResult::kError);
}

namespace {

// ---- Bring-up ----

void start_command(USBH_HOST& host) {
    MscState& m = host.msc;
    uint8_t cb[16];
    switch (m.stage) {
    case MscStage::kInquiry:
        bot_start(host, cb, encode_inquiry(cb), m.small, kInquirySize, true);
        break;
    case MscStage::kTestUnitReady:
        bot_start(host, cb, encode_test_unit_ready(cb), nullptr, 0, false);
        break;
    case MscStage::kReadCapacity:
        bot_start(host, cb, encode_read_capacity10(cb), m.small, kCapacitySize, true);
        break;
    default:
        break;
    }
}

// The answer lands in the same small buffer that INQUIRY and READ CAPACITY use, so their data must
// be consumed first.
void start_sense(USBH_HOST& host) {
    uint8_t cb[16];
    bot_start(host, cb, encode_request_sense(cb), host.msc.small, kSenseSize, true);
}

// For moving on to a new command, not for retries: going through here on a retry would zero
// attempts and let a failing command repeat without end.
void enter(USBH_HOST& host, MscStage stage) {
    host.msc.stage = stage;
    host.msc.attempts = 0;
    host.msc.sensing = false;
    start_command(host);
}

// Why a READ CAPACITY(10) answer cannot be used (parse_capacity refused it).
MscRefusal capacity_refusal(MscState& m) {
    // The length is tested first, because the checks below read fields that a short answer did not
    // fill.
    if (m.bot.actual < kCapacitySize)
        return MscRefusal::kCapacityAnswer;
    // READ CAPACITY(10) returns the last block's address; all ones means that it does not fit in
    // 32 bits.
    if (get_be32(m.small) == 0xFFFFFFFFu)
        return MscRefusal::kTooLarge;
    m.block_size = get_be32(m.small + 4);
    return MscRefusal::kBlockSize;
}

// A bring-up command did not pass (after its REQUEST SENSE, if it failed).
void command_failed(HostController& hc, USBH_HOST& host) {
    MscState& m = host.msc;
    if (m.stage == MscStage::kTestUnitReady) {
        // Sticks answer NOT READY or UNIT ATTENTION for a while after power-up.
        if (++m.tur_attempts >= kTurAttempts) {
            m.stage = MscStage::kFailed;
            m.refusal = MscRefusal::kBringUp;
            return;
        }
        m.timer_ms = hc.frame_ms();
        m.stage = MscStage::kTurWait;
        return;
    }
    if (++m.attempts >= kCommandAttempts) {
        m.stage = MscStage::kFailed;
        m.refusal = MscRefusal::kBringUp;
        return;
    }
    start_command(host);
}

// Each passed command starts the next one, and a usable capacity ends the chain in kReady. The
// next step is armed here and sent by a later msc_process.
void command_passed(USBH_HOST& host) {
    MscState& m = host.msc;
    switch (m.stage) {
    case MscStage::kInquiry:
        // Nothing in the answer changes how we talk to the stick; asking is part of
        // the bring-up many sticks expect before TEST UNIT READY.
        enter(host, MscStage::kTestUnitReady);
        break;
    case MscStage::kTestUnitReady:
        enter(host, MscStage::kReadCapacity);
        break;
    case MscStage::kReadCapacity: {
        Capacity cap{};
        // A command can pass and still deliver too few bytes, so a good status alone does not make
        // the capacity usable.
        if (m.bot.actual < kCapacitySize || !parse_capacity(m.small, m.bot.actual, cap)) {
            m.stage = MscStage::kFailed;
            m.refusal = capacity_refusal(m);
            break;
        }
        m.block_count = cap.block_count;
        m.block_size = cap.block_size;
        m.stage = MscStage::kReady;
        break;
    }
    default:
        break;
    }
}

// Opens the bulk pipes, clears the class state and arms GET MAX LUN without waiting for it. The
// state is cleared before the request is armed, because the answer byte lives inside it.
USBH_Status msc_init(USB_OTG_CORE_HANDLE* core, USBH_HOST* host) {
    if (!host->device.has_msc) return USBH_NOT_SUPPORTED;
    HostController& hc = *core->controller;
    const MscInterface& i = host->device.msc;
    const Speed speed = host->device.speed;
    hc.open_pipe(kPipeBulkIn, PipeConfig{host->device.address, i.bulk_in_ep, EpType::kBulk, i.bulk_in_mps, speed});
    hc.open_pipe(kPipeBulkOut, PipeConfig{host->device.address, i.bulk_out_ep, EpType::kBulk, i.bulk_out_mps, speed});
    const uint32_t tag = host->msc.next_tag;
    host->msc = MscState{};
    host->msc.next_tag = tag;  // tags keep counting across sticks
    host->msc.stage = MscStage::kGetMaxLun;
    control_start(*host, SetupPacket{0xA1, kReqGetMaxLun, 0, i.interface_number, 1}, &host->msc.max_lun_answer);
    return USBH_OK;
}

void msc_deinit(USB_OTG_CORE_HANDLE* core, USBH_HOST* host) {
    core->controller->cancel(kPipeBulkIn);
    core->controller->cancel(kPipeBulkOut);
    const uint32_t tag = host->msc.next_tag;
    // Drops the block count and the ready stage, so that nothing of this stick is applied to the
    // next one. The tag counter survives so a late status cannot match a new command.
    host->msc = MscState{};
    host->msc.next_tag = tag;
}

// Steps the bring-up one piece per call: USBH_BUSY while it runs, USBH_OK once ready, USBH_FAIL
// when given up. Once ready it does no bus traffic; a failure then comes from transfer setting the
// stage to kFailed.
USBH_Status msc_process(USB_OTG_CORE_HANDLE* core, USBH_HOST* host) {
    HostController& hc = *core->controller;
    MscState& m = host->msc;
    switch (m.stage) {
    case MscStage::kIdle:
    case MscStage::kFailed:
        return USBH_FAIL;
    case MscStage::kReady:
        return USBH_OK;
    case MscStage::kGetMaxLun: {
        const StepResult r = control_step(*core, *host);
        if (r == StepResult::kBusy) return USBH_BUSY;
        // A STALL, an empty answer or none at all: the stick has one LUN.
        m.max_lun = (r == StepResult::kDone && host->control.actual == 1 && m.max_lun_answer <= 15) ? m.max_lun_answer : 0;
        // LUN 0 is used whatever the stick answered; bot_start copies this field into the command
        // wrapper.
        m.lun = 0;
        enter(*host, MscStage::kInquiry);
        return USBH_BUSY;
    }
    case MscStage::kTurWait:
        if (hc.frame_ms() - m.timer_ms >= kTurRetryDelayMs) {
            m.stage = MscStage::kTestUnitReady;
            start_command(*host);
        }
        return USBH_BUSY;
    case MscStage::kInquiry:
    case MscStage::kTestUnitReady:
    case MscStage::kReadCapacity:
        break;
    }

    const BotResult r = bot_step(*core, *host);
    if (r == BotResult::kBusy || r == BotResult::kDetached) return USBH_BUSY;  // the core sees the detach
    // Must be tested before the result, which here belongs to REQUEST SENSE and not to the command
    // that failed. Even a passed sense leads to command_failed, which decides on the retry.
    if (m.sensing) {
        m.sensing = false;
        Sense s{};
        if (r == BotResult::kPassed && parse_sense(m.small, m.bot.actual, s)) m.last_sense = s;
        command_failed(hc, *host);
    } else if (r == BotResult::kFailed) {
        m.sensing = true;
        start_sense(*host);
    } else if (r == BotResult::kPassed) {
        command_passed(*host);
    } else {
        command_failed(hc, *host);
    }
    // Read again from the stage, because the handlers above may have ended the bring-up during
    // this call.
    return m.stage == MscStage::kFailed ? USBH_FAIL : (m.stage == MscStage::kReady ? USBH_OK : USBH_BUSY);
}

// ---- Block access ----

BotResult run(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    for (;;) {
        // The time-outs count frames, and on the board the frame counter stops with the
        // port: a stick pulled while its transfer is NAKed is only noticed here.
        if (device_gone(core, host)) {
            hc_of(core).cancel(kPipeControl);
            hc_of(core).cancel(kPipeBulkIn);
            hc_of(core).cancel(kPipeBulkOut);
            return finish(host.msc.bot, BotResult::kDetached);
        }
        const BotResult r = bot_step(core, host);
        if (r != BotResult::kBusy) return r;
        hc_of(core).wait_for_event();
    }
}

bool transfer(USB_OTG_CORE_HANDLE& core, USBH_HOST& host, uint32_t lba, uint32_t count, uint8_t* buffer,
              bool write) {
    if (!msc_ready(core, host)) return false;
    const MscState& m = host.msc;
    // Testing lba first keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // lba + count. With 1000 blocks, lba 990 and count 10 pass, while count 11 is refused. 0xFFFF
    // is the largest count the 16-bit field of READ(10) and WRITE(10) can hold.
    if (count == 0 || count > 0xFFFF || lba >= m.block_count || count > m.block_count - lba) return false;
    // Cannot overflow after the check above: 65535 * 512 is 33553920.
    const uint32_t length = count * 512;
    for (uint8_t attempt = 0; attempt < kCommandAttempts; ++attempt) {
        uint8_t cb[16];
        bot_start(host, cb, encode_rw10(cb, write, lba, static_cast<uint16_t>(count)), buffer, length, !write);
        const BotResult r = run(core, host);
        if (r == BotResult::kDetached) return false;
        // A good status with a short data stage is not accepted: for 8 blocks, 3584 bytes instead
        // of 4096 lead to another attempt of the whole command.
        if (r == BotResult::kPassed && host.msc.bot.actual == length) return true;
        if (host.msc.bot.recovery_failed) {
            // A stick that no longer answers its class reset is given up; the next
            // USBH_Process reports it, and every read until a replug fails at once.
            host.msc.stage = MscStage::kFailed;
            return false;
        }
        // Only a command that failed with a valid status has sense data worth asking for; after
        // kError the transport has been reset and the command is simply sent again.
        if (r == BotResult::kFailed) {
            // Read the sense so the stick drops its error state before the retry.
            bot_start(host, cb, encode_request_sense(cb), host.msc.small, kSenseSize, true);
            const BotResult s = run(core, host);
            if (s == BotResult::kDetached) return false;
            Sense sense{};
            if (s == BotResult::kPassed && parse_sense(host.msc.small, host.msc.bot.actual, sense)) {
                host.msc.last_sense = sense;
            }
        }
        // Ends the retries early when the stick left during this attempt.
        if (device_gone(core, host)) return false;
    }
    return false;
}

}  // namespace

// The controller is tested first because device_gone dereferences it. The final check asks the
// port itself, so a pulled stick is noticed before USBH_Process has handled the detach.
bool msc_ready(USB_OTG_CORE_HANDLE& core, USBH_HOST& host) {
    if (core.controller == nullptr || host.state != HostState::kReady || host.msc.stage != MscStage::kReady) {
        return false;
    }
    return !device_gone(core, host);
}

// dst must have room for count * 512 bytes. After a false return its contents are undefined, as a
// failed attempt may have filled part of it.
bool msc_read(USB_OTG_CORE_HANDLE& core, USBH_HOST& host, uint32_t lba, uint32_t count, uint8_t* dst) {
    return transfer(core, host, lba, count, dst, false);
}

bool msc_write(USB_OTG_CORE_HANDLE& core, USBH_HOST& host, uint32_t lba, uint32_t count, const uint8_t* src) {
    // The transport only reads from the buffer on an OUT data stage.
    return transfer(core, host, lba, count, const_cast<uint8_t*>(src), true);
}

}  // namespace usbh

// Entries are positional: Init, DeInit, Process, as the core calls them.
const USBH_Class_cb_TypeDef USBH_MSC_cb = {usbh::msc_init, usbh::msc_deinit, usbh::msc_process};
