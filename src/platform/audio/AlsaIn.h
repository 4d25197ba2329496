// Wave-in straight through libasound, for the devices PortAudio finds through ALSA. PortAudio's
// blocking read copies every sample on its own, one channel at a time, and its wait for frames
// polls; this reads the interleaved frames as they are into the caller's buffer and sleeps on
// the device's own descriptors until a period is ready.
#pragma once

#include "platform/audio/Device.h"

#include <memory>

typedef struct _snd_pcm snd_pcm_t;

namespace platform::audio {

// pcm: opened for capture by OpenAlsaPcm, closed on the device thread when the device goes.
std::unique_ptr<InDevice> MakeAlsaIn(snd_pcm_t* pcm, int channels, int deviceRate);

} // namespace platform::audio
