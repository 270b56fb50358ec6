// State of the mass-storage class: bring-up steps and one bulk-only command in flight.
#pragma once

#include <cstdint>

#include "usbh/wire.h"

namespace usbh {

enum class MscStage : uint8_t {
    kIdle,
    kGetMaxLun,
    kInquiry,
    kTestUnitReady,
    kTurWait,
    kReadCapacity,
    kReady,
    kFailed,
};

enum class BotStage : uint8_t {
    kIdle,
    kCbw,
    kData,
    kClearData,  // data stage stalled: CLEAR_FEATURE(HALT) on that pipe
    kCsw,
    kClearCsw,   // CSW read stalled: clear the IN halt, then read it once more
    kResetBoms,  // reset recovery: class reset,
    kResetClearIn,   // then clear IN,
    kResetClearOut,  // then clear OUT
    kDone,
};

enum class BotResult : uint8_t {
    kBusy,
    kPassed,    // CSW status 0
    kFailed,    // CSW status 1: ask REQUEST SENSE
    kError,     // transport failure (after reset recovery where the device still answered)
    kDetached,  // the device went away
};

struct BotCommand {
    BotStage stage;
    BotResult result;      // final result once stage is kDone
    uint8_t cbw[kCbwSize];
    uint8_t csw[kCswSize];
    uint8_t* data;
    uint32_t length;
    bool data_in;
    uint32_t tag;
    uint32_t actual;       // data stage bytes moved
    uint32_t last_actual;
    uint32_t last_progress_ms;
    uint8_t csw_attempts;
    bool recovery_failed;  // the device did not take reset recovery: it is no longer usable
    Csw csw_info;
};

inline constexpr uint8_t kTurAttempts = 40;       // TEST UNIT READY tries while the stick becomes ready
inline constexpr uint32_t kTurRetryDelayMs = 100;
inline constexpr uint8_t kCommandAttempts = 3;    // bring-up commands and READ(10)/WRITE(10)
inline constexpr uint16_t kSmallBufferSize = 36;  // INQUIRY is the largest bring-up answer

// Why the bring-up gave a stick up for good (kFailed), for a log or an LED to tell.
enum class MscRefusal : uint8_t {
    kNone,
    kCapacityAnswer,  // READ CAPACITY(10) failed or its answer was short
    kBlockSize,       // logical blocks other than 512 bytes (block_size holds the size)
    kTooLarge,        // more than 2^32 - 1 blocks (over 2 TiB): READ CAPACITY(16) would be needed
    kBringUp,         // a command of the bring-up failed for good
};

struct MscState {
    MscStage stage;
    MscRefusal refusal;
    uint8_t attempts;     // of the current bring-up step
    uint8_t tur_attempts;
    uint32_t timer_ms;
    uint8_t max_lun;
    uint8_t lun;
    uint32_t next_tag;
    uint32_t block_count;
    uint32_t block_size;
    Sense last_sense;
    uint8_t max_lun_answer;
    bool sensing;  // the command in flight is the REQUEST SENSE after a failure
    uint8_t small[kSmallBufferSize];
    BotCommand bot;
};

}  // namespace usbh
