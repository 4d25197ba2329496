#include "platform/audio/Audio.h"

#include "platform/audio/Streams.h"

#include <algorithm>

namespace platform::audio {

namespace {

std::shared_ptr<Backend> Current() {
    if (auto v = VirtualBackend()) return v;
    return PortAudioBackend();
}

} // namespace

int WaveOutCount() {
    auto b = Current();
    return b ? std::clamp(b->OutCount(), 0, kMaxDevices) : 0;
}

int WaveInCount() {
    auto b = Current();
    return b ? std::clamp(b->InCount(), 0, kMaxDevices) : 0;
}

std::string WaveOutName(int device) {
    auto b = Current();
    if (!b || device < kDefaultDevice || device >= WaveOutCount()) return {};
    return b->OutName(device);
}

std::string WaveInName(int device) {
    auto b = Current();
    if (!b || device < kDefaultDevice || device >= WaveInCount()) return {};
    return b->InName(device);
}

std::unique_ptr<WaveOut> WaveOut::Open(int device, PcmFormat fmt, unsigned flags, Result* why) {
    Result dummy;
    Result& r = why ? *why : dummy;
    r = Result::Ok;
    if (!ValidFormat(fmt)) {
        r = Result::BadFormat;
        return nullptr;
    }
    auto b = Current();
    if (!b || device < kDefaultDevice || device >= WaveOutCount()) {
        r = Result::BadDevice;
        return nullptr;
    }
    return b->OpenOut(device, fmt, flags, &r);
}

std::unique_ptr<WaveIn> WaveIn::Open(int device, PcmFormat fmt, NotifyWindow& window,
                                     DataHandler onData, GoneHandler onGone, unsigned flags,
                                     Result* why) {
    Result dummy;
    Result& r = why ? *why : dummy;
    r = Result::Ok;
    if (!ValidFormat(fmt)) {
        r = Result::BadFormat;
        return nullptr;
    }
    auto b = Current();
    if (!b || device < kDefaultDevice || device >= WaveInCount()) {
        r = Result::BadDevice;
        return nullptr;
    }
    return b->OpenIn(device, fmt, window, std::move(onData), std::move(onGone), flags, &r);
}

} // namespace platform::audio
