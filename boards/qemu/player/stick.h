// The QEMU player board's USB stick: descriptors and a bulk-only SCSI target over a host image
// file.
//
// It answers single transactions the way the simulator's stick (boards/sim/usb) does,
// for everything the player's host stack asks: the same descriptors, the same
// enumeration answers, the same BOT phases, the same four NAKs before a READ(10)'s
// data, the same sense data, and the same quirks and faults (StickFaults). The image stays on the
// host: one block at a time is fetched through semihosting as the host reads it. Static storage
// only; WRITE(10) is refused as on a write-protected stick (the player never writes).
#pragma once

#include <cstdint>

namespace qemu_board {

enum class Handshake : uint8_t { kAck, kNak, kStall, kNone };

// The quirks and faults of stickplayer-sim's --quirk, by the same names.
struct StickFaults {
    uint32_t tur_not_ready = 0;     // tur-not-ready=N: TEST UNIT READY fails N times
    bool maxlun_stall = false;      // maxlun-stall: Get Max LUN is STALLed
    bool csw_bad_tag_once = false;  // csw-bad-tag-once: the first READ(10)'s CSW has a wrong tag
    bool bogus_residue =
        false;  // bogus-residue: data commands' CSWs report a residue past the length
    bool capacity_plus_one = false;  // capacity-plus-one: READ CAPACITY reports one block too many
    bool bulk_in_stall_once =
        false;                // bulk-in-stall-once: the first READ(10) STALLs its data stage
    bool read_error = false;  // read-error=LBA: medium error on that block, every time
    uint32_t read_error_lba = 0;
    bool unplug_after = false;  // unplug-after=N: pulled out once N blocks have been read
    uint32_t unplug_after_blocks = 0;
};

class Stick {
  public:
    static constexpr uint8_t kBulkInEp = 1;
    static constexpr uint8_t kBulkOutEp = 2;
    static constexpr uint16_t kMaxPacket = 64;
    static constexpr uint32_t kBlockSize = 512;

    // The image file stays open for the whole run.
    bool insert(const char* path, const StickFaults& faults);

    void power_on();
    void bus_reset();

    Handshake setup(uint8_t addr, const uint8_t packet[8]);
    Handshake in(uint8_t addr, uint8_t ep, bool toggle, uint8_t* buffer, uint16_t max,
                 uint16_t& length);
    Handshake out(uint8_t addr, uint8_t ep, bool toggle, const uint8_t* data, uint16_t length);

    bool wants_unplug() const { return unplug_now_; }
    void clear_unplug_request() { unplug_now_ = false; }
    uint64_t blocks_read() const { return blocks_read_; }

  private:
    enum class Phase : uint8_t { kCommand, kDataIn, kDataOut, kStatus, kNeedReset };
    enum class Source : uint8_t { kBuffer, kImage };

    void default_state();
    bool addressed(uint8_t addr) const;
    void answer(const uint8_t* data, uint32_t n, uint16_t length);
    void handle_request(const uint8_t* s);
    void command(const uint8_t* cbw);
    void fail(uint8_t key, uint8_t asc, uint8_t ascq);
    void phase_error();
    void data_in_from_buffer(const uint8_t* data, uint32_t n);
    bool fetch_block(uint32_t lba);
    Handshake bulk_in(bool toggle, uint8_t* buffer, uint16_t max, uint16_t& length);
    Handshake bulk_out(bool toggle, const uint8_t* data, uint16_t length);
    void make_csw(uint8_t* out);

    int32_t file_ = -1;
    uint32_t block_count_ = 0;
    StickFaults faults_;
    uint64_t blocks_read_ = 0;

    bool reset_seen_ = false;
    uint8_t address_ = 0;
    uint8_t pending_address_ = 0;
    bool address_pending_ = false;
    uint8_t configuration_ = 0;
    uint8_t ctrl_[64] = {};
    uint16_t ctrl_length_ = 0;
    uint16_t ctrl_sent_ = 0;
    bool ctrl_stall_ = false;
    bool ctrl_in_ = false;

    bool in_halted_ = false;
    bool out_halted_ = false;
    bool in_toggle_ = false;
    bool out_toggle_ = false;

    Phase phase_ = Phase::kCommand;
    uint32_t tag_ = 0;
    uint32_t host_length_ = 0;
    bool host_in_ = false;
    uint32_t moved_ = 0;
    uint32_t device_length_ = 0;
    uint8_t status_ = 0;
    bool stall_after_data_ = false;
    Source source_ = Source::kBuffer;
    uint8_t data_[64] = {};
    uint8_t block_[kBlockSize] = {};
    uint32_t lba_ = 0;
    uint32_t busy_packets_ = 0;
    uint8_t sense_key_ = 0, sense_asc_ = 0, sense_ascq_ = 0;
    uint32_t tur_failures_left_ = 0;
    bool tur_attention_given_ = false;
    bool read10_seen_ = false;
    bool bad_tag_next_csw_ = false;
    bool unplug_now_ = false;
    bool unplug_spent_ = false;
};

}  // namespace qemu_board
