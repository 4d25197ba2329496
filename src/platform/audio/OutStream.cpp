#include "platform/audio/OutStream.h"

#include "platform/audio/Queue.h"
#include "platform/clock/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

namespace platform::audio {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Silence kept ahead of a device waiting for an instant, beyond what it takes at once
// (OutDevice::Granule; ALSA's jack plugin: one JACK period, 21 ms at 1024 frames and 48 kHz):
// enough for it not to run dry between two looks, and little, since the buffers' frames go
// in behind it.
constexpr int kSilenceKeepMs = 30;
// What a start at an instant needs besides the silence ahead: the device's first take, after
// which it tells where it stands, and the time for its first look and its start.
constexpr int kStartSettleMs = 30;
// How often that silence is looked at once the device holds no more than it.
constexpr int kSilenceLookMs = 5;
// A start at an instant looks at the device this often until it has seen it take frames
// between two looks at most kPlaceKnownUs apart, which tells where it stands to within that;
// from then on only as the silence or the hand-over need it, with kPlacedAheadMs more silence
// ahead, topped up when it is down to kSilenceMarginMs over what the device takes at once.
constexpr int kStartLookUs = 1000;
constexpr int kPlaceKnownUs = 1500;
constexpr int kSilenceMarginMs = 15;
constexpr int kPlacedAheadMs = 100;
// A device that cannot tell its delay waits for the instant itself, looking at the clock at
// least this often.
constexpr int kInstantLookMs = 100;
// The station's clock and the steady one may part by this much before the clock counts as set.
constexpr int64_t kClockSlipMs = 5;

double MicrosSince(SteadyClock::time_point base, SteadyClock::time_point t) {
    return std::chrono::duration<double, std::micro>(t - base).count();
}

// The streams that play out after their Close, by device. Never destroyed: a play-out may
// run until the process ends; at its end each is given a while to finish.
class PlayOuts {
public:
    // A stalled device gives up within kStopStall; beyond that its release is quick.
    static constexpr auto kBound = kStopStall + std::chrono::seconds(1);

    static PlayOuts& Get() {
        static PlayOuts* outs = [] {
            auto* p = new PlayOuts;
            std::atexit([] { Get().Await(-1); });
            return p;
        }();
        return *outs;
    }

    void Begin(int device) {
        std::lock_guard<std::mutex> hold(lock_);
        devices_.push_back(device);
    }
    void End(int device) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            devices_.erase(std::find(devices_.begin(), devices_.end(), device));
        }
        ended_.notify_all();
    }
    bool Await(int device) {
        std::unique_lock<std::mutex> lk(lock_);
        auto free = [&] {
            return device < 0
                       ? devices_.empty()
                       : std::find(devices_.begin(), devices_.end(), device) == devices_.end();
        };
        if (free()) return false;
        ended_.wait_for(lk, kBound, free);
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable ended_;
    std::vector<int> devices_;
};

} // namespace

bool OutStream::AwaitPlayedOut(int device) {
    return PlayOuts::Get().Await(device);
}

OutStream::OutStream(std::unique_ptr<OutDevice> device, PcmFormat fmt, int deviceRate, Drive drive,
                     int chunkFrames)
    : device_(std::move(device)), fmt_(fmt), deviceRate_(deviceRate), drive_(drive),
      chunk_(std::max(64, chunkFrames > 0 ? chunkFrames : fmt.rate / 50)) {}

OutStream::~OutStream() {
    Close();
}

bool OutStream::Begin() {
    fmtBuf_.assign(static_cast<size_t>(chunk_) * fmt_.channels, 0);
    size_t devFrames = chunk_;
    if (deviceRate_ != fmt_.rate) {
        if (!conv_.Init(fmt_.channels, fmt_.rate, deviceRate_)) return false;
        devFrames = static_cast<size_t>(conv_.MaxOut(chunk_)) * 2;
    }
    devBuf_.assign(devFrames * fmt_.channels, 0);
    // A second of the device's frames: more than any device buffer it is opened with.
    histCap_ = std::max(deviceRate_, 1);
    hist_.assign(static_cast<size_t>(histCap_) * fmt_.channels, 0);
    zeros_.assign(devBuf_.size(), 0);
    if (drive_ == Drive::Thread) thread_ = std::thread([this] { Run(); });
    return true;
}

Result OutStream::Prepare(WaveHeader& h) {
    std::lock_guard<std::mutex> hold(lock_);
    return PrepareHeader(h, closed_);
}

Result OutStream::Unprepare(WaveHeader& h) {
    return UnprepareHeader(h);
}

Result OutStream::Write(WaveHeader& h) {
    {
        std::unique_lock<std::mutex> lk(lock_);
        Result r = CheckQueueable(h, closed_);
        if (r != Result::Ok) return r;
        if (gone_) return Result::Gone;
        if (WriteThroughLocked(lk, h)) return Result::Ok;
        // A start at an instant waits for the instant, not for buffers: it finds them queued
        // at the hand-over. Woken for each, it would look at the device once a buffer while
        // the player fills its ring.
        if (timed_) return Result::Ok;
    }
    wake_.notify_all();
    return Result::Ok;
}

bool OutStream::WriteThroughLocked(std::unique_lock<std::mutex>& lk, WaveHeader& h) {
    const uint32_t bpf = fmt_.BytesPerFrame();
    const int frames = static_cast<int>(h.length / bpf);
    int took = -1;
    if (streamIdle_ && !head_ && !deviceBusy_ && running_ && !paused_ && !timed_ &&
        pending_.empty() && !conv_.Active() && drive_ == Drive::Thread &&
        !(h.flags.load() & (kBeginLoop | kEndLoop)) && frames > 0) {
        deviceBusy_ = true;
        lk.unlock();
        const auto* data = reinterpret_cast<const int16_t*>(h.data);
        took = device_->TryWrite(data, frames);
        int64_t held = 0;
        if (took > 0) {
            Keep(data, took);
            held = device_->Held();
            Gave(took, held);
        }
        lk.lock();
        if (took > 0) {
            played_ += took;
            TellHeard(held);
        }
        ReleaseDeviceLocked();
    }
    // A Close or a lost device that came meanwhile hands the buffer back as it would have.
    if (took == frames || closed_ || gone_) {
        h.endFrame = took == frames ? played_.load() : -1;
        MarkDone(&h);
        return true;
    }
    AppendToQueue(h, head_, tail_);
    if (!cur_) {
        cur_ = &h;
        offset_ = took > 0 ? static_cast<uint32_t>(took) * bpf : 0;
    }
    return false;
}

void OutStream::ClaimDeviceLocked(std::unique_lock<std::mutex>& lk) {
    ++claimsWaiting_;
    while (deviceBusy_)
        claimed_.wait(lk);
    --claimsWaiting_;
    deviceBusy_ = true;
}

void OutStream::ReleaseDeviceLocked() {
    deviceBusy_ = false;
    if (claimsWaiting_) claimed_.notify_all();
}

Result OutStream::Pause() {
    std::unique_lock<std::mutex> lk(lock_);
    if (closed_) return Result::Failed;
    if (paused_) return Result::Ok;
    paused_ = true;
    HoldDeviceLocked(lk, true);
    return Result::Ok;
}

void OutStream::HoldDeviceLocked(std::unique_lock<std::mutex>& lk, bool keep) {
    if (drive_ == Drive::Thread) device_->Interrupt();
    ClaimDeviceLocked(lk);
    lk.unlock();
    const int ch = fmt_.channels;
    // What the device holds is read as near its stop as can be: a period it plays between
    // the two would be heard again after a Restart.
    int64_t held = 0;
    if (keep && running_) held = std::min(device_->Held(), histFill_);
    {
        std::lock_guard<std::mutex> hold(heardLock_);
        heardMoving_ = false; // what the device held is all unheard, as below
        heardAt_ = heardCap_ - ToFormatFrames(held);
    }
    device_->Discard();
    std::vector<int16_t> back(static_cast<size_t>(held) * ch);
    for (int64_t i = 0; i < held; ++i) { // the last `held` frames of the ring, oldest first
        const int64_t at = (static_cast<int64_t>(histPos_) - held + i + histCap_) % histCap_;
        std::memcpy(back.data() + i * ch, hist_.data() + at * ch, sizeof(int16_t) * ch);
    }
    histFill_ = 0; // the device starts afresh
    DeviceStarted();
    lk.lock();
    if (keep) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<ptrdiff_t>(pendingAt_) * ch);
        pending_.insert(pending_.begin(), back.begin(), back.end());
    } else {
        pending_.clear();
    }
    pendingAt_ = 0;
    TellHeard(0);
    ReleaseDeviceLocked();
}

Result OutStream::Restart() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return Result::Failed;
        paused_ = false;
    }
    wake_.notify_all();
    return Result::Ok;
}

Result OutStream::Reset() {
    {
        std::unique_lock<std::mutex> lk(lock_);
        if (closed_) return Result::Failed;
        TakeBackLocked();
        HoldDeviceLocked(lk, false);
        paused_ = false;
        timed_ = false;
        if (timedState_ != Timed::HandedOver) timedState_ = Timed::None;
    }
    wake_.notify_all();
    return Result::Ok;
}

Result OutStream::StartAt(int64_t localMs) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_ || gone_ || head_ || running_) return Result::Failed;
        baseSteady_ = SteadyClock::now();
        baseLocalMs_ = platform::LocalNowMs();
        startAtMs_ = localMs;
        startAt_ = baseSteady_ + std::chrono::milliseconds(localMs - baseLocalMs_);
        sent_ = 0;
        heardKnown_ = lookKnown_ = placeKnown_ = false;
        timed_ = true;
        timedState_ = Timed::Waiting;
    }
    wake_.notify_all();
    return Result::Ok;
}

int64_t OutStream::KeepFrames() const {
    return int64_t(deviceRate_) * kSilenceKeepMs / 1000 + std::max<int64_t>(0, device_->Granule());
}

int OutStream::StartLeadMs() const {
    // A device that cannot tell its delay gets the buffers at the instant itself: the start
    // needs only to come before it.
    if (!device_->TellsDelay() || conv_.Active()) return kSilenceKeepMs + kStartSettleMs;
    const int64_t granule = std::max<int64_t>(0, device_->Granule());
    return int((KeepFrames() + granule) * 1000 / deviceRate_ + 1) + kStartSettleMs;
}

bool OutStream::SendSilence(int64_t frames) {
    if (frames > 0 && !running_) {
        if (!device_->Start()) return false;
        running_ = true;
        sent_ = 0;
        DeviceStarted();
    }
    const int64_t cap = static_cast<int64_t>(zeros_.size() / fmt_.channels);
    while (frames > 0) {
        const int n = static_cast<int>(std::min(frames, cap));
        const DeviceStatus st = device_->WriteSilence(zeros_.data(), n);
        lost_ += st.lost;
        if (st.gone) return false;
        sent_ += st.frames;
        Gave(st.frames, 0);
        {
            std::lock_guard<std::mutex> hold(heardLock_);
            silenceAfter_ += st.frames;
        }
        if (!conv_.Active()) Keep(zeros_.data(), st.frames); // what a Pause may take back
        frames -= n;
        if (st.frames < n) break; // interrupted: a Reset or a Close is coming
    }
    return true;
}

OutStream::Round OutStream::SilenceRound(std::chrono::microseconds* nextLook) {
    *nextLook = std::chrono::microseconds(kStartLookUs);
    const auto now = SteadyClock::now();
    const int64_t steadyRun =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - baseSteady_).count();
    if (std::llabs((platform::LocalNowMs() - baseLocalMs_) - steadyRun) > kClockSlipMs)
        return Round::Void;
    const int rate = deviceRate_;
    // The instant bounds the wait whatever the device tells (or fails to): a device whose
    // delay is stuck or never to be had starts no later than asked.
    if (now >= startAt_ || !device_->TellsDelay() || conv_.Active()) {
        if (now < startAt_) *nextLook = UntilInstant(now);
        return now >= startAt_ ? Round::HandOver : Round::Wait;
    }
    const int64_t keep = KeepFrames();
    const double targetUs = MicrosSince(baseSteady_, startAt_);
    if (!running_) {
        const int64_t ahead =
            std::llround(std::floor((targetUs - MicrosSince(baseSteady_, now)) * rate / 1e6));
        if (ahead <= 0) return Round::HandOver;
        return SendSilence(std::min(ahead, keep)) ? Round::Wait : Round::Gone;
    }
    int64_t delay = 0;
    if (!device_->Delay(&delay)) {
        // An under-run, say: a write of silence sets it going again. The device is taken to
        // play with the clock, so that silence never piles up ahead of the
        // frames on one that keeps failing to tell.
        lookKnown_ = false;
        return SendSilence(keep - std::clamp<int64_t>(AheadOfClock(), 0, keep)) ? Round::Wait
                                                                                : Round::Gone;
    }
    // When the device's first frame is heard, as this look tells it: never later than it is,
    // and just so at a look just before the device takes its next frames (a device that
    // takes a period at a time, as ALSA's jack plugin does, holds what it has until then).
    // The latest of the looks is the best.
    const double heard = MicrosSince(baseSteady_, now) + double(delay - sent_) * 1e6 / rate;
    if (!heardKnown_ || heard > heardUs_) heardUs_ = heard;
    heardKnown_ = true;
    // Once two looks close together have seen the device take frames, the one before holds
    // the place to within their gap: from then on the device is looked at only when it needs
    // more silence or the buffers may go, not every few milliseconds for the whole lead.
    const int64_t playedNow = sent_ - delay;
    if (lookKnown_ && playedNow > lookPlayed_ &&
        now - lookAt_ <= std::chrono::microseconds(kPlaceKnownUs))
        placeKnown_ = true;
    lookKnown_ = true;
    lookPlayed_ = playedNow;
    lookAt_ = now;
    // Rounded up: a frame too late, never one too soon.
    const int64_t pad = int64_t(std::ceil((targetUs - heardUs_) * rate / 1e6)) - sent_;
    if (pad <= 0) return Round::HandOver; // late already: the buffers go at once
    // Placed, it may hold more silence ahead: the looks are then further apart, and the
    // buffers go in sooner behind all the silence the instant asks for.
    const int64_t upTo = keep + (placeKnown_ ? int64_t(rate) * kPlacedAheadMs / 1000 : 0);
    const int64_t room = std::max<int64_t>(0, upTo - delay);
    const int64_t n = std::min(room, pad);
    if (!SendSilence(n)) return Round::Gone;
    if (n == pad) return Round::HandOver;
    if (placeKnown_) {
        // It holds the silence kept ahead now; the next look when it is down to a margin over
        // what it takes at once, or when the rest of the silence fits, whichever comes first.
        const int64_t held = delay + n;
        const int64_t margin =
            std::max<int64_t>(0, device_->Granule()) + int64_t(rate) * kSilenceMarginMs / 1000;
        const int64_t frames = std::min(held - margin, pad - n);
        *nextLook = std::max(*nextLook, std::chrono::microseconds(frames * 1000000 / rate));
    }
    return Round::Wait;
}

std::chrono::microseconds OutStream::UntilInstant(SteadyClock::time_point now) const {
    return std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(startAt_ - now),
                      std::chrono::microseconds(100),
                      std::chrono::microseconds(kInstantLookMs * 1000));
}

OutStream::Round OutStream::VoidRound() {
    // The instant means nothing any more; the device is kept on silence until the owner
    // resets or closes.
    return KeepSilence() ? Round::Void : Round::Gone;
}

bool OutStream::KeepSilence(std::chrono::microseconds* nextLook) {
    if (nextLook) *nextLook = std::chrono::milliseconds(kSilenceLookMs);
    int64_t delay = 0;
    if (!running_ || !device_->TellsDelay() || conv_.Active()) {
        // Nothing to keep: only a buffer, a Reset or a Close changes that, and they wake it.
        if (nextLook) *nextLook = std::chrono::seconds(1);
        return true;
    }
    if (!device_->Delay(&delay)) delay = 0;
    if (delay > 0) Gave(0, delay);
    // A device that takes frames faster than the clock tells no delay between a play's
    // buffers: silence then would land inside the play.
    const int64_t held = std::max(delay, AheadOfClock());
    const int64_t keep = KeepFrames();
    // The last of a play's frames play out before any silence is due: no look until then,
    // one wake-up where there were a deep buffer's worth of short ones.
    if (nextLook && held > keep)
        *nextLook = std::max(*nextLook, std::chrono::microseconds((held - keep) * 1000000 /
                                                                  std::max(deviceRate_, 1)));
    return SendSilence(std::max<int64_t>(0, keep - held));
}

void OutStream::DeviceStarted() {
    given_ = toldGiven_ = 0;
    toldAt_ = SteadyClock::now();
}

void OutStream::Gave(int64_t frames, int64_t held) {
    given_ += frames;
    if (held <= 0) return;
    toldGiven_ = given_ - held;
    toldAt_ = SteadyClock::now();
}

int64_t OutStream::AheadOfClock() const {
    const double played = MicrosSince(toldAt_, SteadyClock::now()) * deviceRate_ / 1e6;
    return given_ - toldGiven_ - std::llround(played);
}

void OutStream::TakeBackLocked() {
    for (WaveHeader* h = head_; h;) {
        WaveHeader* next = h->queueNext;
        h->endFrame = -1;
        MarkDone(h);
        h = next;
    }
    head_ = tail_ = cur_ = doneUpTo_ = nullptr;
    offset_ = 0;
    loopStart_ = nullptr;
    loopBreak_ = false;
    brokenBeforeStart_ = nullptr;
}

Result OutStream::BreakLoop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return Result::Failed;
    if (loopStart_) {
        loopBreak_ = true;
    } else {
        // A loop queued but not yet begun is broken too: it plays one pass.
        for (WaveHeader* h = cur_; h; h = h->queueNext)
            if (h->flags.load() & kBeginLoop) {
                brokenBeforeStart_ = h;
                break;
            }
    }
    return Result::Ok;
}

void OutStream::Close() {
    if (closed_) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        TakeBackLocked();
        paused_ = false;
        quit_ = true;
        closed_ = true;
    }
    {
        std::lock_guard<std::mutex> hold(heardLock_);
        askDevice_ = false; // the device may be handed to a play-out thread below
    }
    wake_.notify_all();
    // A write that waits for room need not finish: everything is being handed back.
    if (drive_ == Drive::Thread) device_->Interrupt();
    if (thread_.joinable()) thread_.join();
    if (playOutAfterClose_ && drive_ == Drive::Thread && !gone_ &&
        (running_ || !pending_.empty())) {
        // A writer handing a buffer straight over finishes with the device first.
        std::unique_lock<std::mutex> lk(lock_);
        ClaimDeviceLocked(lk);
        const int ch = fmt_.channels;
        std::vector<int16_t> rest(pending_.begin() + static_cast<ptrdiff_t>(pendingAt_) * ch,
                                  pending_.end());
        pending_.clear();
        pendingAt_ = 0;
        std::unique_ptr<OutDevice> device = std::move(device_);
        bool running = running_;
        running_ = false;
        ReleaseDeviceLocked();
        lk.unlock();
        const int key = playOutDevice_;
        PlayOuts::Get().Begin(key);
        // Nothing of the stream's is touched from here on: it may be gone meanwhile.
        std::thread([device = std::move(device), rest = std::move(rest), running, ch,
                     key]() mutable {
            prctl(PR_SET_NAME, "kv-out-end");
            bool ok = true;
            for (size_t at = 0; ok && at < rest.size();) {
                if (!running) ok = running = device->Start();
                if (!ok) break;
                const int n = static_cast<int>((rest.size() - at) / ch);
                const DeviceStatus st = device->Write(rest.data() + at, n);
                ok = !st.gone;
                at += static_cast<size_t>(st.frames) * ch;
            }
            if (ok && running) device->Stop();
            device.reset(); // parked or closed before the next open looks
            PlayOuts::Get().End(key);
        }).detach();
        return;
    }
    // What a Pause held back was the device's: it plays out with the rest.
    // A first write may only clear the Interrupt above.
    while (!pending_.empty() && !gone_)
        if (!DeliverPending()) gone_ = true;
    if (running_) {
        if (!gone_) device_->Stop();
        running_ = false;
    }
}

void OutStream::MarkGone() {
    gone_ = true;
    wake_.notify_all();
}

int OutStream::PullLocked(int16_t* dst, int max, bool toBoundary, bool* boundary) {
    const uint32_t bpf = fmt_.BytesPerFrame();
    int got = 0;
    *boundary = false;
    while (got < max && cur_ && !paused_) {
        WaveHeader* h = cur_;
        const uint32_t len = h->length - h->length % bpf;
        if (offset_ == 0 && !loopStart_ && (h->flags.load() & kBeginLoop)) {
            loopStart_ = h;
            loopLeft_ = std::max<uint32_t>(1, h->loops);
            loopBreak_ = brokenBeforeStart_ == h;
            brokenBeforeStart_ = nullptr;
            loopPassEmpty_ = true;
        }
        uint32_t take = std::min<uint32_t>((len - offset_) / bpf, max - got);
        if (take) {
            std::memcpy(dst + static_cast<size_t>(got) * fmt_.channels, h->data + offset_,
                        static_cast<size_t>(take) * bpf);
            offset_ += take * bpf;
            got += take;
            loopPassEmpty_ = false;
        }
        if (offset_ < len) break;
        offset_ = 0;
        WaveHeader* next = h->queueNext;
        bool finished = true;
        if (loopStart_) {
            finished = false;
            if (h->flags.load() & kEndLoop) {
                // An empty loop would never end: it plays once.
                if (loopLeft_ > 1 && !loopBreak_ && !loopPassEmpty_) {
                    --loopLeft_;
                    loopPassEmpty_ = true;
                    next = loopStart_;
                } else {
                    loopStart_ = nullptr;
                    finished = true;
                }
            }
        }
        // Everything from the oldest queued buffer up to h has had its last pass; it is done
        // once the device took it (CommitLocked).
        if (finished) {
            doneUpTo_ = h;
            h->endFrame = played_.load(std::memory_order_relaxed) + got;
        }
        cur_ = next;
        if (toBoundary) {
            *boundary = true;
            break;
        }
    }
    played_ += got;
    return got;
}

void OutStream::CommitLocked() {
    WaveHeader* last = doneUpTo_;
    if (!last) return;
    doneUpTo_ = nullptr;
    for (WaveHeader* d = head_; d;) {
        WaveHeader* after = d->queueNext;
        MarkDone(d);
        head_ = after;
        if (d == last) break;
        d = after;
    }
    if (!head_) tail_ = nullptr;
}

bool OutStream::Deliver(const int16_t* frames, int count, bool drained) {
    const int16_t* out = frames;
    int n = count;
    if (conv_.Active()) {
        int cap = static_cast<int>(devBuf_.size() / fmt_.channels);
        n = conv_.Convert(frames, count, devBuf_.data(), cap);
        if (drained)
            n += conv_.Flush(devBuf_.data() + static_cast<size_t>(n) * fmt_.channels, cap - n);
        out = devBuf_.data();
    }
    if (n <= 0) return true;
    int written = 0;
    int64_t held = 0;
    if (!WriteDevice(out, n, &written, &held)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // Cut short by a Pause: the rest plays after what the device held.
    if (written < n && paused_)
        pending_.insert(pending_.end(), out + static_cast<size_t>(written) * fmt_.channels,
                        out + static_cast<size_t>(n) * fmt_.channels);
    TellHeard(held);
    return true;
}

bool OutStream::WriteDevice(const int16_t* frames, int count, int* written, int64_t* held) {
    if (!running_) {
        if (!device_->Start()) return false;
        running_ = true;
        DeviceStarted();
    }
    const DeviceStatus st = device_->Write(frames, count);
    lost_ += st.lost;
    if (st.gone) return false;
    Keep(frames, st.frames);
    *written = st.frames;
    *held = device_->Held();
    Gave(st.frames, *held);
    return true;
}

bool OutStream::DeliverPending() {
    const int ch = fmt_.channels;
    const int n = static_cast<int>(pending_.size() / ch - pendingAt_);
    if (n <= 0) return true;
    int written = 0;
    int64_t held = 0;
    if (!WriteDevice(pending_.data() + pendingAt_ * ch, n, &written, &held)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    pendingAt_ += static_cast<size_t>(written);
    if (pendingAt_ * ch >= pending_.size()) {
        pending_.clear();
        pendingAt_ = 0;
    }
    TellHeard(held);
    return true;
}

void OutStream::Keep(const int16_t* frames, int count) {
    if (histCap_ <= 0 || count <= 0) return;
    const int ch = fmt_.channels;
    if (count > histCap_) {
        frames += static_cast<size_t>(count - histCap_) * ch;
        count = static_cast<int>(histCap_);
    }
    const size_t first = std::min<size_t>(count, static_cast<size_t>(histCap_) - histPos_);
    std::memcpy(hist_.data() + histPos_ * ch, frames, first * ch * sizeof(int16_t));
    std::memcpy(hist_.data(), frames + first * ch, (count - first) * ch * sizeof(int16_t));
    histPos_ = (histPos_ + count) % static_cast<size_t>(histCap_);
    histFill_ = std::min(histCap_, histFill_ + count);
}

int64_t OutStream::ToFormatFrames(int64_t deviceFrames) const {
    return deviceRate_ == fmt_.rate ? deviceFrames : deviceFrames * fmt_.rate / deviceRate_;
}

void OutStream::TellHeard(int64_t held) {
    const int64_t pending =
        ToFormatFrames(static_cast<int64_t>(pending_.size() / fmt_.channels - pendingAt_));
    const int64_t played = played_.load();
    std::lock_guard<std::mutex> hold(heardLock_);
    heardCap_ = played - pending;
    heardAt_ = heardCap_ - ToFormatFrames(std::max<int64_t>(0, held));
    heardMoving_ = held > 0 && device_->Clocked();
    heardWhen_ = std::chrono::steady_clock::now();
    silenceAfter_ = 0;
    soundTold_ = device_->SoundGiven();
}

int64_t OutStream::FramesHeard() const {
    std::lock_guard<std::mutex> hold(heardLock_);
    if (!heardMoving_) return heardAt_;
    // Asked afresh, the device tells what it has played, never more: the clock would run on
    // past a device that plays a period at a time (ALSA's jack plugin: a JACK cycle), and a
    // block would count as heard before it was. What it holds is taken as of the last
    // TellHeard (heardCap_): less the sound written since (a write waiting for room has part
    // of its frames in) and the silence given since.
    int64_t given = 0, held = 0;
    if (askDevice_ && device_->HeldNow(&given, &held)) {
        const int64_t unheard = held - (given - soundTold_) - silenceAfter_;
        return std::clamp(heardCap_ - ToFormatFrames(std::max<int64_t>(0, unheard)), heardAt_,
                          heardCap_);
    }
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - heardWhen_)
                           .count();
    return std::min(heardCap_, heardAt_ + us * fmt_.rate / 1000000);
}

void OutStream::Run() {
    prctl(PR_SET_NAME, "kv-out");
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        // A paused device has been silenced by Pause itself and carries silence.
        while (!quit_ && !gone_ && !timed_ && (paused_ || (!cur_ && pending_.empty()))) {
            if (!paused_ && running_ && timedState_ == Timed::HandedOver) {
                // A device that takes a period at a time and runs dry puts out its last
                // buffer again at every cycle: the play's end waits for its stop on silence.
                ClaimDeviceLocked(lk);
                lk.unlock();
                std::chrono::microseconds look{};
                const bool ok = KeepSilence(&look);
                lk.lock();
                ReleaseDeviceLocked();
                if (!ok) gone_ = true;
                // A buffer, a Reset or a Close wakes it sooner; a Pause silences the device
                // itself.
                if (!gone_ && !quit_) wake_.wait_for(lk, look);
                continue;
            }
            streamIdle_ = true;
            wake_.wait(lk);
            streamIdle_ = false;
        }
        if (quit_ || gone_) break;
        if (timed_) {
            ClaimDeviceLocked(lk);
            const bool isVoid = timedState_ == Timed::Void;
            Round r = Round::Wait;
            std::chrono::microseconds look{kStartLookUs};
            if (timed_) {
                lk.unlock();
                r = isVoid ? VoidRound() : SilenceRound(&look);
                lk.lock();
            }
            ReleaseDeviceLocked();
            if (r == Round::Gone) {
                gone_ = true;
            } else if (r == Round::HandOver && timed_) {
                timed_ = false;
                timedState_ = Timed::HandedOver;
            } else if (timed_) {
                if (r == Round::Void) timedState_ = Timed::Void;
                wake_.wait_for(lk, r == Round::Void ? std::chrono::milliseconds(5) : look);
            }
            continue;
        }
        // The frames are pulled only once the device is ours: a buffer handed over
        // meanwhile must reach the device before them.
        ClaimDeviceLocked(lk);
        if (paused_ || (!cur_ && pending_.empty())) {
            ReleaseDeviceLocked();
            continue;
        }
        if (!pending_.empty()) {
            lk.unlock();
            const bool ok = DeliverPending();
            lk.lock();
            ReleaseDeviceLocked();
            if (!ok) gone_ = true;
            continue;
        }
        bool boundary = false;
        int n = PullLocked(fmtBuf_.data(), chunk_, false, &boundary);
        bool drained = cur_ == nullptr;
        lk.unlock();
        bool ok = Deliver(fmtBuf_.data(), n, drained);
        lk.lock();
        ReleaseDeviceLocked();
        if (!ok)
            gone_ = true;
        else
            CommitLocked();
    }
    ClaimDeviceLocked(lk);
    const bool stop = !(playOutAfterClose_ && closed_);
    lk.unlock();
    if (running_ && stop) { // else Close leaves the play-out to a thread of its own
        if (!gone_) device_->Stop();
        running_ = false;
    }
    lk.lock();
    ReleaseDeviceLocked();
}

int OutStream::Step(int n) {
    int done = 0;
    while (done < n) {
        std::unique_lock<std::mutex> lk(lock_);
        if (paused_ || gone_ || closed_) break;
        if (timed_) {
            // A stepped device runs with the test's clock: the silence that puts the first
            // buffer at the instant goes as one pass, the device's delay taken off.
            timed_ = false;
            timedState_ = Timed::HandedOver;
            lk.unlock();
            int64_t delay = 0;
            if (!device_->TellsDelay() || !device_->Delay(&delay)) delay = 0;
            const int64_t pad = (startAtMs_ - platform::LocalNowMs()) * deviceRate_ / 1000 - delay;
            if (!SendSilence(std::max<int64_t>(0, pad))) {
                MarkGone();
                break;
            }
            ++done;
            continue;
        }
        if (!pending_.empty()) {
            lk.unlock();
            if (!DeliverPending()) {
                MarkGone();
                break;
            }
            continue;
        }
        if (!cur_) break;
        bool boundary = false;
        int got = PullLocked(fmtBuf_.data(), chunk_, true, &boundary);
        bool drained = cur_ == nullptr;
        lk.unlock();
        if (!Deliver(fmtBuf_.data(), got, drained)) {
            MarkGone();
            break;
        }
        lk.lock();
        CommitLocked();
        lk.unlock();
        if (boundary) ++done;
    }
    return done;
}

} // namespace platform::audio
