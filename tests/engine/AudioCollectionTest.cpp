#include "engine/AudioCollection.h"

#include "StationFolder.h"
#include "engine/AudioFiles.h"
#include "platform/clock/Clock.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

class AudioCollectionTest : public ::testing::Test, public FileChannels {
protected:
    void SetUp() override {
        SetLocaleDateOrderForTest(1);
        LDateTime now = 0;
        ASSERT_TRUE(DateTimeFromFields(2024, 3, 8, 9, 0, 0, now));
        platform::UseVirtualClock(now, /*frozen=*/true);
    }
    void TearDown() override { SetLocaleDateOrderForTest(-1); }
    void StopFileChannels(const std::string& name) override { stopped.push_back(name); }
    void Schedule(const std::string& name, const std::string& text = "[file]\n") {
        StationFolder::Write(station.schedule(name), text);
    }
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

    StationFolder station;
    AudioCollection collection{station.schedules(), station.recordings()};
    DueItemTable table;
    Names stopped;
};

TEST_F(AudioCollectionTest, ListsExactlyTheScheduleFilesSorted) {
    Schedule("B");
    Schedule("a");
    Schedule("Zed.take");
    StationFolder::Write(station.wave("c"), "RIFF");
    StationFolder::Write(station.schedules() + "notes.txt", "");
    StationFolder::Write(station.schedules() + "upper.KSF", "");
    StationFolder::Write(station.schedules() + ".ksf", "");
    std::filesystem::create_directory(station.schedules() + "folder.ksf");
    collection.RefreshFiles(table, "", 0);
    EXPECT_EQ(collection.files(), (Names{"a", "B", "Zed.take"}));
    EXPECT_EQ(collection.FirstSelectedFile(), 0);
    EXPECT_EQ(collection.SelectedScheduleFile(), station.schedule("a"));
    EXPECT_EQ(collection.FindFileIgnoringCase("b"), 1);
    EXPECT_EQ(collection.FindFileIgnoringCase("c"), -1);
}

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
    const std::pair<const char*, int> cases[] = {{"", 0},     {"Beta", 1}, {"beta two", 2},
                                                 {"beta", 0}, {"Bet", 0},  {"gamma", 0}};
    for (const auto& [name, row] : cases) {
        collection.RefreshFiles(table, name, 0);
        EXPECT_EQ(collection.FirstSelectedFile(), row) << name;
    }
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
        collection.RefreshFiles(table, "f", c.rows.back());
        EXPECT_EQ(RowItems(), c.rows);
        EXPECT_EQ(SelectedRowItem(), c.rows.back());
        EXPECT_EQ(table.count(), c.dueCount);
        collection.RefreshSchedule(-1);
        EXPECT_EQ(SelectedRowItem(), -1);
    }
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
    EXPECT_EQ(stopped, (Names{"Old", "only schedule", "never was"}));
    EXPECT_FALSE(FileExists(station.schedule("Old")));
    EXPECT_FALSE(FileExists(station.wave("Old")));

    collection.RefreshFiles(table, "", 0);
    EXPECT_EQ(collection.files(), Names{"keep"});
    EXPECT_EQ(collection.FirstSelectedFile(), 0);
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table[0].type, 0);
    EXPECT_EQ(table[0].name, "");
}

} // namespace
