// The QEMU player board's USB stick: enumeration answers, the bulk-only SCSI target, the faults.
#include "stick.h"

#include <cstring>

#include "semihost.h"

namespace qemu_board {
namespace {

// Answers USB transactions one at a time as a removable disk backed by an image file. insert()
// opens the image and power_on() leaves the stick mute until bus_reset(). After that, setup()
// prepares a control reply that in() hands out on endpoint 0, and SET_CONFIGURATION opens the bulk
// endpoints. There out() takes a command block, command() picks the data source and the next
// phase, and repeated in() calls send the data and then the status block. phase_, the halt flags
// and the toggles carry the state between calls, so the order of transactions decides every
// answer.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x5354;

// Multi-byte fields are little-endian. The 1, 2, 3 near the end are string indexes into kStrings;
// the last 1 is the number of configurations.
constexpr uint8_t kDeviceDescriptor[18] = {
    18,
    1,
    0x00,
    0x02,
    0x00,
    0x00,
    0x00,
    64,
    kVendorId & 0xFF,
    kVendorId >> 8,
    kProductId & 0xFF,
    kProductId >> 8,
    0x00,
    0x01,
    1,
    2,
    3,
    1,
};

// The total length must match the parts, 9 + 9 + 7 + 7 = 32, because hosts read it first and then
// ask for that many bytes. The 50 counts units of 2 mA.
constexpr uint8_t kConfigDescriptor[32] = {
    // configuration: 32 bytes, one interface, bus powered, 100 mA
    9,
    2,
    32,
    0,
    1,
    1,
    0,
    0x80,
    50,
    // interface 0: mass storage, SCSI transparent, bulk-only
    9,
    4,
    0,
    0,
    2,
    0x08,
    0x06,
    0x50,
    0,
    // bulk IN 0x81 and bulk OUT 0x02, 64 bytes
    7,
    5,
    0x80 | Stick::kBulkInEp,
    2,
    64,
    0,
    0,
    7,
    5,
    Stick::kBulkOutEp,
    2,
    64,
    0,
    0,
};

// Indexed by string descriptor number. Slot 0 is null because index 0 is answered with the
// language list and must never reach the text loop.
constexpr const char* kStrings[] = {nullptr, "Stickplayer", "Simulated stick", "000000000001"};

// Packets a READ(10) is NAKed for while the "flash" fetches its first block.
constexpr uint32_t kReadLatencyPackets = 4;

uint32_t min32(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}
// USB requests and the bulk-only wrappers are little-endian, while the SCSI fields inside them are
// big-endian, hence both sets of helpers.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// On failure nothing stays open and the faults are left as they were. On success the stick is
// powered but silent until the first bus_reset().
bool Stick::insert(const char* path, const StickFaults& faults) {
    file_ = semihost::open(path, semihost::kModeReadBinary);
    if (file_ < 0) {
        return false;
    }
    const int32_t bytes = semihost::length(file_);
    // Also catches a negative length, since the comparison is signed.
    if (bytes < static_cast<int32_t>(kBlockSize)) {
        semihost::close(file_);
        file_ = -1;
        return false;
    }
    // A trailing partial block is dropped: a 1300 byte image gives 2 blocks.
    block_count_ = static_cast<uint32_t>(bytes) / kBlockSize;
    faults_ = faults;
    power_on();
    return true;
}

// Re-arms the TEST UNIT READY failures and clears the sense data. blocks_read_, read10_seen_ and
// unplug_spent_ are kept on purpose of no reset here, so the one-time faults do not fire again
// after a replug.
void Stick::power_on() {
    default_state();
    // Must follow default_state(), which sets the flag to true; in the other order the stick would
    // answer before any bus reset.
    reset_seen_ = false;
    tur_failures_left_ = faults_.tur_not_ready;
    tur_attention_given_ = false;
    sense_key_ = sense_asc_ = sense_ascq_ = 0;
    unplug_now_ = false;
}

// Sense data and the remaining TEST UNIT READY failures survive a bus reset; power_on() is what
// restores them.
void Stick::bus_reset() {
    default_state();
}

void Stick::default_state() {
    reset_seen_ = true;
    address_ = 0;
    address_pending_ = false;
    configuration_ = 0;
    ctrl_length_ = ctrl_sent_ = 0;
    ctrl_stall_ = false;
    in_halted_ = out_halted_ = false;
    in_toggle_ = out_toggle_ = false;
    phase_ = Phase::kCommand;
}

// A false result makes the callers return kNone, so the host sees no reply at all rather than a
// STALL.
bool Stick::addressed(uint8_t addr) const {
    return reset_seen_ && addr == address_;
}

// SETUP is acknowledged even for an unsupported request; the refusal shows up as a STALL in the
// data or status stage that follows.
Handshake Stick::setup(uint8_t addr, const uint8_t packet[8]) {
    if (!addressed(addr))
        return Handshake::kNone;
    handle_request(packet);
    return Handshake::kAck;
}

void Stick::answer(const uint8_t* data, uint32_t n, uint16_t length) {
    // Clips to what exists, what the host asked for and the buffer. A host asking for 9 bytes of
    // the 32 byte configuration gets 9.
    ctrl_length_ = static_cast<uint16_t>(min32(min32(n, length), sizeof ctrl_));
    std::memcpy(ctrl_, data, ctrl_length_);
}

void Stick::handle_request(const uint8_t* s) {
    const uint8_t type = s[0];
    const uint8_t request = s[1];
    const uint16_t value = le16(s + 2);
    const uint16_t index = le16(s + 4);
    const uint16_t length = le16(s + 6);
    ctrl_in_ = (type & 0x80) != 0;
    // Each new SETUP wipes the previous transfer, including a STALL on endpoint 0, so that
    // endpoint needs no explicit clearing.
    ctrl_stall_ = false;
    ctrl_length_ = 0;
    ctrl_sent_ = 0;

    if (type == 0x80 && request == 6) {
        const uint8_t desc = static_cast<uint8_t>(value >> 8);
        const uint8_t idx = static_cast<uint8_t>(value);
        if (desc == 1) {
            answer(kDeviceDescriptor, sizeof kDeviceDescriptor, length);
        } else if (desc == 2 && idx == 0) {
            answer(kConfigDescriptor, sizeof kConfigDescriptor, length);
        } else if (desc == 3 && idx == 0) {
            const uint8_t langs[4] = {4, 3, 0x09, 0x04};
            answer(langs, sizeof langs, length);
        } else if (desc == 3 && idx < 4) {
            uint8_t buf[64] = {0, 3};
            const char* text = kStrings[idx];
            uint32_t n = 2;
            // Widens ASCII to UTF-16LE after the 2 byte header. "Stickplayer" has 11 characters,
            // so n ends at 24, which becomes the length byte. The bound leaves room for 31
            // characters.
            for (; *text != 0 && n + 2 <= sizeof buf; ++text, n += 2) {
                buf[n] = static_cast<uint8_t>(*text);
                buf[n + 1] = 0;
            }
            buf[0] = static_cast<uint8_t>(n);
            answer(buf, n, length);
        } else {
            ctrl_stall_ = true;
        }
    } else if (type == 0x00 && request == 5 && value <= 127) {
        // Only remembered here: the status stage still arrives at the old address, so switching
        // now would leave it unanswered.
        pending_address_ = static_cast<uint8_t>(value);
        address_pending_ = true;
    } else if (type == 0x00 && request == 9 && value <= 1) {
        // Value 0 deconfigures, after which both bulk endpoints STALL. Either value restarts the
        // toggles at DATA0 and drops a command in progress.
        configuration_ = static_cast<uint8_t>(value);
        in_halted_ = out_halted_ = false;
        in_toggle_ = out_toggle_ = false;
        phase_ = Phase::kCommand;
    } else if (type == 0x80 && request == 8) {
        answer(&configuration_, 1, length);
    } else if (type == 0x82 && request == 0) {
        const uint8_t halted =
            (index == (0x80 | kBulkInEp)) ? in_halted_ : (index == kBulkOutEp ? out_halted_ : 0);
        const uint8_t status[2] = {halted, 0};
        answer(status, 2, length);
    } else if (type == 0x02 && request == 1 && value == 0) {
        if (index == (0x80 | kBulkInEp)) {
            // Clearing a halt also restarts the toggle, as the host does on its side; otherwise
            // the next packet would look like a mismatch.
            in_halted_ = false;
            in_toggle_ = false;
        } else if (index == kBulkOutEp) {
            out_halted_ = false;
            out_toggle_ = false;
        } else if (index != 0) {
            ctrl_stall_ = true;
        }
    } else if (type == 0x21 && request == 0xFF && index == 0 && length == 0) {
        phase_ = Phase::kCommand;  // the halts stay until the host clears them
    } else if (type == 0xA1 && request == 0xFE && index == 0) {
        if (faults_.maxlun_stall) {
            ctrl_stall_ = true;
        } else {
            const uint8_t max_lun = 0;
            answer(&max_lun, 1, length);
        }
    } else {
        ctrl_stall_ = true;
    }
}

Handshake Stick::in(uint8_t addr, uint8_t ep, bool toggle, uint8_t* buffer, uint16_t max,
                    uint16_t& length) {
    length = 0;
    if (!addressed(addr))
        return Handshake::kNone;
    if (ep == 0) {
        if (ctrl_stall_)
            return Handshake::kStall;
        if (!ctrl_in_) {
            // Status stage of a request without data IN: the new address takes effect now.
            if (address_pending_) {
                address_ = pending_address_;
                address_pending_ = false;
            }
            return Handshake::kAck;
        }
        // Once everything is sent the remainder is 0 and further INs get empty packets. With max
        // 8, a 32 byte answer goes out as four packets of 8.
        const uint16_t n =
            static_cast<uint16_t>(min32(min32(max, 64u), uint32_t(ctrl_length_ - ctrl_sent_)));
        std::memcpy(buffer, ctrl_ + ctrl_sent_, n);
        ctrl_sent_ = static_cast<uint16_t>(ctrl_sent_ + n);
        length = n;
        return Handshake::kAck;
    }
    if (ep != kBulkInEp || configuration_ == 0)
        return Handshake::kStall;
    return bulk_in(toggle, buffer, max, length);
}

Handshake Stick::out(uint8_t addr, uint8_t ep, bool toggle, const uint8_t* data, uint16_t length) {
    if (!addressed(addr))
        return Handshake::kNone;
    // Endpoint 0 OUT data is ignored, because no supported request carries any; this serves the
    // status stage of control reads.
    if (ep == 0)
        return ctrl_stall_ ? Handshake::kStall : Handshake::kAck;
    if (ep != kBulkOutEp || configuration_ == 0)
        return Handshake::kStall;
    return bulk_out(toggle, data, length);
}

bool Stick::fetch_block(uint32_t lba) {
    // The byte offset fits in 32 bits: the image length is a positive int32_t and READ(10) has
    // already checked the range.
    return semihost::seek(file_, lba * kBlockSize) &&
           semihost::read(file_, block_, kBlockSize) == kBlockSize;
}

// Steps through data, optional STALL and status. State moves on with an acknowledged packet, so a
// toggle mismatch or a too small max leaves the transfer where it was.
Handshake Stick::bulk_in(bool toggle, uint8_t* buffer, uint16_t max, uint16_t& length) {
    if (in_halted_ || phase_ == Phase::kNeedReset)
        return Handshake::kStall;
    if (toggle != in_toggle_)
        return Handshake::kNone;
    if (phase_ == Phase::kStatus) {
        if (max < 13)
            return Handshake::kNone;  // babble: the host asked for less than a CSW
        make_csw(buffer);
        length = 13;
        in_toggle_ = !in_toggle_;
        // Sending the status block ends the command and lets bulk_out() take the next one.
        phase_ = Phase::kCommand;
        return Handshake::kAck;
    }
    if (phase_ != Phase::kDataIn)
        return Handshake::kNak;
    if (busy_packets_ > 0) {
        --busy_packets_;
        return Handshake::kNak;
    }
    // Loads a block when the transfer reaches its first byte; the other seven packets of that
    // block come from block_. A failed fetch falls through to the STALL below.
    if (source_ == Source::kImage && moved_ < device_length_ && moved_ % kBlockSize == 0 &&
        !fetch_block(lba_ + moved_ / kBlockSize)) {
        // The host file gave out under us: the stick ends the data as a dying flash would.
        device_length_ = moved_;
        stall_after_data_ = true;
        status_ = 1;
        sense_key_ = 0x3;  // MEDIUM ERROR, UNRECOVERED READ ERROR
        sense_asc_ = 0x11;
        sense_ascq_ = 0x00;
    }
    if (moved_ >= device_length_) {
        // Less data than the host asked for and no short packet to say so: STALL.
        in_halted_ = true;
        // The status block waits behind the halt: the host has to clear bulk IN, which also resets
        // its toggle, before it can read it.
        phase_ = Phase::kStatus;
        return Handshake::kStall;
    }
    // Since 64 divides 512 and image lengths are whole blocks, a packet never crosses the end of
    // block_.
    const uint16_t n = static_cast<uint16_t>(min32(kMaxPacket, device_length_ - moved_));
    if (n > max)
        return Handshake::kNone;  // babble
    if (source_ == Source::kImage) {
        std::memcpy(buffer, block_ + moved_ % kBlockSize, n);
    } else {
        std::memcpy(buffer, data_ + moved_, n);
    }
    moved_ += n;
    length = n;
    in_toggle_ = !in_toggle_;
    // A block counts once its last packet is handed over. The unplug is just a request for the
    // caller to poll through wants_unplug(); this packet is still delivered.
    if (source_ == Source::kImage && moved_ % kBlockSize == 0) {
        ++blocks_read_;
        if (faults_.unplug_after && !unplug_spent_ && blocks_read_ >= faults_.unplug_after_blocks) {
            unplug_spent_ = true;
            unplug_now_ = true;
        }
    }
    // The host knows the data is over when it got all it asked for or a short packet: 36 bytes of
    // INQUIRY against a request for 64 is enough. Otherwise the next IN takes the STALL path
    // above.
    if (moved_ == device_length_ && !stall_after_data_ &&
        (moved_ == host_length_ || n < kMaxPacket)) {
        phase_ = Phase::kStatus;
    }
    return Handshake::kAck;
}

Handshake Stick::bulk_out(bool toggle, const uint8_t* data, uint16_t length) {
    if (out_halted_ || phase_ == Phase::kNeedReset)
        return Handshake::kStall;
    if (toggle != out_toggle_)
        return Handshake::kNone;
    if (phase_ == Phase::kCommand) {
        // The packet is acknowledged even when its content is refused, so the toggle advances
        // first.
        out_toggle_ = !out_toggle_;
        // The length test comes first so that the later bytes are not read from a shorter packet.
        // Byte 13 holds the LUN in its low four bits, byte 14 the command length, 1 to 16.
        if (length != 31 || le32(data) != 0x43425355 || (data[13] & 0xF0) != 0 || data[14] == 0 ||
            data[14] > 16) {
            // Not a valid CBW: refuse everything until reset recovery.
            phase_ = Phase::kNeedReset;
            in_halted_ = out_halted_ = true;
            return Handshake::kAck;
        }
        command(data);
        return Handshake::kAck;
    }
    // No data-out command is ever accepted (see fail() for WRITE(10)).
    return Handshake::kNak;
}

// Ends the command with status 1 and keeps the sense data for REQUEST SENSE. Needs host_length_
// and host_in_ from the current command: without data it goes straight to status, a data-in host
// gets a STALL on bulk IN, and a data-out host gets one on bulk OUT.
void Stick::fail(uint8_t key, uint8_t asc, uint8_t ascq) {
    sense_key_ = key;
    sense_asc_ = asc;
    sense_ascq_ = ascq;
    status_ = 1;
    device_length_ = 0;
    source_ = Source::kBuffer;
    if (host_length_ == 0) {
        phase_ = Phase::kStatus;
    } else if (host_in_) {
        stall_after_data_ = true;
        phase_ = Phase::kDataIn;
    } else {
        out_halted_ = true;
        phase_ = Phase::kStatus;
    }
}

void Stick::phase_error() {
    fail(0, 0, 0);
    // Has to come after fail(), which sets status 1; 2 reports a phase error, where host and
    // command disagree about the data.
    status_ = 2;
}

void Stick::data_in_from_buffer(const uint8_t* data, uint32_t n) {
    if (!host_in_ && host_length_ > 0) {
        phase_error();
        return;
    }
    // Copied because the callers pass local arrays, while the packets leave in later in() calls. n
    // must not exceed the 64 bytes of data_.
    std::memcpy(data_, data, n);
    source_ = Source::kBuffer;
    device_length_ = min32(n, host_length_);
    phase_ = host_length_ == 0 ? Phase::kStatus : Phase::kDataIn;
}

// Expects a block already checked by bulk_out(). Per-command state is reset first, with kStatus as
// the default phase, so a command without data can simply return. Sense data is left alone, since
// REQUEST SENSE has to report the previous failure.
void Stick::command(const uint8_t* cbw) {
    tag_ = le32(cbw + 4);
    host_length_ = le32(cbw + 8);
    host_in_ = (cbw[12] & 0x80) != 0;
    const uint8_t lun = cbw[13] & 0x0F;
    const uint8_t* cb = cbw + 15;
    moved_ = 0;
    device_length_ = 0;
    status_ = 0;
    stall_after_data_ = false;
    busy_packets_ = 0;
    source_ = Source::kBuffer;
    phase_ = Phase::kStatus;

    if (lun != 0) {
        fail(0x5, 0x25, 0x00);  // LOGICAL UNIT NOT SUPPORTED
        return;
    }
    switch (cb[0]) {
        case 0x00:  // TEST UNIT READY
            // With tur_not_ready = 3 the first try reports a medium change, the next two report
            // becoming ready, and the fourth succeeds.
            if (tur_failures_left_ > 0) {
                --tur_failures_left_;
                if (!tur_attention_given_) {
                    tur_attention_given_ = true;
                    fail(0x6, 0x28, 0x00);  // NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED
                } else {
                    fail(0x2, 0x04, 0x01);  // LOGICAL UNIT IS IN PROCESS OF BECOMING READY
                }
                return;
            }
            if (host_length_ != 0)
                phase_error();
            return;
        case 0x03: {  // REQUEST SENSE
            // Sense is copied before it is cleared, so it is reported once. The 10 counts the
            // bytes after the first 8, for 18 in all.
            const uint8_t s[18] = {0x70, 0, sense_key_, 0,          0,           0, 0, 10, 0,
                                   0,    0, 0,          sense_asc_, sense_ascq_, 0, 0, 0,  0};
            sense_key_ = sense_asc_ = sense_ascq_ = 0;
            data_in_from_buffer(s, min32(18, cb[4]));
            return;
        }
        case 0x12: {  // INQUIRY
            // 0x80 marks the medium as removable; 31 is the number of bytes after the first five.
            uint8_t q[36] = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
            std::memcpy(q + 8, "SIMSTICK", 8);
            std::memcpy(q + 16, "Flash Disk      ", 16);
            std::memcpy(q + 32, "1.00", 4);
            data_in_from_buffer(q, min32(36, cb[4]));
            return;
        }
        case 0x25: {  // READ CAPACITY(10)
            uint8_t c[8];
            // The command returns the last block address, not the count: 1000 blocks are reported
            // as 999, or as 1000 with the fault on.
            put_be32(c, faults_.capacity_plus_one ? block_count_ : block_count_ - 1);
            put_be32(c + 4, kBlockSize);
            data_in_from_buffer(c, 8);
            return;
        }
        case 0x28: {  // READ(10)
            const uint32_t lba = be32(cb + 2);
            const uint32_t count = static_cast<uint32_t>((cb[7] << 8) | cb[8]);
            const bool first_read = !read10_seen_;
            // Set before the checks, so a READ(10) that is refused below still counts as the first
            // one.
            read10_seen_ = true;
            if (first_read && faults_.csw_bad_tag_once)
                bad_tag_next_csw_ = true;
            // Summed in 64 bits because a 32-bit sum could wrap: 0xFFFFFFFF + 1 would become 0 and
            // pass.
            if (static_cast<uint64_t>(lba) + count > block_count_) {
                fail(0x5, 0x21, 0x00);  // LOGICAL BLOCK ADDRESS OUT OF RANGE
                return;
            }
            // The wrapper and the command must agree exactly: 8 blocks need a host length of 4096.
            if (!host_in_ || host_length_ != count * kBlockSize) {
                phase_error();
                return;
            }
            if (count == 0)
                return;
            if (first_read && faults_.bulk_in_stall_once) {
                fail(0xB, 0x00, 0x00);  // ABORTED COMMAND
                return;
            }
            lba_ = lba;
            source_ = Source::kImage;
            device_length_ = count * kBlockSize;
            phase_ = Phase::kDataIn;
            busy_packets_ = kReadLatencyPackets;
            // The first comparison keeps the unsigned subtraction from wrapping. For a read of
            // blocks 10 to 17 with the error on 12, 1024 good bytes go out, then a STALL, and the
            // residue is 3072.
            if (faults_.read_error && faults_.read_error_lba >= lba &&
                faults_.read_error_lba - lba < count) {
                device_length_ = (faults_.read_error_lba - lba) * kBlockSize;
                stall_after_data_ = true;
                status_ = 1;
                sense_key_ = 0x3;  // MEDIUM ERROR, UNRECOVERED READ ERROR
                sense_asc_ = 0x11;
                sense_ascq_ = 0x00;
            }
            return;
        }
        case 0x2A:                  // WRITE(10)
            // If the host announced data, fail() halts bulk OUT, so no written byte is accepted.
            fail(0x7, 0x27, 0x00);  // DATA PROTECT, WRITE PROTECTED
            return;
        default:
            fail(0x5, 0x20, 0x00);  // INVALID COMMAND OPERATION CODE
            return;
    }
}

void Stick::make_csw(uint8_t* out) {
    put_le32(out, 0x53425355);
    uint32_t tag = tag_;
    // Cleared on use, so a single status block carries the wrong tag.
    if (bad_tag_next_csw_) {
        bad_tag_next_csw_ = false;
        tag ^= 0x5A5A5A5A;
    }
    put_le32(out + 4, tag);
    // The bytes asked for but not sent: 36 sent of 64 leaves 28. The fault instead reports more
    // than was requested, such as 66048 for 512.
    uint32_t residue = host_length_ - min32(moved_, host_length_);
    if (faults_.bogus_residue && host_length_ > 0)
        residue = host_length_ + 0x10000;
    put_le32(out + 8, residue);
    out[12] = status_;
}

}  // namespace qemu_board
