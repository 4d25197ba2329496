// The real backend: PortAudio's blocking API driven from each stream's own thread.
#include "platform/audio/Streams.h"

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::audio {

namespace {

// ALSA and JACK talk on stderr while PortAudio probes them; the station keeps no log, so their
// chatter is silenced. Both libraries come in with PortAudio, looked up at run time.
extern "C" void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
extern "C" void QuietJack(const char*) {}

void SilenceChatter() {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetAlsa = int (*)(AlsaHandler);
    using SetJack = void (*)(void (*)(const char*));
    if (auto set = reinterpret_cast<SetAlsa>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")))
        set(&QuietAlsa);
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetJack>(dlsym(RTLD_DEFAULT, name))) set(&QuietJack);
}

// Latency measurement (bench/): when KELVORA_FIRST_FRAME_LOG names a file, each started
// output stream appends the station clock in milliseconds as it hands over its first frames.
void NoteFirstFrame() {
    static const char* const path = std::getenv("KELVORA_FIRST_FRAME_LOG");
    if (!path) return;
    const long long now = platform::LocalNowMs();
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%lld\n", now);
        std::fclose(f);
    }
}

// Opens and closes of PortAudio streams, which some hosts do not take from two threads at once.
std::mutex& OpenLock() {
    static std::mutex lock;
    return lock;
}

// Output streams kept open for a while after their last use: on some hosts an open costs tens
// of milliseconds (the jack plugin connects a client each time), which a prompt start cannot
// afford. A stream is parked only stopped, that is with everything written played out, so a
// parked device holds back no frame; it is closed after kLinger, or as soon as another format
// wants its device.
class OutParking {
public:
    static constexpr auto kLinger = std::chrono::seconds(5);

    struct Key {
        PaDeviceIndex device = paNoDevice;
        int channels = 0;
        int rate = 0; // the format's
        bool operator==(const Key&) const = default;
    };

    // Never destroyed: streams may be parked and the closer may run until the process ends.
    static OutParking& Get() {
        static OutParking* parking = new OutParking;
        return *parking;
    }

    void Park(const Key& key, PaStream* s, int deviceRate) {
        std::unique_lock<std::mutex> lk(lock_);
        slots_.push_back({key, s, deviceRate, std::chrono::steady_clock::now() + kLinger});
        if (!closer_.joinable()) {
            closer_ = std::thread([this] { CloseExpired(); });
            closer_.detach();
        }
        wake_.notify_all();
    }

    // A parked stream of the device for this format (null: none), at *deviceRate. Streams of
    // the device parked for another format are closed first, freeing the device.
    PaStream* Take(const Key& key, bool mapped, int* deviceRate, bool* refused) {
        std::vector<PaStream*> close;
        PaStream* found = nullptr;
        *refused = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto it = slots_.begin(); it != slots_.end();) {
                if (it->key.device != key.device) {
                    ++it;
                } else if (it->key == key && !found && !*refused) {
                    // A stream at another rate than the format's was opened mapped: an
                    // unmapped open of that format was refused then, and would be now.
                    if (it->deviceRate != key.rate && !mapped) {
                        *refused = true;
                        ++it;
                        continue;
                    }
                    found = it->s;
                    *deviceRate = it->deviceRate;
                    it = slots_.erase(it);
                } else if (it->key == key) {
                    ++it;
                } else {
                    close.push_back(it->s);
                    it = slots_.erase(it);
                }
            }
        }
        if (!close.empty()) {
            std::lock_guard<std::mutex> hold(OpenLock());
            for (PaStream* c : close)
                Pa_CloseStream(c);
        }
        return found;
    }

private:
    struct Slot {
        Key key;
        PaStream* s;
        int deviceRate;
        std::chrono::steady_clock::time_point until;
    };

    void CloseExpired() {
        std::unique_lock<std::mutex> lk(lock_);
        for (;;) {
            if (slots_.empty()) {
                wake_.wait(lk);
                continue;
            }
            auto next = slots_.front().until;
            for (const Slot& slot : slots_)
                next = std::min(next, slot.until);
            if (wake_.wait_until(lk, next) != std::cv_status::timeout) continue;
            const auto now = std::chrono::steady_clock::now();
            std::vector<PaStream*> close;
            for (auto it = slots_.begin(); it != slots_.end();) {
                if (it->until <= now) {
                    close.push_back(it->s);
                    it = slots_.erase(it);
                } else {
                    ++it;
                }
            }
            lk.unlock();
            {
                std::lock_guard<std::mutex> hold(OpenLock());
                for (PaStream* c : close)
                    Pa_CloseStream(c);
            }
            lk.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;
    std::thread closer_;
};

class PaOut : public OutDevice {
public:
    PaOut(PaStream* s, int rate, OutParking::Key key) : s_(s), rate_(rate), key_(key) {}
    ~PaOut() override {
        // Only a stream that is sound and stopped (all it was given played out) is kept.
        if (!broken_ && Pa_IsStreamStopped(s_) == 1) {
            OutParking::Get().Park(key_, s_, rate_);
            return;
        }
        std::lock_guard<std::mutex> hold(OpenLock());
        Pa_CloseStream(s_);
    }
    bool Start() override {
        PaError e = Pa_StartStream(s_);
        if (e != paNoError && e != paStreamIsNotStopped) return false;
        t0_ = Pa_GetStreamTime(s_);
        moved_ = 0;
        first_ = true;
        return true;
    }
    void Stop() override { Pa_StopStream(s_); }
    DeviceStatus Write(const int16_t* frames, int count) override {
        DeviceStatus st;
        if (first_) {
            first_ = false;
            NoteFirstFrame();
        }
        PaError e = Pa_WriteStream(s_, frames, count);
        if (e == paOutputUnderflowed) {
            st.lost = Lost();
        } else if (e != paNoError) {
            broken_ = true;
            st.gone = true;
            return st;
        }
        moved_ += count;
        st.frames = count;
        return st;
    }

private:
    // The device ran on without us: what its clock passed beyond what was written.
    int64_t Lost() {
        double now = Pa_GetStreamTime(s_);
        int64_t due = std::llround((now - t0_) * rate_);
        int64_t lost = due > moved_ ? due - moved_ : 0;
        moved_ += lost;
        return lost;
    }
    PaStream* s_;
    int rate_;
    OutParking::Key key_;
    double t0_ = 0;
    int64_t moved_ = 0;
    bool first_ = false;
    bool broken_ = false;
};

class PaIn : public InDevice {
public:
    PaIn(PaStream* s, int rate) : s_(s), rate_(rate) {}
    ~PaIn() override { Pa_CloseStream(s_); }
    bool Start() override {
        PaError e = Pa_StartStream(s_);
        if (e != paNoError && e != paStreamIsNotStopped) return false;
        t0_ = Pa_GetStreamTime(s_);
        moved_ = 0;
        return true;
    }
    void Stop() override { Pa_StopStream(s_); }
    DeviceStatus Read(int16_t* frames, int count) override {
        DeviceStatus st;
        PaError e = Pa_ReadStream(s_, frames, count);
        if (e == paInputOverflowed) {
            double now = Pa_GetStreamTime(s_);
            int64_t due = std::llround((now - t0_) * rate_);
            int64_t lost = due > moved_ + count ? due - moved_ - count : 0;
            moved_ += lost;
            st.lost = lost;
        } else if (e != paNoError) {
            st.gone = true;
            return st;
        }
        moved_ += count;
        st.frames = count;
        return st;
    }
    int Available() override {
        const signed long n = Pa_GetStreamReadAvailable(s_);
        return n > 0 ? static_cast<int>(std::min<signed long>(n, 1 << 30)) : 0;
    }

private:
    PaStream* s_;
    int rate_;
    double t0_ = 0;
    int64_t moved_ = 0;
};

class PaBackend : public Backend {
public:
    // PortAudio is left to the end of the process: terminating it from a static destructor
    // asserts when a sound server went first.
    ~PaBackend() override = default;

    bool Init() {
        std::lock_guard<std::mutex> hold(lock_);
        if (tried_) return ok_;
        tried_ = true;
        // A station must not start a sound server behind the user's back.
        setenv("JACK_NO_START_SERVER", "1", 0);
        SilenceChatter();
        if (Pa_Initialize() != paNoError) return false;
        ok_ = true;
        SilenceChatter(); // libraries PortAudio loaded only now
        int n = Pa_GetDeviceCount();
        for (int i = 0; i < n; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info) continue;
            if (info->maxOutputChannels > 0 && outs_.size() < kMaxDevices) outs_.push_back(i);
            if (info->maxInputChannels > 0 && ins_.size() < kMaxDevices) ins_.push_back(i);
        }
        return true;
    }

    int OutCount() override { return Init() ? static_cast<int>(outs_.size()) : 0; }
    int InCount() override { return Init() ? static_cast<int>(ins_.size()) : 0; }
    std::string OutName(int device) override { return Name(Index(device, false)); }
    std::string InName(int device) override { return Name(Index(device, true)); }

    std::unique_ptr<WaveOut> OpenOut(int device, PcmFormat fmt, unsigned flags,
                                     Result* why) override {
        PaStreamParameters p;
        int rate = 0;
        PaStream* s = nullptr;
        const OutParking::Key key{Index(device, false), fmt.channels, fmt.rate};
        bool refused = false;
        if (key.device != paNoDevice)
            s = OutParking::Get().Take(key, flags & kMapped, &rate, &refused);
        if (refused) {
            *why = Result::BadFormat;
            return nullptr;
        }
        if (!s && !Open(device, false, fmt, flags, &p, &s, &rate, why)) return nullptr;
        // Writes of an eighth of a second, well inside the deep device buffer: each write
        // costs a pass through PortAudio and the host, so fewer and larger ones are cheaper.
        auto stream = std::make_unique<OutStream>(std::make_unique<PaOut>(s, rate, key), fmt, rate,
                                                  Drive::Thread, fmt.rate / 8);
        if (!stream->Begin()) {
            *why = Result::NoMemory;
            return nullptr;
        }
        return stream;
    }

    std::unique_ptr<WaveIn> OpenIn(int device, PcmFormat fmt, NotifyWindow& window,
                                   WaveIn::DataHandler onData, WaveIn::GoneHandler onGone,
                                   unsigned flags, Result* why) override {
        PaStreamParameters p;
        int rate = 0;
        PaStream* s = nullptr;
        if (!Open(device, true, fmt, flags, &p, &s, &rate, why)) return nullptr;
        auto stream =
            std::make_shared<InStream>(std::make_unique<PaIn>(s, rate), fmt, rate, Drive::Thread);
        auto handle = std::make_unique<WaveInHandle>(stream);
        stream->SetHandle(handle.get());
        if (!stream->Begin(window, std::move(onData), std::move(onGone))) {
            *why = Result::Failed;
            return nullptr;
        }
        return handle;
    }

private:
    PaDeviceIndex Index(int device, bool input) {
        if (!Init()) return paNoDevice;
        if (device == kDefaultDevice)
            return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        const auto& list = input ? ins_ : outs_;
        return device >= 0 && static_cast<size_t>(device) < list.size() ? list[device] : paNoDevice;
    }

    std::string Name(PaDeviceIndex i) {
        const PaDeviceInfo* info = i == paNoDevice ? nullptr : Pa_GetDeviceInfo(i);
        return info && info->name ? info->name : "";
    }

    // Opens the stream at the format's rate, or (mapped) at a rate the device supports. The
    // open itself is the test: asking whether a format is supported first costs as much as an
    // open on some hosts (a JACK client each), which a prompt start cannot afford.
    bool Open(int device, bool input, PcmFormat fmt, unsigned flags, PaStreamParameters* p,
              PaStream** s, int* rate, Result* why) {
        PaDeviceIndex i = Index(device, input);
        const PaDeviceInfo* info = i == paNoDevice ? nullptr : Pa_GetDeviceInfo(i);
        if (!info) {
            *why = Result::BadDevice;
            return false;
        }
        if (fmt.channels > (input ? info->maxInputChannels : info->maxOutputChannels)) {
            *why = Result::BadFormat;
            return false;
        }
        p->device = i;
        p->channelCount = fmt.channels;
        p->sampleFormat = paInt16;
        // A deep device buffer: an unattended station wants no dropouts, not low latency.
        p->suggestedLatency =
            std::max(0.2, input ? info->defaultHighInputLatency : info->defaultHighOutputLatency);
        p->hostApiSpecificStreamInfo = nullptr;
        std::lock_guard<std::mutex> hold(OpenLock());
        auto open = [&](int r) {
            *s = nullptr;
            const PaError e =
                Pa_OpenStream(s, input ? p : nullptr, input ? nullptr : p, r,
                              paFramesPerBufferUnspecified, paNoFlag, nullptr, nullptr);
            if (e != paNoError) *s = nullptr;
            return e;
        };
        const PaError first = open(fmt.rate);
        if (first == paNoError) {
            *rate = fmt.rate;
            return true;
        }
        const bool formatRefused = first == paInvalidSampleRate || first == paInvalidChannelCount ||
                                   first == paSampleFormatNotSupported;
        if ((flags & kMapped) && formatRefused) {
            const int candidates[] = {static_cast<int>(info->defaultSampleRate),
                                      48000,
                                      44100,
                                      96000,
                                      32000,
                                      88200,
                                      22050,
                                      16000,
                                      8000};
            for (int r : candidates) {
                if (r > 0 && r != fmt.rate && open(r) == paNoError) {
                    *rate = r;
                    return true;
                }
            }
        }
        *why = formatRefused ? Result::BadFormat : Result::Failed;
        return false;
    }

    std::mutex lock_;
    bool tried_ = false, ok_ = false;
    std::vector<PaDeviceIndex> outs_, ins_;
};

} // namespace

std::shared_ptr<Backend> PortAudioBackend() {
    static auto backend = std::make_shared<PaBackend>();
    return backend;
}

} // namespace platform::audio
