// textpanel: driver of a 2x16 HD44780 character display on six port pins, 4-bit, write-only, paced
// by counted waits.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

// The display's signals, and the rows of the pin table.
enum TLCD_NAME_t : uint8_t {
    TLCD_RS = 0,
    TLCD_E = 1,
    TLCD_D4 = 2,
    TLCD_D5 = 3,
    TLCD_D6 = 4,
    TLCD_D7 = 5,
};
inline constexpr int kLcdSignalCount = 6;

enum TLCD_MODE_t : uint8_t {
    TLCD_OFF = 0,     // display off, text kept
    TLCD_ON = 1,      // on, no cursor
    TLCD_CURSOR = 2,  // on, cursor shown
    TLCD_BLINK = 3,   // on, cursor shown and blinking
};

struct LCD_2X16_t {
    TLCD_NAME_t TLCD_NAME;  // equal to the row's index; never read
    GPIO_TypeDef* TLCD_PORT;
    const uint16_t TLCD_PIN;  // one bit: 1 << pin number
    const uint32_t TLCD_CLK;  // the port's bit for RCC_AHB1PeriphClockCmd
    BitAction TLCD_INIT;      // level right after set-up
};

// The wiring, indexed by TLCD_NAME_t; the only place that knows the pins.
extern LCD_2X16_t LCD_2X16[kLcdSignalCount];

// Public functions. WJ_LCD_2x16_Init first; each returns once its last transfer and
// the waits after it are over.
void WJ_LCD_2x16_Init();
void WJ_LCD_2x16_Clear();
void WJ_LCD_2x16_SetMode(TLCD_MODE_t mode);
void WJ_LCD_2x16_String(uint8_t x, uint8_t y, const char* ptr);

// Internal functions, visible for the demo (which waits with P_LCD_2x16_Delay) and tests.
void P_LCD_2x16_InitIO();
void P_LCD_2x16_PinLo(TLCD_NAME_t lcd_pin);
void P_LCD_2x16_PinHi(TLCD_NAME_t lcd_pin);
void P_LCD_2x16_Clk();
void P_LCD_2x16_InitSequenz();
void P_LCD_2x16_Cmd(uint8_t wert);
void P_LCD_2x16_Data(uint8_t wert);
void P_LCD_2x16_Cursor(uint8_t x, uint8_t y);
// A busy wait of nCount passes (a count, not a unit of time; see board.h for the
// time of a pass).
void P_LCD_2x16_Delay(uint32_t nCount);
