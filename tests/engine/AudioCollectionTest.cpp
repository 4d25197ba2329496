/*
 * Runs the station's file list against real schedule files in a fresh folder. Each refresh reads
 * the folder, selects a file and one of its schedule items, and fills the table of due items,
 * which the tests read together with the list and the rows. The clock stands still at 9:00 on 8
 * March 2024, so whether an item is still due does not depend on when the tests run. Deleting goes
 * through the fixture itself, which takes the place of the channels and notes which names it was
 * told to stop.
 */
#include "engine/AudioCollection.h"

#include "StationFolder.h"
#include "engine/AudioFiles.h"
#include "platform/clock/Clock.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

using Names = std::vector<std::string>;

class AudioCollectionTest : public ::testing::Test, public FileChannels {
protected:
    void SetUp() override {
        // Order 1 reads 08/03/24 with the day first, which makes it the day of the frozen clock
        // below; read month first it would be 3 August.
        SetLocaleDateOrderForTest(1);
        LDateTime now = 0;
        ASSERT_TRUE(DateTimeFromFields(2024, 3, 8, 9, 0, 0, now));
        platform::UseVirtualClock(now, /*frozen=*/true);
    }
    // The date order is held outside the fixture, so it is put back for the tests that follow.
    void TearDown() override { SetLocaleDateOrderForTest(-1); }
    void StopFileChannels(const std::string& name) override { stopped.push_back(name); }
    void Schedule(const std::string& name, const std::string& text = "[file]\n") {
        StationFolder::Write(station.schedule(name), text);
    }
    // Item numbers from top to bottom as displayed; these differ from the order in the file once
    // the rows are sorted.
    std::vector<int> RowItems() const {
        std::vector<int> items;
        for (const ScheduleRow& r : collection.scheduleRows())
            items.push_back(r.item);
        return items;
    }
    int SelectedRowItem() const {
        for (const ScheduleRow& r : collection.scheduleRows())
            if (r.selected) return r.item;
        return -1;
    }

    // Must stay above the collection, whose initializer takes its folders from here; members are
    // built in the order they are declared.
    StationFolder station;
    AudioCollection collection{station.schedules(), station.recordings()};
    DueItemTable table;
    Names stopped;
};

// Only the last extension is cut off, so "Zed.take.ksf" is listed as "Zed.take". A wave without a
// schedule, a file with no name before ".ksf" and a folder with a fitting name all stay out.
TEST_F(AudioCollectionTest, ListsExactlyTheScheduleFilesSorted) {
    Schedule("B");
    Schedule("a");
    Schedule("Zed.take");
    StationFolder::Write(station.wave("c"), "RIFF");
    StationFolder::Write(station.schedules() + "notes.txt", "");
    StationFolder::Write(station.schedules() + "ksf", "");
    StationFolder::Write(station.schedules() + ".ksf", "");
    std::filesystem::create_directory(station.schedules() + "folder.ksf");
    collection.RefreshFiles(table, "", 0);
    EXPECT_EQ(collection.files(), (Names{"a", "B", "Zed.take"}));
    EXPECT_EQ(collection.FirstSelectedFile(), 0);
    EXPECT_EQ(collection.SelectedScheduleFile(), station.schedule("a"));
    EXPECT_EQ(collection.FindFileIgnoringCase("b"), 1);
    EXPECT_EQ(collection.FindFileIgnoringCase("c"), -1);
}

// With no files there is no row zero to fall back on, so the selection is -1 and the path is
// empty, even though a name was asked for.
TEST_F(AudioCollectionTest, EmptyOrMissingFolderGivesAnEmptyCollection) {
    for (const std::string& folder : {station.schedules(), station.root() + "/none/"}) {
        AudioCollection empty(folder, station.recordings());
        table.Clear();
        empty.RefreshFiles(table, "x", 0);
        EXPECT_TRUE(empty.files().empty());
        EXPECT_TRUE(empty.scheduleRows().empty());
        EXPECT_EQ(empty.FirstSelectedFile(), -1);
        EXPECT_EQ(empty.SelectedScheduleFile(), "");
        EXPECT_EQ(table.count(), 0);
    }
}

TEST_F(AudioCollectionTest, RefreshSelectsTheExactNameOrRowZero) {
    Schedule("alpha");
    Schedule("Beta");
    Schedule("beta two");
    // The rows are alpha 0, Beta 1, beta two 2. "beta" differs from "Beta" in case and "Bet" is
    // only a beginning, so both fall back to row 0, unlike a lookup with FindFileIgnoringCase.
    const std::pair<const char*, int> cases[] = {{"", 0},     {"Beta", 1}, {"beta two", 2},
                                                 {"beta", 0}, {"Bet", 0},  {"gamma", 0}};
    for (const auto& [name, row] : cases) {
        collection.RefreshFiles(table, name, 0);
        EXPECT_EQ(collection.FirstSelectedFile(), row) << name;
    }
    // The last refresh left row 0 selected, so it is cleared first. Row 2 is then selected before
    // row 1, yet the answer is 1: rows are searched from the top, whatever the order of selecting.
    collection.SetFileSelected(0, false);
    collection.SetFileSelected(2, true);
    collection.SetFileSelected(1, true);
    EXPECT_EQ(collection.FirstSelectedFile(), 1);
    EXPECT_EQ(collection.SelectedScheduleFile(), station.schedule("Beta"));
}

TEST_F(AudioCollectionTest, ScheduleRowsFollowTheNumberingRulesAndSortByText) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<int> rows; // item numbers in row order
        int dueCount;
    };
    // Rows and due items are counted apart. In the third case type 9 stops the rows after item 0,
    // while item 2 still reaches the table, giving one row but two due items. In the last, the
    // NEVER item has a row but is not due.
    const Case cases[] = {
        {"gap ends the items",
         "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n[sch2]\ntype=1\ndate=08/03/24-12:00:00\n",
         {0},
         1},
        {"retired is passed over",
         "[sch0]\ntype=-1\n[sch1]\ntype=2\ntime=08:00:00\n[sch2]\ntype=5\ndate=08/03/24-07:00:00\n",
         {2, 1},
         1},
        {"unknown type ends the list, not the loading",
         "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n[sch1]\ntype=9\n"
         "[sch2]\ntype=1\ndate=08/03/24-11:00:00\n",
         {0},
         2},
        {"undated rows first",
         "[sch0]\ntype=2\ntime=23:00:00\n[sch1]\ntype=1\ndate=NEVER\n[sch2]\ntype=2\n"
         "time=01:00:00\n",
         {1, 2, 0},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Schedule("f", c.text);
        // The last argument is the item number to select, not its row: in the second case item 1
        // is selected although it stands in row 1 below item 2.
        collection.RefreshFiles(table, "f", c.rows.back());
        EXPECT_EQ(RowItems(), c.rows);
        EXPECT_EQ(SelectedRowItem(), c.rows.back());
        EXPECT_EQ(table.count(), c.dueCount);
        collection.RefreshSchedule(-1);
        EXPECT_EQ(SelectedRowItem(), -1);
    }
    // These are the rows of the last case in the table above, so a case added after it would
    // change what is checked here.
    const std::vector<ScheduleRow>& rows = collection.scheduleRows();
    ASSERT_EQ(rows.size(), 3u);
    // The time is missing but the space after it stays, and a space sorts before any digit; that
    // is what puts undated rows on top.
    EXPECT_EQ(rows[0].text, " Play file on NEVER");
    EXPECT_EQ(rows[1].text, "01:00:00 Play file on SMTWTFS");
}

TEST_F(AudioCollectionTest, DeleteRemovesThePairAfterStoppingItsChannels) {
    Schedule("keep");
    Schedule("Old", "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n");
    StationFolder::Write(station.wave("Old"), "RIFF");
    Schedule("only schedule");
    collection.RefreshFiles(table, "Old", 0);
    ASSERT_EQ(collection.FirstSelectedFile(), 1);
    ASSERT_EQ(table.count(), 1);

    // The three names cover a full pair, a schedule without a wave and a name with no files.
    // Channels are told to stop for each of them, found or not.
    collection.DeleteAudioFile("Old", *this);
    collection.DeleteAudioFile("only schedule", *this);
    collection.DeleteAudioFile("never was", *this);
    EXPECT_EQ(stopped, (Names{"Old", "only schedule", "never was"}));
    EXPECT_FALSE(FileExists(station.schedule("Old")));
    EXPECT_FALSE(FileExists(station.wave("Old")));

    collection.RefreshFiles(table, "", 0);
    EXPECT_EQ(collection.files(), Names{"keep"});
    EXPECT_EQ(collection.FirstSelectedFile(), 0);
    EXPECT_EQ(table.count(), 0);
    // Slot 0 held the item of "Old"; it must be blank again, not merely outside the count.
    EXPECT_EQ(table[0].type, 0);
    EXPECT_EQ(table[0].name, "");
}

// Files copied from another system spell the extension as they like; names that differ only in
// letter case are one file to the station, so one of them is taken and the others are named.
TEST_F(AudioCollectionTest, TakesSchedulesSpelledInAnyCaseOncePerName) {
    const std::string soon = "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n";
    // Five of these seven files carry an item, but the spellings taken for "dup" and "same" carry
    // none. A count of 2 therefore shows that nothing was loaded from a file left out.
    const std::pair<const char*, std::string> files[] = {
        {"Loud.KSF", soon}, {"mixed.Ksf", soon}, {"dup.ksf", soon},        {"DUP.ksf", "[file]\n"},
        {"Dup.KSF", soon},  {"same.KSF", soon},  {"same.ksf", "[file]\n"},
    };
    for (const auto& [file, text] : files)
        StationFolder::Write(station.schedules() + file, text);

    testing::internal::CaptureStderr();
    collection.RefreshFiles(table, "Loud", 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(collection.files(), (Names{"DUP", "Loud", "mixed", "same"}));
    EXPECT_EQ(table.count(), 2) << "the items of Loud.KSF and mixed.Ksf";
    EXPECT_EQ(collection.ScheduleFile("Loud"), station.schedules() + "Loud.KSF");
    EXPECT_EQ(collection.ScheduleFile("same"), station.schedules() + "same.ksf");
    EXPECT_EQ(RowItems(), std::vector<int>{0});
    for (const char* left : {"dup.ksf left out", "Dup.KSF left out", "same.KSF left out"})
        EXPECT_NE(said.find(left), std::string::npos) << left << " in: " << said;
    EXPECT_EQ(said.find("Loud"), std::string::npos) << said;

    testing::internal::CaptureStderr();
    collection.RefreshFiles(table, "", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "said once";

    // The file on disk ends in ".KSF", so deleting has to use the spelling found by the scan and
    // not one built from the name.
    collection.DeleteAudioFile("Loud", *this);
    EXPECT_FALSE(FileExists(station.schedules() + "Loud.KSF"));
    collection.DeleteAudioFile("DUP", *this);
    // Captured only to keep the output quiet; what is said after a deletion is not checked.
    testing::internal::CaptureStderr();
    collection.RefreshFiles(table, "", 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(collection.files(), (Names{"dup", "mixed", "same"})) << "the other spelling now";
}

long VmSizeKb() {
    std::ifstream in("/proc/self/status");
    // The 7 skips the label "VmSize:"; atol then passes over the blanks and stops at the unit.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

// A schedule file of 64 MiB of blank lines beside an ordinary one, scanned with the address
// space limited to what the process holds plus the given room: with room for a few times the
// file it is read; with less it is left out with a message. Never a crash, and the ordinary
// file's item is loaded either way.
TEST_F(AudioCollectionTest, AHugeScheduleFileCostsAFewTimesItsBytesOrIsLeftOut) {
    constexpr size_t kHuge = size_t(64) << 20;
    {
        std::ofstream out(station.schedule("huge"), std::ios::binary);
        const std::string lines(1 << 20, '\n');
        for (size_t i = 0; i < kHuge / lines.size(); ++i)
            out << lines;
    }
    Schedule("small", "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n");
    struct Case {
        const char* what;
        long roomMiB;
        const char* said;
    };
    const Case cases[] = {
        {"room for four times the file", 256, "^$"},
        {"room for half the file", 32,
         "huge.ksf: its schedule is left out: there is not enough memory to read it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs in the child process that EXPECT_EXIT starts, so neither the memory limit nor the
        // exit touches the remaining tests.
        const auto scan = [&] {
            // The limit is in bytes and the size in kB: a process holding 200000 kB with 32 MiB of
            // room gets (200000 + 32768) * 1024.
            const rlimit limit{rlim_t(VmSizeKb() + c.roomMiB * 1024) * 1024, RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &limit);
            collection.RefreshFiles(table, "", 0);
            // "huge" is listed in both cases; running short of memory costs it its schedule, not
            // its place in the collection.
            const bool ok = collection.files() == Names{"huge", "small"} && table.count() == 1 &&
                            table[0].name == "small";
            // _exit does not flush stdio, and the message is matched against what the child wrote
            // to stderr.
            std::fflush(stderr);
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scan(), ::testing::ExitedWithCode(0), c.said);
    }
}

} // namespace
