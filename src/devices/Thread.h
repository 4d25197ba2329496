// The station's one worker-thread base and its lock. A worker is stopped only by clearing its
// run marker; the body notices at its next loop test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A re-entrant lock: the owning thread may take it again. Lockable, so std::lock_guard works.
class LLockObject {
public:
    LLockObject() = default;
    LLockObject(const LLockObject&) = delete;
    LLockObject& operator=(const LLockObject&) = delete;

    void Lock() { section.lock(); }
    void Unlock() { section.unlock(); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex section;
};

// Thread priorities as the station names them; values between map to the nearest.
constexpr int kPriorityIdle = -15;
constexpr int kPriorityLowest = -2;
constexpr int kPriorityNormal = 0;
constexpr int kPriorityHighest = 2;
constexpr int kPriorityTimeCritical = 15;

constexpr uint32_t kRunMarker = 0xBC5C01;

// Derived classes must stop the thread in their own destructor: by the time ~LThread runs,
// the derived part the body uses is gone.
class LThread {
public:
    LThread() = default;
    virtual ~LThread();
    LThread(const LThread&) = delete;
    LThread& operator=(const LThread&) = delete;

    // Starts the body unless a thread of this object is still alive (then nothing changes,
    // not even the priority). A failed start leaves the object idle.
    void StartThread(int priority);
    // Clears the run marker and waits for the thread to end. Waits on past the usual bound
    // (and says so on stderr) rather than let the body outlive its object. From the body
    // itself it only clears the marker.
    void StopThread();

    // The run marker test a body loops on.
    bool Running() const { return runMarker.load() == kRunMarker; }
    // A thread is held: alive, or ended by itself and not yet collected.
    bool HasThread() const { return thread.joinable(); }
    // A held thread that has not yet finished its entry.
    bool ThreadAlive() const { return thread.joinable() && !ended.load(); }
    // The priority the current thread was started with or last moved itself to.
    int Priority() const { return priority.load(); }

    // The thread entry; returns at once for a null object or a cleared marker.
    static uint32_t ThreadEntry(LThread* object);

    // Tests: shrink the bounded wait of StopThread (polls x sleep); (0, 0) restores it.
    static void SetStopWaitForTest(int polls, int sleepMs);

protected:
    virtual void Run() = 0;
    virtual void BeforeRun() {}
    virtual void AfterRun() {}

    // Called on the worker thread: moves it to another priority, silently keeping what it
    // has when the process lacks the right.
    void SetOwnPriority(int newPriority);

    std::atomic<uint32_t> runMarker{0};

private:
    std::thread thread;
    std::atomic<bool> ended{false}; // the entry has finished with the object
    std::mutex endMutex;
    std::condition_variable endSignal;
    std::atomic<int> priority{kPriorityNormal};
    LLockObject lock;
};

// The nice value a priority asks for, relative to the process's own nice value (clamped to
// the range Linux allows). Exposed for tests.
int NiceForPriority(int priority, int processNice);
