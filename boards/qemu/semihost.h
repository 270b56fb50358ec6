// Semihosting calls of the QEMU images made directly, without the C library's stdio.
//
// The board models of the player image read the stick and write the audio through
// these, so that no stdio buffer and no heap lie on their path and an interrupt
// handler may call them. Each call is one BKPT that QEMU serves between two
// instructions: it costs the image a handful of instructions, nothing of virtual time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace semihost {

inline constexpr uint32_t kOpen = 0x01;
inline constexpr uint32_t kClose = 0x02;
inline constexpr uint32_t kWrite0 = 0x04;
inline constexpr uint32_t kWrite = 0x05;
inline constexpr uint32_t kRead = 0x06;
inline constexpr uint32_t kSeek = 0x0A;
inline constexpr uint32_t kFlen = 0x0C;
inline constexpr uint32_t kGetCmdline = 0x15;
inline constexpr uint32_t kExitExtended = 0x20;
inline constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;

// Modes of kOpen, as fopen's: "rb" and "wb".
inline constexpr uint32_t kModeReadBinary = 1;
inline constexpr uint32_t kModeWriteBinary = 5;

inline uint32_t call(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

inline void write0(const char* text) {
    call(kWrite0, text);
}

[[noreturn]] inline void exit(uint32_t code) {
    const uint32_t block[2] = {kAdpStoppedApplicationExit, code};
    call(kExitExtended, block);
    for (;;) {
    }
}

// A host file handle, or -1.
int32_t open(const char* path, uint32_t mode);
// Bytes moved; a short count is an error or the end of the file.
uint32_t read(int32_t handle, void* buffer, uint32_t length);
uint32_t write(int32_t handle, const void* data, uint32_t length);
bool seek(int32_t handle, uint32_t offset);
int32_t length(int32_t handle);
void close(int32_t handle);
// The command line QEMU was given for the image (-append), NUL-terminated.
bool command_line(char* buffer, uint32_t size);

}  // namespace semihost
