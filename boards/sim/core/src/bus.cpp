// The bus map a bus master (DMA) sees: the host program's static storage shown at SRAM and flash
// addresses, and the core-coupled RAM section at CCM addresses.
#include <link.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core_internal.h"
#include "sim/peripheral.h"
#include "stm32f4/device.h"

// Bounds of the section the firmware's CCM objects go into (STM32F4_CCM); weak, as a
// program may have none.
extern "C" char __start_ccmram[] __attribute__((weak));
extern "C" char __stop_ccmram[] __attribute__((weak));

namespace sim {
namespace {

struct Segment {
    uintptr_t host;
    uint32_t size;
    uint32_t bus;
    BusRegion region;
};

// The main program's loadable segments: the writable ones (data, bss) one after the
// other from kSimSramBase, the read-only data ones from FLASH_BASE, and the CCM section.
std::vector<Segment> make_map() {
    std::vector<Segment> map;
    if (__start_ccmram != nullptr && +__stop_ccmram > +__start_ccmram) {
        map.push_back(Segment{reinterpret_cast<uintptr_t>(__start_ccmram),
                              static_cast<uint32_t>(__stop_ccmram - __start_ccmram),
                              static_cast<uint32_t>(CCMDATARAM_BASE), BusRegion::kCcm});
    }
    struct Cursor {
        std::vector<Segment>* map;
        uint32_t sram;
        uint32_t flash;
        bool done;
    } cursor{&map, kSimSramBase, static_cast<uint32_t>(FLASH_BASE), false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* c = static_cast<Cursor*>(data);
            if (c->done)
                return 1;
            c->done = true;  // the first object is the program itself
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X))
                    continue;
                const auto size = static_cast<uint32_t>(ph.p_memsz);
                const bool writable = ph.p_flags & PF_W;
                uint32_t& next = writable ? c->sram : c->flash;
                c->map->push_back(Segment{info->dlpi_addr + ph.p_vaddr, size, next,
                                          writable ? BusRegion::kSram : BusRegion::kFlash});
                next += (size + 0xFFFu) & ~0xFFFu;
            }
            return 1;
        },
        &cursor);
    return map;
}

std::vector<Segment> g_emulated_map;  // non-empty: an emulated board's memory

const std::vector<Segment>& bus_map() {
    if (!g_emulated_map.empty())
        return g_emulated_map;
    static std::once_flag once;
    static std::vector<Segment> map;
    std::call_once(once, [] { map = make_map(); });
    return map;
}

// The host address of [address, address + length), if one segment holds it all.
const Segment* segment_of(uint32_t address, uint32_t length) {
    for (const auto& s : bus_map()) {
        if (address >= s.bus && address - s.bus <= s.size && length <= s.size - (address - s.bus))
            return &s;
    }
    return nullptr;
}

}  // namespace

void set_bus_memory(const std::vector<BusSegment>& segments) {
    g_emulated_map.clear();
    for (const auto& s : segments) {
        g_emulated_map.push_back(
            Segment{reinterpret_cast<uintptr_t>(s.host), s.size, s.bus, s.region});
    }
}

BusRegion bus_region(uint32_t address, uint32_t length) {
    const Segment* s = segment_of(address, length);
    return s != nullptr ? s->region : BusRegion::kUnmapped;
}

bool bus_read(uint32_t address, void* out, uint32_t length) {
    const Segment* s = segment_of(address, length);
    if (s == nullptr)
        return false;
    std::memcpy(out, reinterpret_cast<const void*>(s->host + (address - s->bus)), length);
    return true;
}

bool bus_write(uint32_t address, const void* in, uint32_t length) {
    const Segment* s = segment_of(address, length);
    if (s == nullptr || s->region == BusRegion::kFlash)
        return false;
    std::memcpy(reinterpret_cast<void*>(s->host + (address - s->bus)), in, length);
    return true;
}

namespace detail {

// CCM first: its section lies inside a writable segment too.
uint32_t bus_address_of(const void* object) {
    const auto p = reinterpret_cast<uintptr_t>(object);
    for (const auto& s : bus_map()) {
        if (p >= s.host && p - s.host < s.size)
            return s.bus + static_cast<uint32_t>(p - s.host);
    }
    return 0;  // not firmware storage (a stack or heap object): no bus address
}

}  // namespace detail
}  // namespace sim
