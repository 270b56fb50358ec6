// The audio output driver as the player sees it: a two-slot stream that asks for blocks.
//
// The driver owns the codec and the stream. After PlayAudioWithCallback it calls the
// callback from the audio interrupt each time it wants the next block for one of its
// two slots (the `buffer` argument: 0 or nonzero, alternating); the callback answers
// with ProvideAudioBuffer, or with nothing, in which case that slot plays silence.
// Each board brings its own driver: the simulator's is boards/sim/audio, the
// evaluation board's sits behind I2S3 and the CS43L22 codec.
#pragma once

#include <cstdint>

extern "C" {

typedef void AudioCallbackFunction(void* context, int buffer);

// Sets up the I2S clock from the PLLI2S multiplier and divider and the I2S prescaler
// with its odd bit (the board's table has the values for each MPEG sample rate:
// 271, 2, 6, 0 give 44 108 Hz), the codec (the same at every rate) and the stream.
// Leaves the stream stopped.
void InitializeAudio(int plln, int pllr, int i2sdiv, int odd);

// Output volume on the codec's scale, 0 (silent) to 255.
void SetAudioVolume(int volume);

// Starts the stream. From now on `callback` runs in the audio interrupt whenever a
// slot wants its next block; it must not be re-entered and is not called again
// after StopAudio.
void PlayAudioWithCallback(AudioCallbackFunction* callback, void* context);

// Queues `numsamples` 16-bit values (two channels interleaved) from `samples` as the
// block for the slot just asked for. The driver may play them in place: the array
// must stay untouched until the driver asks for a slot of the same kind again.
void ProvideAudioBuffer(void* samples, int numsamples);

// Ends the stream; no callback follows.
void StopAudio(void);

}  // extern "C"

// The audio interrupt's mask, for the main context's short updates of state it
// shares with the callback. A request that falls due while masked is held and
// served on unmask (NVIC on the chip, the signal mask in the simulator).
void audio_irq_mask();
void audio_irq_unmask();

// Called by the main context on every pass of a loop that spins until the audio
// interrupt or an input changes something. Does nothing on the chip; the simulator
// lets its virtual clock run to the next thing that can happen.
void audio_idle();
