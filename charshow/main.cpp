// charshow: the display driver's demo; a greeting on the 2x16 display, and "Button USER" once the
// button is seen pressed.
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "textpanel.h"

namespace {
constexpr uint32_t kPollWait = 1'000'000;  // passes of the driver's wait between button reads
}

int main() {
    GPIO_InitTypeDef GPIO_InitStruct;

    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA, ENABLE);
    GPIO_InitStruct.GPIO_Pin = GPIO_Pin_0;
    GPIO_InitStruct.GPIO_Mode = GPIO_Mode_IN;
    GPIO_InitStruct.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOA, &GPIO_InitStruct);

    // The clock tree comes up only now, after the button pin and before the display.
    SystemInit();

    WJ_LCD_2x16_Init();
    WJ_LCD_2x16_String(0, 0, "LCD 2x16 STM32F4");
    WJ_LCD_2x16_String(3, 1, "Discovery");

    for (;;) {
        P_LCD_2x16_Delay(kPollWait);
        if (GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_0) == Bit_SET) {
            WJ_LCD_2x16_String(2, 1, "Button USER");
        }
    }
}
