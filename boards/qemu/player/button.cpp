// The QEMU player board's user button: PA0 pressed at a sample index, read through an MPU trap.
//
// QEMU's GPIO ports are placeholders that read 0, so the player's read of GPIOA->IDR
// can only see a pressed button if the board answers it. With a press scheduled, the
// MPU forbids GPIOA's kilobyte; the player's load faults into MemManage, which puts
// the button's level into the load's destination register and steps over it. Only
// the single-register LDR forms the compiler uses for a register read are emulated;
// anything else there ends the run, as does any other memory fault.
#include <cstdint>
#include <cstddef>

#include "board.h"
#include "semihost.h"
#include "stm32f4xx.h"

namespace qemu_board {
namespace {

struct MpuRegs {
    volatile uint32_t type, ctrl, rnr, rbar, rasr;
};
static_assert(offsetof(MpuRegs, rasr) == 0x10);
MpuRegs& mpu() {
    return *reinterpret_cast<MpuRegs*>(0xE000ED90u);
}

constexpr uint32_t kMpuEnable = 1u << 0;
constexpr uint32_t kMpuPrivDefEna = 1u << 2;
constexpr uint32_t kRasrEnable = 1u << 0;
constexpr uint32_t kRasrSize1K = 9u << 1;  // 2^(9+1) bytes
constexpr uint32_t kRasrXn = 1u << 28;     // access permissions 000: no access
constexpr uint32_t kShcsrMemFaultEna = 1u << 16;
constexpr uint32_t kCfsrMmarValid = 1u << 7;
constexpr uint32_t kCfsrMmfsrMask = 0xFFu;
constexpr uint32_t kIdrAddress = GPIOA_BASE + 0x10u;
constexpr uint32_t kPressedLevel = 0x1u;  // PA0 reads high while pressed

bool armed = false;
bool pressed = false;
uint64_t press_ns = 0;

[[noreturn]] void give_up(const char* why) {
    Line() << "stickplayer-qemu: " << why;
    semihost::exit(71);
}

uint32_t level() {
    if (!pressed)
        return 0;
    return now_ns() - press_ns < uint64_t{options().press_hold_ms} * 1'000'000u ? kPressedLevel : 0;
}

}  // namespace

void button_start() {
    if (!options().press)
        return;
    mpu().rnr = 0;
    mpu().rbar = GPIOA_BASE;
    mpu().rasr = kRasrXn | kRasrSize1K | kRasrEnable;
    SCB->SHCSR |= kShcsrMemFaultEna;
    mpu().ctrl = kMpuEnable | kMpuPrivDefEna;
    __DSB();
    __ISB();
    armed = true;
}

void button_at_frame(uint64_t frames) {
    if (armed && !pressed && frames >= options().press_frame) {
        pressed = true;
        press_ns = now_ns();
        Line() << "press at " << frames;
    }
}

}  // namespace qemu_board

// frame: the stacked r0-r3, r12, lr, pc, xPSR; saved: r4-r11 as the handler found them.
extern "C" void qemu_button_fault(uint32_t* frame, uint32_t* saved) {
    const uint32_t cfsr = SCB->CFSR;
    if ((cfsr & qemu_board::kCfsrMmarValid) == 0 || SCB->MMFAR != qemu_board::kIdrAddress) {
        qemu_board::give_up("memory fault outside the button's register");
    }
    if ((frame[7] & 0x0600FC00u) != 0)
        qemu_board::give_up("button read inside an IT block");
    const auto* pc = reinterpret_cast<const uint16_t*>(frame[6]);
    uint32_t rt;
    uint32_t size;
    if ((pc[0] & 0xF800u) == 0x6800u) {  // LDR Rt, [Rn, #imm5]
        rt = pc[0] & 0x7u;
        size = 2;
    } else if ((pc[0] & 0xFFF0u) == 0xF8D0u) {  // LDR.W Rt, [Rn, #imm12]
        rt = pc[1] >> 12;
        size = 4;
    } else {
        qemu_board::give_up("button read by an instruction the board does not emulate");
    }
    const uint32_t value = qemu_board::level();
    if (rt <= 3) {
        frame[rt] = value;
    } else if (rt <= 11) {
        saved[rt - 4] = value;
    } else if (rt == 12) {
        frame[4] = value;
    } else {
        qemu_board::give_up("button read into sp, lr or pc");
    }
    frame[6] += size;
    SCB->CFSR = cfsr & qemu_board::kCfsrMmfsrMask;  // write 1 to clear
}

// The frame is on the stack the faulting context ran on (EXC_RETURN bit 2). r3 is
// pushed only to keep the stack 8-byte aligned.
extern "C" [[gnu::naked]] void MemManage_Handler(void) {
    asm volatile(
        "tst lr, #4\n"
        "ite eq\n"
        "mrseq r0, msp\n"
        "mrsne r0, psp\n"
        "push {r3-r11, lr}\n"
        "add r1, sp, #4\n"
        "bl qemu_button_fault\n"
        "pop {r3-r11, lr}\n"
        "bx lr\n");
}
