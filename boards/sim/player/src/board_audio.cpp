// stickplayer-sim --board-audio: the evaluation board's audio driver over the I2S3/DMA1 and
// I2C1/CS43L22 models.
//
// The firmware's Audio.h calls reach boards/discovery's driver through sim::audio's
// dispatch; the driver programs PLLI2S, I2S3, DMA1 and I2C1 as on the chip, and the
// models do the rest on the board's clock: the WAV is what the DMA read and the I2S
// shifted out, the volume event comes from the codec's master volume register, and
// every codec register write is an event of its own.
#include "audio_i2s.h"
#include "cs43l22.h"
#include "player_start.h"
#include "run.h"
#include "sim/audio.h"
#include "sim/cs43l22.h"
#include "sim/i2s3.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4xx.h"

namespace player_sim {
namespace {

const sim::audio::BoardDriver kBoardDriver{
    &discovery::audio::initialize, &discovery::audio::set_volume, &discovery::audio::play,
    &discovery::audio::provide,    &discovery::audio::stop,       &discovery::audio::irq_mask,
    &discovery::audio::irq_unmask,
};

uint32_t underruns_logged = 0;

// After every register access of the main context: the log's time follows the board's
// clock (the driver's own waits move it too), and the underruns the driver counted in its
// interrupt become events.
void follow_board() {
    run().service_ns = sim::now_ns();
    const discovery::audio::Stats stats = discovery::audio::stats();
    sim::audio::board_blocks(stats.blocks);
    while (underruns_logged < stats.underruns) {
        ++underruns_logged;
        sim::audio::board_underrun(stats.last_underrun_slot);
    }
}

}  // namespace

void attach_board_audio() {
    underruns_logged = 0;
    discovery::audio::reset_state();
    sim::i2s3::reset();
    sim::cs43l22::reset();
    sim::i2s3::set_frame_sink([](const int16_t* interleaved, uint32_t frames) {
        sim::audio::board_output(interleaved, frames, sim::i2s3::rate_millihz());
    });
    sim::cs43l22::set_register_sink([](uint8_t reg, uint8_t value) {
        sim::InterruptsBlocked blocked;
        log_event("codec", {{"reg", int{reg}}, {"value", int{value}}});
        if (reg == discovery::cs43l22::kRegMasterVolA) {
            log_event("volume", {{"value", discovery::cs43l22::volume_of_master(value)}});
        }
    });
    // The board's vector table: the DMA stream's and the request's handlers.
    sim::attach_interrupt(discovery::audio::kDmaIrq, &discovery::audio::dma_interrupt);
    sim::attach_interrupt(discovery::audio::kRequestIrq, &discovery::audio::request_interrupt);
    sim::audio::use_board_driver(&kBoardDriver);
    sim::add_main_context_hook(&follow_board);
}

void start_board() {
    if (run().board_audio) {
        // The player image's start-up: clocks with the bounded crystal wait, priorities.
        discovery::start_player_board();
    } else {
        // SystemInit gives the crystal a fixed number of polls (about 0.3 ms at 16 MHz),
        // shorter than a real crystal's start-up; the board's own start-up waits for it,
        // and the display's counted waits take their board time only at 168 MHz.
        sim::set_crystal_startup_ns(100'000);
        SystemInit();
    }
}

}  // namespace player_sim
