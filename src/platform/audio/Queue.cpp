/*
 * Takes a caller's header through its life: prepared, linked at the tail as queued, then marked
 * done, after which it can be queued again or unprepared.
 */
#include "platform/audio/Queue.h"

namespace platform::audio {

void MarkDone(WaveHeader* h) {
    // The link is lost here, so a caller walking the queue must read queueNext first.
    h->queueNext = nullptr;
    uint32_t f = h->flags.load(std::memory_order_relaxed);
    h->flags.store((f & ~kInQueue) | kDone, std::memory_order_release);
}

Result PrepareHeader(WaveHeader& h, bool closed) {
    if (closed) return Result::Failed;
    // Null data is accepted only with a zero length.
    if (!h.data && h.length > 0) return Result::Failed;
    h.flags.fetch_or(kPrepared);
    return Result::Ok;
}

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

void AppendToQueue(WaveHeader& h, WaveHeader*& head, WaveHeader*& tail) {
    h.queueNext = nullptr;
    const uint32_t f = h.flags.load();
    h.flags.store((f & ~kDone) | kInQueue, std::memory_order_release);
    // An empty queue must have a null tail, or head would not be set.
    if (tail)
        tail->queueNext = &h;
    else
        head = &h;
    tail = &h;
}

} // namespace platform::audio
