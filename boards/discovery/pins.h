// Alternate-function pin set-up for the board's drivers, in the order that never drives a pin
// wrongly.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

namespace discovery {

// Every pin of `pins` to alternate function `af`, very high speed, no pull; open drain
// if asked. Output type, pull and function are set before the mode, so that an
// open-drain pin never drives push-pull for a moment.
inline void set_alternate_function(GPIO_TypeDef* port, uint16_t pins, uint32_t af,
                                   bool open_drain) {
    for (uint32_t pin = 0; pin < 16; ++pin) {
        const uint32_t mask = 1u << pin;
        if ((pins & mask) == 0) {
            continue;
        }
        const uint32_t field = 2 * pin;
        port->OTYPER = open_drain ? (port->OTYPER | mask) : (port->OTYPER & ~mask);
        port->PUPDR = port->PUPDR & ~(3u << field);
        port->OSPEEDR = port->OSPEEDR | (3u << field);
        const uint32_t shift = 4 * (pin & 7u);
        port->AFR[pin >> 3] = (port->AFR[pin >> 3] & ~(0xFu << shift)) | (af << shift);
        port->MODER = (port->MODER & ~(3u << field)) | (2u << field);
    }
}

}  // namespace discovery
