#include "devices/SoundPlayer.h"

#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <sys/prctl.h>

namespace audio = platform::audio;

namespace {

// Working scale to 16 bits, rounding as the 16-bit file writer does; a sample beyond its
// source's declared peak wraps instead of overflowing. Whole runs of 16 let the compiler use
// vector instructions at -O2.
inline int16_t To16(int32_t x) {
    return int16_t(int32_t(uint32_t(x) + 8u) >> 4);
}

void ConvertTo16(const int32_t* __restrict in, int16_t* __restrict out, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t k = 0; k < 16; ++k)
            out[i + k] = To16(in[i + k]);
    for (; i < n; ++i)
        out[i] = To16(in[i]);
}

void MeasureLevels(LDBMC& into, const int32_t* buffer, int frames, int channels) {
    if (into.count != channels) into.SetCount(channels);
    for (int c = 0; c < channels; ++c)
        into.values[c] = LDB::MeanSquareLevel(LSMeanSquareOfChannel(c, buffer, frames, channels));
}

// The same levels from the block as it goes to the device.
void MeasureLevels(LDBMC& into, const int16_t* block, int frames, int channels) {
    if (into.count != channels) into.SetCount(channels);
    uint32_t squares[255];
    LSMeanSquaresOf16(block, frames, channels, squares);
    for (int c = 0; c < channels; ++c)
        into.values[c] = LDB::MeanSquareLevel(squares[c]);
}

std::atomic<int> pollMs{LSoundPlayer::pollSleepMs};
std::atomic<int> stallLimit{LSoundPlayer::stallPolls};

} // namespace

void LSoundPlayer::SetFeederTimingForTest(int poll, int stall) {
    pollMs.store(poll > 0 ? poll : pollSleepMs);
    stallLimit.store(stall > 0 ? stall : stallPolls);
}

LSoundPlayer::LSoundPlayer() {
    window = std::make_unique<platform::NotifyWindow>();
    if (window->Valid()) {
        window->SetMessageHandler([this](unsigned msg, uintptr_t, intptr_t) {
            if (msg == newsMessage) OnFeederNews();
        });
        news = std::make_unique<platform::Doorbell>(*window, [this] { OnFeederNews(); });
        if (!news->Valid()) news.reset();
    }
}

LSoundPlayer::~LSoundPlayer() {
    Stop();
    readied.reset();
    // The feeder waits for its next play; it leaves instead.
    runMarker.store(0);
    { std::lock_guard<std::mutex> hold(sleepLock); }
    sleepWake.notify_all();
    StopThread();
    news.reset();
    window.reset();
}

int64_t LSoundPlayer::ToTenThousandths(int64_t frames, int32_t rate) {
    if (rate < 1) return 0;
    return (frames / rate) * 10000 + ((frames % rate) * 10000) / rate;
}

void LSoundPlayer::LockBuffers() const {
    windowWaiting.fetch_add(1, std::memory_order_acq_rel);
    bufferLock.Lock();
    windowWaiting.fetch_sub(1, std::memory_order_acq_rel);
}

uint16_t LSoundPlayer::StateFlags() const {
    LockBuffers();
    uint16_t flags = stateFlags;
    bufferLock.Unlock();
    return flags;
}

int64_t LSoundPlayer::Position() const {
    LockBuffers();
    int64_t p = position;
    bufferLock.Unlock();
    return p;
}

void LSoundPlayer::NotifyPosition(int64_t frames) {
    if (notify) notify->PlayPosition(ToTenThousandths(frames, sampleRate), notifyId);
}

bool LSoundPlayer::AllDone() const {
    for (const auto& h : headers)
        if (!h.header.Done()) return false;
    return true;
}

void LSoundPlayer::ReleaseBuffers() {
    for (auto& h : headers) {
        if (waveOut && (h.header.flags.load() & audio::kPrepared)) waveOut->Unprepare(h.header);
        h.header.data = nullptr;
        h.header.length = 0;
        h.header.flags.store(0);
        h.memory = nullptr;
        h.tag = LSoundPlayerWaveHeader::noPosition;
        h.levels.SetCount(0);
    }
    // The memory stays for the next play: handing it back made every stop trim the heap, a
    // TLB shootdown across the process's threads, and every start fault it in again.
}

bool LSoundPlayer::Play(LSoundSource src) {
    return Start(std::move(src), noInstant);
}

bool LSoundPlayer::PlayAt(LSoundSource src, int64_t localMs) {
    return Start(std::move(src), localMs);
}

bool LSoundPlayer::Start(LSoundSource src, int64_t at) {
    Stop();
    if (!window || !window->Valid() || !news || !src || src->failed()) return false;

    const audio::PcmFormat fmt{src->channels, src->sampleRate};
    std::unique_ptr<audio::WaveOut> out = std::move(readied);
    if (out &&
        (out->Format().channels != fmt.channels || out->Format().rate != fmt.rate || out->Gone()))
        out.reset();
    if (!out) out = audio::WaveOut::Open(device, fmt);
    if (!out) out = audio::WaveOut::Open(device, fmt, audio::kMapped);
    if (!out) return false;

    const int frames = std::clamp(src->sampleRate / 10, 20, LSMaxFrames);
    const int ch = src->channels;
    waveOut = std::move(out);
    blockFrames = frames;
    channels = uint8_t(ch);
    sampleRate = src->sampleRate;
    const size_t blockSamples = size_t(frames) * ch;
    if (blockSamples > ringBlockSamples) {
        workBuffer.reset();
        ringMemory.reset();
        workBuffer.reset(new (std::nothrow) int32_t[blockSamples]);
        ringMemory.reset(new (std::nothrow) int16_t[blockSamples * ringSize]);
        ringBlockSamples = workBuffer && ringMemory ? blockSamples : 0;
    }
    bool ok = ringBlockSamples != 0;
    int16_t* memory = ringMemory.get();
    for (auto& h : headers) {
        if (!ok) break;
        h.memory = memory;
        memory += blockSamples;
        h.header.data = reinterpret_cast<char*>(h.memory);
        h.header.length = uint32_t(frames) * ch * 2;
        h.header.loops = 0;
        h.header.flags.store(0);
        if (waveOut->Prepare(h.header) != audio::Result::Ok) {
            ok = false;
            break;
        }
        h.header.flags.fetch_or(audio::kDone);
        h.tag = LSoundPlayerWaveHeader::noPosition;
    }
    if (ok && !unheardLevels) {
        unheardLevels.reset(new (std::nothrow) int8_t[size_t(ringSize) * 255]);
        ok = unheardLevels != nullptr;
    }
    if (!ok) {
        ReleaseBuffers();
        waveOut.reset();
        return false;
    }
    unheardFirst = unheardCount = 0;

    source = std::move(src);
    direct16 = dynamic_cast<LSRCPCMFileBase*>(source.get());
    if (direct16 && !direct16->Read16(nullptr, 0)) direct16 = nullptr;
    // A start at an instant has the stream hold the blocks until then; any other waits for
    // three of them, so that the device does not run dry at once.
    const bool timed = at != noInstant;
    if (timed && waveOut->StartAt(at) != audio::Result::Ok) { // never sooner than asked
        source.reset();
        direct16 = nullptr;
        ReleaseBuffers();
        waveOut.reset();
        return false;
    }
    timedAt = at;
    if (!timed) waveOut->Pause();
    stateFlags = stateOpen | stateRaiseWhenFull | (timed ? 0 : stateDeferredStart);
    eventFlags = 0;
    newsRung = false;
    ringIndex = 0;
    feederEnded = false;
    feederEnd = EndReason::None;
    position = source->GetPosition();
    const int64_t startPosition = position;

    BeginFeeding(priorityLowest);

    if (notify) notify->PlayStarted(notifyId);
    NotifyPosition(startPosition);
    return true;
}

bool LSoundPlayer::TimedStartHolds() const {
    return timedAt != noInstant && waveOut && waveOut->TimedStart() != audio::WaveOut::Timed::Void;
}

bool LSoundPlayer::ReadyDevice(int channels, int32_t sampleRate, int* startLeadMs) {
    if (StateFlags() != 0) return false;
    if (readied && readied->Format().channels == channels && readied->Format().rate == sampleRate &&
        !readied->Gone()) {
        if (startLeadMs) *startLeadMs = readied->StartLeadMs();
        return true;
    }
    readied.reset(); // the device is free for the open of the new format
    const audio::PcmFormat fmt{channels, sampleRate};
    // The same opens as Play's.
    readied = audio::WaveOut::Open(device, fmt);
    if (!readied) readied = audio::WaveOut::Open(device, fmt, audio::kMapped);
    if (readied && startLeadMs) *startLeadMs = readied->StartLeadMs();
    return readied != nullptr;
}

void LSoundPlayer::DropReadyDevice() {
    readied.reset();
}

void LSoundPlayer::AwaitHearing(const LSoundPlayerWaveHeader& h) {
    if (unheardCount == ringSize) { // cannot be: the device holds more than the ring
        position = unheard[unheardFirst].tag;
        unheardFirst = (unheardFirst + 1) % ringSize;
        --unheardCount;
    }
    const int slot = (unheardFirst + unheardCount) % ringSize;
    unheard[slot] = {h.tag, h.header.endFrame};
    if (metering.load(std::memory_order_relaxed) && h.levels.count == channels)
        std::memcpy(unheardLevels.get() + size_t(slot) * channels, h.levels.values, channels);
    ++unheardCount;
}

void LSoundPlayer::TakeHeard() {
    if (unheardCount == 0) return;
    const int64_t heard = waveOut->FramesHeard();
    int last = -1;
    while (unheardCount > 0 && unheard[unheardFirst].endFrame <= heard) {
        last = unheardFirst;
        unheardFirst = (unheardFirst + 1) % ringSize;
        --unheardCount;
    }
    if (last < 0) return;
    position = unheard[last].tag;
    uint16_t events = eventPosition;
    if (metering.load(std::memory_order_relaxed)) {
        if (levels.count != channels) levels.SetCount(channels);
        std::memcpy(levels.values, unheardLevels.get() + size_t(last) * channels, channels);
        events |= eventLevels;
    }
    Tell(events);
}

int64_t LSoundPlayer::UntilHeardMs() const {
    if (unheardCount == 0 || sampleRate < 1) return -1;
    const int64_t left = unheard[unheardFirst].endFrame - waveOut->FramesHeard();
    return std::max<int64_t>(0, left) * 1000 / sampleRate;
}

int LSoundPlayer::FeederSleep(int ms) {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(sleepLock);
    sleepWake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return wakeAsked; });
    wakeAsked = false;
    return int(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

void LSoundPlayer::WakeFeeder() {
    {
        std::lock_guard<std::mutex> hold(sleepLock);
        wakeAsked = true;
    }
    sleepWake.notify_all();
}

// The feeder: one thread for the player's life, which waits between plays (a thread started
// and joined for every play cost more than the rest of a short play's start).
void LSoundPlayer::Run() {
    prctl(PR_SET_NAME, "kv-feeder"); // as top -H and the benchmarks show it
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(sleepLock);
            feeding = false;
            feedDone.notify_all();
            sleepWake.wait(hold, [this] { return feedAsked || !Running(); });
            if (!Running()) return;
            feedAsked = false;
            feeding = true;
            wakeAsked = false;
        }
        Feed();
    }
}

void LSoundPlayer::BeginFeeding(int priority) {
    priorityWish.store(priority);
    feedStop.store(false);
    {
        std::lock_guard<std::mutex> hold(sleepLock);
        feedAsked = true;
    }
    sleepWake.notify_all();
    if (!ThreadAlive()) StartThread(priority);
}

void LSoundPlayer::EndFeeding() {
    feedStop.store(true);
    std::unique_lock<std::mutex> hold(sleepLock);
    feedAsked = false; // a feed asked for and not yet begun never begins
    wakeAsked = true;
    // A feeder that has left its play (at the source's end) waits for the next one: waking
    // it would only send it back to sleep.
    if (feeding) sleepWake.notify_all();
    // A feeder inside a device call is waited for, as the end of its thread would be.
    feedDone.wait(hold, [this] { return !feeding || !ThreadAlive(); });
}

void LSoundPlayer::Feed() {
    int idlePolls = 0;
    // The source's end as last read, and where the source stood then: at the end every look
    // at the length reads the file's header and size again, so it is read once a wake (a
    // file still being written is followed from the next wake on), and afresh before the end.
    bool endSeen = false;
    int64_t endSeenAt = 0;
    auto atEnd = [&](bool fresh) {
        const int64_t at = source->GetPosition();
        if (!fresh && endSeen && at == endSeenAt) return true;
        endSeen = at >= source->GetLength();
        endSeenAt = at;
        return endSeen;
    };
    auto advance = [this] {
        ringIndex = uint8_t((ringIndex + 1) % ringSize);
        if (ringIndex == startBlocks && (stateFlags & stateDeferredStart)) {
            waveOut->Restart();
            stateFlags &= ~stateDeferredStart;
        }
    };
    while (Running() && !feedStop.load()) {
        bool sleep = false;
        bool leave = false;
        const int wish = priorityWish.exchange(noPriorityWish);
        if (wish != noPriorityWish) SetOwnPriority(wish);
        bufferLock.Lock();
        LSoundPlayerWaveHeader& h = headers[ringIndex];
        if (waveOut->Gone()) {
            // A device that went away ends the play as the end of the source would.
            feederEnd = EndReason::DeviceGone;
            Tell(eventEnded);
            leave = true;
        } else if (h.header.Done() && atEnd(false)) {
            idlePolls = 0;
            // Nothing is written any more: every block that has come back since the last
            // look is taken in ring order in this one pass, past the slots no block went to
            // (a pass for each cost a look at the file's length).
            for (int n = 0; n < ringSize && headers[ringIndex].header.Done(); ++n) {
                LSoundPlayerWaveHeader& done = headers[ringIndex];
                if (done.tag != LSoundPlayerWaveHeader::noPosition) {
                    AwaitHearing(done);
                    done.tag = LSoundPlayerWaveHeader::noPosition;
                }
                advance();
            }
            TakeHeard();
            // The end comes while the device still plays the last blocks: its close plays
            // them out behind a silent tail. A device left to run dry may put out its last
            // frames again (ALSA's jack plugin) once it notices.
            if (AllDone() && atEnd(true)) {
                feederEnd = EndReason::EndOfSource;
                Tell(eventEnded);
                leave = true;
            }
        } else if (h.header.Done()) {
            idlePolls = 0;
            if (h.tag != LSoundPlayerWaveHeader::noPosition) {
                AwaitHearing(h);
                h.tag = LSoundPlayerWaveHeader::noPosition;
            }
            TakeHeard();
            const bool meter = metering.load(std::memory_order_relaxed);
            // A 16-bit file goes to the device as it lies, without the working scale.
            const bool as16 = direct16 && direct16->Read16(h.memory, blockFrames);
            if (!as16) {
                source->Read(workBuffer.get(), blockFrames);
                ConvertTo16(workBuffer.get(), h.memory, size_t(blockFrames) * channels);
            }
            h.header.flags.fetch_and(~(audio::kDone | audio::kBeginLoop | audio::kEndLoop));
            h.tag = source->GetPosition();
            if (waveOut->Write(h.header) != audio::Result::Ok) {
                // Nothing will come back from a device that refuses blocks.
                h.header.flags.fetch_or(audio::kDone);
                h.tag = LSoundPlayerWaveHeader::noPosition;
                feederEnd = EndReason::DeviceRefused;
                Tell(eventEnded);
                leave = true;
            } else if (meter && as16) {
                MeasureLevels(h.levels, h.memory, blockFrames, channels);
            } else if (meter) {
                MeasureLevels(h.levels, workBuffer.get(), blockFrames, channels);
            }
            if (!leave) advance();
        } else {
            if (stateFlags & stateRaiseWhenFull) {
                stateFlags &= ~stateRaiseWhenFull;
                priorityWish.store(noPriorityWish);
                SetOwnPriority(priorityHighest);
            }
            if (!(stateFlags & stateScrubbing) &&
                ++idlePolls > stallLimit.load(std::memory_order_relaxed)) {
                feederEnd = EndReason::Stalled;
                Tell(eventEnded);
            }
            TakeHeard();
            RingHeldNews();
            sleep = true;
        }
        // Awake when the oldest block waiting to be heard is, to tell its position on time;
        // with nobody shown the positions, only for the next refill or the end.
        int sleepMs = 0;
        if (sleep) {
            sleepMs = IdleSleepMs(idlePolls, atEnd(false));
            const int64_t until =
                progressNews.load(std::memory_order_relaxed) ? UntilHeardMs() : -1;
            if (until >= 0) sleepMs = int(std::clamp<int64_t>(until + 1, 1, sleepMs));
        }
        if (leave) feederEnded = true;
        bufferLock.Unlock();
        if (leave) return;
        // The lock is not fair: a feeder running faster than real time would take it back
        // before a waiting window thread wakes, again and again. It waits for that one first.
        for (int i = 0; i < 2000 && windowWaiting.load(std::memory_order_acquire) > 0; ++i)
            std::this_thread::yield();
        if (sleep) {
            // A longer sleep counts as the polls it stood for (this pass counted one).
            const int slept = FeederSleep(sleepMs);
            endSeen = false;
            if (idlePolls > 0) idlePolls += std::max(0, slept / std::max(1, pollMs.load()) - 1);
        }
    }
}

int LSoundPlayer::IdleSleepMs(int idlePolls, bool ended) const {
    const int poll = pollMs.load(std::memory_order_relaxed);
    // Playing, with nobody shown each block: the window thread needs no news before the end,
    // so the feeder need not look every poll.
    if (progressNews.load(std::memory_order_relaxed) ||
        (stateFlags & ~stateRaiseWhenFull) != stateOpen || sampleRate < 1)
        return poll;
    const int refillMs = refillPolls * poll;
    int ms = refillMs;
    if (ended) {
        // Only the end is left to see: about when the device will have taken the rest.
        int pending = 0;
        for (const auto& h : headers)
            pending += h.header.Done() ? 0 : 1;
        ms = int(int64_t(pending) * blockFrames * 1000 / sampleRate);
    }
    // A device that stopped taking blocks is still noticed after as many polls as ever.
    const int stallLeft = (stallLimit.load(std::memory_order_relaxed) + 1 - idlePolls) * poll;
    return std::clamp(std::min(ms, stallLeft), poll, refillMs);
}

// Under bufferLock. One ring stands for every event until the window thread takes them, and
// position and level news rings at most every kNewsGap: a feeder running far ahead of real time
// (a device that takes frames as fast as they come) would otherwise wake that thread once per
// block. At real time blocks come back a tenth of a second apart, so each is told at once.
namespace {
constexpr auto kNewsGap = std::chrono::milliseconds(40);
}

void LSoundPlayer::Tell(uint16_t events) {
    eventFlags |= events;
    if (newsRung) return;
    if (!(events & eventEnded) && !progressNews.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::steady_clock::now();
    if (!(events & eventEnded) && now - lastRing < kNewsGap) return; // held: RingHeldNews
    newsRung = true;
    lastRing = now;
    news->Ring();
}

// Under bufferLock: news held back by the gap goes out before the feeder sleeps.
void LSoundPlayer::RingHeldNews() {
    if (eventFlags == 0 || newsRung) return;
    if (!(eventFlags & eventEnded) && !progressNews.load(std::memory_order_relaxed)) return;
    newsRung = true;
    lastRing = std::chrono::steady_clock::now();
    news->Ring();
}

void LSoundPlayer::OnFeederNews() {
    LockBuffers();
    const uint16_t events = eventFlags;
    eventFlags = 0;
    newsRung = false;
    const int64_t p = position;
    LDBMC lv = levels;
    bufferLock.Unlock();

    if (events & eventEnded) {
        Stop();
        return;
    }
    if (events & eventPosition) NotifyPosition(p);
    if ((events & eventLevels) && metering.load() && notify) notify->PlayLevels(&lv, notifyId);
}

void LSoundPlayer::Stop() {
    LockBuffers();
    const bool open = stateFlags != 0;
    // At the end of the source every block has been heard and what is left plays out;
    // anything else falls silent at once, before the feeder has finished its pass.
    const bool playOut = feederEnd == EndReason::EndOfSource;
    if (open && !playOut) waveOut->Pause();
    bufferLock.Unlock();
    if (!open) return;

    EndFeeding();
    LockBuffers();
    lastEnd = feederEnd != EndReason::None ? feederEnd : EndReason::Stopped;
    feederEnd = EndReason::None;
    unheardCount = 0;
    bufferLock.Unlock();
    lastFramesPlayed = waveOut->FramesPlayed();
    if (!playOut) waveOut->Reset();
    ReleaseBuffers();
    direct16 = nullptr;
    source.reset();
    waveOut->Close();
    waveOut.reset();

    timedAt = noInstant;
    LockBuffers();
    stateFlags = 0;
    eventFlags = 0;
    position = 0;
    feederEnded = false;
    feederEnd = EndReason::None;
    bufferLock.Unlock();

    if (notify) notify->PlayStopped(notifyId);
    if (notify) notify->PlayPosition(0, notifyId);
    if (metering.load() && notify) {
        LDBMC empty;
        notify->PlayLevels(&empty, notifyId);
    }
}

void LSoundPlayer::Pause() {
    LockBuffers();
    const bool act = (stateFlags & stateOpen) && !(stateFlags & statePaused);
    if (act) {
        waveOut->Pause();
        stateFlags = uint16_t((stateFlags | statePaused) & ~stateDeferredStart);
    }
    bufferLock.Unlock();
    if (act && notify) notify->PlayPaused(notifyId);
}

void LSoundPlayer::Resume() {
    LockBuffers();
    const bool open = stateFlags & stateOpen;
    if (open) {
        if (stateFlags & stateScrubbing) {
            waveOut->BreakLoop();
            SetFeederPriority(priorityHighest);
            stateFlags &= ~(stateScrubbing | stateRaiseWhenFull);
        }
        if (stateFlags & statePaused) {
            waveOut->Restart();
            stateFlags &= ~statePaused;
        }
    }
    bufferLock.Unlock();
    if (open) WakeFeeder();
    if (open && notify) notify->PlayStarted(notifyId);
}

void LSoundPlayer::SetFeederPriority(int priority) {
    priorityWish.store(priority);
    WakeFeeder(); // and the ring's new state is seen at once
}

void LSoundPlayer::ResetRing() {
    waveOut->Reset();
    for (auto& h : headers)
        h.tag = LSoundPlayerWaveHeader::noPosition;
    unheardCount = 0;
}

void LSoundPlayer::SetPosition(int64_t frame) {
    LockBuffers();
    if (!(stateFlags & stateOpen)) {
        bufferLock.Unlock();
        return;
    }
    ResetRing();
    source->Seek(frame);
    position = source->GetPosition();
    if (stateFlags & statePaused) waveOut->Pause();
    LDBMC snippetLevels;
    int priority;
    if (!(stateFlags & stateScrubbing)) {
        ringIndex = 0;
        stateFlags &= ~stateDeferredStart;
        priority = priorityLowest;
    } else {
        MakeScrubSnippet(&snippetLevels);
        priority = priorityIdle;
    }
    stateFlags |= stateRaiseWhenFull;
    eventFlags = 0;
    const bool restart = feederEnded;
    feederEnded = false;
    feederEnd = EndReason::None;
    const int64_t p = position;
    if (!restart) SetFeederPriority(priority);
    bufferLock.Unlock();

    // The feeder may have left at the end a moment ago; its end news was just cleared, so
    // give the new position a feeder of its own.
    if (restart) {
        EndFeeding();
        BeginFeeding(priority);
    } else {
        WakeFeeder(); // the new place is heard as soon as its first block is written
    }
    if (snippetLevels.count && notify) notify->PlayLevels(&snippetLevels, notifyId);
    NotifyPosition(p);
}

void LSoundPlayer::Scrub() {
    LockBuffers();
    const uint16_t flags = stateFlags;
    if (!(flags & stateOpen) || ((flags & stateScrubbing) && !(flags & statePaused))) {
        bufferLock.Unlock();
        return;
    }
    if (flags & stateScrubbing) {
        waveOut->Restart();
        stateFlags &= ~statePaused;
        bufferLock.Unlock();
        return;
    }
    ResetRing();
    source->Seek(position);
    position = source->GetPosition();
    LDBMC snippetLevels;
    MakeScrubSnippet(&snippetLevels);
    stateFlags = stateOpen | stateScrubbing | stateRaiseWhenFull;
    eventFlags = 0;
    const bool restart = feederEnded;
    feederEnded = false;
    feederEnd = EndReason::None;
    const int64_t p = position;
    if (!restart) SetFeederPriority(priorityIdle);
    bufferLock.Unlock();

    if (restart) {
        EndFeeding();
        BeginFeeding(priorityIdle);
    } else {
        WakeFeeder();
    }
    if (snippetLevels.count && notify) notify->PlayLevels(&snippetLevels, notifyId);
    if (notify) notify->PlayScrubbing(notifyId);
    NotifyPosition(p);
}

// Under bufferLock with the device reset: header 0 loops a quarter block read at the source
// position, and the feeder fills the rest of the ring behind it.
void LSoundPlayer::MakeScrubSnippet(LDBMC* snippetLevels) {
    LSoundPlayerWaveHeader& h = headers[0];
    const int q = (blockFrames + 3) / 4;
    const int ch = channels;
    source->Read(workBuffer.get(), q);
    int16_t* mem = h.memory;
    ConvertTo16(workBuffer.get(), mem, size_t(q) * ch);
    for (int at = q; at < blockFrames; at += q) {
        const int n = std::min(q, blockFrames - at);
        std::memcpy(mem + size_t(at) * ch, mem, size_t(n) * ch * sizeof(int16_t));
    }
    h.tag = source->GetPosition();
    h.header.flags.fetch_and(~audio::kDone);
    h.header.flags.fetch_or(audio::kBeginLoop | audio::kEndLoop);
    h.header.loops = 0x7FFFFFFF;
    if (waveOut->Write(h.header) != audio::Result::Ok) {
        h.header.flags.fetch_or(audio::kDone);
        h.tag = LSoundPlayerWaveHeader::noPosition;
    }
    ringIndex = 1;
    if (metering.load() && notify) MeasureLevels(*snippetLevels, workBuffer.get(), q, ch);
}

void GetWaveOutDeviceName(const int8_t* device, char* text) {
    text[0] = 0;
    if (!device) return;
    const std::string name = audio::WaveOutName(*device);
    const size_t n = std::min<size_t>(name.size(), 31);
    std::memcpy(text, name.data(), n);
    text[n] = 0;
}

std::string GetWaveOutDeviceName(int device) {
    return audio::WaveOutName(device).substr(0, 31);
}

int WaveOutDeviceCount() {
    return std::min(audio::WaveOutCount(), audio::kMaxDevices);
}
