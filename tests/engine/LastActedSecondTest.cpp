#include "engine/LastActedSecond.h"

#include "StationFolder.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

namespace {

// The kept second survives a write and a read; anything else in its place reads as none, so a
// start then falls back to catching up on the minute before it. A second of the virtual clock
// (a trial) does not count for the machine's clock.
TEST(LastActedSecond, ReadsWhatWasWrittenAndNothingElse) {
    platform::UseVirtualClock(1797588000, /*frozen=*/true); // tests never use the machine's
    StationFolder folder;
    const std::string path = folder.root() + "/settings.last";
    const LastActedSecond kept(path);
    EXPECT_EQ(kept.Read(), 0) << "missing";
    ASSERT_TRUE(kept.Write(1797588002));
    EXPECT_EQ(StationFolder::Read(path), "1797588002 18/12/26-10:00:02 virtual\n");
    EXPECT_EQ(kept.Read(), 1797588002);
    const std::pair<const char*, LDateTime> texts[] = {
        {"", 0},
        {"garbage\n", 0},
        {"-5 x virtual\n", 0},
        {"12x virtual\n", 0},
        {"99999999999999999999999 virtual\n", 0},
        {"1797588002 virtual", 1797588002},
        {"1797588002\n", 0}, // a second of the machine's clock
        {"1797588002 18/12/26-10:00:02\n", 0},
    };
    for (const auto& [text, second] : texts) {
        StationFolder::Write(path, text);
        EXPECT_EQ(kept.Read(), second) << text;
    }
    EXPECT_FALSE(LastActedSecond(folder.root() + "/missing/settings.last").Write(1))
        << "a folder that is not there";
}

} // namespace
