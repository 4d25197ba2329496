#include "platform/audio/InStream.h"

#include "platform/audio/Queue.h"
#include "platform/dispatch/Dispatch.h"

#include <algorithm>
#include <cstring>

namespace platform::audio {

InStream::InStream(std::unique_ptr<InDevice> device, PcmFormat fmt, int deviceRate, Drive drive)
    : device_(std::move(device)), fmt_(fmt), deviceRate_(deviceRate), drive_(drive),
      chunk_(std::max(64, deviceRate / 10)) {}

InStream::~InStream() {
    Close();
}

bool InStream::Begin(NotifyWindow& window, WaveIn::DataHandler onData, WaveIn::GoneHandler onGone) {
    onData_ = std::move(onData);
    onGone_ = std::move(onGone);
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
    while (head_ && started_ && stageAt_ < stageEnd_) {
        WaveHeader* h = head_;
        const uint32_t cap = h->length - h->length % bpf;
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
            if (bellDue_) {
                bellDue_ = false;
                bell_->Ring();
            }
            wake_.wait(lk);
        }
        if (quit_ || gone_) break;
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
    if (want == room && cap == h->length) {
        const uint32_t most =
            std::min<uint32_t>(static_cast<uint32_t>(std::max(readyAfterRead_, 0)), 4 * chunk_);
        const char* end = h->data + cap;
        for (WaveHeader* n = h->queueNext; n && n->data == end && n->bytesRecorded == 0 &&
                                           n->length % bpf == 0 && want + n->length / bpf <= most;
             n = n->queueNext) {
            want += n->length / bpf;
            end = n->data + n->length;
        }
    }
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
            std::swap(delivering_, reports_);
            batching_ = !delivering_.empty();
        }
        if (delivering_.empty()) break;
        for (WaveHeader* h : delivering_) {
            if (closed_) break;
            if (onData_) onData_(handle_, h);
        }
        // Inside the batch: what the owner gives back here wakes the device with the rest.
        if (!closed_ && onBatch_) onBatch_(handle_);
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
        tell = gone_ && !goneTold_ && !closed_;
        if (tell) goneTold_ = true;
    }
    inDeliver_ = false;
    if (tell && onGone_) onGone_(handle_);
}

// --- WaveInHandle ---------------------------------------------------------------------------

WaveInHandle::~WaveInHandle() {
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
void WaveInHandle::SetBatchHandler(BatchHandler onBatchEnd) {
    s_->SetBatchHandler(std::move(onBatchEnd));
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
