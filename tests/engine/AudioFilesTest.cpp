/*
 * Checks how paths are put together, how file names are compared and accepted, and when a file
 * counts as in use. For the last, a file is held in turn by a reader, by a writer in a child
 * process, by a lock and by the station's own wave writer, and is asked about again once a writer
 * or lock has gone.
 */
#include "engine/AudioFiles.h"

#include "StationFolder.h"
#include "sound/WaveFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(AudioFiles, AppendPathAddsOneSeparator) {
    // No separator is added after a slash or backslash, nor to an empty path, which would
    // otherwise turn into the root folder.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/rec", "x.wav", "/rec/x.wav"},
        {"/rec/", "x.wav", "/rec/x.wav"},
        {"C:\\Rec\\", "x.wav", "C:\\Rec\\x.wav"},
        {"", "x.wav", "x.wav"},
    };
    for (const auto& [path, name, expected] : cases)
        EXPECT_EQ(AppendPath(path, name), expected) << path;
    EXPECT_EQ(TempWaveFilePath("/r/", "News"), "/r/TEMP_News.wav");
    EXPECT_EQ(ScheduleFilePath("/s", "News"), "/s/News.ksf");
    EXPECT_EQ(WaveFilePath("/r", "News"), "/r/News.wav");
}

TEST(AudioFiles, NamesCompareAndSortIgnoringCase) {
    EXPECT_TRUE(SameFileName("Morning News", "MORNING news"));
    EXPECT_FALSE(SameFileName("News", "News "));
    EXPECT_TRUE(FileNameLess("a", "B"));
    EXPECT_TRUE(FileNameLess("ab", "Abc"));
    EXPECT_FALSE(FileNameLess("b", "A"));
    EXPECT_TRUE(FileNameLess(" Play", "00:00:00 Play")); // undated rows sort first
}

TEST(AudioFiles, EnteredNamesAreCheckedBeforeTheyBecomePaths) {
    // 47 characters is the longest name accepted; 48 is refused.
    const std::pair<std::string, bool> cases[] = {
        {"Untitled File", true},
        {std::string(47, 'x'), true},
        {std::string(48, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"../settings", false},
        {"a/b", false},
        {"a\\b", false},
        {"tab\tname", false},
        {"Ünïcode", true},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(IsAcceptableFileName(name), ok) << name;
}

class FileQueriesTest : public ::testing::Test {
protected:
    void SetUp() override { StationFolder::Write(file, "RIFF"); }
    void TearDown() override {
        // The check matters: kill with -1 would signal every process this user may reach.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    // Another process holding the file open for writing, until the test ends.
    void HoldOpenInChild(int flags) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child reports whether the open worked, then sleeps with the file held until it
            // is killed.
            const int fd = open(file.c_str(), flags);
            const char c = fd >= 0 ? '1' : '0';
            (void)!write(ready[1], &c, 1);
            pause();
            _exit(0);
        }
        // With this end closed, a child that dies early makes the read below return 0 instead of
        // blocking for ever.
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, '1');
    }
    StationFolder station;
    std::string file = station.wave("take");
    pid_t child = -1;
};

TEST_F(FileQueriesTest, MissingPlainAndFolder) {
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(FileInUse(file));
    EXPECT_FALSE(FileExists(station.wave("missing")));
    EXPECT_FALSE(FileInUse(station.wave("missing")));
    EXPECT_FALSE(FileExists(station.recordings()));
}

TEST_F(FileQueriesTest, ReadersDoNotHoldTheFile) {
    HoldOpenInChild(O_RDONLY);
    const int fd = open(file.c_str(), O_RDONLY);
    EXPECT_FALSE(FileInUse(file));
    close(fd);
}

TEST_F(FileQueriesTest, AWriterInAnotherProcessHoldsIt) {
    HoldOpenInChild(O_WRONLY | O_APPEND);
    EXPECT_TRUE(FileInUse(file));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The child is already reaped, so TearDown must not signal a number the system may have given
    // away again.
    child = -1;
    EXPECT_FALSE(FileInUse(file));
}

// The station's writers lock the file they write; the lock is seen from this process too.
TEST_F(FileQueriesTest, ALockHoldsIt) {
    const int fd = open(file.c_str(), O_RDONLY);
    struct flock lock {};
    // A read lock, because a write lock needs a descriptor open for writing. An OFD lock belongs
    // to the open file, not the process, so it conflicts even within this process and ends with
    // the close.
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    EXPECT_TRUE(FileInUse(file));
    close(fd);
    EXPECT_FALSE(FileInUse(file));
}

TEST_F(FileQueriesTest, AStationWaveWriterHoldsIt) {
    LSoundSink sink = LSNKCreatePCMFile(file, 44100, 2, 16, 0);
    ASSERT_TRUE(sink && !sink->failed());
    EXPECT_TRUE(FileInUse(file));
    sink.reset();
    EXPECT_FALSE(FileInUse(file));
}

} // namespace
