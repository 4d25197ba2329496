#include "platform/audio/AlsaIn.h"

#include "platform/audio/AlsaOut.h"
#include "platform/audio/AlsaWait.h"
#include "platform/audio/DeviceThread.h"

#ifdef KELVORA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace platform::audio {

#ifdef KELVORA_HAVE_ALSA

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for frames may last before the stall check looks again.
constexpr int kWaitMillis = 500;

class AlsaIn : public InDevice {
public:
    AlsaIn(snd_pcm_t* pcm, int channels, int rate)
        : pcm_(pcm), channels_(channels), rate_(rate), poll_(pcm) {}
    ~AlsaIn() override {
        DeviceThread::Post([p = pcm_] { CloseAlsaPcm(p); });
    }

    bool Start() override {
        const snd_pcm_state_t s = snd_pcm_state(pcm_);
        if (s != SND_PCM_STATE_PREPARED && s != SND_PCM_STATE_RUNNING && snd_pcm_prepare(pcm_) < 0)
            return false;
        if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING && snd_pcm_start(pcm_) < 0) return false;
        Anchor();
        return true;
    }
    void Stop() override { snd_pcm_drop(pcm_); }

    DeviceStatus Read(int16_t* frames, int count) override {
        DeviceStatus st;
        int16_t* p = frames;
        snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(std::max(0, count));
        StallWatch stall;
        while (left > 0) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm_, p, left);
            if (n > 0) {
                p += static_cast<size_t>(n) * channels_;
                left -= static_cast<snd_pcm_uframes_t>(n);
                moved_ += n;
                stall.Moved();
                continue;
            }
            if (n == 0 || n == -EAGAIN) {
                if (interrupted_.load()) break;
                const int w = poll_.Wait(kWaitMillis);
                if (w < 0) {
                    n = w;
                } else {
                    if (stall.Stalled(std::max<snd_pcm_sframes_t>(0, snd_pcm_avail_update(pcm_))))
                        return Gone(st);
                    continue;
                }
            }
            if (n == -EINTR) continue;
            if (n == -EPIPE) { // overrun: the buffer filled up and the device stopped
                if (!Restart(false)) return Gone(st);
                st.lost += Lost();
                continue;
            }
            if (n == -ESTRPIPE) { // the machine slept
                if (!Restart(true)) return Gone(st);
                st.lost += Lost();
                continue;
            }
            return Gone(st); // -ENODEV and the like: the device went away
        }
        Clear();
        st.frames = count - static_cast<int>(left);
        return st;
    }

    int Available() override {
        const snd_pcm_sframes_t n = snd_pcm_avail_update(pcm_);
        return n > 0 ? static_cast<int>(std::min<snd_pcm_sframes_t>(n, 1 << 30)) : 0;
    }

    void Interrupt() override {
        interrupted_.store(true);
        poll_.Ring();
    }

private:
    // A ring that comes after this is drained by the next wait, which then finds the flag down.
    void Clear() {
        if (interrupted_.exchange(false)) poll_.Drain();
    }

    DeviceStatus& Gone(DeviceStatus& st) {
        st.gone = true;
        Clear();
        return st;
    }

    // Runs the device again after an overrun or a sleep; what it held unread is dropped.
    bool Restart(bool suspended) {
        if (suspended) {
            for (int i = 0; i < 100; ++i) {
                const int e = snd_pcm_resume(pcm_);
                if (e == 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) return true;
                if (e != -EAGAIN) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return snd_pcm_prepare(pcm_) == 0 && snd_pcm_start(pcm_) == 0;
    }

    // What the device's clock passed since the last start beyond what was read: the frames
    // left in its buffer when it stopped and those of the time it stood still. Counted from
    // the start just made, so the clocks' drift never adds up over a long recording.
    int64_t Lost() {
        const double seconds = std::chrono::duration<double>(Clock::now() - anchor_).count();
        const int64_t due = std::llround(seconds * rate_);
        const int64_t lost = std::max<int64_t>(0, due - moved_);
        Anchor();
        return lost;
    }
    void Anchor() {
        anchor_ = Clock::now();
        moved_ = 0;
    }

    snd_pcm_t* pcm_;
    const int channels_;
    const int rate_;
    AlsaWait poll_; // rung by Interrupt
    std::atomic<bool> interrupted_{false};
    Clock::time_point anchor_ = Clock::now();
    int64_t moved_ = 0; // frames read since the anchor
};

} // namespace

std::unique_ptr<InDevice> MakeAlsaIn(snd_pcm_t* pcm, int channels, int deviceRate) {
    return std::make_unique<AlsaIn>(pcm, channels, deviceRate);
}

#else // no libasound in this build: PortAudio serves every device

std::unique_ptr<InDevice> MakeAlsaIn(snd_pcm_t*, int, int) {
    return nullptr;
}

#endif

} // namespace platform::audio
