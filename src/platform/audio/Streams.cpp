/*
 * Moves caller-owned wave buffers through a queue to or from an audio device, converting the rate
 * where stream and device differ. On output, Write normally queues a buffer, PullLocked copies its
 * frames out, Deliver converts and writes them with the lock released, and CommitLocked marks
 * finished buffers done. On input, a read lands in the head buffer or in a staging area that
 * FillLocked empties, and full buffers go on a report list that Deliver hands to the handler after
 * the bell rings. A stream runs on its own thread or through Step, with Begin first and Close
 * last.
 */
#include "platform/audio/Streams.h"

#include "platform/dispatch/Dispatch.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

namespace platform::audio {

bool ValidFormat(PcmFormat fmt) {
    return fmt.channels >= 1 && fmt.channels <= 32 && fmt.rate >= 1 && fmt.rate <= 768000;
}

namespace {

// The owner may reuse or free the header as soon as it sees kDone, so the link is cleared before
// the release store and callers must read queueNext before they call this. kPrepared stays set, so
// the buffer can be queued again without a new Prepare.
void MarkDone(WaveHeader* h) {
    h->queueNext = nullptr;
    uint32_t f = h->flags.load(std::memory_order_relaxed);
    h->flags.store((f & ~kInQueue) | kDone, std::memory_order_release);
}

Result PrepareHeader(WaveHeader& h, bool closed) {
    if (closed) return Result::Failed;
    if (!h.data && h.length > 0) return Result::Failed;
    h.flags.fetch_or(kPrepared);
    return Result::Ok;
}

// There is no check for a closed stream: buffers handed back by a close can still be unprepared
// afterwards. A buffer that is still queued is refused, because the stream holds a pointer to it.
Result UnprepareHeader(WaveHeader& h) {
    if (h.flags.load() & kInQueue) return Result::StillPlaying;
    h.flags.fetch_and(~kPrepared);
    return Result::Ok;
}

Result CheckQueueable(const WaveHeader& h, bool closed) {
    if (closed) return Result::Failed;
    uint32_t f = h.flags.load();
    if (!(f & kPrepared)) return Result::Unprepared;
    if (f & kInQueue) return Result::StillPlaying;
    return Result::Ok;
}

// Puts h at the end of a queue, marked queued and not done.
void AppendToQueue(WaveHeader& h, WaveHeader*& head, WaveHeader*& tail) {
    h.queueNext = nullptr;
    const uint32_t f = h.flags.load();
    h.flags.store((f & ~kDone) | kInQueue, std::memory_order_release);
    if (tail)
        tail->queueNext = &h;
    else
        head = &h;
    tail = &h;
}

} // namespace

// --- DeviceWait ----------------------------------------------------------------------------

bool DeviceWait::Sleep(int64_t us) {
    // Returns true when the whole time passed and false when interrupted. The flag is not reset
    // here, so an interrupt that arrives before the sleep also cuts it short, and the device has
    // to clear it before it can sleep again.
    std::unique_lock<std::mutex> lk(lock_);
    return !wake_.wait_for(lk, std::chrono::microseconds(us),
                           [this] { return interrupted_.load(); });
}

void DeviceWait::Interrupt() {
    {
        // Setting the flag under the lock keeps the change from falling between the sleeper's test
        // of the flag and its wait, where the notification would be lost.
        std::lock_guard<std::mutex> hold(lock_);
        interrupted_.store(true);
    }
    wake_.notify_all();
}

// --- RateConverter --------------------------------------------------------------------------

RateConverter::~RateConverter() {
    swr_free(&swr_);
}

// Also restarts a live converter: the old context is freed first, and the settings are kept so
// that Flush can pass them in again. Both sides use the same channel layout and sample format, so
// the rate alone changes. On failure swr_ is null and Active returns false.
bool RateConverter::Init(int channels, int inRate, int outRate) {
    swr_free(&swr_);
    channels_ = channels;
    inRate_ = inRate;
    outRate_ = outRate;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    int err = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, outRate, &layout,
                                  AV_SAMPLE_FMT_S16, inRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (err < 0 || swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
    }
    return true;
}

// Rounds the scaled count up and adds 256 frames for what the filter held back earlier. For 100
// frames from 44100 to 48000 that is 109 + 256 = 365. The product is taken in 64 bits so that
// large counts do not overflow.
int RateConverter::MaxOut(int inFrames) const {
    return static_cast<int>((static_cast<int64_t>(inFrames) * outRate_ + inRate_ - 1) / inRate_) +
           256;
}

int RateConverter::Convert(const int16_t* in, int inFrames, int16_t* out, int outCapacity) {
    if (!swr_) return 0;
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in)};
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out)};
    // An error becomes 0 frames, but 0 is also a normal answer: the filter may keep a short input
    // until more arrives. Output that does not fit in outCapacity stays buffered in the context
    // and comes out of a later call.
    int n = swr_convert(swr_, outPlanes, outCapacity, inPlanes, inFrames);
    return n < 0 ? 0 : n;
}

int RateConverter::Flush(int16_t* out, int outCapacity) {
    if (!swr_) return 0;
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out)};
    int n = swr_convert(swr_, outPlanes, outCapacity, nullptr, 0);
    // A drained converter is started afresh for what comes next.
    Init(channels_, inRate_, outRate_);
    return n < 0 ? 0 : n;
}

// --- OutStream ------------------------------------------------------------------------------

OutStream::OutStream(std::unique_ptr<OutDevice> device, PcmFormat fmt, int deviceRate, Drive drive,
                     int chunkFrames)
    : device_(std::move(device)), fmt_(fmt), deviceRate_(deviceRate), drive_(drive),
      chunk_(std::max(64, chunkFrames > 0 ? chunkFrames : fmt.rate / 50)) {}

OutStream::~OutStream() {
    Close();
}

// The buffers are sized before the thread starts, since Run uses them at once. With a stepped
// drive no thread is made and Step does the same work on the caller's thread.
bool OutStream::Begin() {
    fmtBuf_.assign(static_cast<size_t>(chunk_) * fmt_.channels, 0);
    size_t devFrames = chunk_;
    if (deviceRate_ != fmt_.rate) {
        if (!conv_.Init(fmt_.channels, fmt_.rate, deviceRate_)) return false;
        // Twice the bound, because Deliver may put a converted chunk and the flushed tail behind
        // it into the same buffer.
        devFrames = static_cast<size_t>(conv_.MaxOut(chunk_)) * 2;
    }
    devBuf_.assign(devFrames * fmt_.channels, 0);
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
    }
    wake_.notify_all();
    return Result::Ok;
}

// Offers the buffer straight to the device while the stream thread sleeps with nothing queued,
// which saves a wake-up. Loops and converted streams need PullLocked and Deliver, so they take the
// queue. Returns true when the buffer is already done, and false when it was queued and the thread
// must be woken.
bool OutStream::WriteThroughLocked(std::unique_lock<std::mutex>& lk, WaveHeader& h) {
    const uint32_t bpf = fmt_.BytesPerFrame();
    const int frames = static_cast<int>(h.length / bpf);
    int took = -1;
    if (streamIdle_ && !head_ && !deviceBusy_ && running_ && !paused_ && !conv_.Active() &&
        drive_ == Drive::Thread && !(h.flags.load() & (kBeginLoop | kEndLoop)) && frames > 0) {
        // The claim keeps the stream thread off the device while the lock is released for the
        // write.
        deviceBusy_ = true;
        lk.unlock();
        took = device_->TryWrite(reinterpret_cast<const int16_t*>(h.data), frames);
        lk.lock();
        ReleaseDeviceLocked();
    }
    if (took > 0) played_ += took;
    // A Close or a lost device that came meanwhile hands the buffer back as it would have.
    if (took == frames || closed_ || gone_) {
        MarkDone(&h);
        return true;
    }
    AppendToQueue(h, head_, tail_);
    if (!cur_) {
        cur_ = &h;
        // The thread goes on where the device stopped. With 4 bytes per frame and 500 of 882
        // frames taken, offset_ becomes 2000 and PullLocked copies the other 382. A refusal (-1)
        // or 0 starts the buffer from its beginning.
        offset_ = took > 0 ? static_cast<uint32_t>(took) * bpf : 0;
    }
    return false;
}

// Gives the caller sole use of the device across the stretches where lock_ is released. Waiting
// drops the lock, so whatever the caller tested before the claim, such as paused_ or cur_, has to
// be tested again after it.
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
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return Result::Failed;
        paused_ = true;
    }
    // An idle stream thread must hear it too, to stop the device instead of letting it starve.
    wake_.notify_all();
    return Result::Ok;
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

// Hands back the whole queue and lifts a pause. A chunk that is being delivered right now was
// already copied to fmtBuf_, so its buffers can go at once; clearing doneUpTo_ makes the
// CommitLocked that follows that delivery do nothing.
Result OutStream::Reset() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return Result::Failed;
        for (WaveHeader* h = head_; h;) {
            WaveHeader* next = h->queueNext;
            MarkDone(h);
            h = next;
        }
        head_ = tail_ = cur_ = doneUpTo_ = nullptr;
        offset_ = 0;
        loopStart_ = nullptr;
        loopBreak_ = false;
        brokenBeforeStart_ = nullptr;
        paused_ = false;
    }
    wake_.notify_all();
    return Result::Ok;
}

Result OutStream::BreakLoop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return Result::Failed;
    if (loopStart_) {
        // The pass being played still runs to its kEndLoop buffer; PullLocked looks at this flag
        // there.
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
    // Reset has to come before closed_ is set, because it refuses a closed stream and the queued
    // buffers would then stay marked as queued.
    Reset();
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
        closed_ = true;
    }
    wake_.notify_all();
    // A write that waits for room need not finish: everything is being handed back.
    if (drive_ == Drive::Thread) device_->Interrupt();
    if (thread_.joinable()) thread_.join();
    // A stream thread has stopped the device itself before the join returns, so this serves the
    // stepped drive.
    if (running_) {
        device_->Stop();
        running_ = false;
    }
}

void OutStream::MarkGone() {
    gone_ = true;
    wake_.notify_all();
}

// Copies up to max frames from the queue into dst and moves cur_ and offset_ along, crossing from
// buffer to buffer. With toBoundary it stops at the end of the first buffer it finishes. Buffers
// stay linked from head_, since a loop may return to them and the device has not taken the frames
// yet; they are just noted in doneUpTo_.
int OutStream::PullLocked(int16_t* dst, int max, bool toBoundary, bool* boundary) {
    const uint32_t bpf = fmt_.BytesPerFrame();
    int got = 0;
    *boundary = false;
    while (got < max && cur_ && !paused_) {
        WaveHeader* h = cur_;
        // A trailing part of a frame is left out: 4002 bytes at 4 bytes per frame play as 4000. An
        // empty buffer gives a length of 0 and passes straight through to the end-of-buffer steps.
        const uint32_t len = h->length - h->length % bpf;
        if (offset_ == 0 && !loopStart_ && (h->flags.load() & kBeginLoop)) {
            loopStart_ = h;
            // Counts passes still to play, this one included. With loops = 3, the kEndLoop buffer
            // takes it to 2, then to 1, and the third time ends the loop. A count of 0 plays once.
            // Testing loopStart_ above keeps a jump back to the first buffer from resetting the
            // count.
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
            // Inside a loop no buffer is finished until the last pass ends. The end then sets
            // doneUpTo_ to the kEndLoop buffer, which covers the earlier buffers of the loop as
            // well.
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
        if (finished) doneUpTo_ = h;
        cur_ = next;
        if (toBoundary) {
            *boundary = true;
            break;
        }
    }
    played_ += got;
    return got;
}

// Runs once the device has accepted the frames, and gives back the buffers from head_ through
// doneUpTo_ in queue order. The link is read before MarkDone, which clears it.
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

// Called without lock_; the thread holds the device claim instead. The device is started by the
// first frames that reach it. When the queue ran dry the converter is flushed too, so the last
// sound does not stay inside it. Returns false when the device is lost or will not start.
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
    // The converter may have kept the whole input, which is no failure, so the stream goes on.
    if (n <= 0) return true;
    if (!running_) {
        if (!device_->Start()) return false;
        running_ = true;
    }
    DeviceStatus st = device_->Write(out, n);
    lost_ += st.lost;
    return !st.gone;
}

void OutStream::Run() {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        while (!quit_ && !gone_ && (paused_ || !cur_)) {
            if (running_ && paused_) {
                ClaimDeviceLocked(lk);
                lk.unlock();
                device_->Stop();
                lk.lock();
                running_ = false;
                ReleaseDeviceLocked();
                // The lock was released for the stop, so the state is judged anew before any wait.
                continue;
            }
            streamIdle_ = true;
            wake_.wait(lk);
            streamIdle_ = false;
        }
        if (quit_ || gone_) break;
        // The frames are pulled only once the device is ours: a buffer handed over
        // meanwhile must reach the device before them.
        ClaimDeviceLocked(lk);
        if (paused_ || !cur_) {
            ReleaseDeviceLocked();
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
    // A write-through may still be using the device; the claim waits for it to finish before the
    // device is stopped.
    ClaimDeviceLocked(lk);
    lk.unlock();
    if (running_) {
        if (!gone_) device_->Stop();
        running_ = false;
    }
    lk.lock();
    ReleaseDeviceLocked();
}

// Counts ends of buffers, not chunks: with chunk_ at 882, a buffer of 2000 frames takes pulls of
// 882, 882 and 236 and counts as one. Each pass through a buffer in a loop counts again. Returns
// fewer than n when the queue runs out, or when the stream is paused, closed or gone.
int OutStream::Step(int n) {
    int done = 0;
    while (done < n) {
        std::unique_lock<std::mutex> lk(lock_);
        if (paused_ || !cur_ || gone_ || closed_) break;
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

// --- InStream -------------------------------------------------------------------------------

InStream::InStream(std::unique_ptr<InDevice> device, PcmFormat fmt, int deviceRate, Drive drive)
    : device_(std::move(device)), fmt_(fmt), deviceRate_(deviceRate), drive_(drive),
      chunk_(std::max(64, deviceRate / 10)) {}

InStream::~InStream() {
    Close();
}

bool InStream::Begin(NotifyWindow& window, WaveIn::DataHandler onData, WaveIn::GoneHandler onGone) {
    onData_ = std::move(onData);
    onGone_ = std::move(onGone);
    // The bell belongs to the stream, so a strong pointer in its callback would keep the stream
    // alive forever. With a weak one, a late ring finds nothing and does no harm. This needs the
    // stream to be owned by a shared_ptr already.
    std::weak_ptr<InStream> weak = weak_from_this();
    bell_ = std::make_unique<Doorbell>(window, [weak] {
        if (auto self = weak.lock()) self->Deliver();
    });
    if (!bell_->Valid()) return false;
    devBuf_.assign(static_cast<size_t>(chunk_) * fmt_.channels, 0);
    size_t stageFrames = chunk_;
    if (deviceRate_ != fmt_.rate) {
        if (!conv_.Init(fmt_.channels, deviceRate_, fmt_.rate)) return false;
        stageFrames = static_cast<size_t>(conv_.MaxOut(chunk_)) * 2;
    }
    stage_.assign(stageFrames * fmt_.channels, 0);
    reports_.reserve(64);
    delivering_.reserve(64);
    if (drive_ == Drive::Thread) thread_ = std::thread([this] { Run(); });
    return true;
}

Result InStream::Prepare(WaveHeader& h) {
    std::lock_guard<std::mutex> hold(lock_);
    const bool was = h.flags.load() & kPrepared;
    Result r = PrepareHeader(h, closed_);
    if (r == Result::Ok && !was) ++prepared_;
    // Room for every buffer's report, so that the device thread never allocates. (Only the
    // waiting list grows here: the list being delivered may be walked right now.)
    if (reports_.capacity() < 2 * prepared_ + 16) reports_.reserve(4 * prepared_ + 16);
    return r;
}

Result InStream::Unprepare(WaveHeader& h) {
    std::lock_guard<std::mutex> hold(lock_);
    const bool was = h.flags.load() & kPrepared;
    Result r = UnprepareHeader(h);
    if (r == Result::Ok && was && prepared_ > 0) --prepared_;
    return r;
}

Result InStream::AddBuffer(WaveHeader& h) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        Result r = CheckQueueable(h, closed_);
        if (r != Result::Ok) return r;
        if (gone_) return Result::Gone;
        h.bytesRecorded = 0;
        AppendToQueue(h, head_, tail_);
        // Buffers given back while reports are handed out wake the device once, together.
        if (batching_) {
            wakeDeferred_ = true;
            return Result::Ok;
        }
    }
    wake_.notify_all();
    return Result::Ok;
}

Result InStream::Start() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return Result::Failed;
        started_ = true;
    }
    wake_.notify_all();
    return Result::Ok;
}

Result InStream::Stop() {
    {
        std::unique_lock<std::mutex> lk(lock_);
        if (closed_) return Result::Failed;
        // Cleared before the wait, which releases the lock: otherwise the thread could start
        // another read in between. A partly filled head buffer is then given back, while empty
        // ones stay queued for the next Start.
        started_ = false;
        WaitForReadLocked(lk);
        ReturnPartialHeadLocked();
    }
    wake_.notify_all();
    if (bell_) bell_->Ring();
    return Result::Ok;
}

Result InStream::Reset() {
    {
        std::unique_lock<std::mutex> lk(lock_);
        if (closed_) return Result::Failed;
        started_ = false;
        // Marks a read that is under way as out of date, so that its frames are dropped when it
        // returns with the lock. Staged frames are thrown away as well, unlike in Stop.
        ++generation_;
        WaitForReadLocked(lk);
        stageAt_ = stageEnd_ = 0;
        for (WaveHeader* h = head_; h;) {
            WaveHeader* next = h->queueNext;
            ReturnLocked(h);
            h = next;
        }
        head_ = tail_ = nullptr;
    }
    wake_.notify_all();
    if (bell_) bell_->Ring();
    return Result::Ok;
}

void InStream::Close() {
    if (closed_) return;
    Reset();
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
        closed_ = true;
        // Buffers handed back by the Reset above are marked done but no longer reported to the
        // handler.
        reports_.clear();
    }
    wake_.notify_all();
    // A converted read fills the stream's own buffer, so Reset did not wait for it; the close
    // need not either.
    if (drive_ == Drive::Thread) device_->Interrupt();
    if (thread_.joinable()) thread_.join();
    if (running_) {
        if (!gone_) device_->Stop();
        running_ = false;
    }
    // The stream thread rings the bell, so it goes after the join.
    bell_.reset();
}

void InStream::WaitForReadLocked(std::unique_lock<std::mutex>& lk) {
    // The owner may reuse a returned buffer at once; the device must be done writing it. A
    // read that waits for frames gives back what it has at once.
    if (reading_) device_->Interrupt();
    readDone_.wait(lk, [this] { return reading_ == nullptr; });
}

void InStream::ReturnLocked(WaveHeader* h) {
    MarkDone(h);
    // One ring covers every report the window has not collected yet.
    if (reports_.empty()) bellDue_ = true;
    reports_.push_back(h);
}

void InStream::ReturnPartialHeadLocked() {
    // The device may still be writing into reading_, so that buffer is skipped here; ReadIntoHead
    // gives it back once the read has ended.
    if (head_ && head_ != reading_ && head_->bytesRecorded > 0) {
        WaveHeader* h = head_;
        head_ = h->queueNext;
        if (!head_) tail_ = nullptr;
        ReturnLocked(h);
    }
}

void InStream::GoneLocked() {
    if (gone_) return;
    gone_ = true;
    // What the device gave before it went is kept (a buffer being filled, once its read ends).
    ReturnPartialHeadLocked();
}

void InStream::MarkGone() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        GoneLocked();
    }
    wake_.notify_all();
    if (bell_) bell_->Ring();
}

void InStream::Stage(const int16_t* deviceFrames, int count) {
    int n = count;
    if (conv_.Active()) {
        n = conv_.Convert(deviceFrames, count, stage_.data(),
                          static_cast<int>(stage_.size() / fmt_.channels));
    } else if (deviceFrames != stage_.data()) {
        std::memcpy(stage_.data(), deviceFrames, static_cast<size_t>(count) * fmt_.BytesPerFrame());
    }
    stageAt_ = 0;
    stageEnd_ = n;
}

int InStream::FillLocked() {
    const uint32_t bpf = fmt_.BytesPerFrame();
    int completed = 0;
    // While the stream is stopped nothing is copied, and staged frames wait for the next Start or
    // are dropped by Reset.
    while (head_ && started_ && stageAt_ < stageEnd_) {
        WaveHeader* h = head_;
        const uint32_t cap = h->length - h->length % bpf;
        // The min keeps the unsigned subtraction from wrapping. With a capacity of 4000 bytes,
        // 3000 recorded and 4 bytes per frame, room is 250 frames. A buffer with no room at all is
        // returned below without a copy.
        uint32_t room = (cap - std::min(cap, h->bytesRecorded)) / bpf;
        uint32_t take = std::min<uint32_t>(room, stageEnd_ - stageAt_);
        if (take) {
            std::memcpy(h->data + h->bytesRecorded,
                        stage_.data() + static_cast<size_t>(stageAt_) * fmt_.channels,
                        static_cast<size_t>(take) * bpf);
            h->bytesRecorded += take * bpf;
            stageAt_ += take;
            recorded_ += take;
        }
        if (h->bytesRecorded >= cap) {
            head_ = h->queueNext;
            if (!head_) tail_ = nullptr;
            ReturnLocked(h);
            ++completed;
            // Step counts completed buffers, so a stepped stream stops after each one.
            if (drive_ == Drive::Stepped) break;
        }
    }
    return completed;
}

void InStream::Run() {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        while (!quit_ && !gone_ && (!started_ || !head_)) {
            if (running_ && !started_) {
                lk.unlock();
                device_->Stop();
                running_ = false;
                lk.lock();
                continue;
            }
            // Nothing more will be read for now, so news held back for a batch must go out before
            // the thread sleeps.
            if (bellDue_) {
                bellDue_ = false;
                bell_->Ring();
            }
            wake_.wait(lk);
        }
        if (quit_ || gone_) break;
        // Frames left over from the last converted read go out before the device is read again,
        // since Stage overwrites them.
        if (stageAt_ < stageEnd_) {
            FillLocked();
        } else if (!conv_.Active()) {
            ReadIntoHead(lk);
        } else {
            ReadAndStage(lk);
        }
        if (gone_) {
            bell_->Ring();
            break;
        }
        // A device faster than real time has the next buffer ready at once: its news waits for
        // a few more, which spares the window a wake-up per buffer. A read that may wait, or a
        // wait for buffers, rings first.
        constexpr size_t newsBatch = 8;
        if (bellDue_ && (readyAfterRead_ < chunk_ || reports_.size() >= newsBatch)) {
            bellDue_ = false;
            bell_->Ring();
        }
    }
}

void InStream::ReadIntoHead(std::unique_lock<std::mutex>& lk) {
    WaveHeader* h = head_;
    const uint32_t bpf = fmt_.BytesPerFrame();
    const uint32_t cap = h->length - h->length % bpf;
    const uint32_t room = (cap - std::min(cap, h->bytesRecorded)) / bpf;
    if (room == 0) {
        head_ = h->queueNext;
        if (!head_) tail_ = nullptr;
        ReturnLocked(h);
        return;
    }
    // Empty buffers queued next that follow in memory are filled by the same read when the
    // device has their frames ready already: one device call instead of several.
    uint32_t want = std::min<uint32_t>(room, chunk_);
    // Reading on into the next buffer is possible when this one is filled to its very last byte; a
    // leftover part of a frame would leave a gap in memory.
    if (want == room && cap == h->length) {
        const uint32_t most =
            std::min<uint32_t>(static_cast<uint32_t>(std::max(readyAfterRead_, 0)), 4 * chunk_);
        const char* end = h->data + cap;
        // Say the head and its neighbours hold 441 frames each and 2000 are ready: want grows from
        // 441 to 882, 1323 and 1764, and stops there because 2205 is more than 2000. One read then
        // fills four buffers.
        for (WaveHeader* n = h->queueNext; n && n->data == end && n->bytesRecorded == 0 &&
                                           n->length % bpf == 0 && want + n->length / bpf <= most;
             n = n->queueNext) {
            want += n->length / bpf;
            end = n->data + n->length;
        }
    }
    // The lock is released for the read. Comparing this number afterwards shows whether a Reset
    // came in between, and reading_ makes Stop and Reset wait until the device has let go of the
    // memory.
    const uint64_t generation = generation_;
    reading_ = h;
    int16_t* to = reinterpret_cast<int16_t*>(h->data + h->bytesRecorded);
    lk.unlock();
    DeviceStatus st = StartAndRead(to, static_cast<int>(want));
    readyAfterRead_ = st.gone ? 0 : device_->Available();
    lk.lock();
    reading_ = nullptr;
    readDone_.notify_all();
    lost_ += st.lost;
    // After a Reset the frames belong to nobody; the buffers went back already.
    if (generation != generation_ || h != head_) {
        if (st.gone) GoneLocked();
        return;
    }
    uint32_t got = static_cast<uint32_t>(std::max(st.frames, 0));
    recorded_ += got;
    // Nothing but this thread takes buffers from the queue while a read runs, so the buffers
    // read into are still the first ones, in order.
    while (got > 0 && head_) {
        WaveHeader* b = head_;
        const uint32_t bcap = b->length - b->length % bpf;
        const uint32_t take = std::min(got, (bcap - std::min(bcap, b->bytesRecorded)) / bpf);
        b->bytesRecorded += take * bpf;
        got -= take;
        if (b->bytesRecorded < bcap) break;
        head_ = b->queueNext;
        if (!head_) tail_ = nullptr;
        ReturnLocked(b);
    }
    if (st.gone) {
        GoneLocked();
    } else if (gone_) {
        ReturnPartialHeadLocked(); // marked gone from outside while the read ran
    }
}

// Runs without lock_. The device is started by the first read that needs it, and a failed start is
// reported as a lost device.
DeviceStatus InStream::StartAndRead(int16_t* to, int frames) {
    if (!running_) {
        if (!device_->Start()) {
            DeviceStatus st;
            st.gone = true;
            return st;
        }
        running_ = true;
    }
    return device_->Read(to, frames);
}

void InStream::ReadAndStage(std::unique_lock<std::mutex>& lk) {
    // reading_ is not set here, because the device writes into the stream's own memory and Stop or
    // Reset can return buffers meanwhile. The generation tells whether the frames are still
    // wanted.
    const uint64_t generation = generation_;
    lk.unlock();
    DeviceStatus st = StartAndRead(ReadTarget(), chunk_);
    readyAfterRead_ = st.gone ? 0 : device_->Available();
    lk.lock();
    lost_ += st.lost;
    if (generation == generation_ && st.frames > 0) {
        Stage(ReadTarget(), st.frames);
        FillLocked();
    }
    if (st.gone) GoneLocked();
}

int InStream::Step(int n) {
    int done = 0;
    while (done < n) {
        std::unique_lock<std::mutex> lk(lock_);
        if (!started_ || !head_ || gone_ || closed_) break;
        if (stageAt_ < stageEnd_) {
            done += FillLocked();
            continue;
        }
        // Read no more than the buffer at the head still needs.
        const uint32_t bpf = fmt_.BytesPerFrame();
        const uint32_t cap = head_->length - head_->length % bpf;
        int64_t room = (cap - std::min(cap, head_->bytesRecorded)) / bpf;
        // Turns the room into device frames, rounded up: 441 frames at 44100 are 480 at 48000. At
        // least one frame is asked for, so a buffer without room still gets through FillLocked.
        int want = static_cast<int>(
            std::clamp<int64_t>((room * deviceRate_ + fmt_.rate - 1) / fmt_.rate, 1, chunk_));
        lk.unlock();
        DeviceStatus st = StartAndRead(ReadTarget(), want);
        lk.lock();
        lost_ += st.lost;
        if (st.frames > 0) {
            Stage(ReadTarget(), st.frames);
            done += FillLocked();
        }
        if (st.gone) {
            GoneLocked();
            break;
        }
    }
    if (bell_) bell_->Ring();
    return done;
}

void InStream::Deliver() {
    if (inDeliver_) return; // the outer round picks up what came meanwhile
    inDeliver_ = true;
    // A handler may drop the last outside reference to the stream; this one keeps it alive until
    // the round ends.
    auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (closed_) {
                reports_.clear();
                break;
            }
            delivering_.clear();
            // Both lists keep the room the device thread counts on.
            if (delivering_.capacity() < reports_.capacity())
                delivering_.reserve(reports_.capacity());
            // The swap lets the handlers run without the lock, so they can call AddBuffer or
            // Close. Reports that come meanwhile collect in the other list and are fetched by the
            // next turn of the loop.
            std::swap(delivering_, reports_);
            batching_ = !delivering_.empty();
        }
        if (delivering_.empty()) break;
        for (WaveHeader* h : delivering_) {
            // A handler may have closed the stream, after which the rest of the list must not be
            // reported.
            if (closed_) break;
            if (onData_) onData_(handle_, h);
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            wake = wakeDeferred_;
            batching_ = wakeDeferred_ = false;
        }
        if (wake) wake_.notify_all();
    }
    delivering_.clear();
    bool tell = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The loss is told once, after the data reports collected above, so the handler has its
        // last buffers first. inDeliver_ is cleared before the call because the handler may close
        // the stream.
        tell = gone_ && !goneTold_ && !closed_;
        if (tell) goneTold_ = true;
    }
    inDeliver_ = false;
    if (tell && onGone_) onGone_(handle_);
}

// --- WaveInHandle ---------------------------------------------------------------------------

WaveInHandle::~WaveInHandle() {
    // Close joins the thread here, yet the stream object can outlive its handle while a Deliver
    // round still holds it.
    s_->Close();
}
Result WaveInHandle::Prepare(WaveHeader& h) {
    return s_->Prepare(h);
}
Result WaveInHandle::Unprepare(WaveHeader& h) {
    return s_->Unprepare(h);
}
Result WaveInHandle::AddBuffer(WaveHeader& h) {
    return s_->AddBuffer(h);
}
Result WaveInHandle::Start() {
    return s_->Start();
}
Result WaveInHandle::Stop() {
    return s_->Stop();
}
Result WaveInHandle::Reset() {
    return s_->Reset();
}
void WaveInHandle::Close() {
    s_->Close();
}
PcmFormat WaveInHandle::Format() const {
    return s_->Format();
}
int WaveInHandle::DeviceRate() const {
    return s_->DeviceRate();
}
int64_t WaveInHandle::FramesRecorded() const {
    return s_->FramesRecorded();
}
int64_t WaveInHandle::FramesLost() const {
    return s_->FramesLost();
}
bool WaveInHandle::Gone() const {
    return s_->Gone();
}

} // namespace platform::audio
