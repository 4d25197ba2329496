// A wave-in stream: the caller's buffers filled in order from an InDevice, reported to the
// window thread, with rate conversion.
#pragma once

#include "platform/audio/Audio.h"
#include "platform/audio/Device.h"
#include "platform/audio/RateConverter.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
class Doorbell;
}

namespace platform::audio {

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
    void SetBatchHandler(BatchHandler onBatchEnd) override;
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
    // Window thread, as Deliver.
    void SetBatchHandler(WaveIn::BatchHandler onBatchEnd) { onBatch_ = std::move(onBatchEnd); }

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
    WaveIn::BatchHandler onBatch_;
    WaveIn* handle_ = nullptr;
    std::thread thread_;
};

} // namespace platform::audio
