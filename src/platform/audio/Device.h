// The device side of a stream: what a backend supplies (a device that moves frames), and the
// waits and stall checks its calls share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::audio {

// A device that moves no frame for this long while it is asked to is taken to be gone (a sound
// server that died leaves its clients waiting for ever), so a channel never hangs on it.
constexpr auto kDeviceStall = std::chrono::seconds(5);
// Playing out at a stop: a device whose queue does not shrink for this long is stopped as it is.
constexpr auto kStopStall = std::chrono::seconds(2);

// What a device is given after the last frames, before it stops, and how much of it must
// have played first: a stopped device's last buffer must be silent, since some (ALSA's jack
// plugin) put it out again at every cycle of the server, whose period may be a tenth of a
// second.
inline int SilentTail(int rate) {
    return rate / 5;
}
inline int SilentTailPlayed(int rate) {
    return rate / 10;
}

// Within one device call: whether the device has stopped moving frames. Frames moved, or a
// level of ready frames or room that grows, count as moving.
class StallWatch {
public:
    void Moved() {
        level_ = 0;
        since_ = std::chrono::steady_clock::now();
    }
    bool Stalled(int64_t level = 0) {
        const auto now = std::chrono::steady_clock::now();
        if (level > level_) {
            level_ = level;
            since_ = now;
            return false;
        }
        return now - since_ > kDeviceStall;
    }
    // How long nothing has moved.
    std::chrono::steady_clock::duration StillFor() const {
        return std::chrono::steady_clock::now() - since_;
    }

private:
    int64_t level_ = 0;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// What a device call came to: frames lost to an under- or overrun, or the device is gone.
struct DeviceStatus {
    bool gone = false;
    int64_t lost = 0;
    int frames = 0; // frames moved (a read that hit the end of a device may fill fewer)
};

// The device side of a wave-out stream; called from one thread at a time (the stream's).
class OutDevice {
public:
    virtual ~OutDevice() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0; // lets what was written play out
    virtual DeviceStatus Write(const int16_t* frames, int count) = 0;
    // Hands over what the running device takes at once, without waiting: the frames taken, or
    // -1 when it cannot (the stream's thread then sees to all of it, under-runs included).
    virtual int TryWrite(const int16_t* frames, int count) {
        (void)frames;
        (void)count;
        return -1;
    }
    // From another thread: a Write under way returns soon, having written what it could.
    virtual void Interrupt() {}
    // Frames written that the device has not yet played out; 0 when it cannot tell.
    virtual int64_t Held() { return 0; }
    // Frames of sound (Write, TryWrite; not WriteSilence) written so far: a count that only
    // grows, 0 when the device keeps none.
    virtual int64_t SoundGiven() const { return 0; }
    // Held read afresh from any thread while the stream's thread may be writing: *given is
    // SoundGiven taken first, *held what the device holds unplayed after it (a write under way
    // may be in *held and not yet in *given, never the other way round). False when the
    // device cannot tell just now (not running, or no such count).
    virtual bool HeldNow(int64_t* given, int64_t* held) const {
        (void)given;
        (void)held;
        return false;
    }
    // Whether what it holds plays away with the clock between calls (a real device), rather
    // than only when it is fed.
    virtual bool Clocked() const { return true; }
    // Stops at once, throwing away what it holds unplayed; its output carries silence from
    // then on. The next Write starts it again. Clears an Interrupt no Write has heard.
    virtual void Discard() { Stop(); }

    // For a start at an instant (WaveOut::StartAt). Whether the running device tells how many
    // frames a frame written now waits before it is heard; a device that cannot has its
    // buffers handed over at the instant itself.
    virtual bool TellsDelay() const { return false; }
    // That wait, in frames of the device; false when it cannot be had just now.
    virtual bool Delay(int64_t* frames) {
        (void)frames;
        return false;
    }
    // Silence (count frames of zeros) while the device waits for the instant: as Write, but
    // not noted as the play's first frames.
    virtual DeviceStatus WriteSilence(const int16_t* zeros, int count) {
        return Write(zeros, count);
    }
    // Frames of the device it may take at once from what it holds, as it tells it (ALSA's
    // jack plugin: a JACK period; PortAudio's stream: its period, which it must hold before it
    // runs at all); 0 when it takes them a few at a time. A start at an instant keeps that
    // much more silence ahead, and has to begin that much earlier.
    virtual int64_t Granule() const { return 0; }
};

class InDevice {
public:
    virtual ~InDevice() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Fills all count frames, unless interrupted (then what it has) or the device is gone.
    virtual DeviceStatus Read(int16_t* frames, int count) = 0;
    // Frames a Read could take now without waiting; 0 when the device cannot tell.
    virtual int Available() { return 0; }
    // From another thread: a Read under way returns soon with what it has.
    virtual void Interrupt() {}
};

// The wait of a device call, which Interrupt cuts short. Armed until the call ends (Clear).
class DeviceWait {
public:
    // Sleeps up to us microseconds; false when interrupted.
    bool Sleep(int64_t us);
    void Interrupt();
    bool Interrupted() const { return interrupted_.load(); }
    void Clear() { interrupted_.store(false); }
    // Ends the call: the device is gone.
    DeviceStatus& Gone(DeviceStatus& st) {
        st.gone = true;
        Clear();
        return st;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> interrupted_{false};
};

// When the device runs: on a thread of the stream's own, or only when a test steps it.
enum class Drive { Thread, Stepped };

} // namespace platform::audio
