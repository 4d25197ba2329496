#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace {

// Later tests in this program see a clock that runs at the local wall-clock time again.
void ResumeWallClock() {
    const time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    platform::UseVirtualClock(timegm(&local), false);
}

class VirtualClock : public ::testing::Test {
protected:
    void TearDown() override { ResumeWallClock(); }
};

TEST_F(VirtualClock, FrozenMovesOnlyWhenTold) {
    struct Case {
        int64_t start;
    } cases[] = {{1781786400}, {2147483647}, {2147483648}, {4102444800}, {253402300799}};
    for (const Case& c : cases) {
        platform::UseVirtualClock(c.start, true);
        EXPECT_TRUE(platform::ClockIsVirtual());
        EXPECT_EQ(platform::LocalNow(), c.start);
        EXPECT_EQ(platform::LocalNowMs(), c.start * 1000);
        platform::AdvanceVirtualClockMs(1500);
        EXPECT_EQ(platform::LocalNowMs(), c.start * 1000 + 1500);
        EXPECT_EQ(platform::LocalNow(), c.start + 1);
        platform::AdvanceVirtualClockMs(-2000); // a step back crosses the second boundary
        EXPECT_EQ(platform::LocalNow(), c.start - 1);
        EXPECT_TRUE(platform::SetLocalNow(c.start + 3600));
        EXPECT_EQ(platform::LocalNowMs(), (c.start + 3600) * 1000);
    }
}

TEST_F(VirtualClock, RunningKeepsPaceFromItsStart) {
    const int64_t start = 1781786400;
    platform::UseVirtualClock(start, false);
    int64_t last = platform::LocalNowMs();
    EXPECT_GE(last, start * 1000);
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t now = platform::LocalNowMs();
        EXPECT_GT(now, last);
        last = now;
    }
    EXPECT_GE(last, start * 1000 + 100);
    // Setting the clock moves the virtual clock, which goes on running from there.
    EXPECT_TRUE(platform::SetLocalNow(start - 86400));
    const int64_t moved = platform::LocalNowMs();
    EXPECT_GE(moved, (start - 86400) * 1000);
    EXPECT_LT(moved, start * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(platform::LocalNowMs(), moved);
}

TEST_F(VirtualClock, SetFromAnotherThreadIsSeenWhole) {
    // The serial reader sets the clock while the window thread reads it.
    platform::UseVirtualClock(1000, true);
    std::thread setter([] {
        for (int64_t s = 1; s <= 20000; ++s)
            platform::SetLocalNow(s % 2 ? 1000 : 4102444800);
    });
    for (int i = 0; i < 20000; ++i) {
        const int64_t ms = platform::LocalNowMs();
        ASSERT_TRUE(ms == 1000000 || ms == 4102444800000) << ms;
    }
    setter.join();
}

} // namespace
