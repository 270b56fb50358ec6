// How a register-level model of a peripheral joins the simulated board: register windows,
// rule violations, memory as a bus master sees it, and the register access log.
//
// Register windows. A model (the OTG FS core, SPI3/I2S3 with DMA1, I2C1 with the
// codec) owns a window of bus addresses. Every firmware access to a register block
// that lies in the window (through stm32f4::Reg<T>, the one register description) is
// routed to the model's read() or write() with its offset from the window's base and
// its size. Both run with the board locked, in the thread that made the access (the
// CPU thread: main context or a handler), at the virtual instant of the access. A
// model may raise interrupts, schedule work on the clock with at_ns, look at pins,
// read and write firmware memory through the bus, and report violations; it must not
// wait, spend time (advance_ns) or call run(). A read may have side effects (a FIFO
// pop, a status register that clears on read): that is why reads go to the model.
//
// Time per access. Every register access costs core cycles on the virtual clock
// (kRegisterReadCycles, sim::kRegisterWriteCycles), charged after the access with the
// board unlocked, so a polling loop moves the clock and what is scheduled (the tick,
// a model's next event) falls due inside it, as on the chip.
//
// Polling loops. Spinning 24 ns per read through a 62.5 us USB packet would cost the
// host thousands of reads per packet. So a model's read() may say how long the value
// it returns stays as it is: stable_until(t_ns), "nothing but a firmware write to me
// changes this before t_ns". When the firmware reads the same register again and gets
// the same value, with no write to that model in between, it is polling: the board
// moves the clock straight to that instant (the tick and every scheduled action on
// the way run, and interrupts are taken, at their instants) instead of charging one
// read's cycles. A model that knows nothing better says nothing, and the read costs
// its cycles. The jump depends only on virtual time, so runs stay deterministic.
//
// Violations. A rule of the reference manual or a datasheet that the firmware broke
// is reported with report_violation(): printed to stderr, kept in anomalies() and in
// violations(). A run with a violation has failed; the simulator's programs exit
// non-zero on any.
//
// Memory. On the chip the firmware gives a bus master (DMA) the 32-bit address of an
// object it owns, stm32f4::bus_address(&object). In the simulator that address is
// made from the host address: the host program's static storage (data and bss, where
// all of the firmware's buffers live, since it allocates nothing) appears from
// kSimSramBase on, and objects the firmware places in the core-coupled RAM (section
// STM32F4_CCM, as on the board) from CCMDATARAM_BASE, and read-only data from FLASH_BASE. A model
// reads and writes firmware memory by such addresses with bus_read/bus_write, and asks bus_region
// what lies at one, so it can refuse what the chip's bus matrix does not connect (no DMA to CCM).
//
// Windows, the log and violations are cleared by sim::reset(); attach after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

class Peripheral {
  public:
    // `offset` from the window's base; `size` 1, 2 or 4 bytes.
    virtual uint32_t read(uint32_t offset, uint32_t size) = 0;
    virtual void write(uint32_t offset, uint32_t size, uint32_t value) = 0;

  protected:
    ~Peripheral() = default;
};

// Routes the firmware's register accesses in [base, base + size) to `model` (not owned)
// until the next sim::reset(). Windows must not overlap. After reset(), before run().
void attach_peripheral(uint32_t base, uint32_t size, Peripheral* model);

// The value of a core model's register (RCC, GPIO, TIM2, ...; not a window's) as a read
// would give it now, without side effects, cost or log: how one model looks at another's
// configuration (the I2S model at RCC's PLLI2SCFGR). Board locked or not.
uint32_t peek_register(uint32_t address);

// Core cycles charged for every register read: the load and the least code around it.
inline constexpr uint32_t kRegisterReadCycles = 4;

// Inside read(): the value just read stays the same until `t_ns` (see "Polling loops").
void stable_until(uint64_t t_ns);

// A rule the firmware broke, as "<model>: <what, where and by how much>".
void report_violation(const char* model, const std::string& what);
std::vector<std::string> violations();

// ---- Memory as a bus master sees it ----------------------------------------------------

// Where the simulator shows the host program's static storage on the bus.
inline constexpr uint32_t kSimSramBase = 0x20000000u;

enum class BusRegion : uint8_t { kUnmapped, kSram, kCcm, kFlash };

// What the whole range [address, address + length) lies in; kUnmapped if it is not
// all in one region.
BusRegion bus_region(uint32_t address, uint32_t length);

// Copy between firmware memory at a bus address and the model. False, and nothing
// copied, unless the whole range is mapped.
bool bus_read(uint32_t address, void* out, uint32_t length);
bool bus_write(uint32_t address, const void* in, uint32_t length);

// The emulated board's memory (boards/emu) in place of the host program's storage: from
// now on the bus sees these segments only. Set before run().
struct BusSegment {
    void* host;
    uint32_t size;
    uint32_t bus;
    BusRegion region;
};
void set_bus_memory(const std::vector<BusSegment>& segments);

// ---- The register access log ------------------------------------------------------------

// From now on every register access of the firmware is written to `file` (not owned;
// nullptr stops), one line each: virtual time in ns, address, size in bytes, R or W,
// value, e.g. "1234567 0x40020C18 2 W 0x00002000". The value of a read is what the
// firmware got.
void log_register_accesses(std::FILE* file);

// ---- Glue --------------------------------------------------------------------------------

// Called on the CPU thread in the main context (never in a handler) after every register
// access or advance_ns that moved the clock, with the board unlocked: where a glue plays
// what fell due at the firmware's own pace (the transfer-level audio stream). Every glue of
// the run adds its own (up to four), and they run in the order they were added. Added after
// reset(), before run(); cleared by reset().
void add_main_context_hook(void (*hook)());

// ---- The crystal ------------------------------------------------------------------------

// HSERDY rises this long after HSEON is set (the F407 datasheet's typical start-up
// time of an 8 MHz crystal, tSU(HSE), is 2 ms). Knob: after reset(), before run().
inline constexpr uint64_t kCrystalStartupNs = 2'000'000;
void set_crystal_startup_ns(uint64_t ns);

}  // namespace sim
