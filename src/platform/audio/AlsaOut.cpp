#include "platform/audio/AlsaOut.h"
#include "platform/audio/AlsaWait.h"

#ifdef KELVORA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#ifdef KELVORA_HAVE_ALSA
#endif

namespace platform::audio {

std::string AlsaPcmName(const std::string& listedName) {
    const size_t open = listedName.rfind("(hw:");
    if (open != std::string::npos && !listedName.empty() && listedName.back() == ')') {
        const std::string hw = listedName.substr(open + 1, listedName.size() - open - 2);
        // PortAudio opens cards through ALSA's plug layer when asked to; so do we.
        const char* plug = std::getenv("PA_ALSA_PLUGHW");
        return plug && *plug && std::string(plug) != "0" ? "plug" + hw : hw;
    }
    return listedName;
}

#ifdef KELVORA_HAVE_ALSA

namespace {

using Clock = std::chrono::steady_clock;

// A deep device buffer in few periods: an unattended station wants no dropouts, not low
// latency, and every period is a wake-up of the stream's thread for as long as a play lasts.
// Two of 250 ms: when the writer wakes for one, the other is still queued, a quarter of a
// second as with more and shorter periods, at half their wake-ups. A Pause drops what the
// device holds; the end of a play waits it out on a thread of its own.
constexpr unsigned kBufferMicros = 500000;
constexpr unsigned kPeriods = 2;
// A wait for room ends when the device has a period free or Interrupt rings; the bound is only
// for the stall check of a device that stopped taking frames.
constexpr int kWaitMillis = 500;

// What the PCM holds unplayed, while it runs (or, with preparedToo, is prepared to): a device
// dropped or run dry tells nothing.
bool DelayOf(snd_pcm_t* pcm, bool preparedToo, int64_t* frames) {
    const snd_pcm_state_t s = snd_pcm_state(pcm);
    snd_pcm_sframes_t d = 0;
    if ((s != SND_PCM_STATE_RUNNING && (!preparedToo || s != SND_PCM_STATE_PREPARED)) ||
        snd_pcm_delay(pcm, &d) < 0)
        return false;
    *frames = std::max<snd_pcm_sframes_t>(0, d);
    return true;
}

// The least period the PCM allows in its current format: what it may take at once from its
// buffer. ALSA's jack plugin allows only multiples of JACK's period, which it takes at each
// cycle; a card allows a few frames. 0 when it cannot be told.
int64_t LeastPeriod(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* now = nullptr;
    snd_pcm_hw_params_alloca(&now);
    snd_pcm_hw_params_t* any = nullptr;
    snd_pcm_hw_params_alloca(&any);
    unsigned rate = 0, channels = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    snd_pcm_uframes_t least = 0;
    int dir = 0;
    if (snd_pcm_hw_params_current(pcm, now) < 0 ||
        snd_pcm_hw_params_get_rate(now, &rate, nullptr) < 0 ||
        snd_pcm_hw_params_get_channels(now, &channels) < 0 ||
        snd_pcm_hw_params_get_format(now, &format) < 0 ||
        snd_pcm_hw_params_get_access(now, &access) < 0 || snd_pcm_hw_params_any(pcm, any) < 0 ||
        snd_pcm_hw_params_set_access(pcm, any, access) < 0 ||
        snd_pcm_hw_params_set_format(pcm, any, format) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, any, channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, any, rate, 0) < 0 ||
        snd_pcm_hw_params_get_period_size_min(any, &least, &dir) < 0)
        return 0;
    return static_cast<int64_t>(least);
}

class AlsaOut : public OutDevice {
public:
    AlsaOut(snd_pcm_t* pcm, int channels, int rate, AlsaRelease release)
        : pcm_(pcm), channels_(channels), rate_(rate), release_(std::move(release)), poll_(pcm),
          granule_(LeastPeriod(pcm)) {}
    ~AlsaOut() override {
        const snd_pcm_state_t s = snd_pcm_state(pcm_);
        const bool reusable =
            !broken_ && (s == SND_PCM_STATE_SETUP || (s == SND_PCM_STATE_PREPARED && !written_));
        release_(pcm_, reusable);
    }

    bool Start() override {
        const snd_pcm_state_t s = snd_pcm_state(pcm_);
        if (s != SND_PCM_STATE_PREPARED && s != SND_PCM_STATE_RUNNING &&
            snd_pcm_prepare(pcm_) < 0) {
            broken_ = true;
            return false;
        }
        t0_ = Clock::now();
        moved_ = 0;
        first_ = true;
        return true;
    }

    // Plays out what was written and a silent tail, then stops the device from this thread.
    // No drain: a drain ends inside ALSA's jack plugin's own process thread, which stops its
    // client there and hangs it, its last buffer left on the server's ports for ever. A drain
    // would also wait for as long as the device takes, and one that stopped taking frames (a
    // sound server that died) would hold it for ever.
    void Stop() override {
        if (written_ && !PlayOutWithSilence()) broken_ = true;
        snd_pcm_drop(pcm_);
        written_ = false;
        silent_ = false;
    }

    // Sound only: a silent run after a Discard holds nothing to hear.
    int64_t Held() override {
        int64_t delay = 0;
        return !silent_ && written_ && Delay(&delay) ? delay : 0;
    }

    // Only the PCM is touched: libasound serialises a plugin's calls, and a card's delay
    // is the kernel's. A device just dropped or run dry tells nothing.
    int64_t SoundGiven() const override { return soundGiven_.load(std::memory_order_relaxed); }
    bool HeldNow(int64_t* given, int64_t* held) const override {
        *given = soundGiven_.load(std::memory_order_acquire); // before the delay: see above
        return DelayOf(pcm_, false, held);
    }

    // A drop stops the device at once, but the jack plugin then puts the last buffer it gave
    // the server out again at every cycle: a run of silence after it makes that one silent.
    // The run is dropped in turn as soon as frames come again.
    void Discard() override {
        ClearInterrupt();
        if (!written_ || silent_) return;
        snd_pcm_drop(pcm_);
        written_ = false;
        if (snd_pcm_prepare(pcm_) < 0) {
            broken_ = true;
            return;
        }
        const std::vector<int16_t> silence(static_cast<size_t>(SilentTail(rate_)) * channels_);
        if (snd_pcm_writei(pcm_, silence.data(), SilentTail(rate_)) > 0) written_ = silent_ = true;
    }

    DeviceStatus Write(const int16_t* frames, int count) override {
        DeviceStatus st;
        if (first_) {
            first_ = false;
            NoteFirstFrame();
        }
        if (silent_ && !EndSilence()) return Broken(st);
        return WriteFrames(frames, count, true);
    }
    // The silence ahead of a start at an instant: not the play's first frames.
    DeviceStatus WriteSilence(const int16_t* zeros, int count) override {
        return WriteFrames(zeros, count, false);
    }
    bool TellsDelay() const override { return true; }
    int64_t Granule() const override { return granule_; }
    bool Delay(int64_t* frames) override { return DelayOf(pcm_, true, frames); }

    void Interrupt() override {
        wait_.Interrupt();
        poll_.Ring();
    }

    int TryWrite(const int16_t* frames, int count) override {
        if (first_) return -1; // the first frames go through Write, which notes them
        if (silent_ && !EndSilence()) return -1;
        const snd_pcm_sframes_t n =
            snd_pcm_writei(pcm_, frames, static_cast<snd_pcm_uframes_t>(std::max(0, count)));
        if (n >= 0) {
            moved_ += n;
            soundGiven_.fetch_add(n, std::memory_order_release);
            if (n > 0) written_ = true;
            return static_cast<int>(n);
        }
        return n == -EAGAIN ? 0 : -1;
    }

private:
    DeviceStatus WriteFrames(const int16_t* frames, int count, bool sound) {
        DeviceStatus st;
        const int16_t* p = frames;
        snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(std::max(0, count));
        StallWatch stall;
        while (left > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
            if (n > 0) {
                p += static_cast<size_t>(n) * channels_;
                left -= static_cast<snd_pcm_uframes_t>(n);
                moved_ += n;
                if (sound) soundGiven_.fetch_add(n, std::memory_order_release);
                written_ = true;
                stall.Moved();
                continue;
            }
            if (n == 0 || n == -EAGAIN) {
                if (wait_.Interrupted()) break;
                const int w = poll_.Wait(kWaitMillis);
                if (w >= 0) { // ready or not: what counts is that frames go in
                    if (stall.Stalled()) return Broken(st);
                    continue;
                }
                n = w;
            }
            if (n == -EINTR) continue;
            if (n == -EPIPE) { // under-run: the device ran dry and stopped
                st.lost += Lost();
                if (snd_pcm_prepare(pcm_) < 0) return Broken(st);
                continue;
            }
            if (n == -ESTRPIPE) { // the machine slept
                if (!Resume()) return Broken(st);
                continue;
            }
            return Broken(st); // -ENODEV and the like: the device went away
        }
        ClearInterrupt();
        st.frames = count - static_cast<int>(left);
        return st;
    }

    DeviceStatus& Broken(DeviceStatus& st) {
        broken_ = true;
        return wait_.Gone(st);
    }

    void ClearInterrupt() {
        wait_.Clear();
        poll_.Drain();
    }

    // The silent run a Discard left goes: the frames that come now play at once.
    bool EndSilence() {
        snd_pcm_drop(pcm_);
        written_ = silent_ = false;
        t0_ = Clock::now();
        moved_ = 0;
        return snd_pcm_prepare(pcm_) == 0;
    }

    // Adds the silent tail as the device takes it and waits while the device plays until only
    // silence is left of what it holds; false when its queue stopped shrinking or the device
    // went. A device found run dry (or running dry before the tail went in) may have its last
    // sound left on its output: it is started again on a silent run of its own, played in turn.
    bool PlayOutWithSilence() {
        const std::vector<int16_t> silence(static_cast<size_t>(SilentTail(rate_)) * channels_);
        const snd_pcm_sframes_t enough = SilentTailPlayed(rate_);
        // A Discard's run is one, whole.
        snd_pcm_sframes_t tail = silent_ ? 0 : SilentTail(rate_);
        snd_pcm_sframes_t quiet = silent_ ? SilentTail(rate_) : 0; // silence in after the sound
        // Whether the device has been seen on that silence: a device that ran dry on its last
        // sound just as the tail went in stops before it plays any. A run that starts on
        // silence (a Discard's, or our own) plays it all before it runs dry.
        bool onQuiet = silent_;
        snd_pcm_sframes_t last = -1;
        auto moved = Clock::now();
        bool restarted = false;
        for (;;) {
            if (Clock::now() - moved > kStopStall) return false;
            const snd_pcm_state_t state = snd_pcm_state(pcm_);
            if (state == SND_PCM_STATE_SUSPENDED && !Resume()) return false;
            if (state == SND_PCM_STATE_DISCONNECTED) return false;
            if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP ||
                (state == SND_PCM_STATE_PREPARED && tail == 0)) {
                if (onQuiet && quiet >= enough) return true; // ran dry through the silence
                if (restarted || snd_pcm_prepare(pcm_) < 0) return false;
                restarted = onQuiet = true;
                tail = SilentTail(rate_);
                quiet = 0;
                last = -1;
                continue;
            }
            if (tail > 0) {
                const snd_pcm_sframes_t n =
                    snd_pcm_writei(pcm_, silence.data(), static_cast<snd_pcm_uframes_t>(tail));
                if (n > 0) {
                    tail -= n;
                    quiet += n;
                    moved = Clock::now();
                } else if (n == -EPIPE || n == -ESTRPIPE) {
                    continue; // seen from the state above
                } else if (n != -EAGAIN && n != -EINTR && n != 0) {
                    return false;
                }
            }
            snd_pcm_sframes_t delay = 0;
            const bool told = snd_pcm_delay(pcm_, &delay) == 0;
            if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) continue; // ran dry meanwhile
            if (!told) return true;
            if (delay < quiet) onQuiet = true;
            if (tail == 0 && delay <= enough) return true;
            const auto now = Clock::now();
            if (last < 0 || delay < last) {
                last = delay;
                moved = now;
            } else if (now - moved > kStopStall) {
                return false;
            }
            // Until only the silence is left, a tenth of a second at most: what is left of
            // the tail still goes in well ahead of the device's need.
            const int64_t us = (delay - enough) * 1000000 / rate_;
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::clamp<int64_t>(us, 1000, 100000)));
        }
    }

    bool Resume() {
        for (int i = 0; i < 100; ++i) {
            const int e = snd_pcm_resume(pcm_);
            if (e == 0) return true;
            if (e != -EAGAIN) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return snd_pcm_prepare(pcm_) == 0;
    }

    // The device ran on without us: what its clock passed beyond what was written.
    int64_t Lost() {
        const double seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
        const int64_t due = std::llround(seconds * rate_);
        const int64_t lost = due > moved_ ? due - moved_ : 0;
        moved_ += lost;
        return lost;
    }

    snd_pcm_t* pcm_;
    const int channels_;
    const int rate_;
    AlsaRelease release_;
    Clock::time_point t0_{};
    int64_t moved_ = 0;
    bool first_ = false;
    bool written_ = false; // frames went in since the last drain
    bool silent_ = false;  // what it holds is the silent run of a Discard
    bool broken_ = false;
    // Read by HeldNow from other threads. A blocked write's frames are in the device before
    // the stream counts them: the stream's thread may wait for room a period long with part
    // of a write in.
    std::atomic<int64_t> soundGiven_{0};
    DeviceWait wait_;
    AlsaWait poll_;         // rung by Interrupt
    const int64_t granule_; // LeastPeriod
};

} // namespace

bool AlsaOutBuilt() {
    return true;
}

snd_pcm_t* OpenAlsaPcm(const std::string& pcmName, PcmFormat fmt, bool mapped,
                       const std::vector<int>& candidates, int* deviceRate, Result* why,
                       bool capture) {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking: a busy device answers at once instead of holding the caller.
    int e =
        snd_pcm_open(&pcm, pcmName.c_str(),
                     capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (e < 0) {
        *why = e == -ENOENT || e == -ENODEV ? Result::BadDevice : Result::Failed;
        return nullptr;
    }
    auto fail = [&](Result r) -> snd_pcm_t* {
        snd_pcm_close(pcm);
        *why = r;
        return nullptr;
    };
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0) return fail(Result::Failed);
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(fmt.channels)) < 0)
        return fail(Result::BadFormat);
    int rate = fmt.rate;
    if (snd_pcm_hw_params_test_rate(pcm, hw, static_cast<unsigned>(rate), 0) != 0) {
        if (!mapped) return fail(Result::BadFormat);
        rate = 0;
        for (int r : candidates)
            if (r > 0 && r != fmt.rate &&
                snd_pcm_hw_params_test_rate(pcm, hw, static_cast<unsigned>(r), 0) == 0) {
                rate = r;
                break;
            }
        if (rate == 0) return fail(Result::BadFormat);
    }
    if (snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(rate), 0) < 0)
        return fail(Result::BadFormat);
    // Sizes in frames, period first: some plugins (jack) refuse a time-based request outright.
    // A request the device cannot meet is dropped, and last of all its own choice is taken.
    snd_pcm_hw_params_t* bare = nullptr;
    snd_pcm_hw_params_alloca(&bare);
    snd_pcm_hw_params_copy(bare, hw);
    snd_pcm_hw_params_t* step = nullptr;
    snd_pcm_hw_params_alloca(&step);
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(AlsaOutPeriodFrames(rate));
    snd_pcm_uframes_t buffer = period * kPeriods;
    if (capture) { // read a tenth of a second at a time, with a second to spare
        period = static_cast<snd_pcm_uframes_t>(rate / 10);
        buffer = static_cast<snd_pcm_uframes_t>(rate);
    }
    snd_pcm_hw_params_copy(step, hw);
    if (snd_pcm_hw_params_set_period_size_near(pcm, step, &period, nullptr) == 0)
        snd_pcm_hw_params_copy(hw, step);
    else
        snd_pcm_hw_params_copy(step, hw);
    if (snd_pcm_hw_params_set_buffer_size_near(pcm, step, &buffer) == 0)
        snd_pcm_hw_params_copy(hw, step);
    if (snd_pcm_hw_params(pcm, hw) < 0 && snd_pcm_hw_params(pcm, bare) < 0)
        return fail(Result::Failed);
    snd_pcm_hw_params_current(pcm, hw);

    snd_pcm_uframes_t periodFrames = 0;
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Playback starts with the first frames written; the writer always hands over a good
    // share of the buffer at once. Capture starts when it is told to.
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames);
    if (snd_pcm_sw_params_current(pcm, sw) < 0 ||
        snd_pcm_sw_params_set_start_threshold(pcm, sw, capture ? bufferFrames * 2 : 1) < 0 ||
        snd_pcm_sw_params_set_avail_min(pcm, sw, std::max<snd_pcm_uframes_t>(1, periodFrames)) <
            0 ||
        snd_pcm_sw_params(pcm, sw) < 0)
        return fail(Result::Failed);
    *deviceRate = rate;
    return pcm;
}

void CloseAlsaPcm(snd_pcm_t* pcm) {
    if (pcm) snd_pcm_close(pcm);
}

bool PrepareAlsaPcm(snd_pcm_t* pcm) {
    return snd_pcm_state(pcm) != SND_PCM_STATE_DISCONNECTED && snd_pcm_prepare(pcm) == 0;
}

std::unique_ptr<OutDevice> MakeAlsaOut(snd_pcm_t* pcm, int channels, int deviceRate,
                                       AlsaRelease release) {
    return std::make_unique<AlsaOut>(pcm, channels, deviceRate, std::move(release));
}

int AlsaOutPeriodFrames(int rate) {
    return static_cast<int>(int64_t(rate) * kBufferMicros / (kPeriods * 1000000));
}

#else // no libasound in this build: PortAudio serves every device

bool AlsaOutBuilt() {
    return false;
}

snd_pcm_t* OpenAlsaPcm(const std::string&, PcmFormat, bool, const std::vector<int>&, int*,
                       Result* why, bool) {
    *why = Result::Failed;
    return nullptr;
}

void CloseAlsaPcm(snd_pcm_t*) {}

bool PrepareAlsaPcm(snd_pcm_t*) {
    return false;
}

std::unique_ptr<OutDevice> MakeAlsaOut(snd_pcm_t*, int, int, AlsaRelease) {
    return nullptr;
}

int AlsaOutPeriodFrames(int rate) {
    return rate / 8;
}

#endif

} // namespace platform::audio
