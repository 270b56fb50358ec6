// Bulk-only recovery rules, one scripted transaction at a time: which requests the host sends and what it concludes.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "usbh_core.h"
#include "usbh_msc_core.h"

using usbh::BotResult;
using usbh::Token;
using usbh::XferResult;

namespace {

using Bytes = std::vector<uint8_t>;

// One scripted outcome for one poll. For a SETUP, an OUT or a zero-length IN the data stays empty,
// so the ACK copies nothing into the caller's buffer.
struct Answer {
    XferResult result;
    Bytes data;  // IN data for an ACK
};

// Answers each poll with the next scripted outcome (a NAK when the script is
// empty) and writes down every SETUP and every toggle reset.
class Scripted final : public usbh::HostController {
public:
    std::deque<Answer> script;
    std::vector<Bytes> setups;
    std::vector<uint8_t> toggle_resets;
    // Virtual time, moved on only by poll(). Time-outs in the code under test therefore expire by
    // being polled, without any real waiting.
    uint32_t ms = 1;

    bool port_connected() override { return true; }
    bool port_take_disconnect() override { return false; }
    void port_reset(bool) override {}
    usbh::Speed port_speed() override { return usbh::Speed::kFull; }
    bool port_enabled() override { return true; }
    void port_power(bool) override {}
    bool port_overcurrent() override { return false; }
    uint32_t frame_ms() override { return ms; }
    bool open_pipe(uint8_t, const usbh::PipeConfig&) override { return true; }
    void reset_toggle(uint8_t pipe) override { toggle_resets.push_back(pipe); }
    // Nothing is answered here: the buffer and length are kept for the next poll(). There is one
    // slot for all pipes, so a second submit replaces the first.
    bool submit(uint8_t pipe, Token token, uint8_t* buffer, uint32_t length) override {
        // A SETUP packet is 8 bytes. It is copied at once, because the host may reuse its buffer
        // before the test compares the list.
        if (token == Token::kSetup) setups.emplace_back(buffer, buffer + 8);
        pipe_ = pipe;
        buffer_ = buffer;
        length_ = length;
        return true;
    }
    XferResult poll(uint8_t, uint32_t& actual) override {
        // Counted before the script is looked at, so a device with nothing left to say still lets
        // time pass and the host's time-out can end the wait.
        ++ms;
        actual = 0;
        if (script.empty()) return XferResult::kNak;
        Answer a = script.front();
        script.pop_front();
        if (a.result == XferResult::kAck) {
            // Never copies past the length the host submitted, however long the scripted data is.
            const size_t n = std::min<size_t>(a.data.size(), length_);
            std::copy(a.data.begin(), a.data.begin() + static_cast<long>(n), buffer_);
            // An answer that fits reports its own length: 512 bytes into a request of 512 give
            // 512, and 12 into 13 give 12, which is how a short status shows. One longer than the
            // request reports 0.
            actual = static_cast<uint32_t>(a.data.size() > length_ ? 0 : n);
        }
        return a.result;
    }
    void cancel(uint8_t) override {}

private:
    uint8_t pipe_ = 0;
    uint8_t* buffer_ = nullptr;
    uint32_t length_ = 0;
};

// Builds the 13-byte status wrapper: signature at offset 0, tag at 4, residue at 8, each
// little-endian, and the status byte at 12. Tag and status are free, so that a case can spoil
// exactly one of them.
Bytes csw(uint32_t tag, uint32_t residue, uint8_t status) {
    Bytes b(13);
    usbh::put_le32(b.data(), usbh::kCswSignature);
    usbh::put_le32(b.data() + 4, tag);
    usbh::put_le32(b.data() + 8, residue);
    b[12] = status;
    return b;
}

const Answer kAck{XferResult::kAck, {}};
const Answer kStall{XferResult::kStall, {}};
const Answer kError{XferResult::kError, {}};
Answer data(size_t n) { return Answer{XferResult::kAck, Bytes(n, 0x5A)}; }
// Tag 1 is what the first command on a zeroed host must carry for these cases to pass;
// wrong_tag_resets sends 2 to break that match.
Answer good_csw(uint8_t status = 0) { return Answer{XferResult::kAck, csw(1, 0, status)}; }

// The fifth byte is the endpoint address, with the top bit set for IN: 0x81 here and 0x02 in
// kClearOut. Both must agree with the endpoints 1 and 2 that the test puts into MscInterface.
const Bytes kClearIn = {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00};
const Bytes kClearOut = {0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
const Bytes kBomsReset = {0x21, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// A control transfer without data: SETUP, then the status stage.
const std::vector<Answer> kControlOk = {kAck, kAck};

// The script is a list of parts so that a whole control transfer, kControlOk, can be spliced
// between single answers. The setups are compared as an exact, ordered list, so an extra or
// misplaced request fails the case too.
struct Case {
    const char* name;
    std::vector<std::vector<Answer>> script;  // concatenated
    BotResult result;
    std::vector<Bytes> setups;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a
    // dump of its bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class BotCase : public ::testing::TestWithParam<Case> {};

TEST_P(BotCase, Recovers) {
    const Case& c = GetParam();
    Scripted hc;
    for (const auto& part : c.script) hc.script.insert(hc.script.end(), part.begin(), part.end());
    USB_OTG_CORE_HANDLE core{USB_OTG_FS_CORE_ID, &hc};
    USBH_HOST host{};
    host.device.msc = usbh::MscInterface{0, 1, 2, 64, 64};
    uint8_t cb[16];
    uint8_t buffer[512];
    // A read of one block, which matches the 512-byte buffer and the data(512) answers. The
    // transactions themselves are driven by the bot_step loop below.
    usbh::bot_start(host, cb, usbh::encode_rw10(cb, false, 0, 1), buffer, sizeof(buffer), true);
    BotResult r = BotResult::kBusy;
    // The bound turns a state machine that never finishes into a plain mismatch, kBusy against the
    // expected result.
    for (int i = 0; i < 100'000 && r == BotResult::kBusy; ++i) r = usbh::bot_step(core, host);
    EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.result));
    EXPECT_EQ(hc.setups, c.setups);
    // Leftover answers mean the host stopped earlier than the case describes. Too few answers show
    // up differently: the empty script NAKs until a time-out changes the result.
    EXPECT_TRUE(hc.script.empty()) << hc.script.size() << " answers left unused";
}

// Each script starts with the answer to the command wrapper, then data, then status. In
// csw_stall_twice_resets the first status stall costs one kClearIn and a second read; the second
// stall leads to full recovery, always kBomsReset, kClearIn, kClearOut in that order. Status 1 is
// an ordinary failure and sends no request, while 2 and 3 force the recovery. In the silent case
// the reset itself gets no answer, so neither clear follows it.
INSTANTIATE_TEST_SUITE_P(
    Usb, BotCase,
    ::testing::Values(
        Case{"clean", {{kAck, data(512), good_csw()}}, BotResult::kPassed, {}},
        Case{"nak_then_data", {{kAck, {XferResult::kNak, {}}, {XferResult::kNak, {}}, data(512), good_csw()}},
             BotResult::kPassed, {}},
        Case{"status_failed", {{kAck, data(512), good_csw(1)}}, BotResult::kFailed, {}},
        Case{"data_stall_cleared_then_csw", {{kAck, kStall}, kControlOk, {good_csw(1)}}, BotResult::kFailed, {kClearIn}},
        Case{"csw_stall_read_again", {{kAck, data(512), kStall}, kControlOk, {good_csw()}}, BotResult::kPassed,
             {kClearIn}},
        Case{"csw_stall_twice_resets", {{kAck, data(512), kStall}, kControlOk, {kStall}, kControlOk, kControlOk,
                                        kControlOk},
             BotResult::kError, {kClearIn, kBomsReset, kClearIn, kClearOut}},
        Case{"zero_length_csw_retried", {{kAck, data(512), {XferResult::kAck, {}}, good_csw()}}, BotResult::kPassed, {}},
        Case{"wrong_tag_resets", {{kAck, data(512), {XferResult::kAck, csw(2, 0, 0)}}, kControlOk, kControlOk, kControlOk},
             BotResult::kError, {kBomsReset, kClearIn, kClearOut}},
        Case{"phase_error_resets", {{kAck, data(512), good_csw(2)}, kControlOk, kControlOk, kControlOk},
             BotResult::kError, {kBomsReset, kClearIn, kClearOut}},
        Case{"status_3_resets", {{kAck, data(512), good_csw(3)}, kControlOk, kControlOk, kControlOk},
             BotResult::kError, {kBomsReset, kClearIn, kClearOut}},
        Case{"short_csw_resets", {{kAck, data(512), {XferResult::kAck, Bytes(12, 0)}}, kControlOk, kControlOk,
                                  kControlOk},
             BotResult::kError, {kBomsReset, kClearIn, kClearOut}},
        Case{"cbw_stall_resets", {{kStall}, kControlOk, kControlOk, kControlOk}, BotResult::kError,
             {kBomsReset, kClearIn, kClearOut}},
        Case{"transaction_error_resets", {{kAck, kError}, kControlOk, kControlOk, kControlOk}, BotResult::kError,
             {kBomsReset, kClearIn, kClearOut}},
        // Silence: the data stage times out, and so does the class reset that follows.
        Case{"silent_device_gives_up", {{kAck}}, BotResult::kError, {kBomsReset}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A stick pulled while its data stage is being NAKed. On the board the time base is the
// frame counter, which stops with the port; the channel may stay armed and keep
// reporting kNak. The disk layer must see the latched disconnect itself, because no
// time-out will ever expire.
class PulledWhileNaking final : public usbh::HostController {
public:
    uint32_t polls_after_unplug = 0;

    bool port_connected() override { return connected_; }
    // Reading clears the latch, so the disconnect is reported once. Whoever takes it has to
    // remember it, which is why the test looks at host.gone.
    bool port_take_disconnect() override {
        const bool seen = latched_;
        latched_ = false;
        return seen;
    }
    void port_reset(bool) override {}
    usbh::Speed port_speed() override { return usbh::Speed::kFull; }
    bool port_enabled() override { return true; }
    void port_power(bool) override {}
    bool port_overcurrent() override { return false; }
    uint32_t frame_ms() override { return ms_; }
    bool open_pipe(uint8_t, const usbh::PipeConfig&) override { return true; }
    void reset_toggle(uint8_t) override {}
    bool submit(uint8_t, Token token, uint8_t*, uint32_t) override {
        // Only the latest token counts: the command wrapper goes OUT and is ACKed, and the first
        // IN starts the NAKs.
        data_stage_ = token == Token::kIn;
        return true;
    }
    XferResult poll(uint8_t, uint32_t& actual) override {
        actual = 0;
        if (!connected_) {
            // Escape hatch so that a failing test ends: a real channel might never.
            return ++polls_after_unplug < 100'000 ? XferResult::kNak : XferResult::kError;
        }
        ++ms_;
        if (!data_stage_) return XferResult::kAck;  // the CBW goes out
        // The third NAK is still returned as usual. Only the port state tells that the stick went
        // during this poll.
        if (++naks_ == 3) {
            connected_ = false;  // pulled; the frame counter stops here
            latched_ = true;
        }
        return XferResult::kNak;
    }
    void cancel(uint8_t) override {}

private:
    bool connected_ = true;
    bool latched_ = false;
    bool data_stage_ = false;
    uint32_t ms_ = 1;
    uint32_t naks_ = 0;
};

TEST(UsbBot, ReadEndsAtOnceWhenTheStickIsPulledWhileTheFrameCounterStops) {
    PulledWhileNaking hc;
    USB_OTG_CORE_HANDLE core{USB_OTG_FS_CORE_ID, &hc};
    USBH_HOST host{};
    // State and stage are set by hand to skip enumeration, and 1000 blocks put the block read
    // here, number 0, inside the disk.
    host.state = usbh::HostState::kReady;
    host.device.msc = usbh::MscInterface{0, 1, 2, 64, 64};
    host.msc.stage = usbh::MscStage::kReady;
    host.msc.block_count = 1000;
    uint8_t buffer[512];
    EXPECT_FALSE(usbh::msc_read(core, host, 0, 1, buffer));
    // One poll is tolerated, for a host that polls once more before it looks at the port. More
    // would mean it relies on a clock that has stopped.
    EXPECT_LE(hc.polls_after_unplug, 1u);
    EXPECT_TRUE(host.gone) << "the next USBH_Process takes the detach path";
}

}  // namespace
