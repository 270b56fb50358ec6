// Simulated USB memory stick: real descriptors and a bulk-only SCSI target over a disk image.
//
// The stick answers single transactions (SETUP, IN, OUT packets) the way a
// full-speed device does: ACK with data, NAK while busy, STALL for a halted endpoint
// or a refused request, nothing at all when addressed wrongly. Quirks of real sticks
// and injected faults are switched on by StickQuirks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct StickQuirks {
    uint32_t tur_not_ready = 0;     // tur-not-ready=N: TEST UNIT READY fails N times (UNIT ATTENTION, then NOT READY)
    bool maxlun_stall = false;      // maxlun-stall: Get Max LUN is STALLed
    bool csw_bad_tag_once = false;  // csw-bad-tag-once: the first READ(10)'s CSW carries a wrong tag
    bool bogus_residue = false;     // bogus-residue: CSWs of data commands report a residue past the length
    bool capacity_plus_one = false; // capacity-plus-one: READ CAPACITY reports one block more than there is
    bool bulk_in_stall_once = false;  // bulk-in-stall-once: the first READ(10) STALLs its data stage
    bool csw_long_once =
        false;  // csw-long-once: the first READ(10)'s CSW comes padded to a 64-byte packet
    std::optional<uint32_t> read_error_lba;       // read-error=LBA: medium error on that block, every time
    std::optional<uint32_t> block_size;           // block-size=N: READ CAPACITY reports N-byte blocks (512 by default)
    bool capacity_2tib = false;     // capacity-2tib: READ CAPACITY(10) answers 0xFFFFFFFF (a stick over 2 TiB)
    std::optional<uint64_t> unplug_after_blocks;  // unplug-after=N: pulled out once N blocks have been read
    bool lost_ack_once = false;  // lost-ack-once: the host's ACK of the first READ(10)'s second data packet is lost: the stick sends that packet again with the same PID
};

// Parses one quirk as "NAME" or "NAME=N" (the names above) into `quirks`.
// False, with a message in `error`, for an unknown name or a missing or bad number.
bool parse_quirk(std::string_view text, StickQuirks& quirks, std::string& error);

struct StickCounters {
    uint64_t commands = 0;
    uint64_t read10 = 0;
    uint64_t write10 = 0;
    uint64_t blocks_read = 0;     // 512-byte blocks sent to the host
    uint64_t blocks_written = 0;
    uint64_t bus_resets = 0;
    uint64_t boms_resets = 0;
    uint64_t clear_halts = 0;
    uint64_t stalls = 0;          // STALL handshakes given
    uint64_t naks = 0;
    uint64_t toggle_errors = 0;   // packets with the wrong DATA0/DATA1: a host bug
    uint64_t resends = 0;         // IN packets sent again after a lost ACK (lost-ack-once)
    uint64_t invalid_cbws = 0;
};

// The device's answer to a transaction. kResent (IN only): the device did not see the host's
// ACK of its last data packet and sent that packet again with the same DATA PID, which the
// host expects to have changed: the host drops the copy and ACKs it (USB 2.0 8.6.4), and the
// device goes on.
enum class Handshake : uint8_t { kAck, kNak, kStall, kNone, kResent };

class UsbStick {
public:
    static constexpr uint16_t kVendorId = 0x1209;
    static constexpr uint16_t kProductId = 0x5354;
    static constexpr uint8_t kBulkInEp = 1;
    static constexpr uint8_t kBulkOutEp = 2;
    static constexpr uint16_t kMaxPacket = 64;

    // A stick whose medium is `image` (the last partial block dropped); writes change it.
    UsbStick(std::vector<uint8_t> image, StickQuirks quirks);
    // A stick whose medium is an image file, read block by block as the host asks (a dd image
    // of a 32 GB stick costs no more than a small one). Writes stay in memory: the file is
    // never changed. Null, with a message in `error`, when the file cannot be opened or is
    // smaller than one block.
    static std::unique_ptr<UsbStick> open_file(const std::string& path, StickQuirks quirks,
                                               std::string& error);
    ~UsbStick();
    UsbStick(const UsbStick&) = delete;
    UsbStick& operator=(const UsbStick&) = delete;

    // Power-on state: unaddressed, unconfigured, waiting for a bus reset. The
    // "once" faults stay spent; TEST UNIT READY fails its N times again.
    void power_on();
    void bus_reset();

    // One transaction. `toggle` is the DATA0/DATA1 the host uses (IN: expects).
    Handshake setup(uint8_t addr, const uint8_t packet[8]);
    Handshake in(uint8_t addr, uint8_t ep, bool toggle, uint8_t* buffer, uint16_t max, uint16_t& length);
    Handshake out(uint8_t addr, uint8_t ep, bool toggle, const uint8_t* data, uint16_t length);

    // Other descriptors than a stick's, to show the host a device it must refuse.
    void set_device_descriptor(std::vector<uint8_t> d) { device_descriptor_ = std::move(d); }
    void set_config_descriptor(std::vector<uint8_t> d) { config_descriptor_ = std::move(d); }

    // A hung stick: SETUPs are still taken (the hardware does that), every other
    // packet is NAKed for ever.
    void set_silent(bool silent) { silent_ = silent; }
    // A stick that has stopped answering: no handshake at all, not even to a SETUP.
    void set_dead(bool dead) { dead_ = dead; }

    // The stick wants to be pulled out (unplug-after reached).
    bool wants_unplug() const { return unplug_now_; }
    void clear_unplug_request() { unplug_now_ = false; }

    uint32_t block_count() const { return block_count_; }
    // The medium's block as the host would read it now (after its writes). False on a read
    // error of the image file or past the end.
    bool read_block(uint32_t lba, uint8_t out[512]) const;
    // The medium of a stick made from memory, as written since; empty for an image file.
    const std::vector<uint8_t>& image() const { return image_; }
    const StickCounters& counters() const { return counters_; }
    const StickQuirks& quirks() const { return quirks_; }

private:
    enum class Phase : uint8_t { kCommand, kDataIn, kDataOut, kStatus, kNeedReset };
    enum class Source : uint8_t { kBuffer, kImage };

    void default_state();
    bool addressed(uint8_t addr) const;
    void handle_request(const uint8_t* s);
    void command(const uint8_t* cbw);
    void fail(uint8_t key, uint8_t asc, uint8_t ascq);
    void data_in_from_buffer(const uint8_t* data, uint32_t n);
    void phase_error();
    Handshake bulk_in(bool toggle, uint8_t* buffer, uint16_t max, uint16_t& length);
    Handshake bulk_out(bool toggle, const uint8_t* data, uint16_t length);
    void make_csw(uint8_t* out);
    void write_bytes(uint64_t offset, const uint8_t* data, uint32_t n);

    // The medium: `image_` in memory, or the file `fd_` with the blocks written kept apart.
    std::vector<uint8_t> image_;
    int fd_ = -1;
    uint32_t block_count_ = 0;    // the blocks a 32-bit LBA reaches
    uint64_t medium_blocks_ = 0;  // the medium's 512-byte blocks, however many
    std::map<uint32_t, std::array<uint8_t, 512>> written_;
    uint8_t block_[512] = {};  // the block of a READ(10) being sent
    std::vector<uint8_t> device_descriptor_;
    std::vector<uint8_t> config_descriptor_;
    StickQuirks quirks_;
    StickCounters counters_;

    // Bus and control endpoint.
    bool reset_seen_ = false;
    uint8_t address_ = 0;
    uint8_t pending_address_ = 0;
    bool address_pending_ = false;
    uint8_t configuration_ = 0;
    uint8_t ctrl_[256] = {};
    uint16_t ctrl_length_ = 0;
    uint16_t ctrl_sent_ = 0;
    bool ctrl_stall_ = false;
    bool ctrl_in_ = false;

    // Bulk endpoints.
    bool in_halted_ = false;
    bool out_halted_ = false;
    bool in_toggle_ = false;
    bool out_toggle_ = false;

    // Bulk-only target.
    Phase phase_ = Phase::kCommand;
    uint32_t tag_ = 0;
    uint32_t host_length_ = 0;   // dCBWDataTransferLength
    bool host_in_ = false;
    uint32_t moved_ = 0;         // bytes of the data stage moved
    uint32_t device_length_ = 0; // bytes the device means to move
    uint8_t status_ = 0;
    bool stall_after_data_ = false;
    bool bad_tag_next_csw_ = false;
    bool long_next_csw_ = false;
    Source source_ = Source::kBuffer;
    uint8_t data_[64] = {};
    uint32_t lba_ = 0;           // first block of a READ(10)/WRITE(10)
    uint32_t busy_packets_ = 0;  // NAKs before the data of a READ(10) flows
    uint8_t sense_key_ = 0, sense_asc_ = 0, sense_ascq_ = 0;
    uint32_t tur_failures_left_ = 0;
    bool tur_attention_given_ = false;
    bool read10_seen_ = false;
    bool unplug_now_ = false;
    bool unplug_spent_ = false;
    bool lost_ack_spent_ = false;
    bool lose_ack_next_ = false;  // the ACK of the READ(10)'s second data packet is lost
    bool resend_ = false;         // that packet goes again at the next IN
    bool resend_toggle_ = false;
    uint16_t resend_length_ = 0;
    uint8_t resend_data_[64] = {};
    bool silent_ = false;
    bool dead_ = false;
};

}  // namespace sim
