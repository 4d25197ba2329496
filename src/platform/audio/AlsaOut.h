// Wave-out straight through libasound, for the devices PortAudio finds through ALSA. PortAudio
// copies every sample on its own, one channel at a time, on the way to ALSA's buffer; writing
// the interleaved frames as they are costs a fraction of that. PortAudio still lists the
// devices, opens wave-in and serves every other host.
#pragma once

#include "platform/audio/Streams.h"

#include <functional>
#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace platform::audio {

// Whether this build has the direct path at all.
bool AlsaOutBuilt();

// The ALSA PCM name behind a device name as PortAudio's ALSA host lists it: a card's device
// ("HDA Intel: ALC892 Analog (hw:0,0)") is opened by the name in its last brackets, every
// other device (a PCM of the configuration, "default", "dmix") by its own name.
std::string AlsaPcmName(const std::string& listedName);

// Hands an open PCM back when its device is done with it: parked (reusable: stopped with all
// it was given played out, and sound) or closed.
using AlsaRelease = std::function<void(snd_pcm_t*, bool reusable)>;

// Opens pcmName for fmt at the format's rate or, mapped, at the first rate of candidates the
// device takes; for playback, or for capture (started by snd_pcm_start, woken once a period).
// Null with *why on failure.
snd_pcm_t* OpenAlsaPcm(const std::string& pcmName, PcmFormat fmt, bool mapped,
                       const std::vector<int>& candidates, int* deviceRate, Result* why,
                       bool capture = false);
void CloseAlsaPcm(snd_pcm_t* pcm);
// Readies a parked PCM for another play; false when its device has gone meanwhile.
bool PrepareAlsaPcm(snd_pcm_t* pcm);

std::unique_ptr<OutDevice> MakeAlsaOut(snd_pcm_t* pcm, int channels, int deviceRate,
                                       AlsaRelease release);
// Frames at rate in one period of the PCMs OpenAlsaPcm opens for playback: the stream writes
// that much at a time, one wake-up each.
int AlsaOutPeriodFrames(int rate);

} // namespace platform::audio
