/*
 * Picks a backend and checks the caller's arguments before that backend sees them. A virtual
 * backend goes before PortAudio, and the choice is made anew on each call rather than kept. Both
 * Open functions pass through BackendToOpen, which tests the format before the device, so a call
 * wrong in both gets BadFormat.
 */
#include "platform/audio/Audio.h"

#include "platform/audio/Streams.h"

#include <algorithm>

namespace platform::audio {

bool ValidFormat(PcmFormat fmt) {
    // At these limits a second is 768000 * 64 = 49,152,000 bytes, which still fits an int.
    return fmt.channels >= 1 && fmt.channels <= 32 && fmt.rate >= 1 && fmt.rate <= 768000;
}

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
    // With 3 devices, -1 to 2 pass and 3 gives an empty text; with none, -1 still passes and the
    // backend answers for it.
    if (!b || device < kDefaultDevice || device >= WaveOutCount()) return {};
    return b->OutName(device);
}

std::string WaveInName(int device) {
    auto b = Current();
    if (!b || device < kDefaultDevice || device >= WaveInCount()) return {};
    return b->InName(device);
}

namespace {

// The checks every open makes before its backend sees it: the backend, or null with the
// reason in r.
std::shared_ptr<Backend> BackendToOpen(int device, int deviceCount, PcmFormat fmt, Result& r) {
    r = Result::Ok;
    if (!ValidFormat(fmt)) {
        r = Result::BadFormat;
        return nullptr;
    }
    auto b = Current();
    if (!b || device < kDefaultDevice || device >= deviceCount) {
        r = Result::BadDevice;
        return nullptr;
    }
    return b;
}

} // namespace

std::unique_ptr<WaveOut> WaveOut::Open(int device, PcmFormat fmt, unsigned flags, Result* why) {
    Result dummy;
    // Gives the calls below a place to write the reason even when the caller passed null.
    Result& r = why ? *why : dummy;
    auto b = BackendToOpen(device, WaveOutCount(), fmt, r);
    return b ? b->OpenOut(device, fmt, flags, &r) : nullptr;
}

std::unique_ptr<WaveIn> WaveIn::Open(int device, PcmFormat fmt, NotifyWindow& window,
                                     DataHandler onData, GoneHandler onGone, unsigned flags,
                                     Result* why) {
    Result dummy;
    Result& r = why ? *why : dummy;
    auto b = BackendToOpen(device, WaveInCount(), fmt, r);
    return b ? b->OpenIn(device, fmt, window, std::move(onData), std::move(onGone), flags, &r)
             : nullptr;
}

} // namespace platform::audio
