// textpanel: pin table, pin control, 4-bit transfers, initialisation and text output for the 2x16
// display.
#include "textpanel.h"

#include "stm32f4/board.h"

namespace {

// Counts of P_LCD_2x16_Delay passes. At the board's 168 MHz a pass takes at least
// board::kLcdDelayPassMinNs; two waits are scaled up from the nominal counts so that
// they cover what the controller needs (the derivation is in board.h next to the
// pass time).
constexpr uint32_t kPulseWait = 1'000;    // E high, and again after E falls
constexpr uint32_t kNibbleWait = 50'000;  // after initialisation nibbles 2 to 4
constexpr uint32_t kClearWait = 50'000;   // after the clear (Init and Clear)
constexpr uint32_t kFirstNibbleWait = stm32f4::board::kLcdFirstNibbleWaitPasses;
constexpr uint32_t kPowerUpWait = stm32f4::board::kLcdPowerUpWaitPasses;

constexpr uint8_t kFunctionSet4Bit2Lines = 0x28;
constexpr uint8_t kEntryIncrement = 0x06;
constexpr uint8_t kDisplayOn = 0x0C;
constexpr uint8_t kDisplayOff = 0x08;
constexpr uint8_t kDisplayCursor = 0x0E;
constexpr uint8_t kDisplayBlink = 0x0F;
constexpr uint8_t kClear = 0x01;
constexpr uint8_t kSetDdramAddress = 0x80;

constexpr uint8_t kColumns = 16;
constexpr uint8_t kLines = 2;

void put_nibble(uint8_t nibble) {
    if (nibble & 0x8)
        P_LCD_2x16_PinHi(TLCD_D7);
    else
        P_LCD_2x16_PinLo(TLCD_D7);
    if (nibble & 0x4)
        P_LCD_2x16_PinHi(TLCD_D6);
    else
        P_LCD_2x16_PinLo(TLCD_D6);
    if (nibble & 0x2)
        P_LCD_2x16_PinHi(TLCD_D5);
    else
        P_LCD_2x16_PinLo(TLCD_D5);
    if (nibble & 0x1)
        P_LCD_2x16_PinHi(TLCD_D4);
    else
        P_LCD_2x16_PinLo(TLCD_D4);
}

void send_byte(uint8_t wert) {
    put_nibble(static_cast<uint8_t>(wert >> 4));
    P_LCD_2x16_Clk();
    put_nibble(static_cast<uint8_t>(wert & 0x0F));
    P_LCD_2x16_Clk();
}

}  // namespace

LCD_2X16_t LCD_2X16[kLcdSignalCount] = {
    {TLCD_RS, GPIOE, GPIO_Pin_5, RCC_AHB1Periph_GPIOE, Bit_RESET},
    {TLCD_E, GPIOE, GPIO_Pin_6, RCC_AHB1Periph_GPIOE, Bit_RESET},
    {TLCD_D4, GPIOE, GPIO_Pin_7, RCC_AHB1Periph_GPIOE, Bit_RESET},
    {TLCD_D5, GPIOE, GPIO_Pin_8, RCC_AHB1Periph_GPIOE, Bit_RESET},
    {TLCD_D6, GPIOE, GPIO_Pin_9, RCC_AHB1Periph_GPIOE, Bit_RESET},
    {TLCD_D7, GPIOE, GPIO_Pin_10, RCC_AHB1Periph_GPIOE, Bit_RESET},
};

void P_LCD_2x16_Delay(uint32_t nCount) {
#if defined(STM32F4_SIM_REGISTERS)
    // The host runs no loop: the board spends the time these passes take on the chip.
    stm32f4::board::sim_counted_wait(nCount);
#else
    volatile uint32_t count = nCount;
    for (;;) {
        const uint32_t taken = count;
        count = taken - 1u;
        if (taken == 0)
            break;
    }
#endif
}

void P_LCD_2x16_PinLo(TLCD_NAME_t lcd_pin) {
    LCD_2X16[lcd_pin].TLCD_PORT->BSRRH = LCD_2X16[lcd_pin].TLCD_PIN;
}

void P_LCD_2x16_PinHi(TLCD_NAME_t lcd_pin) {
    LCD_2X16[lcd_pin].TLCD_PORT->BSRRL = LCD_2X16[lcd_pin].TLCD_PIN;
}

void P_LCD_2x16_InitIO() {
    GPIO_InitTypeDef GPIO_InitStructure;
    for (int row = 0; row < kLcdSignalCount; ++row) {
        const LCD_2X16_t& entry = LCD_2X16[row];
        RCC_AHB1PeriphClockCmd(entry.TLCD_CLK, ENABLE);
        GPIO_InitStructure.GPIO_Pin = entry.TLCD_PIN;
        GPIO_InitStructure.GPIO_Mode = GPIO_Mode_OUT;
        GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
        GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
        GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_UP;
        GPIO_Init(entry.TLCD_PORT, &GPIO_InitStructure);
        if (entry.TLCD_INIT == Bit_RESET) {
            P_LCD_2x16_PinLo(static_cast<TLCD_NAME_t>(row));
        } else {
            P_LCD_2x16_PinHi(static_cast<TLCD_NAME_t>(row));
        }
    }
}

void P_LCD_2x16_Clk() {
    P_LCD_2x16_PinHi(TLCD_E);
    P_LCD_2x16_Delay(kPulseWait);
    P_LCD_2x16_PinLo(TLCD_E);
    P_LCD_2x16_Delay(kPulseWait);
}

void P_LCD_2x16_InitSequenz() {
    // RS stays low from the pin set-up: all four nibbles are instructions.
    P_LCD_2x16_PinHi(TLCD_D4);
    P_LCD_2x16_PinHi(TLCD_D5);
    P_LCD_2x16_PinLo(TLCD_D6);
    P_LCD_2x16_PinLo(TLCD_D7);
    P_LCD_2x16_Clk();
    P_LCD_2x16_Delay(kFirstNibbleWait);
    P_LCD_2x16_Clk();
    P_LCD_2x16_Delay(kNibbleWait);
    P_LCD_2x16_Clk();
    P_LCD_2x16_Delay(kNibbleWait);
    P_LCD_2x16_PinLo(TLCD_D4);
    P_LCD_2x16_PinHi(TLCD_D5);
    P_LCD_2x16_PinLo(TLCD_D6);
    P_LCD_2x16_PinLo(TLCD_D7);
    P_LCD_2x16_Clk();
    P_LCD_2x16_Delay(kNibbleWait);
}

void P_LCD_2x16_Cmd(uint8_t wert) {
    P_LCD_2x16_PinLo(TLCD_RS);
    send_byte(wert);
}

void P_LCD_2x16_Data(uint8_t wert) {
    P_LCD_2x16_PinHi(TLCD_RS);
    send_byte(wert);
}

void P_LCD_2x16_Cursor(uint8_t x, uint8_t y) {
    if (x >= kColumns)
        x = 0;
    if (y >= kLines)
        y = 0;
    P_LCD_2x16_Cmd(static_cast<uint8_t>(kSetDdramAddress | (y << 6) | x));
}

void WJ_LCD_2x16_Init() {
    P_LCD_2x16_InitIO();
    P_LCD_2x16_Delay(kPowerUpWait);
    P_LCD_2x16_InitSequenz();
    P_LCD_2x16_Cmd(kFunctionSet4Bit2Lines);
    P_LCD_2x16_Cmd(kEntryIncrement);
    P_LCD_2x16_Cmd(kDisplayOn);
    P_LCD_2x16_Cmd(kClear);
    P_LCD_2x16_Delay(kClearWait);
}

void WJ_LCD_2x16_Clear() {
    P_LCD_2x16_Cmd(kClear);
    P_LCD_2x16_Delay(kClearWait);
}

void WJ_LCD_2x16_SetMode(TLCD_MODE_t mode) {
    switch (mode) {
        case TLCD_OFF:
            P_LCD_2x16_Cmd(kDisplayOff);
            break;
        case TLCD_ON:
            P_LCD_2x16_Cmd(kDisplayOn);
            break;
        case TLCD_CURSOR:
            P_LCD_2x16_Cmd(kDisplayCursor);
            break;
        case TLCD_BLINK:
            P_LCD_2x16_Cmd(kDisplayBlink);
            break;
        default:
            break;  // not a mode: nothing is sent
    }
}

void WJ_LCD_2x16_String(uint8_t x, uint8_t y, const char* ptr) {
    P_LCD_2x16_Cursor(x, y);
    while (*ptr != 0) {
        P_LCD_2x16_Data(static_cast<uint8_t>(*ptr));
        ++ptr;
    }
}
