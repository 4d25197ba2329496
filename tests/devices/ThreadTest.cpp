/*
 * Drives LThread through start, stop, restart and destruction, and checks the nice value given for
 * a priority and the exclusion given by LLockObject. Worker notes its steps with the id of the
 * thread that ran them, under a mutex, and its body polls atomic flags or Running() every
 * millisecond. The tests set its mode flags before StartThread, wait on inBody or ThreadAlive(),
 * and read the plain vectors directly only when no thread is running.
 */
#include "devices/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records what ran where. The body either loops until stopped or returns by itself once
// `release` is set; `ignoreMarker` makes it deaf to the stop.
class Worker : public LThread {
public:
    std::atomic<bool> loopUntilStopped{true};
    std::atomic<bool> ignoreMarker{false};
    std::atomic<bool> release{false};
    std::atomic<bool> inBody{false};
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;

    // The thread calls the overrides and uses the members of this class, so it has to end before
    // they are destroyed; a stop in the base destructor would come too late.
    ~Worker() override { StopThread(); }

    int Count(const std::string& name) {
        std::lock_guard<std::mutex> hold(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }
    // Needs a body that stays in its loop. One that returns by itself can set and clear inBody
    // between two polls, and this wait would then never end; WaitEnded serves for those.
    void WaitInBody() {
        while (!inBody.load())
            std::this_thread::sleep_for(1ms);
    }
    void WaitEnded() {
        while (ThreadAlive())
            std::this_thread::sleep_for(1ms);
    }

protected:
    void Note(const char* name) {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back(name);
        threads.push_back(std::this_thread::get_id());
    }
    void BeforeRun() override { Note("before"); }
    void Run() override {
        Note("run");
        inBody.store(true);
        // ignoreMarker takes precedence: when it is set, or when loopUntilStopped is clear, only
        // release ends the loop.
        while (ignoreMarker ? !release.load() : (loopUntilStopped ? Running() : !release.load()))
            std::this_thread::sleep_for(1ms);
        inBody.store(false);
    }
    void AfterRun() override { Note("after"); }
};

TEST(LThread, StopOnIdleReturnsAndStaysIdle) {
    Worker w;
    w.StopThread();
    EXPECT_FALSE(w.Running());
    EXPECT_FALSE(w.HasThread());
    EXPECT_TRUE(w.calls.empty());
}

TEST(LThread, RunsTheThreeStepsInOrderOnItsOwnThreadAndStopsOnTheMarker) {
    Worker w;
    w.StartThread(kPriorityLowest);
    EXPECT_TRUE(w.HasThread());
    w.WaitInBody();
    EXPECT_TRUE(w.Running());
    w.StopThread();
    // Stopped means the whole entry has finished: the body no longer runs.
    EXPECT_FALSE(w.inBody.load());
    EXPECT_FALSE(w.Running());
    EXPECT_FALSE(w.HasThread());
    ASSERT_EQ(w.calls, (std::vector<std::string>{"before", "run", "after"}));
    for (const auto& id : w.threads) {
        EXPECT_EQ(id, w.threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(LThread, SecondStartWhileAliveChangesNothing) {
    Worker w;
    w.StartThread(kPriorityLowest);
    w.WaitInBody();
    w.StartThread(kPriorityHighest);
    EXPECT_EQ(w.Priority(), kPriorityLowest);
    w.StopThread();
    EXPECT_EQ(w.Count("run"), 1);
}

TEST(LThread, BodyReturningByItselfKeepsItsHandleUntilTheNextStart) {
    Worker w;
    w.loopUntilStopped = false;
    w.release = true;
    w.StartThread(kPriorityLowest);
    w.WaitEnded();
    EXPECT_FALSE(w.Running());
    EXPECT_TRUE(w.HasThread()); // ended, not yet collected
    // The first thread has ended, so this start has to run a new one; the changed priority and the
    // second "run" tell it from a start that was ignored.
    w.StartThread(kPriorityHighest);
    w.WaitEnded();
    EXPECT_EQ(w.Priority(), kPriorityHighest);
    w.StopThread();
    EXPECT_FALSE(w.HasThread());
    EXPECT_EQ(w.Count("run"), 2);
    EXPECT_EQ(w.Count("after"), 2);
}

TEST(LThread, EntryReturnsAtOnceForNullOrClearedMarker) {
    EXPECT_EQ(LThread::ThreadEntry(nullptr), 0u);
    Worker w; // idle: marker clear, as after a StopThread that beat the new thread
    EXPECT_EQ(LThread::ThreadEntry(&w), 0u);
    EXPECT_TRUE(w.calls.empty());
}

TEST(LThread, StopRightAfterStartRunsAllStepsOrNone) {
    Worker w;
    for (int i = 0; i < 200; ++i) {
        w.StartThread(kPriorityLowest);
        w.StopThread();
        EXPECT_FALSE(w.Running());
        EXPECT_FALSE(w.HasThread());
    }
    // How many of the 200 rounds got as far as running depends on scheduling, so only the equality
    // of the three counts is required.
    const int before = w.Count("before");
    EXPECT_EQ(w.Count("run"), before);
    EXPECT_EQ(w.Count("after"), before);
}

TEST(LThread, StopWaitsPastTheBoundForABodyThatDoesNotListen) {
    LThread::SetStopWaitForTest(3, 1);
    Worker w;
    w.ignoreMarker = true;
    w.StartThread(kPriorityLowest);
    w.WaitInBody();
    std::thread releaser([&w] {
        std::this_thread::sleep_for(100ms);
        w.release = true;
    });
    testing::internal::CaptureStderr();
    w.StopThread();
    const std::string err = testing::internal::GetCapturedStderr();
    // The releaser holds a reference to w, and destroying a joinable std::thread terminates the
    // program.
    releaser.join();
    LThread::SetStopWaitForTest(0, 0);
    EXPECT_TRUE(w.release.load()); // StopThread did not return before the body ended
    EXPECT_EQ(w.Count("after"), 1);
    EXPECT_FALSE(w.HasThread());
    EXPECT_NE(err.find("did not stop"), std::string::npos) << err;
}

TEST(LThread, DestroyingStopsTheThread) {
    std::atomic<bool> bodyGone{false};
    struct Watched : Worker {
        std::atomic<bool>* gone;
        // By the time ~Worker runs, the object is no longer a Watched and AfterRun would resolve
        // to Worker's, leaving the flag unset; the stop has to come here.
        ~Watched() override { StopThread(); }
        void AfterRun() override { gone->store(true); }
    };
    {
        Watched w;
        w.gone = &bodyGone;
        w.StartThread(kPriorityIdle);
        w.WaitInBody();
    }
    EXPECT_TRUE(bodyGone.load());
}

// Idle gives 19 and time critical -20. In between, a step is added to the process's own nice value
// and the sum is held within -20 to 19: lowest at 15 gives 15 + 10 = 25, so 19; highest at -15
// gives -25, so -20.
TEST(LThread, PriorityMapsOntoNiceValues) {
    struct Case {
        int priority, processNice, nice;
    } cases[] = {
        {kPriorityIdle, 0, 19},     {-20, 5, 19},
        {kPriorityLowest, 0, 10},   {-1, 0, 5},
        {kPriorityNormal, 3, 3},    {1, 0, -5},
        {kPriorityHighest, 0, -10}, {kPriorityTimeCritical, 0, -20},
        {kPriorityLowest, 15, 19},  {kPriorityHighest, -15, -20},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NiceForPriority(c.priority, c.processNice), c.nice)
            << c.priority << " at " << c.processNice;
}

TEST(LLockObject, ExcludesOtherThreadsAndLetsTheOwnerReenter) {
    LLockObject lock;
    // A plain integer: if the lock let both threads in, increments could be lost and the total
    // fall short of 2 * 100000.
    int64_t counter = 0;
    auto add = [&] {
        for (int i = 0; i < 100000; ++i) {
            lock.Lock();
            lock.Lock(); // re-entry by the owner must not deadlock
            ++counter;
            lock.Unlock();
            lock.Unlock();
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 200000);
}

} // namespace
