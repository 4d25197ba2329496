// The wave-out player: plays one source on one device from a deep ring of device buffers that
// a feeder thread keeps filled, with pause, seek and scrub. Every notification arrives on the
// window thread; create, drive and destroy a player there.
#pragma once

#include "devices/Thread.h"
#include "platform/audio/Audio.h"
#include "sound/Decibels.h"
#include "sound/SoundStream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class NotifyWindow;
class Doorbell;
} // namespace platform
class LSRCPCMFileBase;

// Receiver of a player's news; every call carries the owner's notifyId.
class LSoundPlayerNotify {
public:
    virtual ~LSoundPlayerNotify() = default;
    virtual void PlayStarted(int32_t id) { (void)id; }
    virtual void PlayStopped(int32_t id) { (void)id; }
    virtual void PlayScrubbing(int32_t id) { (void)id; }
    virtual void PlayPaused(int32_t id) { (void)id; }
    // Position in 1/10000 s.
    virtual void PlayPosition(int64_t position, int32_t id) {
        (void)position;
        (void)id;
    }
    virtual void PlayLevels(const LDBMC* levels, int32_t id) {
        (void)levels;
        (void)id;
    }
};

// One device buffer of the ring.
struct LSoundPlayerWaveHeader {
    static constexpr int64_t noPosition = INT64_MIN;

    int16_t* memory = nullptr; // channels * blockFrames samples of the player's ring
    platform::audio::WaveHeader header;
    int64_t tag = noPosition; // source position after this block was read
    LDBMC levels;             // measured when the block was filled
};

class LSoundPlayer : public LThread {
public:
    static constexpr int ringSize = 70;
    static constexpr int startBlocks = 3;  // the device runs once this many are queued
    static constexpr int stallPolls = 280; // more idle polls than this end playback
    static constexpr int pollSleepMs = 90; // feeder sleep when no buffer has come back
    // Without progress news, a feeder that finds the ring full sleeps this many polls (about
    // 2 s): it refills the blocks that came back meanwhile in one go, with the rest of the
    // ring (5 s and more) still queued.
    static constexpr int refillPolls = 22;
    static constexpr unsigned newsMessage = 0x400;

    static constexpr int priorityLowest = kPriorityLowest;
    static constexpr int priorityHighest = kPriorityHighest;
    static constexpr int priorityIdle = kPriorityIdle;

    // stateFlags
    static constexpr uint16_t stateOpen = 0x01;
    static constexpr uint16_t statePaused = 0x02;
    static constexpr uint16_t stateScrubbing = 0x04;
    static constexpr uint16_t stateDeferredStart = 0x08;
    static constexpr uint16_t stateRaiseWhenFull = 0x10;
    // eventFlags
    static constexpr uint16_t eventPosition = 0x01;
    static constexpr uint16_t eventLevels = 0x02;
    static constexpr uint16_t eventEnded = 0x04;

    LSoundPlayer();
    ~LSoundPlayer() override;
    LSoundPlayer(const LSoundPlayer&) = delete;
    LSoundPlayer& operator=(const LSoundPlayer&) = delete;

    // Set by the owner. device -1 is the system's default device.
    int8_t device = 0;
    LSoundPlayerNotify* notify = nullptr;
    int32_t notifyId = 0;
    std::atomic<bool> metering{false}; // the feeder picks a change up at its next block
    // Whether position and level news wake the window thread as blocks finish. An owner with
    // nobody to show them to clears it: the feeder then wakes that thread only for the end,
    // levels are still measured for every block, and Position() moves on at each refill.
    std::atomic<bool> progressNews{true};

    // Stops what plays, then opens the device and starts the feeder. False, leaving the
    // player closed, for no window, a null or failed source, a device that will not open or
    // buffers that cannot be had.
    bool Play(LSoundSource source);
    // As Play, with the source's first frame heard at an instant of the station's clock (ms,
    // as LocalNowMs) rather than at once: the device runs silence until then. Stop before the
    // instant calls it off with nothing but silence at the device. False as for Play, and when
    // the output cannot start at an instant.
    bool PlayAt(LSoundSource source, int64_t localMs);
    // The instant of the start at an instant now open (noInstant: none), and whether it still
    // holds: it does not once the clock was set before the instant came.
    static constexpr int64_t noInstant = INT64_MIN;
    int64_t TimedStartAt() const { return timedAt; }
    bool TimedStartHolds() const;
    void Stop();
    // Ahead of a play of this format that is about to come: opens the device and keeps it,
    // stopped and silent, for the next Play or PlayAt of that format, which then starts at once
    // on it instead of paying for an open. A start of another format, DropReadyDevice or the
    // player's end closes it unplayed (the output layer keeps a device closed so for a few
    // seconds before it really closes). False when the player is open or the device will not
    // open for the format. With startLeadMs: how long before its instant a PlayAt of the format
    // should come on that device (WaveOut::StartLeadMs).
    bool ReadyDevice(int channels, int32_t sampleRate, int* startLeadMs = nullptr);
    void DropReadyDevice();
    bool HasReadyDevice() const { return readied != nullptr; }
    void Pause();
    void Resume();
    void SetPosition(int64_t frame);
    void Scrub();

    // Snapshots for owners and tests (window thread).
    uint16_t StateFlags() const;
    int64_t Position() const; // frames
    int32_t BlockFrames() const { return blockFrames; }
    int32_t SampleRate() const { return sampleRate; } // of the source playing, or the last one
    // How the last play ended and how many frames its device took, for the owner's
    // PlayStopped (which comes after the device is closed).
    enum class EndReason : uint8_t {
        None,
        EndOfSource,
        DeviceGone,
        DeviceRefused,
        Stalled,
        Stopped
    };
    EndReason LastEnd() const { return lastEnd; }
    int64_t LastFramesPlayed() const { return lastFramesPlayed; }
    // Whether the feeder is feeding a play: it leaves the play by itself after the last block,
    // and waits on its thread for the next.
    bool Feeding() const {
        std::lock_guard<std::mutex> hold(sleepLock);
        return feeding || feedAsked;
    }
    // Frames the open device has taken so far (0 when closed).
    int64_t DeviceFramesPlayed() const { return waveOut ? waveOut->FramesPlayed() : 0; }

    // Tests: the feeder's sleep when nothing came back and the idle polls that end playback;
    // (0, 0) restores 90 ms and 280.
    static void SetFeederTimingForTest(int pollMs, int stallLimit);

    // Frames to 1/10000 s (0 for a rate below 1).
    static int64_t ToTenThousandths(int64_t frames, int32_t rate);

protected:
    void Run() override;

private:
    bool Start(LSoundSource source, int64_t at);
    void OnFeederNews();
    void Tell(uint16_t events);
    void RingHeldNews();
    void MakeScrubSnippet(LDBMC* snippetLevels);
    void ResetRing();
    void ReleaseBuffers();
    // Window thread: the feeder moves itself there at its next pass.
    void SetFeederPriority(int priority);
    bool AllDone() const;
    void NotifyPosition(int64_t frames);
    // Under bufferLock. A block that came back done is heard a device buffer later: its
    // position and levels wait in `unheard` until the device's listener has reached its end.
    void AwaitHearing(const LSoundPlayerWaveHeader& h);
    void TakeHeard();
    int64_t UntilHeardMs() const; // till the oldest waiting block is heard; -1 when none
    // The feeder's sleep, which SetPosition, Resume and Stop cut short.
    int FeederSleep(int ms); // the milliseconds it slept
    void WakeFeeder();
    // Under bufferLock: how long the feeder may sleep when the ring has no block to fill;
    // ended: the source is at its end.
    int IdleSleepMs(int idlePolls, bool ended) const;

    // Window thread: takes bufferLock, with the feeder letting it in after its pass.
    void LockBuffers() const;

    mutable LLockObject bufferLock;
    mutable std::atomic<int> windowWaiting{0};
    std::unique_ptr<platform::NotifyWindow> window;
    std::unique_ptr<platform::Doorbell> news;
    int64_t position = 0;
    uint16_t stateFlags = 0;
    uint16_t eventFlags = 0;
    bool feederEnded = false;              // the feeder left its loop by itself
    EndReason feederEnd = EndReason::None; // why the feeder told eventEnded; under bufferLock
    EndReason lastEnd = EndReason::None;
    int64_t lastFramesPlayed = 0;
    bool newsRung = false; // the window thread has been rung and has not yet taken the news
    std::chrono::steady_clock::time_point lastRing{};
    static constexpr int noPriorityWish = INT32_MIN;
    std::atomic<int> priorityWish{noPriorityWish};
    LSoundSource source;
    LSRCPCMFileBase* direct16 = nullptr; // source, when it can hand over its 16-bit frames
    int32_t sampleRate = 0;
    int64_t timedAt = noInstant; // window thread
    LDBMC levels;
    std::unique_ptr<int32_t[]> workBuffer;
    // The ring's samples, kept from one play to the next (sized for the largest block yet).
    std::unique_ptr<int16_t[]> ringMemory;
    size_t ringBlockSamples = 0;
    std::unique_ptr<platform::audio::WaveOut> waveOut;
    std::unique_ptr<platform::audio::WaveOut> readied; // ReadyDevice's, not yet played
    int32_t blockFrames = 0;
    uint8_t channels = 0;
    LSoundPlayerWaveHeader headers[ringSize];
    uint8_t ringIndex = 0;
    struct Unheard {
        int64_t tag = 0;
        int64_t endFrame = 0; // on the device's FramesPlayed count
    };
    Unheard unheard[ringSize];
    std::unique_ptr<int8_t[]> unheardLevels; // channels levels per entry, when metering
    int unheardFirst = 0, unheardCount = 0;
    mutable std::mutex sleepLock;
    std::condition_variable sleepWake;
    bool wakeAsked = false;
    // The feeder thread lives as long as the player and feeds one play at a time: Begin asks
    // it to feed (starting it the first time), End has it stop and waits until it has.
    void BeginFeeding(int priority);
    void EndFeeding();
    void Feed(); // one play's feeding, on the feeder thread
    std::atomic<bool> feedStop{false};
    bool feedAsked = false; // under sleepLock
    bool feeding = false;   // under sleepLock
    std::condition_variable feedDone;
};

// Product name of a wave-out device (at most 31 characters), or an empty text.
void GetWaveOutDeviceName(const int8_t* device, char* text);
std::string GetWaveOutDeviceName(int device);
// Device lists offer 0 ... this - 1.
int WaveOutDeviceCount();
