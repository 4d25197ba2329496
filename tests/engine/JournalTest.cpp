/*
 * Checks the station's journal at two levels: one event as a line of text, and the journal file on
 * disk. The line test formats an event, parses the result and compares the fields. The file tests
 * share the journal that TheJournal() returns, so each one opens it on a path in its own folder,
 * writes, and flushes before it looks at the file. Between them they cover appending, rotation, a
 * symbolic link in the journal's place, and lines dropped by a full queue.
 */
#include "engine/Journal.h"

#include "StationFolder.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

LDateTime At(int y, int mo, int d, int h, int mi, int s) {
    LDateTime t = 0;
    DateTimeFromFields(y, mo, d, h, mi, s, t);
    return t;
}

TEST(JournalLineTest, FormatsAndParsesBack) {
    struct Case {
        JournalEvent event;
        const char* text;
    };
    const Case cases[] = {
        {{"play-ended", "News", 0, 1, "frames=48000 end of file"},
         "2026-12-18 19:07:00 2026-12-18T18:07:00Z play-ended file=\"News\" chan=0 dev=1 "
         "frames=48000 end of file"},
        {{"station-started", "", kNoJournalNumber, kNoJournalNumber, ""},
         "2026-12-18 19:07:00 2026-12-18T18:07:00Z station-started"},
        // A name can hold anything the file system allows; it must stay one field of one line.
        {{"refused", "a \"b\"\\c\nd", kNoJournalNumber, 3, "not in the collection"},
         "2026-12-18 19:07:00 2026-12-18T18:07:00Z refused file=\"a \\\"b\\\"\\\\c\\x0Ad\" "
         "dev=3 not in the collection"},
        {{"record-ended", "Morning", 2, kNoJournalNumber, "line\r\nbreak"},
         "2026-12-18 19:07:00 2026-12-18T18:07:00Z record-ended file=\"Morning\" chan=2 "
         "line  break"},
    };
    const LDateTime station = At(2026, 12, 18, 19, 7, 0);
    for (const Case& c : cases) {
        // The third argument supplies the UTC stamp: 3600 seconds before 19:07:00 gives 18:07:00Z,
        // as for a station one hour ahead of UTC.
        const std::string line = FormatJournalLine(c.event, station, station - 3600);
        EXPECT_EQ(line, c.text);
        const auto parsed = ParseJournalLine(line);
        ASSERT_TRUE(parsed) << line;
        EXPECT_EQ(parsed->station, station);
        // The free text is left out of the comparison because formatting changes it: each of the
        // two characters in "\r\n" becomes a blank, so the original cannot come back.
        EXPECT_EQ(parsed->event.kind, c.event.kind);
        EXPECT_EQ(parsed->event.file, c.event.file);
        EXPECT_EQ(parsed->event.channel, c.event.channel);
        EXPECT_EQ(parsed->event.device, c.event.device);
    }
    EXPECT_FALSE(ParseJournalLine("journal lost 3 lines"));
    EXPECT_FALSE(ParseJournalLine(""));
}

class JournalFileTest : public ::testing::Test {
protected:
    // Runs before the folder member is destroyed, so the journal no longer has its file open there
    // when the next test opens another.
    void TearDown() override { TheJournal().Close(); }
    StationFolder folder;
    std::string path() const { return folder.root() + "/journal.log"; }
};

TEST_F(JournalFileTest, AppendsLinesStampedWithTheStationClockAndReadsTheTailBack) {
    // Frozen, so the stamp of each line can be compared to the exact second.
    platform::UseVirtualClock(At(2030, 1, 2, 3, 4, 5), true);
    StationFolder::Write(path(), "earlier line\n");
    Journal& journal = TheJournal();
    ASSERT_TRUE(journal.Open(path(), false));
    for (int i = 0; i < 5; ++i)
        journal.Write("play-started", "F" + std::to_string(i), i % 4, 0, "");
    journal.Flush();
    // The file now holds six lines, and the last three are F2, F3 and F4, oldest first.
    const auto tail = ReadJournalTail(path(), 3);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(ParseJournalLine(tail[2])->event.file, "F4");
    EXPECT_EQ(ParseJournalLine(tail[0])->station, At(2030, 1, 2, 3, 4, 5));
    // Asking for more lines than exist gives them all, and the line from before the opening is
    // still at the front.
    EXPECT_EQ(ReadJournalTail(path(), 50).front(), "earlier line");
    journal.Close();
    journal.Write("lost", "", 0, 0, ""); // after the close: not written, no crash
    EXPECT_EQ(ReadJournalTail(path(), 50).size(), 6u);
}

TEST_F(JournalFileTest, RotatesAtItsLimitKeepingFiveOldFiles) {
    // Six old files' worth: the oldest goes, five stay, each a whole line set.
    const std::string big(Journal::kRotateBytes - 10, 'x');
    // With its line end the file is 9 bytes short of the limit. The two stamps alone are longer
    // than that, so the next line must rotate it.
    StationFolder::Write(path(), big + "\n");
    for (int k = 1; k <= Journal::kKeptFiles; ++k)
        StationFolder::Write(path() + "." + std::to_string(k), "old " + std::to_string(k) + "\n");
    Journal& journal = TheJournal();
    ASSERT_TRUE(journal.Open(path(), false));
    journal.Write("after-rotation", "", kNoJournalNumber, kNoJournalNumber, "");
    journal.Flush();
    EXPECT_EQ(ReadJournalTail(path(), 1).size(), 1u);
    EXPECT_NE(StationFolder::Read(path()).find("after-rotation"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path() + ".1"), big.size() + 1);
    // Each old file moves up one number: "old 1" is now in .2, and "old 5" has been pushed out.
    for (int k = 2; k <= Journal::kKeptFiles; ++k)
        EXPECT_EQ(StationFolder::Read(path() + "." + std::to_string(k)),
                  "old " + std::to_string(k - 1) + "\n");
    EXPECT_FALSE(std::filesystem::exists(path() + "." + std::to_string(Journal::kKeptFiles + 1)));
}

TEST_F(JournalFileTest, NeverWritesThroughALinkPlantedWhereTheJournalGoes) {
    const std::string elsewhere = folder.root() + "/elsewhere";
    StationFolder::Write(elsewhere, "keep\n");
    ASSERT_EQ(::symlink(elsewhere.c_str(), path().c_str()), 0);
    Journal& journal = TheJournal();
    // The refused opening leaves the journal closed, so the write and flush below must do nothing,
    // and above all not reach the link's target.
    EXPECT_FALSE(journal.Open(path(), false));
    journal.Write("play-started", "F", 0, 0, "");
    journal.Flush();
    EXPECT_EQ(StationFolder::Read(elsewhere), "keep\n");
}

TEST_F(JournalFileTest, AFullQueueCostsLinesAndSaysSo) {
    // Past the queue's bound lines are dropped and counted, never waited for: every line is
    // either in the file or in the count.
    Journal& journal = TheJournal();
    ASSERT_TRUE(journal.Open(path(), false));
    for (size_t i = 0; i < Journal::kQueueLines * 4; ++i)
        journal.Write("burst", "", kNoJournalNumber, kNoJournalNumber, std::to_string(i));
    // The count is read only after the flush, when each queued line has been dealt with.
    journal.Flush();
    const uint64_t lost = journal.lostLines();
    size_t written = 0;
    // The limit is twice the number of lines sent, leaving room for lines that report a loss.
    // Those are not of kind "burst" and stay out of the sum.
    for (const std::string& line : ReadJournalTail(path(), Journal::kQueueLines * 8)) {
        const auto parsed = ParseJournalLine(line);
        written += parsed && parsed->event.kind == "burst";
    }
    EXPECT_EQ(written + lost, Journal::kQueueLines * 4);
}

} // namespace
