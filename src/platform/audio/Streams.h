// What a backend is: device names and the Open calls, on top of the streams every backend
// shares (ordering, loops, done flags, reset, rate conversion, wave-in reports). A backend
// supplies only a device that moves frames.
#pragma once

#include "platform/audio/Audio.h"
#include "platform/audio/Device.h"
#include "platform/audio/InStream.h"
#include "platform/audio/OutStream.h"

#include <memory>
#include <string>

namespace platform::audio {

// The backend behind the free functions and the Open calls.
class Backend {
public:
    virtual ~Backend() = default;
    virtual int OutCount() = 0;
    virtual int InCount() = 0;
    virtual std::string OutName(int device) = 0;
    virtual std::string InName(int device) = 0;
    virtual std::unique_ptr<WaveOut> OpenOut(int device, PcmFormat fmt, unsigned flags,
                                             Result* why) = 0;
    virtual std::unique_ptr<WaveIn> OpenIn(int device, PcmFormat fmt, NotifyWindow& window,
                                           WaveIn::DataHandler onData, WaveIn::GoneHandler onGone,
                                           unsigned flags, Result* why) = 0;
};

std::shared_ptr<Backend> PortAudioBackend();
// Installed virtual registry, or the one KELVORA_AUDIO asks for; null for PortAudio.
std::shared_ptr<Backend> VirtualBackend();

bool ValidFormat(PcmFormat fmt);

// Latency measurement (bench/): when KELVORA_FIRST_FRAME_LOG names a file, each started
// output stream appends the station clock in milliseconds as it hands over its first frames.
void NoteFirstFrame();

} // namespace platform::audio
