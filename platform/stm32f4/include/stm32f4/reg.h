// How a register is backed: plain volatile memory on the chip, recorded hooks in the simulator.
//
// Every register block is described once (see the block headers) in terms of
// Reg<T>. On the chip Reg<T> is `volatile T` and a block is the memory at its
// address. In the simulator (STM32F4_SIM_REGISTERS) Reg<T> has the same size and
// layout but every access goes through the board's hooks, which record it and let
// the models react; a block then lives in storage the board hands out for its base
// address. The peripheral library is the same source in both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stm32f4 {

#if defined(STM32F4_SIM_REGISTERS)

// Provided by the simulator board (boards/sim/core).
void* sim_block(uintptr_t base, std::size_t size);
void sim_register_write(volatile void* reg, std::size_t size, uint32_t value);
uint32_t sim_register_read(const volatile void* reg, std::size_t size);

template <typename T>
class Reg {
  public:
    Reg& operator=(T v) {
        sim_register_write(&raw_, sizeof(T), v);
        return *this;
    }
    // One register assigned to another (`A->X = B->Y`, `HPRT = HPRT`) is a read and a write
    // on the chip; the implicit copy would move the backing storage past the board.
    Reg& operator=(const Reg& other) { return *this = static_cast<T>(other); }
    operator T() const { return static_cast<T>(sim_register_read(&raw_, sizeof(T))); }
    Reg& operator|=(T v) { return *this = static_cast<T>(T(*this) | v); }
    Reg& operator&=(T v) { return *this = static_cast<T>(T(*this) & v); }

  private:
    volatile T raw_;
};

template <typename Block>
inline Block* block_at(uintptr_t base) {
    return static_cast<Block*>(sim_block(base, sizeof(Block)));
}

// The address a bus master (DMA) uses for a firmware object: the simulator maps it.
uint32_t sim_bus_address(const volatile void* object);
inline uint32_t bus_address(const volatile void* object) {
    return sim_bus_address(object);
}

#else

template <typename T>
using Reg = volatile T;

template <typename Block>
inline Block* block_at(uintptr_t base) {
    return reinterpret_cast<Block*>(base);
}

// The address a bus master (DMA) uses for a firmware object: its own, on the chip.
inline uint32_t bus_address(const volatile void* object) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
}

#endif

}  // namespace stm32f4

// Places a static object in the core-coupled RAM: zero wait states for the core, but no
// bus master (DMA) reaches it. The board's linker script gives .ccmram its place; the
// simulator maps its section to CCM addresses, so that a DMA model refuses it.
#if defined(STM32F4_SIM_REGISTERS)
#define STM32F4_CCM __attribute__((section("ccmram")))
#else
#define STM32F4_CCM __attribute__((section(".ccmram")))
#endif

// A peripheral instance (GPIOA, RCC, SCB ...). On the chip it is a plain cast of the
// address, so that tables holding port pointers (the display's pin table) stay
// constant-initialised in .data; in the simulator the board hands out the storage.
#if defined(STM32F4_SIM_REGISTERS)
#define STM32F4_BLOCK(Block, base) (::stm32f4::block_at<Block>(base))
#else
#define STM32F4_BLOCK(Block, base) (reinterpret_cast<Block*>(base))
#endif
