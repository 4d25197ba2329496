#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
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

// The virtual clock holds an instant and shows it through the process's zone, as the system
// clock does: a start just before a daylight-saving change sees the change.
TEST_F(VirtualClock, DaylightSavingMovesTheWallClock) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/London", 1);
    tzset();
    struct Case {
        const char* what;
        int64_t instant;               // seconds since the epoch, two seconds before the change
        int64_t wallBefore, wallAfter; // local wall-clock seconds
    } cases[] = {
        // 31 March 2024 00:59:58 GMT, then 02:00:00 BST
        {"spring", 1711846798, 1711846798, 1711846798 + 2 + 3600},
        // 27 October 2024 01:59:58 BST, then 01:00:00 GMT
        {"autumn", 1729990798, 1729990798 + 3600, 1729990798 + 3600 + 2 - 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::UseVirtualClockAtInstant(c.instant, /*frozen=*/true);
        EXPECT_EQ(platform::LocalNow(), c.wallBefore);
        const int64_t boot = platform::BootTimeMs();
        platform::AdvanceVirtualClockMs(2000);
        EXPECT_EQ(platform::LocalNow(), c.wallAfter);
        EXPECT_EQ(platform::BootTimeMs(), boot + 2000) << "time passed: two seconds";
        // Setting the clock goes through the zone too, and is a step: the boot clock stays.
        EXPECT_TRUE(platform::SetLocalNow(c.wallBefore));
        EXPECT_EQ(platform::LocalNow(), c.wallBefore);
        platform::StepVirtualClockMs(-60000);
        EXPECT_EQ(platform::LocalNow(), c.wallBefore - 60);
        EXPECT_EQ(platform::BootTimeMs(), boot + 2000);
    }
    // A wall-clock start converts through the zone as well.
    platform::UseVirtualClock(1720000000, /*frozen=*/true); // 3 July 2024, summer time
    platform::AdvanceVirtualClockMs(1000);
    EXPECT_EQ(platform::LocalNow(), 1720000001);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
