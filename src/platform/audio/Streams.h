// The buffer queues every backend shares: ordering, loops, done flags, reset, rate conversion
// and the wave-in reports. A backend supplies only a device that moves frames.
#pragma once

#include "platform/audio/Audio.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct SwrContext;

namespace platform {
class Doorbell;
}

namespace platform::audio {

// A device that moves no frame for this long while it is asked to is taken to be gone (a sound
// server that died leaves its clients waiting for ever), so a channel never hangs on it.
constexpr auto kDeviceStall = std::chrono::seconds(5);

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

// Interleaved 16-bit rate conversion between fixed rates (libswresample).
class RateConverter {
public:
    RateConverter() = default;
    ~RateConverter();
    bool Init(int channels, int inRate, int outRate);
    // Most frames that Convert may return for inFrames.
    int MaxOut(int inFrames) const;
    int Convert(const int16_t* in, int inFrames, int16_t* out, int outCapacity);
    int Flush(int16_t* out, int outCapacity); // the delayed tail; ready for more afterwards
    bool Active() const { return swr_ != nullptr; }

private:
    SwrContext* swr_ = nullptr;
    int channels_ = 0, inRate_ = 0, outRate_ = 0;
};

// When the device runs: on a thread of the stream's own, or only when a test steps it.
enum class Drive { Thread, Stepped };

class OutStream : public WaveOut {
public:
    // chunkFrames: frames of the format per device write (0: a fiftieth of a second).
    OutStream(std::unique_ptr<OutDevice> device, PcmFormat fmt, int deviceRate, Drive drive,
              int chunkFrames = 0);
    ~OutStream() override;
    bool Begin(); // converter and thread; false when they cannot be made

    Result Prepare(WaveHeader& h) override;
    Result Unprepare(WaveHeader& h) override;
    Result Write(WaveHeader& h) override;
    Result Pause() override;
    Result Restart() override;
    Result Reset() override;
    Result BreakLoop() override;
    void Close() override;
    PcmFormat Format() const override { return fmt_; }
    int DeviceRate() const override { return deviceRate_; }
    int64_t FramesPlayed() const override { return played_.load(); }
    int64_t FramesLost() const override { return lost_.load(); }
    bool Gone() const override { return gone_.load(); }

    // Stepped drive: play up to n more buffer passes now; returns how many.
    int Step(int n);
    void MarkGone();

private:
    // Copies up to max frames from the queue (loops followed, finished buffers marked done).
    // With toBoundary it stops where a buffer's pass ends and sets *boundary.
    int PullLocked(int16_t* dst, int max, bool toBoundary, bool* boundary);
    void CommitLocked();
    // Sends frames of the format to the device, converting when mapped.
    bool Deliver(const int16_t* frames, int count, bool drained);
    // The device is used by one thread at a time: the stream's, or a writer handing a buffer
    // straight over (WriteThroughLocked). Claim waits for the other to finish.
    void ClaimDeviceLocked(std::unique_lock<std::mutex>& lk);
    void ReleaseDeviceLocked();
    // A buffer written while the stream is idle and running goes to the device from the
    // writer's own thread, as far as the device takes it at once; true when all of it went.
    bool WriteThroughLocked(std::unique_lock<std::mutex>& lk, WaveHeader& h);
    void Run();

    std::unique_ptr<OutDevice> device_;
    const PcmFormat fmt_;
    const int deviceRate_;
    const Drive drive_;
    const int chunk_; // frames of the format per device write
    std::mutex lock_;
    std::condition_variable wake_;
    WaveHeader* head_ = nullptr; // oldest not done
    WaveHeader* tail_ = nullptr;
    WaveHeader* cur_ = nullptr;      // playing now
    WaveHeader* doneUpTo_ = nullptr; // pulled for the last time, done once written
    uint32_t offset_ = 0;            // bytes of cur_ played
    WaveHeader* loopStart_ = nullptr;
    uint32_t loopLeft_ = 0;
    bool loopBreak_ = false;
    WaveHeader* brokenBeforeStart_ = nullptr; // BreakLoop came before this loop began
    bool loopPassEmpty_ = true;
    bool paused_ = false, quit_ = false, closed_ = false;
    std::atomic<bool> gone_{false};
    std::atomic<int64_t> played_{0}, lost_{0};
    bool running_ = false; // device started; changed only by the device's claimant
    bool deviceBusy_ = false;
    int claimsWaiting_ = 0;
    std::condition_variable claimed_; // the device came free
    bool streamIdle_ = false; // the stream's thread waits for buffers with the device running
    RateConverter conv_;
    std::vector<int16_t> fmtBuf_, devBuf_;
    std::thread thread_;
};

class InStream;

// The handle the owner holds; the stream behind it may outlive it while a report is being
// delivered.
class WaveInHandle : public WaveIn {
public:
    explicit WaveInHandle(std::shared_ptr<InStream> s) : s_(std::move(s)) {}
    ~WaveInHandle() override;
    Result Prepare(WaveHeader& h) override;
    Result Unprepare(WaveHeader& h) override;
    Result AddBuffer(WaveHeader& h) override;
    Result Start() override;
    Result Stop() override;
    Result Reset() override;
    void Close() override;
    PcmFormat Format() const override;
    int DeviceRate() const override;
    int64_t FramesRecorded() const override;
    int64_t FramesLost() const override;
    bool Gone() const override;
    InStream& stream() { return *s_; }

private:
    std::shared_ptr<InStream> s_;
};

class InStream : public std::enable_shared_from_this<InStream> {
public:
    InStream(std::unique_ptr<InDevice> device, PcmFormat fmt, int deviceRate, Drive drive);
    ~InStream();
    // On the window thread: doorbell, converter, thread.
    bool Begin(NotifyWindow& window, WaveIn::DataHandler onData, WaveIn::GoneHandler onGone);
    void SetHandle(WaveIn* handle) { handle_ = handle; }

    Result Prepare(WaveHeader& h);
    Result Unprepare(WaveHeader& h);
    Result AddBuffer(WaveHeader& h);
    Result Start();
    Result Stop();
    Result Reset();
    void Close();
    PcmFormat Format() const { return fmt_; }
    int DeviceRate() const { return deviceRate_; }
    int64_t FramesRecorded() const { return recorded_.load(); }
    int64_t FramesLost() const { return lost_.load(); }
    bool Gone() const { return gone_.load(); }

    int Step(int n); // stepped drive: fill up to n more buffers now
    void MarkGone();

private:
    void Run();
    // Without conversion the device reads straight into the stage (read only while it is
    // empty, so nothing else looks at it meanwhile).
    int16_t* ReadTarget() { return conv_.Active() ? devBuf_.data() : stage_.data(); }
    // Device frames to the format, into stage_.
    void Stage(const int16_t* deviceFrames, int count);
    // Moves staged frames into queued buffers; returns buffers completed.
    int FillLocked();
    // Reads from the device straight into the buffer at the head (no conversion, thread
    // drive); called and returning with lk held, which it drops for the read itself.
    void ReadIntoHead(std::unique_lock<std::mutex>& lk);
    // Outside the lock: starts the device if it is not running, then reads.
    DeviceStatus StartAndRead(int16_t* to, int frames);
    // Reads a chunk into the converter and stages what comes out; lk as above.
    void ReadAndStage(std::unique_lock<std::mutex>& lk);
    // Buffers the device is filling outside the lock are taken from the queue only after.
    void WaitForReadLocked(std::unique_lock<std::mutex>& lk);
    void ReturnLocked(WaveHeader* h);
    void ReturnPartialHeadLocked();
    void GoneLocked();
    void Deliver(); // window thread: hands the reports to the owner

    std::unique_ptr<InDevice> device_;
    const PcmFormat fmt_;
    const int deviceRate_;
    const Drive drive_;
    const int chunk_; // device frames per read
    std::mutex lock_;
    std::condition_variable wake_;
    WaveHeader* head_ = nullptr;
    WaveHeader* tail_ = nullptr;
    bool started_ = false, quit_ = false, closed_ = false, goneTold_ = false;
    bool inDeliver_ = false;
    bool bellDue_ = false;          // a report went to an empty list: the window must hear
    bool batching_ = false;         // Deliver is handing out a batch of reports
    bool wakeDeferred_ = false;     // buffers came back meanwhile: wake the device after it
    WaveHeader* reading_ = nullptr; // filled by the device right now, outside the lock
    int readyAfterRead_ = 0;        // the device's Available() after the latest read
    std::condition_variable readDone_;
    size_t prepared_ = 0;
    uint64_t generation_ = 0; // moves at each Reset: what was read before is dropped
    std::atomic<bool> gone_{false};
    std::atomic<int64_t> recorded_{0}, lost_{0};
    bool running_ = false;
    RateConverter conv_;
    std::vector<int16_t> devBuf_, stage_;
    int stageAt_ = 0, stageEnd_ = 0; // frames
    std::vector<WaveHeader*> reports_, delivering_;
    std::unique_ptr<Doorbell> bell_;
    WaveIn::DataHandler onData_;
    WaveIn::GoneHandler onGone_;
    WaveIn* handle_ = nullptr;
    std::thread thread_;
};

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
