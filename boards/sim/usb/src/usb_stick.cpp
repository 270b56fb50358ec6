// Simulated USB stick: enumeration answers, the bulk-only SCSI target, quirks and faults.
#include "sim/usb_stick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

namespace sim {
namespace {

// Acts as a bulk-only mass storage stick that answers one packet at a time. setup(), in() and
// out() check the address, then serve endpoint 0 from what handle_request() prepared, or pass bulk
// packets on. bulk_out() hands a valid command wrapper to command(), which picks the data or
// status phase; data packets then advance moved_ until bulk_in() sends the status wrapper and
// phase_ returns to kCommand. Blocks come from memory or from a file opened read-only, with its
// writes held in memory. Quirks bend single steps of this path.
constexpr uint8_t kDeviceDescriptor[18] = {
    18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64,
    UsbStick::kVendorId & 0xFF, UsbStick::kVendorId >> 8, UsbStick::kProductId & 0xFF, UsbStick::kProductId >> 8,
    0x00, 0x01, 1, 2, 3, 1,
};

// The total length of 32 is 9 + 9 + 7 + 7. Hosts read it first to learn how much to ask for, so it
// has to change together with the array.
constexpr uint8_t kConfigDescriptor[32] = {
    // configuration: 32 bytes, one interface, bus powered, 100 mA
    9, 2, 32, 0, 1, 1, 0, 0x80, 50,
    // interface 0: mass storage, SCSI transparent, bulk-only
    9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
    // bulk IN 0x81 and bulk OUT 0x02, 64 bytes
    7, 5, 0x80 | UsbStick::kBulkInEp, 2, 64, 0, 0,
    7, 5, UsbStick::kBulkOutEp, 2, 64, 0, 0,
};

// Index 0 has no text because handle_request() answers it with the language list. Indexes 1 to 3
// are the ones the device descriptor names.
constexpr const char* kStrings[] = {nullptr, "Stickplayer", "Simulated stick", "000000000001"};

// Packets a READ(10) is NAKed for while the "flash" fetches its first block.
constexpr uint32_t kReadLatencyPackets = 4;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// SCSI command blocks and their answers are big-endian, while setup packets and the bulk-only
// wrappers are little-endian.
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool parse_number(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be used up, so "12x" is refused. A minus sign or a number beyond 64 bits
    // fails as well.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Sets one field of q from text such as "block-size=4096". On failure q is left as it was and
// error holds the reason.
bool parse_quirk(std::string_view text, StickQuirks& q, std::string& error) {
    const size_t eq = text.find('=');
    // Without '=' eq is npos, and the name is the whole text.
    const std::string_view name = text.substr(0, eq);
    const bool has_value = eq != std::string_view::npos;
    uint64_t value = 0;
    // The value is parsed before the name is looked up, so "foo=x" is reported as a bad number and
    // not as an unknown quirk.
    if (has_value && !parse_number(text.substr(eq + 1), value)) {
        error = "quirk '" + std::string(text) + "': the value must be a decimal number";
        return false;
    }
    struct Flag {
        std::string_view name;
        bool StickQuirks::*member;
    };
    static constexpr Flag kFlags[] = {
        {"maxlun-stall", &StickQuirks::maxlun_stall},
        {"csw-bad-tag-once", &StickQuirks::csw_bad_tag_once},
        {"bogus-residue", &StickQuirks::bogus_residue},
        {"capacity-plus-one", &StickQuirks::capacity_plus_one},
        {"bulk-in-stall-once", &StickQuirks::bulk_in_stall_once},
        {"csw-long-once", &StickQuirks::csw_long_once},
        {"capacity-2tib", &StickQuirks::capacity_2tib},
        {"lost-ack-once", &StickQuirks::lost_ack_once},
    };
    for (const Flag& f : kFlags) {
        if (name != f.name) continue;
        if (has_value) {
            error = "quirk '" + std::string(name) + "' takes no value";
            return false;
        }
        q.*f.member = true;
        return true;
    }
    if (name == "tur-not-ready" || name == "read-error" || name == "unplug-after" ||
        name == "block-size") {
        if (!has_value) {
            error = "quirk '" + std::string(name) + "' needs a value: " + std::string(name) + "=N";
            return false;
        }
        // Taken before the 32 bit check below, so this count may be larger than the other values.
        if (name == "unplug-after") {
            q.unplug_after_blocks = value;
            return true;
        }
        if (value > 0xFFFFFFFFu) {
            error = "quirk '" + std::string(text) + "': value out of range";
            return false;
        }
        if (name == "block-size") {
            // READ CAPACITY divides by this size.
            if (value == 0) {
                error = "quirk 'block-size' needs a size of at least 1";
                return false;
            }
            q.block_size = static_cast<uint32_t>(value);
        } else if (name == "tur-not-ready") {
            q.tur_not_ready = static_cast<uint32_t>(value);
        } else {
            q.read_error_lba = static_cast<uint32_t>(value);
        }
        return true;
    }
    error = "unknown quirk '" + std::string(name) +
            "' (known: tur-not-ready=N, maxlun-stall, csw-bad-tag-once, bogus-residue, "
            "capacity-plus-one, "
            "bulk-in-stall-once, csw-long-once, capacity-2tib, lost-ack-once, block-size=N, "
            "read-error=LBA, unplug-after=N)";
    return false;
}

UsbStick::UsbStick(std::vector<uint8_t> image, StickQuirks quirks)
    : image_(std::move(image)),
      device_descriptor_(std::begin(kDeviceDescriptor), std::end(kDeviceDescriptor)),
      config_descriptor_(std::begin(kConfigDescriptor), std::end(kConfigDescriptor)),
      quirks_(quirks) {
    // A partial block at the end is cut off: 1300 bytes become 1024, two blocks.
    image_.resize(image_.size() / 512 * 512);
    medium_blocks_ = image_.size() / 512;
    block_count_ = static_cast<uint32_t>(std::min<uint64_t>(medium_blocks_, UINT32_MAX));
    power_on();
}

// Blocks are read from the descriptor on demand, so it stays open for the life of the stick, whose
// destructor closes it. Until the stick owns it, each failure path has to close it here.
std::unique_ptr<UsbStick> UsbStick::open_file(const std::string& path, StickQuirks quirks,
                                              std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        // errno is read before close(), which could overwrite it.
        error = "cannot open stick image " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        error = "stick image " + path + " is not a file";
        close(fd);
        return nullptr;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // st_size does not give the size of a block device; seeking to its end does.
    if (S_ISBLK(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_END);
        size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    if (size < 512) {
        error = "stick image " + path + " is smaller than one block";
        close(fd);
        return nullptr;
    }
    // The constructor sees an empty image and sets the block counts to 0, so they are filled in
    // afterwards.
    auto stick = std::unique_ptr<UsbStick>(new UsbStick({}, quirks));
    stick->fd_ = fd;
    // READ(10) addresses blocks in 32 bits: of a bigger image only the first 2 TiB can be read.
    stick->medium_blocks_ = size / 512;
    stick->block_count_ = static_cast<uint32_t>(std::min<uint64_t>(stick->medium_blocks_, UINT32_MAX));
    return stick;
}

UsbStick::~UsbStick() {
    if (fd_ >= 0) close(fd_);
}

// Returns false for a block past the end or a failed file read; in the second case out may be
// partly filled.
bool UsbStick::read_block(uint32_t lba, uint8_t out[512]) const {
    if (lba >= block_count_) return false;
    if (fd_ < 0) {
        std::memcpy(out, image_.data() + static_cast<size_t>(lba) * 512, 512);
        return true;
    }
    // A block that was written hides the one in the file.
    const auto w = written_.find(lba);
    if (w != written_.end()) {
        std::memcpy(out, w->second.data(), 512);
        return true;
    }
    size_t done = 0;
    while (done < 512) {
        // pread() may return less than asked, so the loop goes on from done. An interrupted call
        // is tried again; an early end of file counts as a failure.
        const ssize_t n = pread(fd_, out + done, 512 - done, static_cast<off_t>(uint64_t{lba} * 512 + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// With a file behind the stick, the first write to a block copies the whole block into written_
// and later ones patch that copy. The file itself is never changed. offset + n must lie within the
// medium, which command() checks for the whole WRITE(10).
void UsbStick::write_bytes(uint64_t offset, const uint8_t* data, uint32_t n) {
    if (fd_ < 0) {
        std::memcpy(image_.data() + offset, data, n);
        return;
    }
    // A packet never crosses a block: 64 divides 512.
    const uint32_t lba = static_cast<uint32_t>(offset / 512);
    auto w = written_.find(lba);
    if (w == written_.end()) {
        std::array<uint8_t, 512> block{};
        read_block(lba, block.data());
        w = written_.emplace(lba, block).first;
    }
    std::memcpy(w->second.data() + offset % 512, data, n);
}

void UsbStick::power_on() {
    default_state();
    // Has to follow default_state(), which sets the flag: after power-on the stick answers no
    // address until bus_reset() has run. What is not reset here, such as the counters and the
    // marks of one-time quirks, survives a replug, so a spent quirk does not fire again.
    reset_seen_ = false;
    tur_failures_left_ = quirks_.tur_not_ready;
    tur_attention_given_ = false;
    sense_key_ = sense_asc_ = sense_ascq_ = 0;
    unplug_now_ = false;
}

// Sense data and the remaining TEST UNIT READY failures outlive a bus reset; only power_on() sets
// them again.
void UsbStick::bus_reset() {
    ++counters_.bus_resets;
    default_state();
}

// Address 0, no configuration, no halts and both toggles at DATA0. A command in progress is
// dropped without a status.
void UsbStick::default_state() {
    reset_seen_ = true;
    address_ = 0;
    address_pending_ = false;
    configuration_ = 0;
    ctrl_length_ = ctrl_sent_ = 0;
    ctrl_stall_ = false;
    in_halted_ = out_halted_ = false;
    in_toggle_ = out_toggle_ = false;
    resend_ = lose_ack_next_ = false;
    phase_ = Phase::kCommand;
}

bool UsbStick::addressed(uint8_t addr) const { return reset_seen_ && addr == address_; }

// A SETUP is acknowledged even when the request is refused; the refusal shows as a STALL in the
// stage that follows.
Handshake UsbStick::setup(uint8_t addr, const uint8_t packet[8]) {
    if (!addressed(addr) || dead_) return Handshake::kNone;
    handle_request(packet);
    return Handshake::kAck;
}

void UsbStick::handle_request(const uint8_t* s) {
    const uint8_t type = s[0];
    const uint8_t request = s[1];
    const uint16_t value = le16(s + 2);
    const uint16_t index = le16(s + 4);
    const uint16_t length = le16(s + 6);
    ctrl_in_ = (type & 0x80) != 0;
    ctrl_stall_ = false;
    ctrl_length_ = 0;
    ctrl_sent_ = 0;
    auto answer = [&](const uint8_t* data, size_t n) {
        // The host may ask for less than there is: a request for 9 bytes of the configuration gets
        // the first 9.
        ctrl_length_ = static_cast<uint16_t>(std::min<size_t>({n, length, sizeof(ctrl_)}));
        std::memcpy(ctrl_, data, ctrl_length_);
    };

    if (type == 0x80 && request == 6) {
        const uint8_t desc = static_cast<uint8_t>(value >> 8);
        const uint8_t idx = static_cast<uint8_t>(value);
        if (desc == 1) {
            answer(device_descriptor_.data(), device_descriptor_.size());
        } else if (desc == 2 && idx == 0) {
            answer(config_descriptor_.data(), config_descriptor_.size());
        } else if (desc == 3 && idx == 0) {
            const uint8_t langs[4] = {4, 3, 0x09, 0x04};
            answer(langs, sizeof(langs));
        } else if (desc == 3 && idx < 4) {
            // Each character becomes two bytes with a zero high byte, and the length is filled in
            // last: "Stickplayer" has 11 characters and gives 2 + 22 = 24 bytes.
            uint8_t buf[64] = {0, 3};
            const char* text = kStrings[idx];
            size_t n = 2;
            for (; *text != 0 && n + 2 <= sizeof(buf); ++text, n += 2) {
                buf[n] = static_cast<uint8_t>(*text);
                buf[n + 1] = 0;
            }
            buf[0] = static_cast<uint8_t>(n);
            answer(buf, n);
        } else {
            ctrl_stall_ = true;
        }
    } else if (type == 0x00 && request == 5 && value <= 127) {
        // The address is only noted. The status stage still comes to the old address, and in()
        // switches over when it answers that stage.
        pending_address_ = static_cast<uint8_t>(value);
        address_pending_ = true;
    } else if (type == 0x00 && request == 9 && value <= 1) {
        // Choosing a configuration restarts both bulk endpoints and drops an unfinished command,
        // even if the same value is set again.
        configuration_ = static_cast<uint8_t>(value);
        in_halted_ = out_halted_ = false;
        in_toggle_ = out_toggle_ = false;
        resend_ = false;
        phase_ = Phase::kCommand;
    } else if (type == 0x80 && request == 8) {
        answer(&configuration_, 1);
    } else if (type == 0x82 && request == 0) {
        const uint8_t halted = (index == (0x80 | kBulkInEp)) ? in_halted_ : (index == kBulkOutEp ? out_halted_ : 0);
        const uint8_t status[2] = {halted, 0};
        answer(status, 2);
    } else if (type == 0x02 && request == 1 && value == 0) {
        // Clearing a halt also sets the toggle back to DATA0. The host has to reset its own toggle
        // for the pipe too, or its next packet is counted as a toggle error.
        if (index == (0x80 | kBulkInEp)) {
            in_halted_ = false;
            in_toggle_ = false;
            resend_ = false;
        } else if (index == kBulkOutEp) {
            out_halted_ = false;
            out_toggle_ = false;
        } else if (index != 0) {
            ctrl_stall_ = true;
            return;
        }
        ++counters_.clear_halts;
    } else if (type == 0x21 && request == 0xFF && index == 0 && length == 0) {
        // Clearing the halts alone does not end kNeedReset, because bulk_in() and bulk_out() test
        // the phase as well as the halt flag. This request returns the phase to kCommand, and the
        // toggles stay untouched.
        ++counters_.boms_resets;
        phase_ = Phase::kCommand;  // the halts stay until the host clears them
    } else if (type == 0xA1 && request == 0xFE && index == 0) {
        // The bulk-only standard lets a stick with a single unit refuse this request, and a host
        // has to take the STALL as "unit 0 only".
        if (quirks_.maxlun_stall) {
            ctrl_stall_ = true;
        } else {
            const uint8_t max_lun = 0;
            answer(&max_lun, 1);
        }
    } else {
        ctrl_stall_ = true;
    }
    if (ctrl_stall_) ++counters_.stalls;
}

Handshake UsbStick::in(uint8_t addr, uint8_t ep, bool toggle, uint8_t* buffer, uint16_t max, uint16_t& length) {
    length = 0;
    if (!addressed(addr) || dead_) return Handshake::kNone;
    // Tested before the endpoint, so a silent stick NAKs control stages as well as bulk packets,
    // while setup() still answers.
    if (silent_) {
        ++counters_.naks;
        return Handshake::kNak;
    }
    if (ep == 0) {
        if (ctrl_stall_) return Handshake::kStall;
        if (!ctrl_in_) {
            // Status stage of a request without data IN: the new address takes effect now.
            if (address_pending_) {
                address_ = pending_address_;
                address_pending_ = false;
            }
            return Handshake::kAck;
        }
        // A long answer goes out in pieces: with 8 byte packets the 18 byte device descriptor
        // takes 8, 8 and 2. Once all is sent, a further IN gets an empty packet.
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>({max, 64u, uint32_t(ctrl_length_ - ctrl_sent_)}));
        std::memcpy(buffer, ctrl_ + ctrl_sent_, n);
        ctrl_sent_ = static_cast<uint16_t>(ctrl_sent_ + n);
        length = n;
        return Handshake::kAck;
    }
    // The bulk endpoints exist only after a configuration has been set.
    if (ep != kBulkInEp || configuration_ == 0) return Handshake::kStall;
    return bulk_in(toggle, buffer, max, length);
}

Handshake UsbStick::out(uint8_t addr, uint8_t ep, bool toggle, const uint8_t* data, uint16_t length) {
    if (!addressed(addr) || dead_) return Handshake::kNone;
    if (silent_) {
        ++counters_.naks;
        return Handshake::kNak;
    }
    // The content is not looked at; for a control read this packet is just the status stage.
    if (ep == 0) return ctrl_stall_ ? Handshake::kStall : Handshake::kAck;
    if (ep != kBulkOutEp || configuration_ == 0) return Handshake::kStall;
    return bulk_out(toggle, data, length);
}

// The order of the checks matters: a halt beats everything, and a pending copy goes out before the
// toggle check, since it carries the previous toggle and not the one in in_toggle_.
Handshake UsbStick::bulk_in(bool toggle, uint8_t* buffer, uint16_t max, uint16_t& length) {
    if (in_halted_ || phase_ == Phase::kNeedReset) {
        ++counters_.stalls;
        return Handshake::kStall;
    }
    if (resend_) {
        // The packet whose ACK got lost, with the PID it had: the host ACKs it now.
        resend_ = false;
        std::memcpy(buffer, resend_data_, resend_length_);
        length = resend_length_;
        if (toggle == resend_toggle_) return Handshake::kAck;  // the host takes it as new data
        // The host is already at the other toggle and so knows the packet for a copy. in_toggle_
        // moved when the packet was first sent and stays where it is.
        ++counters_.resends;
        return Handshake::kResent;
    }
    // Nothing has moved yet, so the same packet is still there for an IN with the right toggle.
    if (toggle != in_toggle_) {
        ++counters_.toggle_errors;
        return Handshake::kNone;
    }
    if (phase_ == Phase::kStatus) {
        if (max < 13) return Handshake::kNone;  // babble: the host asked for less than a CSW
        make_csw(buffer);
        length = 13;
        // Pads the 13 byte status to a full packet. If the host leaves less room, the flag stays
        // set for a later status.
        if (long_next_csw_ && max >= kMaxPacket) {
            long_next_csw_ = false;
            std::memset(buffer + 13, 0, kMaxPacket - 13);
            length = kMaxPacket;
        }
        in_toggle_ = !in_toggle_;
        phase_ = Phase::kCommand;
        return Handshake::kAck;
    }
    // In the command or data OUT phase there is nothing to send yet.
    if (phase_ != Phase::kDataIn) {
        ++counters_.naks;
        return Handshake::kNak;
    }
    if (busy_packets_ > 0) {
        --busy_packets_;
        ++counters_.naks;
        return Handshake::kNak;
    }
    if (moved_ >= device_length_) {
        // Less data than the host asked for and no short packet to say so: STALL.
        in_halted_ = true;
        // The status waits behind the halt: the host clears the endpoint, and its next IN gets the
        // CSW.
        phase_ = Phase::kStatus;
        ++counters_.stalls;
        return Handshake::kStall;
    }
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(kMaxPacket, device_length_ - moved_));
    if (n > max) return Handshake::kNone;  // babble
    if (source_ == Source::kImage) {
        // A block is loaded with its first packet, when moved_ is a multiple of 512, and the
        // packets after it are cut from block_.
        if (moved_ % 512 == 0 && !read_block(lba_ + moved_ / 512, block_)) {
            // The image file failed us: the rest of the command is a medium error.
            device_length_ = moved_;
            stall_after_data_ = true;
            status_ = 1;
            // status_ 1 tells the host that the command failed; it finds the reason with REQUEST
            // SENSE, which returns these three values.
            sense_key_ = 0x3;
            sense_asc_ = 0x11;
            sense_ascq_ = 0x00;
            in_halted_ = true;
            phase_ = Phase::kStatus;
            ++counters_.stalls;
            return Handshake::kStall;
        }
        std::memcpy(buffer, block_ + moved_ % 512, n);
    } else {
        std::memcpy(buffer, data_ + moved_, n);
    }
    moved_ += n;
    length = n;
    in_toggle_ = !in_toggle_;
    // The second full packet is delivered as usual, but a copy is kept with the toggle it had, the
    // opposite of the one just set. The next IN gets this copy ahead of the third packet.
    if (lose_ack_next_ && moved_ == 2u * kMaxPacket) {
        lose_ack_next_ = false;
        resend_ = true;
        resend_toggle_ = !in_toggle_;
        resend_length_ = n;
        std::memcpy(resend_data_, buffer, n);
    }
    if (source_ == Source::kImage && moved_ % 512 == 0) {
        ++counters_.blocks_read;
        // Fires once per stick, after the block that reaches the limit: with unplug-after=8 the
        // eighth block still arrives whole. The request is only noted here, and SimUsb::poll()
        // pulls the stick after the packet.
        if (quirks_.unplug_after_blocks && !unplug_spent_ && counters_.blocks_read >= *quirks_.unplug_after_blocks) {
            unplug_spent_ = true;
            unplug_now_ = true;
        }
    }
    // The status may follow directly only if the host can tell that the data is over: it got all
    // it asked for, or a short packet. An INQUIRY answer of 36 bytes to a request for 255 ends
    // that way. Otherwise the phase stays, and the next IN gets the STALL above.
    if (moved_ == device_length_ && !stall_after_data_ && (moved_ == host_length_ || n < kMaxPacket)) {
        phase_ = Phase::kStatus;
    }
    return Handshake::kAck;
}

Handshake UsbStick::bulk_out(bool toggle, const uint8_t* data, uint16_t length) {
    if (out_halted_ || phase_ == Phase::kNeedReset) {
        ++counters_.stalls;
        return Handshake::kStall;
    }
    if (toggle != out_toggle_) {
        ++counters_.toggle_errors;
        return Handshake::kNone;
    }
    if (phase_ == Phase::kCommand) {
        // The packet is acknowledged whether the wrapper is valid or not, so the toggle moves in
        // both cases.
        out_toggle_ = !out_toggle_;
        // A valid wrapper has 31 bytes, its signature, zero in the upper half of the unit byte and
        // a command of 1 to 16 bytes.
        if (length != 31 || le32(data) != 0x43425355 || (data[13] & 0xF0) != 0 || data[14] == 0 || data[14] > 16) {
            // Not a valid CBW: refuse everything until reset recovery.
            ++counters_.invalid_cbws;
            phase_ = Phase::kNeedReset;
            in_halted_ = out_halted_ = true;
            return Handshake::kAck;
        }
        command(data);
        return Handshake::kAck;
    }
    // In the data IN or status phase the host has to read before it may send more.
    if (phase_ != Phase::kDataOut) {
        ++counters_.naks;
        return Handshake::kNak;
    }
    out_toggle_ = !out_toggle_;
    // Bytes beyond the length of the command are acknowledged but not stored.
    const uint32_t n = std::min<uint32_t>(length, device_length_ - moved_);
    write_bytes(uint64_t{lba_} * 512 + moved_, data, n);
    const uint32_t before = moved_ / 512;
    moved_ += n;
    // Counts blocks as they become complete: when moved_ goes from 448 to 512, the difference is
    // 1.
    counters_.blocks_written += moved_ / 512 - before;
    if (moved_ >= device_length_) phase_ = Phase::kStatus;
    return Handshake::kAck;
}

// Ends the command with status 1 and no data, in the way the host expects. Without a data stage
// the CSW comes next; for data IN, bulk_in() first answers with a STALL; for data OUT the endpoint
// halts at once and the CSW can be read. host_length_ and host_in_ must be set before the call.
void UsbStick::fail(uint8_t key, uint8_t asc, uint8_t ascq) {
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

void UsbStick::phase_error() {
    fail(0, 0, 0);
    // Set after fail(), which writes 1. Status 2 tells the host that the two sides disagree about
    // the data stage, and that it needs reset recovery.
    status_ = 2;
}

// The shorter of the answer and the request is sent. A host that announced data OUT gets a phase
// error, and one that announced no data gets just the status.
void UsbStick::data_in_from_buffer(const uint8_t* data, uint32_t n) {
    if (!host_in_ && host_length_ > 0) {
        phase_error();
        return;
    }
    std::memcpy(data_, data, n);
    source_ = Source::kBuffer;
    device_length_ = std::min(n, host_length_);
    phase_ = host_length_ == 0 ? Phase::kStatus : Phase::kDataIn;
}

void UsbStick::command(const uint8_t* cbw) {
    ++counters_.commands;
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
    // The status phase is the default, so a command without data, such as a TEST UNIT READY that
    // succeeds, can simply return.
    phase_ = Phase::kStatus;

    if (lun != 0) {
        fail(0x5, 0x25, 0x00);  // LOGICAL UNIT NOT SUPPORTED
        return;
    }
    switch (cb[0]) {
    case 0x00:  // TEST UNIT READY
        // With tur-not-ready=3 the first try reports the medium change, the next two report
        // "becoming ready", and the fourth succeeds.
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
        if (host_length_ != 0) phase_error();
        return;
    case 0x03: {  // REQUEST SENSE
        uint8_t s[18] = {0x70, 0, sense_key_, 0, 0, 0, 0, 10, 0, 0, 0, 0, sense_asc_, sense_ascq_, 0, 0, 0, 0};
        // Sense data is reported once. It is cleared after the copy into s, so a second request
        // finds zeros.
        sense_key_ = sense_asc_ = sense_ascq_ = 0;
        data_in_from_buffer(s, std::min<uint32_t>(18, cb[4]));
        return;
    }
    case 0x12: {  // INQUIRY
        uint8_t q[36] = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
        std::memcpy(q + 8, "SIMSTICK", 8);
        std::memcpy(q + 16, "Flash Disk      ", 16);
        std::memcpy(q + 32, "1.00", 4);
        data_in_from_buffer(q, std::min<uint32_t>(36, cb[4]));
        return;
    }
    case 0x25: {  // READ CAPACITY(10)
        uint8_t c[8];
        // The quirk changes only what is reported here: 1,000,000 blocks of 512 with
        // block-size=4096 become 125,000, and the last address is 124,999.
        const uint32_t size = quirks_.block_size.value_or(512);
        const uint64_t blocks = medium_blocks_ * 512 / size;
        const uint64_t last = quirks_.capacity_plus_one ? blocks : blocks - 1;
        // SBC-3, READ CAPACITY(10): a last block address that does not fit in 32 bits
        // (0xFFFFFFFF and up) is answered 0xFFFFFFFF, "use READ CAPACITY(16)".
        const bool too_big = quirks_.capacity_2tib || last >= 0xFFFFFFFFu;
        put_be32(c, too_big ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
        put_be32(c + 4, size);
        data_in_from_buffer(c, 8);
        return;
    }
    case 0x28:    // READ(10)
    case 0x2A: {  // WRITE(10)
        const bool write = cb[0] == 0x2A;
        const uint32_t lba = be32(cb + 2);
        const uint32_t count = static_cast<uint32_t>((cb[7] << 8) | cb[8]);
        // Taken before read10_seen_ is set below. Quirks tied to the first read are used up by it
        // even if the range check then refuses the command.
        const bool first_read = !write && !read10_seen_;
        if (write) {
            ++counters_.write10;
        } else {
            ++counters_.read10;
            read10_seen_ = true;
        }
        if (first_read && quirks_.csw_bad_tag_once) bad_tag_next_csw_ = true;
        if (first_read && quirks_.csw_long_once)
            long_next_csw_ = true;
        // The sum is made in 64 bits, since lba 0xFFFFFFFF plus 1 would wrap to 0 in 32 and pass.
        if (static_cast<uint64_t>(lba) + count > block_count()) {
            fail(0x5, 0x21, 0x00);  // LOGICAL BLOCK ADDRESS OUT OF RANGE
            return;
        }
        // A read needs host_in_ true and a write needs it false, so equal values mean the wrong
        // direction. The length has to match exactly; count is at most 65535, so the product fits
        // in 32 bits.
        if (host_in_ == write || host_length_ != count * 512) {
            phase_error();
            return;
        }
        // Zero blocks is a valid command: the phase is still kStatus and the status is good.
        if (count == 0) return;
        if (first_read && quirks_.bulk_in_stall_once) {
            fail(0xB, 0x00, 0x00);  // ABORTED COMMAND
            return;
        }
        lba_ = lba;
        source_ = Source::kImage;
        device_length_ = count * 512;
        if (write) {
            phase_ = Phase::kDataOut;
            return;
        }
        phase_ = Phase::kDataIn;
        // Writes returned above, so only reads wait.
        busy_packets_ = kReadLatencyPackets;
        if (quirks_.lost_ack_once && !lost_ack_spent_) {
            lost_ack_spent_ = true;
            lose_ack_next_ = true;
        }
        // Subtracting the start first keeps the range test free of overflow. For a read of 8
        // blocks from 100 with read-error=103, 3 blocks or 1536 bytes are sent, then comes the
        // STALL, and the CSW has status 1 and residue 2560.
        if (quirks_.read_error_lba && *quirks_.read_error_lba >= lba && *quirks_.read_error_lba - lba < count) {
            device_length_ = (*quirks_.read_error_lba - lba) * 512;
            stall_after_data_ = true;
            status_ = 1;
            sense_key_ = 0x3;  // MEDIUM ERROR, UNRECOVERED READ ERROR
            sense_asc_ = 0x11;
            sense_ascq_ = 0x00;
        }
        return;
    }
    default:
        fail(0x5, 0x20, 0x00);  // INVALID COMMAND OPERATION CODE
        return;
    }
}

// Fills the 13 byte status wrapper: signature, tag, residue and status. The host matches the tag
// with the one it sent, which is why csw-bad-tag-once alters it for a single CSW.
void UsbStick::make_csw(uint8_t* out) {
    put_le32(out, 0x53425355);
    uint32_t tag = tag_;
    if (bad_tag_next_csw_) {
        bad_tag_next_csw_ = false;
        tag ^= 0x5A5A5A5A;
    }
    put_le32(out + 4, tag);
    // The residue is what the host asked for but did not get: an INQUIRY for 255 bytes answered
    // with 36 leaves 219.
    uint32_t residue = host_length_ - std::min(moved_, host_length_);
    // This residue is larger than the request itself, a value that cannot be true even when all
    // data arrived.
    if (quirks_.bogus_residue && host_length_ > 0) residue = host_length_ + 0x10000;
    put_le32(out + 8, residue);
    out[12] = status_;
}

}  // namespace sim
