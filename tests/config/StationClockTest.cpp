/*
 * Checks which texts in KELVORA_CLOCK start the virtual clock. Each row first holds the clock at a
 * known second, then sets the variable and calls the initialiser, so a refused text shows as a
 * clock that has not moved.
 */
#include "config/StationClock.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Later tests in this program see a clock that runs at the local wall-clock time again.
void ResumeWallClock() {
    const time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // timegm reads the local fields as if they were UTC, which gives the local time as a plain
    // count: at two hours ahead of UTC, 10:00 UTC becomes the count for 12:00.
    platform::UseVirtualClock(timegm(&local), false);
}

TEST(StationClock, StartsTheVirtualClockFromTheEnvironment) {
    constexpr int64_t kUntouched = 1234567890;
    struct Case {
        const char* text; // null: variable unset
        bool started;
        int64_t start;
    } cases[] = {
        {nullptr, false, 0},
        {"", false, 0},
        {"soon", false, 0},
        {"NEVER", false, 0},
        {"immediate", false, 0},
        {"01/01/10000", false, 0},
        {"18/12/26-09:59:50", true, 1797587990},
        {"01/01/2080-12:00:00", true, 3471336000},
    };
    for (const Case& c : cases) {
        platform::UseVirtualClock(kUntouched, true);
        if (c.text)
            setenv("KELVORA_CLOCK", c.text, 1);
        else
            unsetenv("KELVORA_CLOCK");
        EXPECT_EQ(InitStationClockFromEnvironment(), c.started) << (c.text ? c.text : "unset");
        const int64_t now = platform::LocalNow();
        if (c.started) {
            // Running from the given second on.
            EXPECT_GE(now, c.start) << c.text;
            // The started clock runs on, so an exact match could fail; an hour leaves room for a
            // slow machine.
            EXPECT_LT(now, c.start + 3600) << c.text;
        } else {
            EXPECT_EQ(now, kUntouched) << (c.text ? c.text : "unset");
        }
    }
    unsetenv("KELVORA_CLOCK");
    ResumeWallClock();
}

} // namespace
