// Audio.h on the evaluation board: the names the player calls, and the audio path's interrupt
// handlers.
#include "Audio.h"
#include "audio_i2s.h"

// Forwards every call unchanged to the driver, which holds the stream's state; playback needs a
// successful InitializeAudio first.
extern "C" void InitializeAudio(int plln, int pllr, int i2sdiv, int odd) {
    discovery::audio::initialize(plln, pllr, i2sdiv, odd);
}

extern "C" void SetAudioVolume(int volume) {
    discovery::audio::set_volume(volume);
}

extern "C" void PlayAudioWithCallback(AudioCallbackFunction* callback, void* context) {
    discovery::audio::play(callback, context);
}

// Counts only from within the callback, while a slot is being asked for; an odd count drops its
// last value, so 1153 becomes 1152.
extern "C" void ProvideAudioBuffer(void* samples, int numsamples) {
    discovery::audio::provide(samples, numsamples);
}

extern "C" void StopAudio(void) {
    discovery::audio::stop();
}

void audio_irq_mask() {
    discovery::audio::irq_mask();
}

void audio_irq_unmask() {
    discovery::audio::irq_unmask();
}

void audio_idle() {
    discovery::audio::idle();
}

extern "C" void DMA1_Stream7_IRQHandler(void) {
    discovery::audio::dma_interrupt();
}

// Pended by software when a slot is queued, so the player's callback runs here.
extern "C" void SPI3_IRQHandler(void) {
    discovery::audio::request_interrupt();
}
