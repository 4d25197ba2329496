#include "engine/LastActedSecond.h"

#include "StationFolder.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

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

// Writes after the first go into the file in place; whatever happened to the file between
// two writes (removed, replaced by another file or a link, rewritten longer or shorter), the
// next write leaves the name holding the new second in a file of its own.
TEST(LastActedSecond, EveryWriteLandsInTheFileOfTheName) {
    platform::UseVirtualClock(1797588000, /*frozen=*/true);
    StationFolder folder;
    const std::string path = folder.root() + "/settings.last";
    const std::string other = folder.root() + "/other";
    const LastActedSecond kept(path);
    const std::pair<const char*, std::function<void()>> between[] = {
        {"nothing", [] {}},
        {"removed", [&] { ::unlink(path.c_str()); }},
        {"replaced by a rename",
         [&] {
             StationFolder::Write(other, "1 x virtual\n");
             std::rename(other.c_str(), path.c_str());
         }},
        {"rewritten longer",
         [&] { StationFolder::Write(path, "1797588001 18/12/26-10:00:01 virtual and more\n"); }},
        {"rewritten shorter", [&] { StationFolder::Write(path, "1 virtual\n"); }},
        {"replaced by a link",
         [&] {
             StationFolder::Write(other, "1 x virtual\n");
             ::unlink(path.c_str());
             ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
         }},
    };
    LDateTime second = 1797588002;
    ASSERT_TRUE(kept.Write(second));
    for (const auto& [what, change] : between) {
        change();
        ASSERT_TRUE(kept.Write(++second)) << what;
        EXPECT_EQ(kept.Read(), second) << what;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        EXPECT_EQ(StationFolder::Read(path),
                  std::to_string(second) + " " + FormatStoredDate(second) + " virtual\n")
            << what;
    }
    EXPECT_EQ(StationFolder::Read(other), "1 x virtual\n") << "written through the link";
}

} // namespace
