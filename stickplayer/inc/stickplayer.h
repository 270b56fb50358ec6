// What the player module offers the rest of its firmware: the time base and the extension helper.
#pragma once

#include <cstdint>

// Raised to 2 or more by the USB user callbacks once the stick's volume is mounted.
extern volatile int32_t enum_done;

extern "C" void TimingDelay_Decrement(void);
void Delay(uint32_t nTime);

// The text after the last '.' of `filename`; "" when there is none or it is the first character.
const char* get_filename_ext(const char* filename);
