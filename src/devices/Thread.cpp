#include "devices/Thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<int> stopPolls{800};
std::atomic<int> stopSleepMs{50};

pid_t OwnThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

int ProcessNice() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno ? 0 : nice;
}

// Linux lets an unprivileged thread lower its priority but never raise it again. A worker
// that moves between priorities would then stay stuck low, so without the right to raise,
// every worker keeps the process's priority.
bool MayRaisePriority() {
    static const bool may = [] {
        const pid_t tid = OwnThreadId();
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno) return false;
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current - 1) != 0) return false;
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current);
        return true;
    }();
    return may;
}

void ApplyPriority(int priority) {
    if (!MayRaisePriority()) return;
    // Silent on refusal: a priority is a wish, not a condition of running.
    setpriority(PRIO_PROCESS, static_cast<id_t>(OwnThreadId()),
                NiceForPriority(priority, ProcessNice()));
}

} // namespace

int NiceForPriority(int priority, int processNice) {
    if (priority <= kPriorityIdle) return 19;
    int offset;
    if (priority <= kPriorityLowest)
        offset = 10;
    else if (priority < kPriorityNormal)
        offset = 5;
    else if (priority == kPriorityNormal)
        offset = 0;
    else if (priority < kPriorityHighest)
        offset = -5;
    else if (priority < kPriorityTimeCritical)
        offset = -10;
    else
        offset = -20;
    return std::clamp(processNice + offset, -20, 19);
}

LThread::~LThread() {
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own body: it cannot wait for itself.
        runMarker.store(0);
        thread.detach();
        return;
    }
    StopThread();
}

void LThread::StartThread(int newPriority) {
    if (thread.joinable()) {
        if (!ended.load()) return;
        thread.join();
    }
    runMarker.store(kRunMarker);
    ended.store(false);
    priority.store(newPriority);
    try {
        thread = std::thread(&LThread::ThreadEntry, this);
    } catch (...) {
        runMarker.store(0);
        ended.store(true);
    }
}

void LThread::StopThread() {
    runMarker.store(0);
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) return;
    const int polls = stopPolls.load(), sleepMs = stopSleepMs.load();
    bool done;
    {
        // Same bound as polling every sleepMs, but returns as soon as the body ends.
        std::unique_lock<std::mutex> hold(endMutex);
        done = endSignal.wait_for(hold, std::chrono::milliseconds(int64_t{polls} * sleepMs),
                                  [this] { return ended.load(); });
    }
    if (!done) {
        std::fprintf(stderr,
                     "kelvora: a worker thread did not stop within %d ms; waiting for it to "
                     "end\n",
                     polls * sleepMs);
    }
    thread.join();
}

uint32_t LThread::ThreadEntry(LThread* object) {
    if (!object) return 0;
    if (object->runMarker.load() != kRunMarker) {
        std::lock_guard<std::mutex> hold(object->endMutex);
        object->ended.store(true);
        object->endSignal.notify_all();
        return 0;
    }
    ApplyPriority(object->priority.load());
    object->BeforeRun();
    object->Run();
    object->AfterRun();
    object->lock.Lock();
    object->runMarker.store(0);
    object->lock.Unlock();
    // Notified under the mutex: once a waiter sees the flag, this thread no longer touches
    // the object except to return.
    std::lock_guard<std::mutex> hold(object->endMutex);
    object->ended.store(true);
    object->endSignal.notify_all();
    return 0;
}

void LThread::SetOwnPriority(int newPriority) {
    priority.store(newPriority);
    ApplyPriority(newPriority);
}

void LThread::SetStopWaitForTest(int polls, int sleepMs) {
    if (polls <= 0 || sleepMs <= 0) {
        stopPolls.store(800);
        stopSleepMs.store(50);
    } else {
        stopPolls.store(polls);
        stopSleepMs.store(sleepMs);
    }
}
