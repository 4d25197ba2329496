// A wave-out stream: the caller's buffers played in order through an OutDevice, with loops,
// pause, reset and rate conversion.
#pragma once

#include "platform/audio/Audio.h"
#include "platform/audio/Device.h"
#include "platform/audio/RateConverter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::audio {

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
    Result StartAt(int64_t localMs) override;
    Timed TimedStart() const override { return timedState_.load(); }
    int StartLeadMs() const override;
    PcmFormat Format() const override { return fmt_; }
    int DeviceRate() const override { return deviceRate_; }
    int64_t FramesPlayed() const override { return played_.load(); }
    int64_t FramesHeard() const override;
    int64_t FramesLost() const override { return lost_.load(); }
    bool Gone() const override { return gone_.load(); }

    // Stepped drive: play up to n more buffer passes now; returns how many.
    int Step(int n);
    // A Close from then on hands the buffers back at once and leaves the device to play out
    // (its silent tail, its stop and its release) on a thread of its own, so that the caller
    // is not held for the device's buffer. device: whom AwaitPlayedOut waits for.
    void PlayOutAfterClose(int device) {
        playOutDevice_ = device;
        playOutAfterClose_ = true;
    }
    // Waits, up to a bound, until no stream of the device plays out after its Close (an
    // exclusive device opens once, and the next sound must come after the last one's tail);
    // device < 0: of any device. True when there was one to wait for.
    static bool AwaitPlayedOut(int device);
    void MarkGone();

private:
    // Copies up to max frames from the queue (loops followed, finished buffers marked done).
    // With toBoundary it stops where a buffer's pass ends and sets *boundary.
    int PullLocked(int16_t* dst, int max, bool toBoundary, bool* boundary);
    void CommitLocked();
    // Hands every queued buffer back.
    void TakeBackLocked();
    // Sends frames of the format to the device, converting when mapped.
    bool Deliver(const int16_t* frames, int count, bool drained);
    // The device frames a Pause held back, first of all after Restart; by the claimant.
    bool DeliverPending();
    // Starts the device if need be and writes: false when it has gone; else the frames it
    // took (fewer when interrupted) and what it holds unplayed after them.
    bool WriteDevice(const int16_t* frames, int count, int* written, int64_t* held);
    // Silences the device at once (a write waiting for room is cut short). keep: what it held
    // unplayed becomes pending, to play first at Restart; otherwise it is thrown away.
    void HoldDeviceLocked(std::unique_lock<std::mutex>& lk, bool keep);
    // The claimant's: the last device frames written (what a Pause takes back from), and where
    // the listener is for FramesHeard, given what the device holds.
    void Keep(const int16_t* frames, int count);
    void TellHeard(int64_t held);
    int64_t ToFormatFrames(int64_t deviceFrames) const;
    // The device is used by one thread at a time: the stream's, or a writer handing a buffer
    // straight over (WriteThroughLocked). Claim waits for the other to finish.
    void ClaimDeviceLocked(std::unique_lock<std::mutex>& lk);
    void ReleaseDeviceLocked();
    // A buffer written while the stream is idle and running goes to the device from the
    // writer's own thread, as far as the device takes it at once; true when all of it went.
    bool WriteThroughLocked(std::unique_lock<std::mutex>& lk, WaveHeader& h);
    void Run();
    // A start at an instant, on the stream's thread with the device claimed: one look at the
    // device and the silence it needs, until the buffers may go.
    enum class Round { Wait, HandOver, Void, Gone };
    // *nextLook: when the next round should look, unless woken sooner.
    Round SilenceRound(std::chrono::microseconds* nextLook);
    std::chrono::microseconds UntilInstant(std::chrono::steady_clock::time_point now) const;
    Round VoidRound();
    // Device frames of silence kept ahead of a device waiting for an instant: a margin over
    // what it may take at once.
    int64_t KeepFrames() const;
    // Tops the device up to the silence kept ahead; false when it is gone. *nextLook: how
    // long the device can go on with what it holds before it needs more.
    bool KeepSilence(std::chrono::microseconds* nextLook = nullptr);
    // Device frames of silence; starts the device. False when it is gone.
    bool SendSilence(int64_t frames);
    // The claimant's: the device (re)started, frames given it, what it told it holds; and
    // what it holds unplayed as the clock tells it since then.
    void DeviceStarted();
    void Gave(int64_t frames, int64_t held);
    int64_t AheadOfClock() const;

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
    // The start at an instant: the buffers wait while timed_; the instant on the station's
    // clock and on the steady one, from where both stood at StartAt (a clock set meanwhile
    // shows as the two drifting apart).
    bool timed_ = false;
    std::atomic<Timed> timedState_{Timed::None};
    int64_t startAtMs_ = 0;
    int64_t baseLocalMs_ = 0;
    std::chrono::steady_clock::time_point baseSteady_{}, startAt_{};
    int64_t sent_ = 0; // device frames given since the device started
    // Device frames given since it started, and the last point it told what it held: from
    // there it is taken to play with the clock. A device that takes frames faster (a file)
    // tells no delay but is that far ahead.
    int64_t given_ = 0, toldGiven_ = 0;
    std::chrono::steady_clock::time_point toldAt_{};
    double heardUs_ = 0; // when the device's first frame is heard, from baseSteady_
    bool heardKnown_ = false;
    // The timed start's last look (frames the device had played by then, and when), and
    // whether a look has told where the device stands closely enough (SilenceRound).
    int64_t lookPlayed_ = 0;
    std::chrono::steady_clock::time_point lookAt_{};
    bool lookKnown_ = false, placeKnown_ = false;
    std::vector<int16_t> zeros_;
    RateConverter conv_;
    std::vector<int16_t> fmtBuf_, devBuf_;
    // Device frames: a ring of the last ones written (histFill_ of them valid, the next at
    // histPos_), and those a Pause took back (from pendingAt_ on). pending_ changes only under
    // lock_ by the device's claimant.
    std::vector<int16_t> hist_, pending_;
    int64_t histFill_ = 0, histCap_ = 0;
    size_t histPos_ = 0, pendingAt_ = 0;
    mutable std::mutex heardLock_;
    int64_t heardAt_ = 0, heardCap_ = 0; // on played_'s count
    bool heardMoving_ = false;           // the device plays on from heardAt_ with the clock
    std::chrono::steady_clock::time_point heardWhen_{};
    // Device frames of silence given since the last of the play's (the device's delay counts
    // them, the listener hears none of them); and whether FramesHeard may still ask the device
    // (not once Close has it).
    int64_t silenceAfter_ = 0;
    int64_t soundTold_ = 0; // the device's SoundGiven at the last TellHeard
    bool askDevice_ = true;
    bool playOutAfterClose_ = false;
    int playOutDevice_ = -1;
    std::thread thread_;
};

} // namespace platform::audio
