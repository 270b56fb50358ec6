// The OTG FS model's internals shared by its parts: register offsets and bits, the channel and
// FIFO state, and the core's class.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "sim/otgfs.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/device.h"

namespace sim::otgfs::detail {

// ---- Register offsets in the window and their bits (RM0090 OTG_FS registers) -------------

constexpr uint32_t kGotgctl = 0x000, kGotgint = 0x004, kGahbcfg = 0x008, kGusbcfg = 0x00C,
                   kGrstctl = 0x010, kGintsts = 0x014, kGintmsk = 0x018, kGrxstsr = 0x01C,
                   kGrxstsp = 0x020, kGrxfsiz = 0x024, kHnptxfsiz = 0x028, kHnptxsts = 0x02C,
                   kGccfg = 0x038, kCid = 0x03C, kHptxfsiz = 0x100;
constexpr uint32_t kHcfg = 0x400, kHfir = 0x404, kHfnum = 0x408, kHptxsts = 0x410, kHaint = 0x414,
                   kHaintmsk = 0x418, kHprt = 0x440;
constexpr uint32_t kChannelBase = 0x500, kChannelStride = 0x20, kChannelEnd = 0x600;
constexpr uint32_t kHcchar = 0x00, kHcint = 0x08, kHcintmsk = 0x0C, kHctsiz = 0x10;
constexpr uint32_t kPcgcctl = 0xE00;
constexpr uint32_t kFifoBase = 0x1000, kFifoStride = 0x1000;
constexpr uint32_t kWindowSize = 0x20000;

constexpr uint32_t GAHBCFG_GINT = 1u << 0, GAHBCFG_TXFELVL = 1u << 7;
constexpr uint32_t GUSBCFG_FHMOD = 1u << 29, GUSBCFG_FDMOD = 1u << 30;
constexpr uint32_t GRSTCTL_CSRST = 1u << 0, GRSTCTL_RXFFLSH = 1u << 4, GRSTCTL_TXFFLSH = 1u << 5,
                   GRSTCTL_TXFNUM = 0x1Fu << 6, GRSTCTL_AHBIDL = 1u << 31;
constexpr uint32_t GINT_CMOD = 1u << 0, GINT_MMIS = 1u << 1, GINT_SOF = 1u << 3,
                   GINT_RXFLVL = 1u << 4, GINT_NPTXFE = 1u << 5, GINT_HPRTINT = 1u << 24,
                   GINT_HCINT = 1u << 25, GINT_PTXFE = 1u << 26, GINT_CIDSCHG = 1u << 28,
                   GINT_DISCINT = 1u << 29, GINT_SRQINT = 1u << 30, GINT_WKUPINT = 1u << 31;
constexpr uint32_t kGintstsW1c =
    GINT_MMIS | GINT_SOF | GINT_CIDSCHG | GINT_DISCINT | GINT_SRQINT | GINT_WKUPINT;
// GINTMSK's bits (OTG_FS_GINTMSK); 0, 8, 9, 16, 22, 23 and 27 are reserved, so CMOD never
// raises the interrupt.
constexpr uint32_t kGintmskBits = 0xF73EFCFEu;
constexpr uint32_t GCCFG_PWRDWN = 1u << 16;
constexpr uint32_t HCFG_FSLSPCS = 3u << 0;
constexpr uint32_t HPRT_PCSTS = 1u << 0, HPRT_PCDET = 1u << 1, HPRT_PENA = 1u << 2,
                   HPRT_PENCHNG = 1u << 3, HPRT_POCCHNG = 1u << 5, HPRT_PRES = 1u << 6,
                   HPRT_PSUSP = 1u << 7, HPRT_PRST = 1u << 8, HPRT_PLSTS = 3u << 10,
                   HPRT_PLSTS_DP = 1u << 10, HPRT_PPWR = 1u << 12, HPRT_PTCTL = 0xFu << 13,
                   HPRT_PSPD = 3u << 17, HPRT_PSPD_FULL = 1u << 17;
constexpr uint32_t kHprtStatusRo = HPRT_PCSTS | HPRT_PLSTS | HPRT_PSPD;
constexpr uint32_t HCCHAR_MPSIZ = 0x7FFu, HCCHAR_EPDIR = 1u << 15, HCCHAR_CHDIS = 1u << 30,
                   HCCHAR_CHENA = 1u << 31;
constexpr uint32_t HCINT_XFRC = 1u << 0, HCINT_CHH = 1u << 1, HCINT_STALL = 1u << 3,
                   HCINT_NAK = 1u << 4, HCINT_ACK = 1u << 5, HCINT_TXERR = 1u << 7,
                   HCINT_BBERR = 1u << 8, HCINT_DTERR = 1u << 10;
constexpr uint32_t kHcintMask = 0x7FF;
constexpr uint32_t HCTSIZ_XFRSIZ = 0x7FFFFu, HCTSIZ_PKTCNT_SHIFT = 19, HCTSIZ_PKTCNT = 0x3FFu << 19,
                   HCTSIZ_DPID_SHIFT = 29, HCTSIZ_DPID = 3u << 29;
constexpr uint32_t kDpidData0 = 0, kDpidData1 = 2, kDpidSetup = 3;
constexpr uint32_t kPktstsInData = 2, kPktstsInComplete = 3, kPktstsToggleError = 5,
                   kPktstsHalted = 7;
constexpr uint32_t kRccAhb2enr = 0x40023834u, kRccOtgfsen = 1u << 7;

// Reset values (RM0090, the register descriptions).
constexpr uint32_t kResetGotgctl = 0x00010000, kResetGusbcfg = 0x00000A00,
                   kResetGrxfsiz = 0x00000200, kResetHnptxfsiz = 0x02000200,
                   kResetHptxfsiz = 0x02000600, kResetCid = 0x00001000, kResetHfir = 0x0000EA60;
constexpr uint32_t kPhyHz = 48'000'000;
constexpr uint32_t kFsFrameClocks = 48'000;
constexpr uint32_t kRequestQueueDepth = 8;
constexpr uint16_t kFsMaxPacket = 64;
constexpr uint64_t kPortResetManualNs = 10'000'000;  // RM0090 HPRT PRST, full speed
constexpr uint64_t kPortResetRootNs = 50'000'000;    // USB 2.0 7.1.7.5 TDRSTR
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

inline uint32_t words_of(uint32_t bytes) {
    return (bytes + 3) / 4;
}

struct Channel {
    uint32_t hcchar = 0, hcint = 0, hcintmsk = 0, hctsiz = 0;
    bool running = false;       // its transfer goes on: the core carries out its requests
    bool done_pending = false;  // IN: the completion word waits in the RX FIFO
    bool finished = false;      // IN: XFRC given; enabled until the firmware halts it
    bool halt_pending = false;  // IN: the halt word waits in the RX FIFO
    bool stopped_by_error = false;  // STALL, TXERR, BBERR or DTERR: enabled until halted
    uint32_t xfer_total = 0;    // XFRSIZ at CHENA
    uint32_t queued_bytes = 0;  // OUT: bytes of whole packets written to the TX FIFO
    bool last_nak = false;      // the last transaction of the transfer was NAKed
    int64_t rearm_frame = -2;
    uint32_t rearms = 0;

    bool enabled() const { return (hcchar & HCCHAR_CHENA) != 0; }
    bool is_in() const { return (hcchar & HCCHAR_EPDIR) != 0; }
    uint16_t mps() const { return static_cast<uint16_t>(hcchar & HCCHAR_MPSIZ); }
    uint8_t ep() const { return static_cast<uint8_t>((hcchar >> 11) & 0xF); }
    uint8_t addr() const { return static_cast<uint8_t>((hcchar >> 22) & 0x7F); }
    uint32_t eptyp() const { return (hcchar >> 18) & 3; }
    uint32_t xfrsiz() const { return hctsiz & HCTSIZ_XFRSIZ; }
    uint32_t pktcnt() const { return (hctsiz & HCTSIZ_PKTCNT) >> HCTSIZ_PKTCNT_SHIFT; }
    uint32_t dpid() const { return (hctsiz & HCTSIZ_DPID) >> HCTSIZ_DPID_SHIFT; }
};

struct RxEntry {
    uint32_t status;
    std::vector<uint32_t> words;
};

// An entry of the non-periodic request queue: one IN token, or one OUT packet whose data
// sits in the TX FIFO (the queue and the FIFO keep the same order).
struct Request {
    int ch;
    bool in;
    uint32_t bytes;  // OUT
    std::vector<uint8_t> data;
};

// printf into a std::string, for the violations' texts.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline double ms(uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

class Core final : public sim::Peripheral {
  public:
    void reset_all();
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t size, uint32_t value) override;

    void insert(UsbStick* stick);
    void plug();
    void unplug();
    bool plugged() const { return plugged_; }
    void set_overcurrent(bool on);
    Stats stats();
    bool stick_powered() {
        refresh();
        return stick_powered_;
    }

  private:
    // Rules.
    void violation(const char* rule, const std::string& detail);

    // Time and state that follow from it.
    uint64_t now() const { return sim::now_ns(); }
    void refresh();
    bool host_mode();
    bool soft_reset_running() const { return now() < soft_reset_until_; }
    bool vbus_on();
    uint64_t horizon();

    // Frames.
    int64_t frame_index();
    uint64_t next_frame_ns();
    uint64_t slot_ns() const { return frame_ns_ / kSlotsPerFrame; }
    void start_frames();
    void stop_frames();

    // Port.
    void connect();
    void disconnect();
    void enable_port();
    void disable_port(bool by_core);
    void write_hprt(uint32_t v);
    uint32_t hprt_value() const;

    // Registers.
    uint32_t gintsts_value();
    uint32_t haint_value() const;
    uint32_t hnptxsts_value() const;
    uint32_t grstctl_value();
    uint32_t hfnum_value();
    void soft_reset();
    void flush_rx();
    void check_flush(bool rx);
    void flush_tx();

    // Channels.
    void write_hcchar(int c, uint32_t v);
    void enable_channel(int c);
    void count_rearm(int c);
    bool check_channel(int c);
    void check_fifo_layout(const Channel& ch);
    void request_halt(int c);
    void flush_channel(int c);
    void post_in_request(int c);
    void finish_disable(Channel& ch) { ch.hcchar &= ~(HCCHAR_CHENA | HCCHAR_CHDIS); }
    void drop_requests_of(int c);

    // FIFOs.
    uint32_t rx_used() const;
    uint32_t rx_depth() const { return grxfsiz_ & 0xFFFF; }
    uint32_t tx_depth() const { return hnptxfsiz_ >> 16; }
    uint32_t tx_used() const;
    uint32_t queue_used() const;
    void push_fifo(int c, uint32_t word);
    uint32_t pop_status();
    uint32_t pop_data();
    void push_rx(int c, uint32_t pktsts, uint32_t bcnt, uint32_t dpid, const uint8_t* data);

    // The transaction engine.
    bool work_pending() const;
    void ensure_slot();
    void run_slot();
    void transact(int c);
    void in_transaction(int c, Channel& ch);
    void out_transaction(int c, Channel& ch);
    void ensure_frame_event();
    void ensure_line_sample();
    void update_irq();
    void check_control_toggle(int c, const Channel& ch);
    void control_packet_acked(const Channel& ch);

    // Registers (configuration as stored).
    uint32_t gotgctl_ = kResetGotgctl, gahbcfg_ = 0, gusbcfg_ = kResetGusbcfg, grstctl_ = 0;
    uint32_t gintsts_latched_ = 0, gintmsk_ = 0, grxfsiz_ = kResetGrxfsiz,
             hnptxfsiz_ = kResetHnptxfsiz, gccfg_ = 0, hptxfsiz_ = kResetHptxfsiz;
    uint32_t hcfg_ = 0, hfir_ = kResetHfir, haintmsk_ = 0, pcgcctl_ = 0;
    uint32_t hprt_ = 0;  // PCDET, PENA, PENCHNG, PRES, PSUSP, PRST, PPWR, PTCTL
    std::array<Channel, USB_OTG_FS_HOST_CHANNELS> ch_{};

    // Core state.
    uint64_t soft_reset_until_ = 0, flush_until_ = 0;
    bool host_ = false;
    bool mode_pending_ = false, mode_pending_host_ = false;
    uint64_t mode_at_ = 0;
    bool hfir_programmed_ = false;

    // Port and socket.
    UsbStick* stick_ = nullptr;
    bool plugged_ = false, stick_powered_ = false, connected_ = false;
    uint64_t prst_at_ = 0;

    // Frames.
    bool frames_running_ = false;
    uint64_t frame_origin_ = 0, frame_ns_ = kFrameNsNominal;
    int64_t frame_base_ = 0, frozen_index_ = -1, sof_ack_index_ = -1;
    uint64_t sofs_closed_ = 0;

    // FIFOs.
    std::deque<RxEntry> rx_;
    std::deque<uint32_t> rx_data_;  // words of the packet whose status was popped
    uint32_t rx_packet_words_ = 0;
    std::deque<Request> queue_;  // the non-periodic request queue
    bool tx_partial_ = false;
    Request partial_{};

    // Engine.
    uint64_t generation_ = 0;
    uint64_t slot_at_ = 0;  // 0: none scheduled
    uint64_t frame_event_at_ = 0;
    uint64_t line_sample_at_ = 0, line_epoch_ = 0;
    Stats stats_{};
    // The control pipe of each address as the host drives it: after a SETUP the data stage
    // starts with DATA1 and alternates, the status stage (the other direction) is DATA1.
    struct ControlStage {
        bool active = false, dir_known = false, dir_in = false, toggle = true;
    };
    std::array<ControlStage, 128> control_{};
    std::map<std::string, uint32_t> reports_;
};

// The one core of the board.
Core& core();

}  // namespace sim::otgfs::detail
