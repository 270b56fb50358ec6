// Register-level model of the STM32F407's USB OTG FS core in host mode, with the simulated stick
// in its socket: the independent check of a board driver against the reference manual.
//
// What it is. The core's register window (0x5000_0000 up to 0x5002_0000: global,
// host, channel and PCGCCTL registers and the channel FIFO windows) is attached to
// the simulated board, so a driver written for the chip runs unchanged on the CPU
// thread. The model follows the OTG_FS chapter of RM0090: the register
// descriptions and the programming model (core initialization, host
// initialization, and the host programming model with channel initialization,
// halting a channel and the slave-mode bulk/control transaction sequences). Rules
// cite the register or the step by its name there (section numbers move between
// the manual's revisions).
//
// The board around it. VBUS comes from an external power switch enabled by PC0,
// active low: the stick sees power only while the firmware drives PC0 low (PC0 an
// output) and HPRT.PPWR is set in host mode. Its fault flag pulls PD5 low on an
// over-current (set_overcurrent; PD5 reads high otherwise, the board's pull-up).
// The FS core has no over-current input on this chip, so HPRT.POCA/POCCHNG stay 0:
// the firmware learns of it from PD5 only. The stick connects (PCSTS, PCDET) once
// powered with the transceiver on (GCCFG.PWRDWN) and disconnects (DISCINT, PCSTS 0,
// port disabled with PENCHNG, the channels left as they are: see below) when pulled
// (unplug, or the stick's own wants_unplug()) or when VBUS goes off.
//
// Time. The full-speed time model of the transfer-level controller (SimUsb): frames
// of HFIR.FRIVL PHY clocks at 48 MHz (1 ms for 48000), each of 16 transaction slots
// (62.5 us at 1 ms). Frames (SOF, HFNUM.FRNUM, the SOF interrupt) count only while
// the port is enabled, from the end of the port reset on; before that HFNUM stands
// at its reset value. One transaction (a SETUP, an IN or OUT packet, a NAK, a time-
// out) takes one slot and goes to the stick through its transaction API; requests are
// carried out in the order they were queued, one per slot. All of it is scheduled on
// the board's clock with sim::at_ns; the model never spends time itself. Status reads
// tell the board how long their value stands (sim::stable_until): until the next
// slot or frame of the model and, while a stick is in the socket (a plug or unplug
// may come from the glue's schedule at any instant), for at most one slot: a plug
// change is seen up to 62.5 us late, which no transaction can tell (they start on
// slot boundaries) and which is far inside any host's attach debounce. While the
// receive FIFO holds anything no read promises anything: popping it is the firmware's
// next step, whatever other register its loop reads too.
//
// Behaviour, as the manual describes the core in slave mode (no DMA on the FS core):
// - Registers start at their reset values; the core comes up in device mode (the ID
//   pin floats high). Accesses with RCC AHB2ENR.OTGFSEN clear read 0 and are lost.
// - GRSTCTL.CSRST: the core resets its state machines, interrupts and FIFOs (not its
//   configuration registers) and clears CSRST (AHBIDL 0 meanwhile) after
//   kSoftResetNs. RXFFLSH/TXFFLSH flush after kFlushNs.
// - GUSBCFG.FHMOD/FDMOD take effect kForceModeNs (25 ms) after the write; CMOD shows it.
// - HPRT: PRST drives a bus reset (UsbStick::bus_reset) and disables the port; its
//   release enables it (PENA, PENCHNG, PSPD full speed) when a device is there, and
//   frame 0 starts. PCDET, PENA, PENCHNG are write-1-to-clear (PENA: a 1 disables).
// - Channels: CHENA starts the transfer HCTSIZ describes (XFRSIZ, PKTCNT, DPID, the
//   core toggling DPID per packet). The core does only what the non-periodic request
//   queue holds (8 entries, HNPTXSTS.NPTQXSAV the free ones, NPTXQTOP its top's channel),
//   in order, one transaction per slot. Where the manual can be read two ways the model
//   takes the reading a driver cannot rely on:
//   - IN, one transaction per request (host programming model, slave mode: bulk and control
//     IN transactions). Every HCCHAR write with CHENA 1 and CHDIS 0 on an IN channel
//     queues one IN request, the first one enabling the channel and every further one
//     while it is enabled asking for one more packet; one request gives one IN token. With
//     no request queued the channel stays enabled and idle and nothing goes on the bus:
//     a driver that enables once for a transfer of many packets gets the first one and
//     nothing more. A NAK uses up its request (HCINT.NAK; the core does not ask again:
//     the same sequence halts the channel on a NAK and initialises it again at CHH).
//     An IN is issued only with room for a whole packet and two status words in the
//     receive FIFO, where its packet goes with its status word (PKTSTS 2). The end of the
//     transfer (PKTCNT 0 or a short packet) adds PKTSTS 3, whose pop gives XFRC; the
//     channel then stays enabled until the firmware halts it (in response to XFRC,
//     disable the channel). Requests queued past the transfer's end, or behind an error,
//     stay on top of the queue until that halt flushes them.
//   - OUT: a packet's request is queued when its last word is written to the TX FIFO (a
//     zero-length packet needs none written); a NAKed OUT packet stays on top of the queue
//     and goes again in the next slot. An OUT transfer's XFRC disables the channel.
//   - Data toggle (USB 2.0 8.6.4). A device that missed the host's ACK sends its last
//     packet again with the same DATA PID (the stick's kResent): the core drops the data,
//     ACKs, leaves HCTSIZ as it was and puts PKTSTS 5 in the receive FIFO, whose pop gives
//     DTERR; the channel stops, enabled, until halted, and then goes on from HCTSIZ's
//     saved PID. The same error caused by the driver's own wrong PID is a violation.
//   STALL, TXERR (no handshake: a silent or absent stick) and BBERR (more bytes than MPSIZ
//   or than left of XFRSIZ) stop the channel too, which stays enabled until halted.
// - Halting (host programming model, halting a channel). A halt (CHDIS with CHENA) needs
//   a free request-queue entry and takes effect at once, as transactions are whole at
//   slot boundaries: it flushes the channel's queued requests; CHH for OUT (its packets
//   leave the FIFO); for IN a PKTSTS 7 status word whose pop gives CHH. A halt of a
//   channel that is not enabled gives CHH.
// - A disconnect, or any disable of the port, leaves the channels as they are: enabled,
//   their requests posted, nothing carried out while no frames run, and a halt asked for
//   then never gives CHH. CHDIS with CHENA 0 on a channel of a port that is not enabled
//   flushes what it has posted and disables it without CHH (how a driver cleans up after
//   a pull); a channel left enabled that way is still enabled at the next connect, and
//   what it has posted goes out once the port is enabled again, to whatever device is
//   there. A channel enabled while the port is not enabled is treated the same way.
// - GINTSTS: CMOD, MMIS, SOF, RXFLVL, NPTXFE (GAHBCFG.TXFELVL), HPRTINT, HCINT,
//   PTXFE, DISCINT; HAINT from HCINT & HCINTMSK, HCINT in GINTSTS from HAINT &
//   HAINTMSK. The OTG FS interrupt (67) is a level, on while GAHBCFG.GINT and
//   GINTSTS & GINTMSK are: the model raises the line whenever it is on after a change
//   (a register write, a FIFO pop, a transaction, a frame with SOF unmasked, a connect or
//   disconnect, which the model also looks for by itself while a stick is in the socket,
//   since VBUS follows PC0 without a word to it: once a slot until it connects, once a
//   frame while connected). A handler that returns with a cause standing is entered
//   again. The board's line is a pending bit that a raise sets (sim/sim.h), not a level
//   sampled at the handler's return, so a handler that clears its last cause after a
//   change within it raised the line again is entered once more and finds nothing; the
//   chip does that when a clearing write is still on its way at the return, and a driver
//   must take such an entry in any case.
//
// Rules (sim::report_violation("otgfs", ...); a rule is named first, then where and
// by how much; each is reported at most kReportsPerRule times per run):
// - "unclocked": any access while RCC AHB2ENR.OTGFSEN is clear (RM0090
//   RCC_AHB2ENR: the peripheral clock must be on before its registers are used).
// - "during soft reset": any access but a GRSTCTL read while CSRST is in progress
//   (OTG_FS_GRSTCTL CSRST: wait until the core clears the bit).
// - "mode mismatch": a host-mode register (HCFG..HAINTMSK, the channels) used
//   while the core is still in device mode, e.g. before the 25 ms after FHMOD
//   (CSR memory map: an access in the other mode is illegal and sets MMIS;
//   OTG_FS_GUSBCFG FHMOD: wait at least 25 ms). HPRT.PPWR set in device mode
//   is reported the same way (the port does not power up).
// - "HPRT write-back": an HPRT write that carries the read-only status it read
//   (PCSTS, PSPD, PLSTS) and PENA 1 on an enabled port: a read-modify-write that
//   disables the port (OTG_FS_HPRT: PENA is cleared by writing 1; mask PCDET, PENA,
//   PENCHNG, POCCHNG). A deliberate disable, PENA without the status, stays silent.
// - "port reset short": PRST held less than 10 ms (OTG_FS_HPRT PRST: at
//   least 10 ms at full speed) or less than 50 ms (USB 2.0 7.1.7.5, TDRSTR: a root
//   port's reset; 10 ms TDRST is the per-pulse minimum).
// - "HCFG.FSLSPCS": the port reset or a channel enabled with FSLSPCS other than 01,
//   the only value for a 48 MHz PHY clock in FS host mode (OTG_FS_HCFG).
// - "HFIR": HFIR written before PENA is set (the write is ignored: the core works
//   FRIVL out at the enable) or changed after its first value (OTG_FS_HFIR:
//   only after PENA; do not change it after the initial configuration), or a
//   channel enabled with FRIVL not within 500 ppm of 48000, 1 ms (USB 2.0 7.1.12).
// - "FIFO flush": RXFFLSH or TXFFLSH while a channel of that direction is enabled
//   (OTG_FS_GRSTCTL: only while the core neither reads nor writes the FIFO).
// - "FIFO layout": a channel enabled with a FIFO RAM layout (GRXFSIZ, HNPTXFSIZ,
//   HPTXFSIZ) past the 320 words, with overlapping areas, or an RX or non-periodic
//   TX FIFO under the minimum of 16 words (FIFO RAM allocation, host mode;
//   the size registers), or an RX FIFO that cannot hold one max packet and
//   its status (the same section: at least MPS/4 + 1 words), or a TX FIFO that cannot hold one.
// - "HCTSIZ": at CHENA, MPSIZ 0 or over 64 (USB 2.0 5.8.3, full-speed bulk and
//   control), an IN XFRSIZ that is not a multiple of MPSIZ (OTG_FS_HCTSIZx and
//   the IN sequence of the host programming model: a whole number of max packets), PKTCNT not the
//   packet count of XFRSIZ (an OUT may ask one more for a trailing zero-length packet), a
//   zero-length transfer without PKTCNT 1, a SETUP that is not 8 bytes OUT.
// - "HCTSIZ written while enabled": the packet count is the core's once the channel
//   runs (channel initialization: program HCTSIZ, then enable).
// - "CHENA not halted": CHENA on an OUT channel that is still enabled, or on an IN
//   channel after its XFRC, after an error stopped it or during its halt (the manual's
//   sequences re-initialise a channel only after XFRC, for OUT, or CHH).
// - "CHDIS without CHENA": a halt of an enabled channel on an enabled port that does not
//   write both bits 1 (halting a channel); the halt is done all the same.
// - "TX FIFO overflow": a word pushed with NPTXFSAV 0, or past the transfer's size;
//   "request queue overflow": an IN request (CHENA), a packet completed in the FIFO, or
//   a halt asked for, with NPTQXSAV 0 (OTG_FS_HNPTXSTS; halting a channel and the OUT
//   sequence: check the space in HNPTXSTS first); the request is lost, the halt is done
//   all the same; "TX FIFO push": data pushed to a channel that is not an
//   enabled OUT channel (enable, then write the packet).
// - "RX FIFO": GRXSTSP popped while RXFLVL is unmasked in GINTMSK (reading the
//   receive FIFO: mask RXFLVL, pop, read the packet, unmask), GRXSTSP popped before all
//   ceil(BCNT/4) words of the previous packet were read, a data word read past the
//   packet, a pop with nothing there.
// - "data toggle": a bulk packet with the wrong DATA0/DATA1 (OUT: the device ACKs
//   and drops it, USB 2.0 8.6.4; IN: DTERR), or a control data or status packet
//   whose PID breaks USB 2.0 8.5.3 (data stage from DATA1, alternating; status stage
//   DATA1; reported, the stick's endpoint 0 does not check). A host driver bug.
// - "NAK storm": a channel given a new IN request (CHENA, after a halt or on the
//   enabled channel) after a NAK more than kNakRearmsPerFrame times within one frame.
//   Asking again after a NAK is the driver's job in slave mode (a NAK uses up its
//   request); a device NAKs while it is busy (USB 2.0 8.5.1), for a few packets' time
//   while a stick fetches from its flash, or for ever when it hangs. A paced driver asks
//   again at once a few times, which covers the fetch at full speed, and then once a
//   frame: at most 4 re-arms in a frame (every fourth of its 16 slots). A driver that
//   asks again in every slot spends the bus and its CPU on a device that is not ready.
// - "periodic": an interrupt or isochronous channel (the stick has none; not modelled).
// What the chip does silently stays silent: a channel enabled on a port that is not
// enabled is enabled all the same and its requests wait (nothing goes out, no CHH), a
// babble sets BBERR, an IN packet shorter than MPSIZ ends the transfer.
#pragma once

#include <cstdint>

#include "sim/usb_stick.h"

namespace sim::otgfs {

// The OTG FS core (host mode) at USB_OTG_FS_BASE: attaches its register window (global, host,
// channel and PCGCCTL registers and the channel FIFO windows, 0x5000_0000 up to 0x5002_0000).
// After sim::reset(), before sim::run(). Socket empty, core at its reset values.
// Once per sim::reset(): the board refuses a second window over the same addresses.
void reset();
// The device in the socket (not owned; nullptr: none); not plugged in until plug().
void insert(sim::UsbStick* stick);
void plug();    // now (the glue schedules plug events with sim::at_ns)
void unplug();  // now
bool plugged();
// The VBUS power switch reports over-current (its fault flag pulls PD5 low) while on.
void set_overcurrent(bool on);
struct Stats {
    uint64_t sofs = 0, transactions = 0, naks = 0, bytes_in = 0, bytes_out = 0;
    uint64_t in_requests = 0;    // IN requests queued by CHENA writes
    uint64_t toggle_errors = 0;  // IN packets dropped with DTERR (a device resending)
};
Stats stats();

// ---- Additions for tests and tools ------------------------------------------------

inline constexpr uint64_t kFrameNsNominal = 1'000'000;
inline constexpr uint32_t kSlotsPerFrame = 16;
inline constexpr uint64_t kSoftResetNs = 2'000;       // CSRST until the core clears it
inline constexpr uint64_t kFlushNs = 1'000;           // RXFFLSH / TXFFLSH
inline constexpr uint64_t kForceModeNs = 25'000'000;  // GUSBCFG FHMOD/FDMOD to CMOD
inline constexpr uint64_t kLineSampleNs = kFrameNsNominal / kSlotsPerFrame;
inline constexpr uint32_t kFifoWords = 320;
inline constexpr uint32_t kNakRearmsPerFrame = 4;
inline constexpr uint32_t kReportsPerRule = 3;

// Whether the stick has power from the port now (PC0 low, PPWR, host mode, plugged).
bool stick_powered();

}  // namespace sim::otgfs
