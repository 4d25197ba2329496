// The real backend: PortAudio's blocking API driven from each stream's own thread.
#include "platform/audio/AlsaIn.h"
#include "platform/audio/AlsaOut.h"
#include "platform/audio/DeviceThread.h"
#include "platform/audio/Streams.h"

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <sys/prctl.h>
#include <thread>
#include <vector>

namespace platform::audio {

void NoteFirstFrame() {
    static const char* const path = std::getenv("KELVORA_FIRST_FRAME_LOG");
    if (!path) return;
    const long long now = platform::LocalNowMs();
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%lld\n", now);
        std::fclose(f);
    }
}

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
        int rate = 0;        // the format's
        bool direct = false; // an ALSA PCM of our own rather than a PortAudio stream
        bool operator==(const Key&) const = default;
    };

    // What is parked: a PortAudio stream or an ALSA PCM, and how to close it.
    struct Handle {
        void* p = nullptr;
        void (*close)(void*) = nullptr;
    };

    // Never destroyed: streams may be parked and the closer may run until the process ends.
    static OutParking& Get() {
        static OutParking* parking = new OutParking;
        return *parking;
    }

    void Park(const Key& key, Handle h, int deviceRate) {
        std::unique_lock<std::mutex> lk(lock_);
        slots_.push_back({key, h, deviceRate, std::chrono::steady_clock::now() + kLinger});
        if (!closerRunning_) { // one closer for the life of the process
            closerRunning_ = true;
            std::thread([this] { CloseExpired(); }).detach();
        }
        wake_.notify_all();
    }

    // A parked stream of the device for this format (null: none), at *deviceRate. Streams of
    // the device parked for another format are closed first, freeing the device.
    void* Take(const Key& key, bool mapped, int* deviceRate, bool* refused) {
        std::vector<Handle> close;
        void* found = nullptr;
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
                    found = it->h.p;
                    *deviceRate = it->deviceRate;
                    it = slots_.erase(it);
                } else if (it->key == key) {
                    ++it;
                } else {
                    close.push_back(it->h);
                    it = slots_.erase(it);
                }
            }
        }
        CloseAll(close);
        return found;
    }

private:
    struct Slot {
        Key key;
        Handle h;
        int deviceRate;
        std::chrono::steady_clock::time_point until;
    };

    void CloseExpired() {
        prctl(PR_SET_NAME, "kv-closer");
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
            std::vector<Handle> close;
            for (auto it = slots_.begin(); it != slots_.end();) {
                if (it->until <= now) {
                    close.push_back(it->h);
                    it = slots_.erase(it);
                } else {
                    ++it;
                }
            }
            lk.unlock();
            CloseAll(close);
            lk.lock();
        }
    }

    // On the device thread, before any open asked for after this.
    static void CloseAll(const std::vector<Handle>& handles) {
        for (const Handle& h : handles)
            DeviceThread::Post([h] { h.close(h.p); });
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;
    bool closerRunning_ = false;
};

// What an open on the device thread came to; shared with it, which may finish after its
// caller gave up.
template <class Handle> struct Opened {
    Handle* handle = nullptr;
    int rate = 0;
    Result why = Result::Failed;
};

// The whole buffer of each open PortAudio output stream, as its write-available count tells
// it before the stream first runs: once it has run, a stopped stream's count is what it held
// at its stop. A start at an instant reckons the stream's delay from it.
class PaBuffers {
public:
    static void Note(PaStream* s, signed long frames) {
        std::lock_guard<std::mutex> hold(Lock());
        auto& all = All();
        auto it = std::find_if(all.begin(), all.end(), [s](auto& e) { return e.first == s; });
        if (it != all.end())
            it->second = frames;
        else
            all.emplace_back(s, frames);
    }
    static signed long Of(PaStream* s) {
        std::lock_guard<std::mutex> hold(Lock());
        for (const auto& [stream, frames] : All())
            if (stream == s) return frames;
        return 0;
    }
    static void Forget(PaStream* s) {
        std::lock_guard<std::mutex> hold(Lock());
        auto& all = All();
        all.erase(std::remove_if(all.begin(), all.end(), [s](auto& e) { return e.first == s; }),
                  all.end());
    }

private:
    static std::mutex& Lock() {
        static auto* lock = new std::mutex;
        return *lock;
    }
    static std::vector<std::pair<PaStream*, signed long>>& All() {
        static auto* all = new std::vector<std::pair<PaStream*, signed long>>;
        return *all;
    }
};

void ClosePaStream(void* s) {
    PaBuffers::Forget(static_cast<PaStream*>(s));
    Pa_CloseStream(static_cast<PaStream*>(s));
}

void CloseAlsa(void* pcm) {
    CloseAlsaPcm(static_cast<snd_pcm_t*>(pcm));
}

class PaOut : public OutDevice {
public:
    // Past the moment a write's room is due, the wait for it ends this much later.
    static constexpr int64_t kWakeLateUs = 2000;

    PaOut(PaStream* s, int rate, OutParking::Key key)
        : s_(s), rate_(rate), channels_(key.channels), key_(key), buffer_(PaBuffers::Of(s)) {
        // PortAudio's latency leaves out a period of the buffer (ALSA's host), and the stream
        // runs only once it holds that period.
        const PaStreamInfo* info = Pa_GetStreamInfo(s);
        const signed long latency =
            info && info->outputLatency > 0 ? std::lround(info->outputLatency * rate) : 0;
        if (latency > 0 && latency < buffer_) granule_ = buffer_ - latency;
    }
    ~PaOut() override {
        // Only a stream that is sound and stopped (all it was given played out) is kept.
        if (!broken_ && Pa_IsStreamStopped(s_) == 1) {
            OutParking::Get().Park(key_, {s_, &ClosePaStream}, rate_);
            return;
        }
        DeviceThread::Post([s = s_] { ClosePaStream(s); });
    }
    bool Start() override {
        PaError e = Pa_StartStream(s_);
        if (e != paNoError && e != paStreamIsNotStopped) return false;
        t0_ = Pa_GetStreamTime(s_);
        moved_ = 0;
        first_ = true;
        return true;
    }
    // What a frame written now waits: what the stream holds of its buffer. Its ALSA host takes
    // frames from it a period of the sound server at a time, as the direct path's PCM does.
    bool TellsDelay() const override { return granule_ > 0; }
    int64_t Granule() const override { return granule_; }
    bool Delay(int64_t* frames) override {
        if (granule_ <= 0) return false;
        const signed long avail = Pa_GetStreamWriteAvailable(s_);
        if (avail < 0 || avail > buffer_) return false;
        *frames = buffer_ - avail;
        return true;
    }
    // Plays out what was written and a silent tail, then stops the stream at once: PortAudio's
    // own stop drains ALSA's jack plugin, which hangs its client with its last buffer left
    // on the server's ports, put out again at every cycle (see AlsaOut).
    // A stream found stopped with sound given it since its last silent run is run again on
    // silence first; one that under-ran is run again by PortAudio's next write, the tail's.
    void Stop() override {
        if (fed_ && Pa_IsStreamActive(s_) != 1) {
            Pa_AbortStream(s_);
            silent_ = false;
            if (Pa_StartStream(s_) != paNoError) fed_ = false;
        }
        if (fed_) PlayOutWithSilence();
        fed_ = silent_ = false;
        Pa_AbortStream(s_);
    }
    int64_t Held() override {
        if (!fed_ || silent_) return 0;
        const signed long avail = Pa_GetStreamWriteAvailable(s_);
        if (avail < 0) return 0;
        room_ = std::max(room_, avail);
        return room_ - avail;
    }
    // An abort stops at once; a run of silence after it keeps the jack plugin from putting
    // its last buffer out again (see AlsaOut). The run goes as soon as frames come again.
    void Discard() override {
        wait_.Clear();
        if (!fed_ || silent_) return;
        Pa_AbortStream(s_);
        fed_ = false;
        if (Pa_StartStream(s_) != paNoError) {
            broken_ = true;
            return;
        }
        const signed long avail = Pa_GetStreamWriteAvailable(s_);
        const signed long n = std::min<signed long>(SilentTail(rate_), avail);
        if (n <= 0) return;
        const std::vector<int16_t> silence(static_cast<size_t>(n) * channels_);
        const PaError e = Pa_WriteStream(s_, silence.data(), n);
        if (e == paNoError || e == paOutputUnderflowed) fed_ = silent_ = true;
    }
    // Writes as the device makes room, so that a device that stops taking frames is noticed
    // (PortAudio's own blocking write would wait for ever) and Interrupt is heard.
    DeviceStatus Write(const int16_t* frames, int count) override {
        if (first_) {
            first_ = false;
            NoteFirstFrame();
        }
        return WriteFrames(frames, count);
    }
    // The silence ahead of a start at an instant: not the play's first frames.
    DeviceStatus WriteSilence(const int16_t* zeros, int count) override {
        return WriteFrames(zeros, count);
    }
    void Interrupt() override { wait_.Interrupt(); }
    // From the writer's thread, what the stream takes now: the stream's thread and the wake-up
    // it costs are spared for each block a device that keeps up takes at once. A device that
    // ran dry is left to the stream's thread, whose Write tells what was lost.
    int TryWrite(const int16_t* frames, int count) override {
        if (first_ || broken_) return -1; // the first frames go through Write, which notes them
        if (lostAside_ > 0) return -1;    // an under-run to tell
        if (silent_ && !EndSilence()) return -1;
        const signed long avail = Pa_GetStreamWriteAvailable(s_);
        if (avail < 0) return -1;
        room_ = std::max(room_, avail);
        // Empty, with its clock past all it was given: it under-ran (PortAudio has started it
        // again and tells so at the next write). A device faster than the clock is merely empty.
        if (fed_ && avail >= room_ && Due() > moved_) return -1;
        const int n = static_cast<int>(std::min<signed long>(avail, std::max(0, count)));
        if (n == 0) return 0;
        const PaError e = Pa_WriteStream(s_, frames, n);
        if (e == paOutputUnderflowed)
            lostAside_ += Lost(); // told with the next Write
        else if (e != paNoError)
            return -1;
        moved_ += n;
        fed_ = true;
        return n;
    }

private:
    DeviceStatus WriteFrames(const int16_t* frames, int count) {
        DeviceStatus st;
        if (silent_ && !EndSilence()) return Broken(st);
        st.lost = lostAside_;
        lostAside_ = 0;
        int done = 0;
        StallWatch stall;
        while (done < count && !wait_.Interrupted()) {
            const signed long avail = Pa_GetStreamWriteAvailable(s_);
            if (avail < 0) return Broken(st);
            room_ = std::max(room_, avail);
            const int need = count - done;
            // Room for the whole write (the stream's are at most half its buffer, OpenOutNow),
            // or for half the buffer: each write is then one wake-up and one pass through
            // PortAudio, with half the buffer or more still queued when it comes. The wake-up
            // is most of what a write costs.
            const int64_t want = std::min<int64_t>(need, std::max<int64_t>(rate_ / 20, room_ / 2));
            if (avail < want) {
                if (stall.Stalled(avail)) return Broken(st);
                // A little past the moment the room is there, so that one wake-up finds it
                // (a device may move its pointer a server cycle at a time).
                wait_.Sleep(std::clamp<int64_t>((want - avail) * 1000000 / rate_ + kWakeLateUs, 500,
                                                1000000));
                continue;
            }
            const int n = static_cast<int>(std::min<signed long>(avail, need));
            const PaError e = Pa_WriteStream(s_, frames + static_cast<size_t>(done) * channels_, n);
            if (e == paOutputUnderflowed) {
                st.lost += Lost();
            } else if (e != paNoError) {
                return Broken(st);
            }
            moved_ += n;
            done += n;
            fed_ = true;
            stall.Moved();
        }
        wait_.Clear();
        st.frames = done;
        return st;
    }
    // Adds the silent tail once the stream has room for all of it and waits while it plays
    // until only silence is left of what it holds, or until its queue stopped shrinking for a
    // while. Each wait lasts until what it waits for is due: a wake-up or two, not one for
    // every few milliseconds of the buffer.
    void PlayOutWithSilence() {
        const signed long whole = SilentTail(rate_);
        const std::vector<int16_t> silence(static_cast<size_t>(whole) * channels_);
        signed long tail = silent_ ? 0 : whole; // a Discard's run is one
        signed long last = -1;
        auto moved = std::chrono::steady_clock::now();
        for (;;) {
            const signed long avail = Pa_GetStreamWriteAvailable(s_);
            if (avail < 0) return;
            room_ = std::max(room_, avail);
            const signed long fits = std::min(tail, room_);
            if (tail > 0 && avail >= fits) {
                const signed long n = std::min(tail, avail);
                const PaError e = Pa_WriteStream(s_, silence.data(), n);
                if (e != paNoError && e != paOutputUnderflowed) return;
                tail -= n;
                moved = std::chrono::steady_clock::now();
                continue;
            }
            const signed long queued = room_ - avail;
            if (tail == 0 && queued <= SilentTailPlayed(rate_)) return;
            const auto now = std::chrono::steady_clock::now();
            if (last < 0 || queued < last) {
                last = queued;
                moved = now;
            } else if (now - moved > kStopStall) {
                return;
            }
            const int64_t frames = tail > 0 ? fits - avail : queued - SilentTailPlayed(rate_);
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::clamp<int64_t>(frames * 1000000 / rate_ + kWakeLateUs, 1000, 500000)));
        }
    }
    DeviceStatus& Broken(DeviceStatus& st) {
        broken_ = true;
        return wait_.Gone(st);
    }
    // The silent run a Discard left goes: the frames that come now play at once.
    bool EndSilence() {
        Pa_AbortStream(s_);
        fed_ = silent_ = false;
        lostAside_ = 0;
        if (Pa_StartStream(s_) != paNoError) {
            broken_ = true;
            return false;
        }
        t0_ = Pa_GetStreamTime(s_);
        moved_ = 0;
        return true;
    }
    // Frames the device's clock has passed since it started.
    int64_t Due() { return std::llround((Pa_GetStreamTime(s_) - t0_) * rate_); }
    // The device ran on without us: what its clock passed beyond what was written.
    int64_t Lost() {
        const int64_t due = Due();
        const int64_t lost = due > moved_ ? due - moved_ : 0;
        moved_ += lost;
        return lost;
    }
    PaStream* s_;
    int rate_;
    int channels_;
    OutParking::Key key_;
    double t0_ = 0;
    int64_t moved_ = 0;
    bool first_ = false;
    bool fed_ = false;         // frames went in since the last stop
    bool silent_ = false;      // what it holds is the silent run of a Discard
    int64_t lostAside_ = 0;    // lost before a TryWrite, not yet told
    signed long room_ = 0;     // the most the stream ever took: its whole buffer
    const signed long buffer_; // PaBuffers: 0 when not known
    int64_t granule_ = 0;      // its period; 0 when not known (it then tells no delay)
    bool broken_ = false;
    DeviceWait wait_;
};

class PaIn : public InDevice {
public:
    PaIn(PaStream* s, int rate, int channels) : s_(s), rate_(rate), channels_(channels) {}
    ~PaIn() override {
        DeviceThread::Post([s = s_] { Pa_CloseStream(s); });
    }
    bool Start() override {
        PaError e = Pa_StartStream(s_);
        if (e != paNoError && e != paStreamIsNotStopped) return false;
        t0_ = Pa_GetStreamTime(s_);
        moved_ = 0;
        return true;
    }
    void Stop() override { Pa_StopStream(s_); }
    // Reads as the frames come, so that a device that stops giving them is noticed (PortAudio's
    // own blocking read would wait for ever) and Interrupt is heard.
    DeviceStatus Read(int16_t* frames, int count) override {
        DeviceStatus st;
        int done = 0;
        StallWatch stall;
        bool restarted = false;
        while (done < count) {
            const signed long avail = Pa_GetStreamReadAvailable(s_);
            if (avail < 0) {
                st.gone = true;
                break;
            }
            const int need = count - done;
            const bool interrupted = wait_.Interrupted();
            if (avail < need && !(interrupted && avail > 0)) {
                if (interrupted) break;
                // After an overrun on some hosts (ALSA's jack plugin) the stream stands still
                // with a few frames ready for ever: it is run again once, what it missed
                // counted lost, before a stall that lasts counts it as gone.
                if (!restarted && stall.StillFor() > kRestartAfter) {
                    restarted = true;
                    if (!Restart(st)) break;
                    stall.Moved();
                    continue;
                }
                if (stall.Stalled(avail)) {
                    st.gone = true;
                    break;
                }
                wait_.Sleep(std::clamp<int64_t>((need - avail) * 1000000 / rate_, 500, 100000));
                continue;
            }
            const int n = static_cast<int>(std::min<signed long>(avail, need));
            const PaError e = Pa_ReadStream(s_, frames + static_cast<size_t>(done) * channels_, n);
            if (e == paInputOverflowed) {
                double now = Pa_GetStreamTime(s_);
                int64_t due = std::llround((now - t0_) * rate_);
                int64_t lost = due > moved_ + n ? due - moved_ - n : 0;
                moved_ += lost;
                st.lost += lost;
            } else if (e != paNoError) {
                st.gone = true;
                break;
            }
            moved_ += n;
            done += n;
            stall.Moved();
        }
        wait_.Clear();
        st.frames = done;
        return st;
    }
    void Interrupt() override { wait_.Interrupt(); }
    int Available() override {
        const signed long n = Pa_GetStreamReadAvailable(s_);
        return n > 0 ? static_cast<int>(std::min<signed long>(n, 1 << 30)) : 0;
    }

private:
    static constexpr auto kRestartAfter = std::chrono::seconds(1);

    // False (st gone) when the stream does not start again.
    bool Restart(DeviceStatus& st) {
        Pa_AbortStream(s_);
        const PaError e = Pa_StartStream(s_);
        if (e != paNoError && e != paStreamIsNotStopped) {
            st.gone = true;
            return false;
        }
        const double now = Pa_GetStreamTime(s_);
        const int64_t due = std::llround((now - t0_) * rate_);
        if (due > moved_) st.lost += due - moved_;
        t0_ = now;
        moved_ = 0;
        return true;
    }

    PaStream* s_;
    int rate_;
    int channels_;
    double t0_ = 0;
    int64_t moved_ = 0;
    DeviceWait wait_;
};

class PaBackend : public Backend {
public:
    // The output streams' latency, in seconds (PortAudio's ALSA host adds a period to it for
    // the buffer: 0.75 s in five periods here).
    static constexpr double kOutLatency = 0.6;
    // The listing may take longer than one open: PortAudio opens every device for it.
    static constexpr auto kListingDeadline = std::chrono::seconds(10);

    // PortAudio is left to the end of the process: terminating it from a static destructor
    // asserts when a sound server went first.
    ~PaBackend() override = default;

    bool Init() {
        std::lock_guard<std::mutex> hold(lock_);
        if (tried_) return ok_;
        tried_ = true;
        // A station must not start a sound server behind the user's back.
        setenv("JACK_NO_START_SERVER", "1", 0);
        struct Listing {
            bool ok = false;
            std::vector<PaDeviceIndex> outs, ins;
        };
        auto listing = std::make_shared<Listing>();
        // PortAudio opens every device to list it: one that blocks its open holds the listing
        // too, and the station then runs without devices rather than not at all.
        const bool inTime = DeviceThread::Run(
            [listing] {
                SilenceChatter();
                if (Pa_Initialize() != paNoError) return;
                listing->ok = true;
                SilenceChatter(); // libraries PortAudio loaded only now
                int n = Pa_GetDeviceCount();
                for (int i = 0; i < n; ++i) {
                    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
                    if (!info) continue;
                    if (info->maxOutputChannels > 0 && listing->outs.size() < kMaxDevices)
                        listing->outs.push_back(i);
                    if (info->maxInputChannels > 0 && listing->ins.size() < kMaxDevices)
                        listing->ins.push_back(i);
                }
                // The listing opened every ALSA device once, loading each plugin's library
                // (a52 brings all of libavcodec's) and parsing the whole configuration; none
                // of it is in use now. Opening a device later reads what it needs again.
                snd_config_update_free_global();
            },
            {}, kListingDeadline);
        if (!inTime || !listing->ok) return false;
        outs_ = std::move(listing->outs);
        ins_ = std::move(listing->ins);
        ok_ = true;
        return true;
    }

    int OutCount() override { return Init() ? static_cast<int>(outs_.size()) : 0; }
    int InCount() override { return Init() ? static_cast<int>(ins_.size()) : 0; }
    std::string OutName(int device) override { return Name(Index(device, false)); }
    std::string InName(int device) override { return Name(Index(device, true)); }

    std::unique_ptr<WaveOut> OpenOut(int device, PcmFormat fmt, unsigned flags,
                                     Result* why) override {
        const PaDeviceIndex index = Index(device, false);
        // A stream of the device closed just now may still be playing out its last frames:
        // the device is free once it has (and parked, when it can be taken over).
        OutStream::AwaitPlayedOut(index);
        if (auto out = OpenOutNow(index, device, fmt, flags, why)) return out;
        // The same card under another name may be the one still playing out.
        if (OutStream::AwaitPlayedOut(-1)) return OpenOutNow(index, device, fmt, flags, why);
        return nullptr;
    }
    std::unique_ptr<WaveIn> OpenIn(int device, PcmFormat fmt, NotifyWindow& window,
                                   WaveIn::DataHandler onData, WaveIn::GoneHandler onGone,
                                   unsigned flags, Result* why) override {
        const PaDeviceIndex index = Index(device, true);
        std::unique_ptr<InDevice> in;
        int rate = 0;
        if (DirectAlsa(index)) {
            bool tried = false;
            in = OpenAlsaIn(index, fmt, flags, why, &tried, &rate);
            if (!in && tried) return nullptr;
        }
        if (!in) {
            PaStreamParameters p;
            PaStream* s = nullptr;
            if (!Open(device, true, fmt, flags, &p, &s, &rate, why)) return nullptr;
            in = std::make_unique<PaIn>(s, rate, fmt.channels);
        }
        auto stream = std::make_shared<InStream>(std::move(in), fmt, rate, Drive::Thread);
        auto handle = std::make_unique<WaveInHandle>(stream);
        stream->SetHandle(handle.get());
        if (!stream->Begin(window, std::move(onData), std::move(onGone))) {
            *why = Result::Failed;
            return nullptr;
        }
        return handle;
    }

private:
    std::unique_ptr<WaveOut> OpenOutNow(PaDeviceIndex index, int device, PcmFormat fmt,
                                        unsigned flags, Result* why) {
        if (DirectAlsa(index)) {
            bool tried = false;
            if (auto out = OpenAlsaOut(index, fmt, flags, why, &tried)) return out;
            if (tried) return nullptr;
            // A device ALSA would not open our way may still open through PortAudio, which
            // converts to sample formats a card takes; its answer is the one given.
        }
        PaStreamParameters p;
        int rate = 0;
        PaStream* s = nullptr;
        const OutParking::Key key{index, fmt.channels, fmt.rate, false};
        bool refused = false;
        if (key.device != paNoDevice)
            s = static_cast<PaStream*>(
                OutParking::Get().Take(key, flags & kMapped, &rate, &refused));
        if (refused) {
            *why = Result::BadFormat;
            return nullptr;
        }
        if (!s) {
            if (!Open(device, false, fmt, flags, &p, &s, &rate, why)) return nullptr;
            PaBuffers::Note(s, std::max<signed long>(0, Pa_GetStreamWriteAvailable(s)));
        }
        // Writes of half the stream's latency, at most half its buffer (PortAudio's ALSA host
        // tells a period less than the buffer): one wake-up each (PaOut::Write), with more
        // than half the buffer still queued when it comes.
        int chunk = fmt.rate / 8;
        if (const PaStreamInfo* info = Pa_GetStreamInfo(s); info && info->outputLatency > 0)
            chunk = std::clamp(static_cast<int>(info->outputLatency * fmt.rate / 2), fmt.rate / 20,
                               fmt.rate / 2);
        return Stream(index, std::make_unique<PaOut>(s, rate, key), fmt, rate, why, chunk);
    }

    // chunk: frames of the format a write, well inside the deep device buffer: each write
    // costs a pass through the host and a wake-up, so fewer and larger ones are cheaper.
    static std::unique_ptr<WaveOut> Stream(PaDeviceIndex index, std::unique_ptr<OutDevice> device,
                                           PcmFormat fmt, int rate, Result* why, int chunk) {
        auto stream =
            std::make_unique<OutStream>(std::move(device), fmt, rate, Drive::Thread, chunk);
        stream->PlayOutAfterClose(index);
        if (!stream->Begin()) {
            *why = Result::NoMemory;
            return nullptr;
        }
        return stream;
    }

    // Devices of PortAudio's ALSA host are opened by libasound itself, unless
    // KELVORA_ALSA_DIRECT=0 asks for PortAudio's own streams.
    static bool DirectAlsa(PaDeviceIndex i) {
        if (!AlsaOutBuilt() || i == paNoDevice) return false;
        const char* env = std::getenv("KELVORA_ALSA_DIRECT");
        if (env && std::string(env) == "0") return false;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        const PaHostApiInfo* host = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
        return host && host->type == paALSA && info->name;
    }

    // *tried: the answer in *why is final (PortAudio would give the same).
    std::unique_ptr<WaveOut> OpenAlsaOut(PaDeviceIndex i, PcmFormat fmt, unsigned flags,
                                         Result* why, bool* tried) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (fmt.channels > info->maxOutputChannels) {
            *tried = true;
            *why = Result::BadFormat;
            return nullptr;
        }
        const OutParking::Key key{i, fmt.channels, fmt.rate, true};
        int rate = 0;
        bool refused = false;
        auto* pcm =
            static_cast<snd_pcm_t*>(OutParking::Get().Take(key, flags & kMapped, &rate, &refused));
        if (refused) {
            *tried = true;
            *why = Result::BadFormat;
            return nullptr;
        }
        if (pcm && !PrepareAlsaPcm(pcm)) { // its device went while it was parked
            DeviceThread::Post([pcm] { CloseAlsaPcm(pcm); });
            pcm = nullptr;
        }
        if (!pcm) {
            auto o = std::make_shared<Opened<snd_pcm_t>>();
            const bool inTime = DeviceThread::Run(
                [o, name = AlsaPcmName(info->name), fmt, mapped = (flags & kMapped) != 0,
                 rates = MappedRates(info)] {
                    o->handle = OpenAlsaPcm(name, fmt, mapped, rates, &o->rate, &o->why);
                },
                [o] { CloseAlsaPcm(o->handle); });
            if (!inTime) { // PortAudio's open would block as well
                *tried = true;
                *why = Result::Failed;
                return nullptr;
            }
            if (!o->handle) {
                *why = o->why;
                return nullptr;
            }
            pcm = o->handle;
            rate = o->rate;
        }
        auto release = [key, rate](snd_pcm_t* p, bool reusable) {
            if (reusable)
                OutParking::Get().Park(key, {p, &CloseAlsa}, rate);
            else
                DeviceThread::Post([p] { CloseAlsaPcm(p); });
        };
        return Stream(i, MakeAlsaOut(pcm, fmt.channels, rate, release), fmt, rate, why,
                      AlsaOutPeriodFrames(fmt.rate));
    }

    // As OpenAlsaOut, for capture; *rate: the device's.
    std::unique_ptr<InDevice> OpenAlsaIn(PaDeviceIndex i, PcmFormat fmt, unsigned flags,
                                         Result* why, bool* tried, int* rate) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (fmt.channels > info->maxInputChannels) {
            *tried = true;
            *why = Result::BadFormat;
            return nullptr;
        }
        auto o = std::make_shared<Opened<snd_pcm_t>>();
        const bool inTime = DeviceThread::Run(
            [o, name = AlsaPcmName(info->name), fmt, mapped = (flags & kMapped) != 0,
             rates = MappedRates(info)] {
                o->handle = OpenAlsaPcm(name, fmt, mapped, rates, &o->rate, &o->why, true);
            },
            [o] { CloseAlsaPcm(o->handle); });
        if (!inTime) {
            *tried = true;
            *why = Result::Failed;
            return nullptr;
        }
        if (!o->handle) {
            *why = o->why;
            return nullptr;
        }
        *rate = o->rate;
        return MakeAlsaIn(o->handle, fmt.channels, o->rate);
    }

    // The rates a mapped open tries, the device's own first.
    static std::vector<int> MappedRates(const PaDeviceInfo* info) {
        return {static_cast<int>(info->defaultSampleRate),
                48000,
                44100,
                96000,
                32000,
                88200,
                22050,
                16000,
                8000};
    }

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
        // A deep device buffer: an unattended station wants no dropouts, not low latency (what
        // the operator does is heard at once all the same: Pause, Stop and a move abort the
        // stream). Output is written 0.3 s at a time (OpenOutNow) into 0.75 s: the stream's
        // thread wakes about three times a second, and each wake-up costs about as much as the
        // write it makes.
        p->suggestedLatency = input ? std::max(0.2, info->defaultHighInputLatency)
                                    : std::max(kOutLatency, info->defaultHighOutputLatency);
        p->hostApiSpecificStreamInfo = nullptr;
        auto o = std::make_shared<Opened<PaStream>>();
        const bool inTime = DeviceThread::Run(
            [o, params = *p, input, fmt, mapped = (flags & kMapped) != 0,
             rates = MappedRates(info)] {
                auto open = [&](int r) {
                    const PaError e = Pa_OpenStream(
                        &o->handle, input ? &params : nullptr, input ? nullptr : &params, r,
                        paFramesPerBufferUnspecified, paClipOff | paDitherOff, nullptr, nullptr);
                    if (e != paNoError) o->handle = nullptr;
                    return e;
                };
                const PaError first = open(fmt.rate);
                if (first == paNoError) {
                    o->rate = fmt.rate;
                    return;
                }
                const bool formatRefused = first == paInvalidSampleRate ||
                                           first == paInvalidChannelCount ||
                                           first == paSampleFormatNotSupported;
                if (mapped && formatRefused) {
                    for (int r : rates) {
                        if (r > 0 && r != fmt.rate && open(r) == paNoError) {
                            o->rate = r;
                            return;
                        }
                    }
                }
                o->why = formatRefused ? Result::BadFormat : Result::Failed;
            },
            [o] {
                if (o->handle) Pa_CloseStream(o->handle);
            });
        if (!inTime || !o->handle) {
            *why = inTime ? o->why : Result::Failed;
            return false;
        }
        *s = o->handle;
        *rate = o->rate;
        return true;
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
