/*
 * Runs AudioCollection against real files: a test writes schedules and waves into a StationFolder,
 * calls RefreshFiles with a DueItemTable, then compares the collection's names, rows and selection
 * and the table's entries. A change on disk shows up only after the next RefreshFiles. The names
 * cover the whole folder, the schedule rows just the selected file, and the table the items of all
 * listed files that can still come due. The virtual clock is frozen at 09:00 on 8 March 2024, so
 * which items are past does not depend on how long a test runs.
 */
#include "engine/AudioCollection.h"

#include "StationFolder.h"
#include "engine/AudioFiles.h"
#include "platform/clock/Clock.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using Names = std::vector<std::string>;

std::vector<int> DueAt(const DueItemTable& table, LDateTime t) {
    std::vector<int> due;
    table.DueAt(t, due);
    return due;
}

// The fixture is itself the FileChannels that DeleteAudioFile is given, so a test can pass *this
// and read back from `stopped` which names were asked for, in call order.
class AudioCollectionTest : public ::testing::Test, public FileChannels {
protected:
    void SetUp() override {
        // With this order "08/03/24" in the schedule texts reads as 8 March, the day the clock is
        // set to. The setting is not tied to the fixture object, so TearDown has to set it again.
        SetLocaleDateOrderForTest(1);
        LDateTime now = 0;
        ASSERT_TRUE(DateTimeFromFields(2024, 3, 8, 9, 0, 0, now));
        platform::UseVirtualClock(now, /*frozen=*/true);
    }
    void TearDown() override { SetLocaleDateOrderForTest(-1); }
    void StopFileChannels(const std::string& name) override { stopped.push_back(name); }
    // The default text has a section but no items: the file is listed and adds nothing to the due
    // table.
    void Schedule(const std::string& name, const std::string& text = "[file]\n") {
        StationFolder::Write(station.schedule(name), text);
    }
    // Item numbers in row order. Rows are sorted by their text, so this need not be ascending.
    std::vector<int> RowItems() const {
        std::vector<int> items;
        for (const ScheduleRow& r : collection.scheduleRows())
            items.push_back(r.item);
        return items;
    }
    // Gives the item number, not the row index, of the first selected row, or -1 when no row is
    // selected.
    int SelectedRowItem() const {
        for (const ScheduleRow& r : collection.scheduleRows())
            if (r.selected) return r.item;
        return -1;
    }

    // Has to stay ahead of `collection`, whose initializer calls it: members are built in the
    // order they are declared.
    StationFolder station;
    AudioCollection collection{station.schedules(), station.recordings()};
    DueItemTable table;
    Names stopped;
};

TEST_F(AudioCollectionTest, ListsExactlyTheScheduleFilesSorted) {
    Schedule("B");
    Schedule("a");
    // Only the last extension is cut off, so the dot inside the name stays in "Zed.take".
    Schedule("Zed.take");
    // A wave without a schedule is no entry, which is why looking for "c" below gives -1.
    StationFolder::Write(station.wave("c"), "RIFF");
    StationFolder::Write(station.schedules() + "notes.txt", "");
    // Three near misses: no dot before the extension, no name before it, and a folder instead of a
    // file.
    StationFolder::Write(station.schedules() + "ksf", "");
    StationFolder::Write(station.schedules() + ".ksf", "");
    std::filesystem::create_directory(station.schedules() + "folder.ksf");
    collection.RefreshFiles(table, "", 0);
    // Sorted without regard to letter case; by byte value "B" and "Zed.take" would come before
    // "a".
    EXPECT_EQ(collection.files(), (Names{"a", "B", "Zed.take"}));
    EXPECT_EQ(collection.FirstSelectedFile(), 0);
    EXPECT_EQ(collection.SelectedScheduleFile(), station.schedule("a"));
    EXPECT_EQ(collection.FindFileIgnoringCase("b"), 1);
    EXPECT_EQ(collection.FindFileIgnoringCase("c"), -1);
}

TEST_F(AudioCollectionTest, EmptyOrMissingFolderGivesAnEmptyCollection) {
    // The first folder exists and holds no files, the second does not exist; both must give the
    // same empty result.
    for (const std::string& folder : {station.schedules(), station.root() + "/none/"}) {
        AudioCollection empty(folder, station.recordings());
        table.Clear();
        // The fallback to row 0 needs a row to fall back to: with none, asking for "x" leaves the
        // selection at -1.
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
    // The name must match whole and in letter case: "beta" does not find "Beta" in row 1, nor does
    // the prefix "Bet", so both fall back to row 0.
    const std::pair<const char*, int> cases[] = {{"", 0},     {"Beta", 1}, {"beta two", 2},
                                                 {"beta", 0}, {"Bet", 0},  {"gamma", 0}};
    for (const auto& [name, row] : cases) {
        collection.RefreshFiles(table, name, 0);
        EXPECT_EQ(collection.FirstSelectedFile(), row) << name;
    }
    // The last case left row 0 selected. Rows 2 and 1 are then selected in that order, and the
    // answer is the lowest row, 1, not the one set first.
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
        // Entries in the due table, which can be fewer or more than the rows shown.
        int dueCount;
    };
    // Rows and due items follow different rules. Without sch1, sch2 is never reached: one row, one
    // entry. Type -1 keeps its number without ending the list, and of the two items after it the
    // one at 07:00 is already past, leaving one entry. Type 9 ends the rows at item 0, yet sch2
    // still reaches the table, so one row stands beside two entries. A NEVER item has a row but no
    // entry.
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
        // The last argument is an item number, not a row: in the last case item 0 is asked for and
        // sits in row 2.
        collection.RefreshFiles(table, "f", c.rows.back());
        EXPECT_EQ(RowItems(), c.rows);
        EXPECT_EQ(SelectedRowItem(), c.rows.back());
        EXPECT_EQ(table.count(), c.dueCount);
        // No item is numbered -1, so the rows are rebuilt with none selected.
        collection.RefreshSchedule(-1);
        EXPECT_EQ(SelectedRowItem(), -1);
    }
    // Still the rows of the last case. The undated text begins with a space, which sorts before
    // any digit.
    const std::vector<ScheduleRow>& rows = collection.scheduleRows();
    ASSERT_EQ(rows.size(), 3u);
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

    collection.DeleteAudioFile("Old", *this);
    collection.DeleteAudioFile("only schedule", *this);
    collection.DeleteAudioFile("never was", *this);
    // The stop is asked for by name, whether or not a wave or even a schedule of that name exists.
    EXPECT_EQ(stopped, (Names{"Old", "only schedule", "never was"}));
    EXPECT_FALSE(FileExists(station.schedule("Old")));
    EXPECT_FALSE(FileExists(station.wave("Old")));

    collection.RefreshFiles(table, "", 0);
    EXPECT_EQ(collection.files(), Names{"keep"});
    EXPECT_EQ(collection.FirstSelectedFile(), 0);
    EXPECT_EQ(table.count(), 0);
    // Reading index 0 of an empty table is allowed and gives a blank entry, with no trace of the
    // deleted item.
    EXPECT_EQ(table[0].type, 0);
    EXPECT_EQ(table[0].name, "");
}

// Files copied from another system spell the extension as they like; names that differ only in
// letter case are one file to the station, so one of them is taken and the others are named.
TEST_F(AudioCollectionTest, TakesSchedulesSpelledInAnyCaseOncePerName) {
    const std::string soon = "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n";
    // The texts show which spelling was read: DUP.ksf and same.ksf have no items, so a count of 2
    // means that only Loud and mixed added one each. Taking Dup.KSF instead would make it 3. The
    // set needs a file system that tells letter case apart.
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
    // The lower-case extension wins here, although "same.KSF" comes first by byte value.
    EXPECT_EQ(collection.ScheduleFile("same"), station.schedules() + "same.ksf");
    EXPECT_EQ(RowItems(), std::vector<int>{0});
    for (const char* left : {"dup.ksf left out", "Dup.KSF left out", "same.KSF left out"})
        EXPECT_NE(said.find(left), std::string::npos) << left << " in: " << said;
    // An upper-case extension alone is no reason for a message; only a clash of names is.
    EXPECT_EQ(said.find("Loud"), std::string::npos) << said;

    testing::internal::CaptureStderr();
    collection.RefreshFiles(table, "", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "said once";

    collection.DeleteAudioFile("Loud", *this);
    EXPECT_FALSE(FileExists(station.schedules() + "Loud.KSF"));
    collection.DeleteAudioFile("DUP", *this);
    // What this scan prints is not checked, so it is captured and dropped.
    testing::internal::CaptureStderr();
    collection.RefreshFiles(table, "", 0);
    testing::internal::GetCapturedStderr();
    // Deleting "DUP" removed that one spelling. Of the two left, dup.ksf is taken ahead of
    // Dup.KSF.
    EXPECT_EQ(collection.files(), (Names{"dup", "mixed", "same"})) << "the other spelling now";
}

// A rescan takes over the items of the files unchanged since the scan before (one stat a file)
// and reads the others: whatever changed in between, it gives what a first scan of the folder
// gives, entry for entry, with the same count of items left out.
TEST_F(AudioCollectionTest, ARescanGivesWhatAFirstScanGivesWhateverChanged) {
    LDateTime nine = 0;
    ASSERT_TRUE(DateTimeFromFields(2024, 3, 8, 9, 0, 0, nine));
    // Once items due in 30 s, past, never, of an unknown type; regular items expiring later
    // and in 30 s.
    const std::string a = "[file]\n[sch0]\ntype=1\ndate=08/03/24-09:00:30\n"
                          "[sch1]\ntype=3\ndate=08/03/24-08:58:00\nduration=0:01:00\n"
                          "[sch2]\ntype=1\ndate=NEVER\n[sch3]\ntype=9\n"
                          "[sch4]\ntype=2\ntime=10:00:00\nchan=2\n";
    const std::string b = "[sch0]\ntype=4\ntime=06:00:00\ndays=62\nexpire=08/03/24-09:00:30\n"
                          "[sch1]\ntype=5\ndate=08/03/24-12:00:00\n";
    // Lets the files age past the file clock's tick, so that their stamps can be trusted.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    // Rewrites the file in place at the same size and gives it its modification time back.
    const auto rewriteKeepingTime = [](const std::string& path, const std::string& text) {
        // Keeping size and modification time takes away the two easiest signs of a change. The
        // change time still moves, as utimensat cannot set it back.
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        ASSERT_EQ(size_t(st.st_size), text.size());
        {
            // Opening for both reading and writing does not truncate, so the same file is
            // overwritten in place. The inner block closes the stream before the times are
            // restored; a later flush would stamp the file anew.
            std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
            out << text;
        }
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    std::string b2 = b;
    // Five characters for five, so b2 is as long as b, which rewriteKeepingTime insists on; a2 is
    // made from a the same way.
    b2.replace(b2.find("12:00"), 5, "13:00");
    std::string a2 = a;
    a2.replace(a2.find("10:00"), 5, "11:00");
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The steps run in order on one collection and one table, each starting from the files, clock
    // and table the one before left. Moving or removing a step changes what the later ones test.
    const Step steps[] = {
        {"the first scan",
         [&] {
             Schedule("a", a);
             Schedule("b", b);
             Schedule("c");
             settle();
         }},
        {"nothing changed", [] {}},
        {"a file rewritten at the same size, its time set back",
         [&] { rewriteKeepingTime(station.schedule("b"), b2); }},
        {"a file read just after it was written, then rewritten within the same tick",
         [&] {
             Schedule("racy", a);
             // This scan reads "racy" while its stamp is still fresh. The rewrite follows at once,
             // and the loop's own scan must notice it although size and modification time are the
             // same.
             collection.RefreshFiles(table, "", 0);
             rewriteKeepingTime(station.schedule("racy"), a2);
         }},
        {"a file replaced by another of the same size",
         [&] {
             settle();
             // The rename puts a different file under the name "a", with the same length as the
             // old one.
             StationFolder::Write(station.schedule("new"), a2);
             std::filesystem::rename(station.schedule("new"), station.schedule("a"));
         }},
        {"files added, removed, renamed",
         [&] {
             Schedule("d", b);
             std::filesystem::remove(station.schedule("c"));
             std::filesystem::rename(station.schedule("b"), station.schedule("B"));
         }},
        {"the clock moved on past items", [&] { platform::UseVirtualClock(nine + 120, true); }},
        {"the clock went back", [&] { platform::UseVirtualClock(nine, true); }},
        {"the scheduler keeps an hour before", [&] { table.KeepFrom(nine - 3600); }},
        {"the table changed by another",
         [&] {
             // An entry that comes from no schedule file. The next scan must drop it, not build on
             // the table as it finds it.
             DueItem other;
             other.type = 1;
             other.at = nine + 10;
             other.name = "other";
             table.Append(other);
         }},
        {"a file changed, then scanned into another table",
         [&] {
             settle();
             Schedule("d", b2);
             settle();
             // Scanning into a second table makes `table` out of date while the collection already
             // knows the new "d". The loop's scan into `table` must still deliver the items of d,
             // unchanged since the last scan.
             DueItemTable other;
             other.KeepFrom(table.keepFrom());
             collection.RefreshFiles(other, "", 0);
         }},
        {"nothing changed again", [] {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        collection.RefreshFiles(table, "", 0);
        // A new collection has nothing to take over and reads every file, so its result is the
        // yardstick for the rescan.
        AudioCollection first(station.schedules(), station.recordings());
        DueItemTable firstTable;
        // Both tables need the same limit, or they could rightly differ in which past items they
        // keep.
        firstTable.KeepFrom(table.keepFrom());
        first.RefreshFiles(firstTable, "", 0);
        EXPECT_EQ(collection.files(), first.files());
        // Fatal on a mismatch, because the loop below uses the same index in both tables.
        ASSERT_EQ(table.count(), firstTable.count());
        for (int i = 0; i < table.count(); ++i)
            EXPECT_EQ(table[i], firstTable[i]) << "entry " << i << " of " << table[i].name;
        EXPECT_EQ(collection.itemsLeftOut().past, first.itemsLeftOut().past);
        EXPECT_EQ(collection.itemsLeftOut().never, first.itemsLeftOut().never);
        EXPECT_EQ(collection.itemsLeftOut().unknownType, first.itemsLeftOut().unknownType);
        // 09:00:30, when the first item of "a" is due, then 19:00 on the same day and on the next,
        // both after the expiry in "b".
        for (LDateTime t : {nine + 30, nine + 36000, nine + 10 * 3600 + 86400})
            EXPECT_EQ(DueAt(table, t), DueAt(firstTable, t)) << t - nine;
    }
}

// The process's address space in kB, the same quantity RLIMIT_AS limits. Skipping the 7 characters
// of "VmSize:" leaves atol the blanks, the number and a unit it stops at; -1 means the line was
// not found.
long VmSizeKb() {
    std::ifstream in("/proc/self/status");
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
        // A pattern for what the child process writes to stderr; "^$" demands that it writes
        // nothing.
        const char* said;
    };
    const Case cases[] = {
        {"room for four times the file", 256, "^$"},
        {"room for half the file", 32,
         "huge.ksf: its schedule is left out: there is not enough memory to read it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT_EXIT runs this in a child process, so the limit does not touch the tests that
        // follow.
        const auto scan = [&] {
            // Measured just before the scan, so the room counts from what the child already holds:
            // kB plus MiB * 1024 gives kB, and the outer * 1024 gives bytes.
            const rlimit limit{rlim_t(VmSizeKb() + c.roomMiB * 1024) * 1024, RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &limit);
            collection.RefreshFiles(table, "", 0);
            // The huge file keeps its place in the list in both cases; only its schedule may be
            // missing. Blank lines hold no items, so the single entry is always that of "small".
            const bool ok = collection.files() == Names{"huge", "small"} && table.count() == 1 &&
                            table[0].name == "small";
            // _exit flushes no streams and runs no exit handlers, so the message is pushed out by
            // hand first.
            std::fflush(stderr);
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scan(), ::testing::ExitedWithCode(0), c.said);
    }
}

} // namespace
