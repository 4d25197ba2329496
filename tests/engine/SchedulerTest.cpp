#include "engine/Scheduler.h"

#include "StationFolder.h"
#include "engine/AudioCollection.h"
#include "engine/AudioFiles.h"
#include "engine/ScheduleFile.h"
#include "platform/clock/Clock.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

LDateTime At(int y, int mo, int d, int h, int mi, int s) {
    LDateTime v = 0;
    EXPECT_TRUE(DateTimeFromFields(y, mo, d, h, mi, s, v));
    return v;
}

const LDateTime kFriday = At(2024, 3, 8, 0, 0, 0); // 8 March 2024
constexpr LDateTime kDay = 86400;
LDateTime Clock(int h, int m, int s) {
    return kFriday + h * 3600 + m * 60 + s;
}

// Records what the step asks for, each call tagged with the second it was made for.
class FakeActions : public SchedulerActions, public FileChannels {
public:
    std::vector<std::string> calls;
    std::vector<LDateTime> seconds;
    std::function<void()> refresh;
    std::function<void(const std::string&)> remove;

    void StartPlay(const std::string& name, int channel) override {
        Add("play " + name + " #" + std::to_string(channel));
    }
    void StartRecord(const std::string& name, int channel, LDuration duration) override {
        Add("record " + name + " #" + std::to_string(channel) + " " + std::to_string(duration));
    }
    void DeleteAudioFile(const std::string& name) override {
        Add("delete " + name);
        if (remove) remove(name);
    }
    void RefreshFiles() override {
        Add("refresh");
        if (refresh) refresh();
    }
    void StopFileChannels(const std::string& name) override { Add("stop " + name); }
    void ShowSecond(LDateTime second) override {
        for (std::string& c : pending_)
            calls.push_back(c + " @" + std::to_string(second - kFriday));
        pending_.clear();
        seconds.push_back(second);
    }
    void Clear() {
        calls.clear();
        seconds.clear();
    }

private:
    void Add(std::string call) { pending_.push_back(std::move(call)); }
    std::vector<std::string> pending_;
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::UseVirtualClock(kFriday, /*frozen=*/true);
        actions.refresh = [this] { collection.RefreshFiles(table, "", 0); };
        actions.remove = [this](const std::string& name) {
            collection.DeleteAudioFile(name, actions);
        };
    }
    void Schedule(const std::string& name, const std::string& text) {
        StationFolder::Write(station.schedule(name), text);
    }
    // Sets the clock, rebuilds the table, and starts as the station does (last second 0).
    void StartAt(LDateTime now) {
        platform::SetLocalNow(now);
        collection.RefreshFiles(table, "", 0);
        last = 0;
        actions.Clear();
    }
    bool StepAt(LDateTime now) {
        platform::SetLocalNow(now);
        return SchedulerStep(table, last, actions);
    }
    void RunThrough(LDateTime from, LDateTime to) {
        for (LDateTime t = from; t <= to; ++t)
            StepAt(t);
    }

    StationFolder station;
    AudioCollection collection{station.schedules(), station.recordings()};
    DueItemTable table;
    LDateTime last = 0;
    FakeActions actions;
};

std::string Tag(LDateTime t) {
    return " @" + std::to_string(t - kFriday);
}

TEST_F(SchedulerTest, EachItemFiresAtItsSecondsOnly) {
    struct Case {
        const char* item;
        LDateTime until; // stepped second by second from Friday 09:00:00
        std::vector<std::string> calls;
    };
    const std::string tenAm = Tag(Clock(10, 0, 0));
    const Case cases[] = {
        {"type=1\nchan=2\ndate=08/03/24-10:00:00\n", 2 * kDay, {"play x #2" + tenAm}},
        {"type=3\ndate=08/03/24-10:00:00\nduration=1:00:00\n",
         kDay,
         {"record x #-1 36000000" + tenAm}},
        {"type=3\nchan=1\ndate=08/03/24-10:00:00\nduration=0\n", kDay, {"record x #1 0" + tenAm}},
        {"type=5\ndate=08/03/24-10:00:00\n",
         kDay,
         {"delete x" + tenAm, "stop x" + tenAm, "refresh" + tenAm}},
        {"type=2\nchan=257\ntime=10:00:00\n",
         3 * kDay,
         {"play x #1" + tenAm, "play x #1" + Tag(Clock(34, 0, 0)),
          "play x #1" + Tag(Clock(58, 0, 0))}},
        // Weekdays only, from Friday to Monday: Friday and Monday.
        {"type=4\ntime=10:00:00\ndays=62\nduration=0:00:10\n",
         4 * kDay,
         {"record x #-1 100000" + tenAm, "record x #-1 100000" + Tag(Clock(82, 0, 0))}},
        {"type=4\ntime=10:00:00\ndays=65\nduration=0:00:10\n",
         4 * kDay,
         {"record x #-1 100000" + Tag(Clock(34, 0, 0)),
          "record x #-1 100000" + Tag(Clock(58, 0, 0))}},
        {"type=2\ntime=10:00:00\ncommence=08/03/24-00:00:00\nexpire=08/03/24-23:59:59\n",
         3 * kDay,
         {"play x #-1" + tenAm}},
        {"type=2\ntime=10:00:00\ncommence=09/03/24-00:00:00\nexpire=09/03/24-23:59:59\n",
         3 * kDay,
         {"play x #-1" + Tag(Clock(34, 0, 0))}},
        {"type=2\ntime=10:00:00\ncommence=08/03/24-10:00:00\nexpire=08/03/24-10:00:00\n",
         kDay,
         {"play x #-1" + tenAm}},
        {"type=2\ntime=25:00:00\n", 2 * kDay, {}},
        {"type=1\ndate=IMMEDIATE\n", kDay, {}},
        {"type=1\ndate=NEVER\n", kDay, {}},
        {"type=1\ndate=08/03/YY-10:00:00\n", kDay, {}},
        {"type=7\ndate=08/03/24-10:00:00\n", kDay, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        Schedule("x", "[sch0]\n" + std::string(c.item));
        StartAt(Clock(9, 0, 0));
        RunThrough(Clock(9, 0, 0), kFriday + c.until);
        EXPECT_EQ(actions.calls, c.calls);
    }
}

TEST_F(SchedulerTest, OnlyWhatCanStillHappenIsLoaded) {
    Schedule("x", "[sch0]\ntype=2\ntime=10:00:00\nexpire=07/03/24-23:59:59\n"
                  "[sch1]\ntype=1\ndate=08/03/24-08:58:59\n"
                  "[sch2]\ntype=1\ndate=08/03/24-08:59:00\n"
                  "[sch3]\ntype=-1\ndate=08/03/24-12:00:00\n"
                  "[sch4]\ntype=6\n"
                  "[sch5]\ntype=5\ndate=NEVER\n"
                  "[sch6]\ntype=3\nchan=200\ndate=08/03/24-12:00:00\n"
                  "[sch8]\ntype=1\ndate=08/03/24-12:00:00\n");
    StartAt(Clock(9, 0, 0));
    ASSERT_EQ(table.count(), 2);
    EXPECT_EQ(table[0].at, Clock(8, 59, 0));
    EXPECT_EQ(table[1].type, kRecordOnce);
    EXPECT_EQ(table[1].channel, -56); // the low 8 bits, signed
    EXPECT_EQ(table[1].duration, kDefaultRecordDuration);
    EXPECT_EQ(table[2].type, 0); // unused entries are empty
    EXPECT_EQ(collection.scheduleRows().size(), 3u) << "expired items stay listed";
}

TEST_F(SchedulerTest, TableHoldsAtMost1024Entries) {
    std::string text;
    for (int n = 0; n < 256; ++n)
        text += "[sch" + std::to_string(n) + "]\ntype=2\n";
    for (const char* name : {"a", "b", "c", "d", "e"})
        Schedule(name, text);
    const std::string longName(60, 'L');
    Schedule(longName, "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n");
    StartAt(Clock(9, 0, 0));
    EXPECT_EQ(table.count(), DueItemTable::kCapacity);
    Schedule("a", "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n");
    for (const char* name : {"b", "c", "d", "e"})
        std::remove(station.schedule(name).c_str());
    StartAt(Clock(9, 0, 0));
    ASSERT_EQ(table.count(), 2);
    EXPECT_TRUE(table[0].name == longName || table[1].name == longName) << "names kept whole";
}

// The first step replays the minute before the start.
TEST_F(SchedulerTest, FirstStepReplaysTheMinuteBeforeStart) {
    Schedule("x", "[sch0]\ntype=1\ndate=08/03/24-10:00:00\n");
    const std::pair<LDateTime, bool> cases[] = {
        {Clock(10, 0, 30), true},
        {Clock(10, 0, 59), true},
        {Clock(10, 1, 0), false},
        {Clock(10, 1, 30), false},
    };
    for (const auto& [start, fires] : cases) {
        SCOPED_TRACE(start - kFriday);
        StartAt(start);
        EXPECT_TRUE(StepAt(start));
        EXPECT_EQ(actions.calls.size(), fires ? 1u : 0u);
        ASSERT_FALSE(actions.seconds.empty());
        EXPECT_EQ(actions.seconds.front(), start - 59);
        EXPECT_EQ(actions.seconds.back(), start);
        EXPECT_EQ(collection.scheduleRows().size(), 1u);
    }
}

TEST_F(SchedulerTest, GapsUpTo20SecondsAreWalkedLongerOnesReplayOneMinute) {
    Schedule("x", "[sch0]\ntype=1\ndate=08/03/24-10:00:05\n"
                  "[sch1]\ntype=1\ndate=08/03/24-10:00:14\n"
                  "[sch2]\ntype=1\ndate=08/03/24-10:00:36\n"
                  "[sch3]\ntype=1\ndate=08/03/24-10:00:50\n"
                  "[sch4]\ntype=1\ndate=08/03/24-10:01:45\n"
                  "[sch5]\ntype=1\ndate=08/03/24-10:01:30\n");
    StartAt(Clock(10, 0, 0));
    EXPECT_TRUE(StepAt(Clock(10, 0, 0)));
    EXPECT_FALSE(StepAt(Clock(10, 0, 0))) << "same second";
    struct Case {
        LDateTime now, firstSecond;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {Clock(10, 0, 15),
         Clock(10, 0, 1),
         {"play x #-1" + Tag(Clock(10, 0, 5)), "play x #-1" + Tag(Clock(10, 0, 14))}},
        {Clock(10, 0, 35), Clock(10, 0, 16), {}}, // exactly 20 s: walked
        {Clock(10, 2, 0),
         Clock(10, 1, 1),
         {"play x #-1" + Tag(Clock(10, 1, 30)), "play x #-1" + Tag(Clock(10, 1, 45))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now - kFriday);
        actions.Clear();
        EXPECT_TRUE(StepAt(c.now));
        EXPECT_EQ(actions.calls, c.calls);
        ASSERT_EQ(actions.seconds.size(), size_t(c.now - c.firstSecond + 1));
        for (size_t i = 0; i < actions.seconds.size(); ++i)
            EXPECT_EQ(actions.seconds[i], c.firstSecond + LDateTime(i));
        EXPECT_EQ(last, c.now);
    }
}

TEST_F(SchedulerTest, ClockSetBackReplaysFromOneMinuteBeforeNow) {
    Schedule("x", "[sch0]\ntype=2\ntime=10:09:30\n[sch1]\ntype=4\ntime=10:15:00\n");
    StartAt(Clock(10, 8, 0));
    RunThrough(Clock(10, 8, 0), Clock(10, 20, 0));
    EXPECT_EQ(actions.calls.size(), 2u);
    actions.Clear();
    EXPECT_TRUE(StepAt(Clock(10, 10, 0)));
    EXPECT_EQ(actions.seconds.front(), Clock(10, 9, 1));
    RunThrough(Clock(10, 10, 1), Clock(10, 16, 0));
    EXPECT_EQ(actions.calls,
              (std::vector<std::string>{"play x #-1" + Tag(Clock(10, 9, 30)),
                                        "record x #-1 18000000" + Tag(Clock(10, 15, 0))}));
}

TEST_F(SchedulerTest, EntriesOfOneSecondActInTableOrder) {
    Schedule("x", "[sch0]\ntype=1\nchan=0\ndate=08/03/24-10:00:00\n"
                  "[sch1]\ntype=3\nchan=0\ndate=08/03/24-10:00:00\nduration=0:00:01\n"
                  "[sch2]\ntype=2\nchan=0\ntime=10:00:00\n");
    StartAt(Clock(10, 0, 0));
    StepAt(Clock(10, 0, 0));
    const std::string at = Tag(Clock(10, 0, 0));
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"play x #0" + at, "record x #0 10000" + at,
                                                       "play x #0" + at}));
}

DueItem Once(const char* name, int type) {
    DueItem e;
    e.type = uint8_t(type);
    e.name = name;
    e.at = Clock(10, 0, 0);
    return e;
}

// A delete rebuilds the table inside the step; the rest of the second is still done, once.
TEST_F(SchedulerTest, DeleteInsideAStepGoesOnInTheRebuiltTable) {
    struct Case {
        const char* what;
        std::vector<DueItem> before, after;
        std::vector<std::string> calls;
    };
    const DueItem playX = Once("X", kPlayOnce), deleteX = Once("X", kScheduledDelete);
    const DueItem playY = Once("Y", kPlayOnce), recordZ = Once("Z", kRecordOnce);
    DueItem past = Once("P", kPlayOnce);
    past.at = Clock(9, 59, 0);
    const Case cases[] = {
        {"play first", {playX, deleteX}, {}, {"play X #-1", "delete X", "refresh"}},
        {"delete first", {deleteX, playX}, {}, {"delete X", "refresh"}},
        {"other file after", {deleteX, playY}, {playY}, {"delete X", "refresh", "play Y #-1"}},
        {"around",
         {past, playY, deleteX, recordZ},
         {playY, recordZ},
         {"play Y #-1", "delete X", "refresh", "record Z #-1 0"}},
        {"delete failed",
         {deleteX, playY},
         {deleteX, playY},
         {"delete X", "refresh", "play Y #-1"}},
        {"two alike",
         {playY, deleteX, playY},
         {playY, playY},
         {"play Y #-1", "delete X", "refresh", "play Y #-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table.Clear();
        for (const DueItem& e : c.before)
            table.Append(e);
        actions.remove = nullptr;
        actions.refresh = [&] {
            table.Clear();
            for (const DueItem& e : c.after)
                table.Append(e);
        };
        actions.Clear();
        last = Clock(9, 59, 59);
        platform::SetLocalNow(Clock(10, 0, 0));
        EXPECT_TRUE(SchedulerStep(table, last, actions));
        std::vector<std::string> expected;
        for (const std::string& call : c.calls)
            expected.push_back(call + Tag(Clock(10, 0, 0)));
        EXPECT_EQ(actions.calls, expected);
    }
}

TEST_F(SchedulerTest, ScheduledDeleteRemovesThePairAndRebuilds) {
    Schedule("X", "[sch0]\ntype=5\ndate=08/03/24-10:00:00\n"
                  "[sch1]\ntype=1\ndate=08/03/24-10:00:00\n");
    StationFolder::Write(station.wave("X"), "RIFF");
    Schedule("Y", "[sch0]\ntype=1\nchan=3\ndate=08/03/24-10:00:00\n");
    StartAt(Clock(10, 0, 0));
    StepAt(Clock(10, 0, 0));
    const std::string at = Tag(Clock(10, 0, 0));
    const std::vector<std::string> playY{"play Y #3" + at};
    const std::vector<std::string> deleteX{"delete X" + at, "stop X" + at, "refresh" + at};
    std::vector<std::string> yFirst = playY, xFirst = deleteX;
    yFirst.insert(yFirst.end(), deleteX.begin(), deleteX.end());
    xFirst.insert(xFirst.end(), playY.begin(), playY.end());
    EXPECT_TRUE(actions.calls == yFirst || actions.calls == xFirst)
        << testing::PrintToString(actions.calls);
    EXPECT_FALSE(FileExists(station.schedule("X")));
    EXPECT_FALSE(FileExists(station.wave("X")));
    EXPECT_EQ(collection.files(), std::vector<std::string>{"Y"});
    EXPECT_EQ(table.count(), 1);
}

} // namespace
