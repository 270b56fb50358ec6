// Player start-up, the 1 ms time base and the main loop that services the USB host.
#include "now_playing.h"
#include "player.h"
#include "stickplayer.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "usbh_core.h"
#include "usbh_msc_core.h"
#include "usbh_usr.h"

USB_OTG_CORE_HANDLE USB_OTG_Core;
USBH_HOST USB_Host;
RCC_ClocksTypeDef RCC_Clocks;
volatile int32_t enum_done = 0;
volatile uint32_t time_var1 = 0;
volatile uint32_t time_var2 = 0;

extern "C" void TimingDelay_Decrement(void) {
    if (time_var1 != 0) {
        time_var1 = time_var1 - 1;
    }
    time_var2 = time_var2 + 1;
}

void Delay(uint32_t nTime) {
    time_var1 = nTime;
    while (time_var1 != 0) {
    }
}

namespace {

StickView stick_view() {
    switch (usr_stick) {
        case UsrStick::kAbsent:
            return StickView::kAbsent;
        case UsrStick::kAttached:
            return StickView::kReading;
        case UsrStick::kNotSupported:
            return StickView::kNotSupported;
        case UsrStick::kFailed:
            switch (USB_Host.msc.refusal) {
                case usbh::MscRefusal::kBlockSize:
                    return StickView::kBlockSize;
                case usbh::MscRefusal::kTooLarge:
                    return StickView::kTooLarge;
                default:
                    return StickView::kFailed;
            }
        case UsrStick::kNoVolume:
            return StickView::kNoVolume;
        case UsrStick::kMounted:
            return StickView::kMounted;
    }
    return StickView::kFailed;
}

// The green LED (PD12) on a first bring-up tells "nothing plugged in" (off) from "plugged
// in, not readable" (a slow blink, dark for its first half second, so that a stick that
// mounts in its usual 0.2 s never flashes) from "mounted" (steady, through the walk and
// after it). Driven from the main loop, and only when its level changes.
constexpr uint32_t kBlinkHalfPeriodMs = 500;

StickState shown_state = StickState::kNone;
uint32_t seen_since_ms = 0;
bool green_on = false;

void show_stick_state() {
    const StickState state = usr_stick_state();
    if (state != shown_state) {
        shown_state = state;
        seen_since_ms = time_var2;
    }
    bool on = state == StickState::kMounted;
    if (state == StickState::kSeen) {
        on = ((time_var2 - seen_since_ms) / kBlinkHalfPeriodMs) % 2 == 1;
    }
    if (on != green_on) {
        green_on = on;
        if (on) {
            GPIO_SetBits(GPIOD, GPIO_Pin_12);
        } else {
            GPIO_ResetBits(GPIOD, GPIO_Pin_12);
        }
    }
}

}  // namespace

#if !defined(STM32F4_SIM_REGISTERS)
// The C library's start-up hook looks for it; there is nothing to do. Weak, because
// the board's start-up code brings the same empty one for every image.
extern "C" __attribute__((weak)) void _init(void) {}
#endif

extern "C" int main(void) {
    RCC_GetClocksFreq(&RCC_Clocks);
    SysTick_Config(RCC_Clocks.HCLK_Frequency / 1000);

    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD, ENABLE);
    GPIO_InitTypeDef leds{};
    leds.GPIO_Pin = GPIO_Pin_12 | GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15;
    leds.GPIO_Mode = GPIO_Mode_OUT;
    leds.GPIO_Speed = GPIO_Speed_100MHz;
    leds.GPIO_OType = GPIO_OType_PP;
    leds.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOD, &leds);

    // The file player reads the button on PA0; an unclocked port reads 0 for ever.
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA, ENABLE);

    now_playing_init();

    USBH_Init(&USB_OTG_Core, USB_OTG_FS_CORE_ID, &USB_Host, &USBH_MSC_cb, &USR_Callbacks);

    for (;;) {
        USBH_Process(&USB_OTG_Core, &USB_Host);
        show_stick_state();
        now_playing_stick(stick_view());
        if (enum_done > 1) {
            enum_done = 0;
            now_playing_walk_begins(count_mp3_files(""));
            play_directory("", 0);
            now_playing_walk_ends();
            continue;
        }
        now_playing_step();
        // Waiting for a stick, or for the next step of its bring-up: asleep until the
        // USB core or the tick has news, unless the display still has cells to send.
        if (!now_playing_pending())
            usbh::wait_for_event(USB_OTG_Core, USB_Host);
    }
}
