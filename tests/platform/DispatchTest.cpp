/*
 * Checks that work handed to a window from any thread runs later, on the window thread, and dies
 * with the window. Posts, messages, timers and doorbell rings only queue something; the handlers
 * run when the test pumps the window thread. Each test therefore queues first, joins its helper
 * thread, and then pumps, which makes the expected counts exact. Tests that expect nothing pump as
 * well, since an unpumped queue would prove nothing.
 */
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

using platform::Doorbell;
using platform::NotifyWindow;
using platform::PostTarget;

namespace {

class DispatchTest : public ::testing::Test {
protected:
    // Runs before each test in the same process, so the call has to bear being repeated.
    void SetUp() override { platform::EnsureCoreApplication(); }
};

TEST_F(DispatchTest, PostsFromOtherThreadsRunInOrderOnTheWindowThread) {
    NotifyWindow window;
    ASSERT_TRUE(window.Valid());
    std::vector<int> seen;
    std::atomic<int> offThread{0};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            // i is captured by value because the loop has moved on by the time the post runs. seen
            // needs no lock: the poster is joined before the pumping that fills it.
            window.Post([&, i] {
                if (!platform::OnWindowThread()) ++offThread;
                seen.push_back(i);
            });
        }
        platform::PostToWindowThread([&] { seen.push_back(1000); });
    });
    poster.join();
    EXPECT_TRUE(seen.empty()) << "posts never run inside the call";
    ASSERT_TRUE(platform::PumpUntil([&] { return seen.size() == 101; }));
    EXPECT_EQ(offThread.load(), 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
}

// A PostTarget outlives its window and may be used from another thread; once the window is gone it
// answers false instead of queueing.
TEST_F(DispatchTest, PostsToADestroyedWindowAreDropped) {
    int ran = 0;
    PostTarget target;
    {
        NotifyWindow window;
        target = window.Target();
        window.Post([&] { ++ran; });
        window.PostMessage(7);
        EXPECT_TRUE(target.Alive());
    } // gone with two posts pending
    std::thread late([&] { EXPECT_FALSE(target.Post([&] { ++ran; })); });
    late.join();
    EXPECT_FALSE(target.Alive());
    EXPECT_FALSE(target.PostMessage(1));
    platform::PumpWindowThread(20);
    EXPECT_EQ(ran, 0);
}

TEST_F(DispatchTest, MessagesCarryTheirValuesAndAWindowMayDieInItsOwnHandler) {
    auto window = std::make_unique<NotifyWindow>();
    struct Msg {
        unsigned msg;
        uintptr_t w;
        intptr_t l;
    };
    std::vector<Msg> got;
    window->SetMessageHandler([&](unsigned m, uintptr_t w, intptr_t l) {
        got.push_back({m, w, l});
        // The window dies while its own handler runs, so nothing follows the reset. The third
        // message is already queued by then and must be dropped, leaving two in got.
        if (m == 0x400 + 1) window.reset();
    });
    // The thread gets its own copy of the target and never touches the unique_ptr, which the
    // handler resets.
    std::thread t([target = window->Target()] {
        target.PostMessage(0x400, 5, -7);
        target.PostMessage(0x400 + 1, 0, 0);
        target.PostMessage(0x400 + 2, 0, 0); // after the window's death
    });
    t.join();
    platform::PumpWindowThread(20);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, 0x400u);
    EXPECT_EQ(got[0].w, 5u);
    EXPECT_EQ(got[0].l, -7);
    EXPECT_FALSE(window);
}

TEST_F(DispatchTest, OneShotTimersArmKillAndReArmById) {
    struct Case {
        const char* name;
        std::function<void(NotifyWindow&, std::vector<unsigned>&)> act;
        std::vector<unsigned> fired;
    };
    const Case cases[] = {
        {"fires once", [](NotifyWindow& w, auto&) { w.SetTimer(1, 5); }, {1}},
        {"re-arming replaces the pending one",
         [](NotifyWindow& w, auto&) {
             w.SetTimer(2, 5);
             w.SetTimer(2, 10);
         },
         {2}},
        {"killed never fires",
         [](NotifyWindow& w, auto&) {
             w.SetTimer(3, 5);
             w.KillTimer(3);
         },
         {}},
        {"handler re-arms itself", [](NotifyWindow& w, auto&) { w.SetTimer(4, 1); }, {4, 4, 4}},
        {"own callable instead of the handler",
         [](NotifyWindow& w, std::vector<unsigned>& fired) {
             w.SetTimer(7, 1, [&fired] { fired.push_back(70); });
         },
         {70}},
        {"ids are independent",
         [](NotifyWindow& w, auto&) {
             w.SetTimer(5, 5);
             w.SetTimer(6, 1);
             w.KillTimer(5);
         },
         {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotifyWindow window;
        std::vector<unsigned> fired;
        window.SetTimerHandler([&](unsigned id) {
            EXPECT_FALSE(window.TimerArmed(id)) << "disarmed before its handler runs";
            fired.push_back(id);
            // The id is disarmed before this runs, so it can be armed again here. Timer 4 re-arms
            // at sizes 1 and 2 and stops at 3, which gives {4, 4, 4}.
            if (id == 4 && fired.size() < 3) window.SetTimer(4, 1);
        });
        c.act(window, fired);
        // Pumps well past the longest delay, 10, so a replaced or killed timer that still fired
        // would show up in the list.
        platform::PumpWindowThread(60);
        EXPECT_EQ(fired, c.fired);
        for (unsigned id = 1; id <= 7; ++id)
            EXPECT_FALSE(window.TimerArmed(id));
    }
}

TEST_F(DispatchTest, TimersDieWithTheirWindow) {
    int fired = 0;
    {
        NotifyWindow window;
        window.SetTimer(1, 1, [&] { ++fired; });
        // Nothing has been pumped yet, so the timer is surely pending when the window goes.
        EXPECT_TRUE(window.TimerArmed(1));
    }
    platform::PumpWindowThread(20);
    EXPECT_EQ(fired, 0);
}

TEST_F(DispatchTest, DoorbellRingsFromAnyThreadMergeAndReachTheWindowThread) {
    NotifyWindow window;
    int calls = 0;
    bool offThread = false;
    Doorbell bell(window, [&] {
        ++calls;
        offThread |= !platform::OnWindowThread();
    });
    ASSERT_TRUE(bell.Valid());
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i)
            bell.Ring();
    });
    t.join();
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(platform::PumpUntil([&] { return calls > 0; }));
    // Keeps pumping after the first call: without this, a second call for the same thousand rings
    // would go unseen.
    platform::PumpWindowThread(10);
    EXPECT_EQ(calls, 1) << "rings before the handler ran are one call";
    EXPECT_FALSE(offThread);
}

TEST_F(DispatchTest, ADoorbellMayBeDestroyedByItsOwnHandler) {
    NotifyWindow window;
    std::unique_ptr<Doorbell> bell;
    int calls = 0;
    bell = std::make_unique<Doorbell>(window, [&] {
        ++calls;
        // The reset destroys the bell whose handler is running, so counting comes first and
        // nothing follows.
        bell.reset();
    });
    bell->Ring();
    ASSERT_TRUE(platform::PumpUntil([&] { return !bell; }));
    platform::PumpWindowThread(10);
    EXPECT_EQ(calls, 1);
}

} // namespace
