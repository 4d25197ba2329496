#include "engine/Scheduler.h"

#include "StationFolder.h"
#include "config/ProfileValues.h"
#include "engine/AudioCollection.h"
#include "engine/AudioFiles.h"
#include "engine/ScheduleFile.h"
#include "platform/clock/Clock.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace {

LDateTime At(int y, int mo, int d, int h, int mi, int s) {
    LDateTime v = 0;
    EXPECT_TRUE(DateTimeFromFields(y, mo, d, h, mi, s, v));
    return v;
}

// Runs a test in the given time zone (the virtual clock converts through it), and puts the
// process's zone back afterwards.
class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneForTest() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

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
    std::vector<LDateTime> acting;
    struct PassedOver {
        LDateTime after, upTo;
        bool clockStep;
        bool operator==(const PassedOver&) const = default;
    };
    std::vector<PassedOver> passedOver; // for the journal
    std::optional<int> interruptAfter;
    int started = 0; // actions asked for
    bool knowsChannels = false;
    std::array<std::string, 4> recordingBefore; // what the record channels record at first
    std::vector<std::string> replaced;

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
    void ActingOn(LDateTime second) override { acting.push_back(second); }
    void SecondsPassedOver(LDateTime after, LDateTime upTo, bool clockStep) override {
        passedOver.push_back({after, upTo, clockStep});
    }
    std::vector<int64_t> clockSteps; // for the journal
    void ClockStepped(int64_t bySeconds, LDateTime) override { clockSteps.push_back(bySeconds); }
    bool StepInterrupted() override { return interruptAfter && started >= *interruptAfter; }
    // When told: channels 0...3 as they are, the default channel 0 for the rest.
    int PlayChannelFor(int channel) override {
        if (!knowsChannels) return -1;
        return channel >= 0 && channel < 4 ? channel : 0;
    }
    int RecordChannelFor(int channel) override { return PlayChannelFor(channel); }
    std::string RecordingOn(int c) override { return recordingBefore[size_t(c)]; }
    void StartReplaced(const DueItem& item, const DueItem& by) override {
        replaced.push_back(item.name.str() + " by " + by.name.str());
    }
    void ShowSecond(LDateTime second) override {
        for (std::string& c : pending_)
            calls.push_back(c + " @" + std::to_string(second - kFriday));
        pending_.clear();
        seconds.push_back(second);
    }
    void Clear() {
        calls.clear();
        seconds.clear();
        acting.clear();
        passedOver.clear();
        clockSteps.clear();
    }

private:
    void Add(std::string call) {
        ++started;
        pending_.push_back(std::move(call));
    }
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
    // Sets the clock, rebuilds the table, and starts as the station does (last second 0, or
    // the second the last run acted on).
    void StartAt(LDateTime now, LDateTime lastActed = 0) {
        platform::SetLocalNow(now);
        collection.RefreshFiles(table, "", 0);
        state = SchedulerState{};
        state.lastSecond = lastActed;
        actions.Clear();
    }
    // Time passes (running, or a stall) up to the given wall-clock second; then one step.
    bool StepAt(LDateTime now) {
        platform::AdvanceVirtualClockMs((now - platform::LocalNow()) * 1000);
        return SchedulerStep(table, state, actions);
    }
    // The clock is stepped to the given second without time passing; then one step.
    bool StepClockTo(LDateTime now) {
        platform::SetLocalNow(now);
        return SchedulerStep(table, state, actions);
    }
    // Steps as the timer would, every `every` seconds of passing time.
    void RunThrough(LDateTime from, LDateTime to, LDateTime every = 1) {
        for (LDateTime t = from; t <= to; t += every)
            StepAt(t);
    }
    const LDateTime& last = state.lastSecond;
    // One step, of the second after `before`, from a fresh state.
    void StepTheSecondAfter(LDateTime before) {
        actions.Clear();
        state = SchedulerState{};
        state.lastSecond = before;
        platform::SetLocalNow(before + 1);
        EXPECT_TRUE(SchedulerStep(table, state, actions));
    }

    StationFolder station;
    AudioCollection collection{station.schedules(), station.recordings()};
    ZoneForTest utc{"UTC"};
    DueItemTable table;
    SchedulerState state;
    FakeActions actions;
};

std::string Tag(LDateTime t) {
    return " @" + std::to_string(t - kFriday);
}
std::vector<std::string> Tagged(const std::vector<std::string>& calls, LDateTime t) {
    std::vector<std::string> out;
    for (const std::string& call : calls)
        out.push_back(call + Tag(t));
    return out;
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

// Each item as loaded holds what the typed readers give for its keys one by one, for files a
// hand or another program may have written. Every item lies ahead, so all known ones load.
TEST_F(SchedulerTest, ItemsLoadAsTheirKeysReadOneByOne) {
    const std::string zeros(257, '0');
    const std::string cases[] = {
        // duplicate keys, the first of a name counts
        "[sch0]\ntype=1\nTYPE=4\ndate=09/03/24-10:00:00\nDate=10/03/24-11:00:00\nchan=2\n"
        "chan=3\n[sch1]\ntype=4\ntime=06:00:00\ntime=07:00:00\ndays=62\nDAYS=1\n",
        // names in any case
        "[SCH0]\nTyPe=4\nTIME=06:30:00\nDays=62\ncommENCE=01/01/24-00:00:00\nEXPIRE=NEVER\n"
        "Chan=1\nDURATION= 0:30:00.000\n[Sch1]\ntYPE=3\nDATE=09/03/24-23:59:59\ncHAN=-1\n",
        // quotes and blanks
        "  [ sch0 ]  \n type = \"3\" \n date =\" 09/03/24-10:00:00 \"\nchan='1'\n"
        "duration=\"0:10:00.000\"\n[sch1]\ntype=\"2\"\ntime=\"\"\nexpire=\"NEVER\"\n",
        // missing keys take their defaults
        "[sch0]\ntype=2\n[sch1]\ntype=4\n[sch2]\ntype=3\ndate=09/03/24-10:00:00\n"
        "[sch3]\ntype=5\ndate=09/03/24-10:00:00\n[sch4]\ntype=1\n",
        // values past 258 characters are cut: 7 is the 258th, 8 the 259th
        "[sch0]\ntype=1\ndate=09/03/24-10:00:00\nchan=" + zeros +
            "7\n[sch1]\ntype=1\n"
            "date=09/03/24-10:00:00\nchan=" +
            zeros +
            "08\n[sch2]\ntype=3\ndate=09/03/24-10:00:00"
            "\nduration=1:00:00.000" +
            std::string(240, ' ') + "x5\n",
        // odd forms of the values, sections out of order, a later copy of a section, a gap
        "[sch1]\ntype=1\ndate=9.3.24 10:0:0\n[sch0]\ntype=+4\ntime=25:00:00\ndays=255\n"
        "commence=IMMEDIATE\nexpire=31/12/2069-10:00:00\n[SCH1]\ntype=5\n[sch2]\ntype=-1\n"
        "[sch3]\ntype=9\n[sch4]\n;type=1\ntype=3\ndate=10/03/24-10:00:00\nchan=x\n"
        "[sch6]\ntype=1\ndate=10/03/24-10:00:00\n",
        // CRLF, no final line end
        "[sch0]\r\ntype=1\r\ndate=09/03/24-10:00:00\r\n[sch1]\r\ntype=3\r\n"
        "date=09/03/24-10:00:00\r\nduration=0:00:01",
    };
    platform::SetLocalNow(Clock(9, 0, 0));
    int f = 0;
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        const std::string name = "tricky " + std::to_string(f++);
        Schedule(name, text);
        const std::string path = station.schedule(name);
        std::vector<DueItem> expected;
        for (int n = 0; n < kMaxScheduleItems; ++n) {
            const std::string sec = ItemSection(n);
            const int32_t type = ReadProfileInt(path, sec, "type", kItemEnd);
            if (type == kItemEnd) break;
            if (type < kPlayOnce || type > kScheduledDelete) continue;
            DueItem e;
            e.type = uint8_t(type);
            e.name = name;
            e.channel = int8_t(ReadProfileInt(path, sec, "chan", -1));
            if (UsesDuration(type))
                e.duration = ReadProfileDuration(path, sec, "duration", kDefaultRecordDuration);
            if (IsRegularType(type)) {
                e.timeOfDay = ReadProfileTime(path, sec, "time", kDefaultItemTime);
                e.days = uint8_t(ReadProfileInt(path, sec, "days", kEveryDay) & kEveryDay);
                e.commence = ReadProfileDate(path, sec, "commence", kImmediate);
                e.expire = ReadProfileDate(path, sec, "expire", kNever);
            } else {
                e.at = ReadProfileDate(path, sec, "date", kNever);
            }
            // What can no longer happen is left out (the table's own rule, tested above).
            if (IsRegularType(type) ? e.expire < Clock(8, 59, 0)
                                    : e.at < Clock(8, 59, 0) || e.at == kNever)
                continue;
            expected.push_back(e);
        }
        DueItemTable loaded;
        LoadDueItems(loaded, path, name);
        ASSERT_EQ(loaded.count(), int(expected.size()));
        EXPECT_GT(loaded.count(), 1);
        for (int i = 0; i < loaded.count(); ++i)
            EXPECT_TRUE(loaded[i] == expected[size_t(i)]) << "item " << i;
    }
}

// Every file keeps its 256 items, however many files there are, and each of them fires.
TEST_F(SchedulerTest, TheTableHoldsEveryItemOfEveryFile) {
    std::string text;
    for (int n = 0; n < 256; ++n)
        text += "[sch" + std::to_string(n) + "]\ntype=1\nchan=" + std::to_string(n % 4) +
                "\ndate=08/03/24-" + (n % 2 ? "09:00:05" : "10:00:00") + "\n";
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (const char* name : names)
        Schedule(name, text);
    Schedule("soon", "[sch0]\ntype=3\nchan=1\ndate=08/03/24-09:00:05\nduration=0:00:05\n");
    StartAt(Clock(9, 0, 0));
    EXPECT_EQ(table.count(), 8 * 256 + 1);
    RunThrough(Clock(9, 0, 0), Clock(9, 0, 6));
    EXPECT_EQ(actions.calls.size(), 8u * 128 + 1) << "every item due at 09:00:05";
    EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(),
                         "record soon #1 50000" + Tag(Clock(9, 0, 5))),
              1);

    const std::string longName(60, 'L');
    Schedule(longName, "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n");
    Schedule("a", "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n");
    std::remove(station.schedule("soon").c_str());
    for (const char* name : {"b", "c", "d", "e", "f", "g", "h"})
        std::remove(station.schedule(name).c_str());
    StartAt(Clock(9, 0, 0));
    ASSERT_EQ(table.count(), 2);
    EXPECT_TRUE(table[0].name == longName || table[1].name == longName) << "names kept whole";
}

// The entries of a file hold one copy of its name, after a first scan and after a rescan that
// takes over unchanged files; an item copied out keeps its name when the table is rebuilt
// without its file.
TEST_F(SchedulerTest, AFilesEntriesShareItsNameAndACopyOutlivesTheTable) {
    const std::string items = "[sch0]\ntype=1\ndate=08/03/24-12:00:00\n"
                              "[sch1]\ntype=2\ntime=11:00:00\n"
                              "[sch2]\ntype=4\ntime=13:00:00\nduration=0:00:05\n";
    Schedule("a", items);
    Schedule("b", items);
    const std::string longName(40, 'L');
    Schedule(longName, items);
    auto check = [&](const char* when, int files) {
        SCOPED_TRACE(when);
        ASSERT_EQ(table.count(), 3 * files);
        for (int i = 0; i < 3 * files; ++i) {
            const DueItem first = table[i - i % 3];
            EXPECT_EQ(&table[i].name.str(), &first.name.str()) << "entry " << i;
            if (i >= 3) {
                EXPECT_NE(&table[i].name.str(), &table[i - 3].name.str()) << "entry " << i;
            }
        }
    };
    StartAt(Clock(9, 0, 0));
    check("first scan", 3);
    Schedule("b", items + "[sch3]\ntype=1\ndate=08/03/24-12:00:00\n");
    collection.RefreshFiles(table, "", 0);
    ASSERT_EQ(table.count(), 10);
    std::remove(station.schedule("b").c_str());
    collection.RefreshFiles(table, "", 0);
    check("rescans", 2);

    const DueItem kept = table[0];
    ASSERT_EQ(kept.name.str(), "a");
    std::remove(station.schedule("a").c_str());
    collection.RefreshFiles(table, "", 0);
    ASSERT_EQ(table.count(), 3);
    EXPECT_EQ(kept.name.str(), "a");
    EXPECT_EQ(table[0].name.str(), longName);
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

// A stall longer than 20 s replays at most the minute before now, and never a second that was
// already processed.
TEST_F(SchedulerTest, AStallNeverReplaysASecondAlreadyDone) {
    Schedule("x", "[sch0]\ntype=1\ndate=08/03/24-10:00:02\n"
                  "[sch1]\ntype=3\ndate=08/03/24-10:00:10\nduration=0:00:05\n"
                  "[sch2]\ntype=1\ndate=08/03/24-10:00:30\n"
                  "[sch3]\ntype=1\ndate=08/03/24-10:00:50\n"
                  "[sch4]\ntype=2\ntime=10:01:40\n");
    const std::string p2 = "play x #-1" + Tag(Clock(10, 0, 2));
    const std::string r10 = "record x #-1 50000" + Tag(Clock(10, 0, 10));
    const std::string p30 = "play x #-1" + Tag(Clock(10, 0, 30));
    const std::string p50 = "play x #-1" + Tag(Clock(10, 0, 50));
    const std::string p100 = "play x #-1" + Tag(Clock(10, 1, 40));
    struct Case {
        LDateTime stall; // after the step at 10:00:03
        std::vector<std::string> calls;
        LDateTime passedOverUpTo; // told for the journal, from 10:00:03 on; 0 for nothing
    };
    const Case cases[] = {
        {15, {p2, r10}, 0},
        {21, {p2, r10}, 0},
        {45, {p2, r10, p30}, 0},
        {59, {p2, r10, p30, p50}, 0},
        {97, {p2, p50, p100}, Clock(10, 0, 40)}, // 10:00:41 ... 10:01:40 are walked
        {3600, {p2}, Clock(10, 59, 3)},          // an hour asleep: nothing of it caught up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stall);
        StartAt(Clock(10, 0, 0));
        RunThrough(Clock(10, 0, 0), Clock(10, 0, 3));
        StepAt(Clock(10, 0, 3) + c.stall);
        EXPECT_EQ(actions.calls, c.calls);
        std::vector<FakeActions::PassedOver> over;
        if (c.passedOverUpTo) over.push_back({Clock(10, 0, 3), c.passedOverUpTo, false});
        EXPECT_EQ(actions.passedOver, over);
        EXPECT_TRUE(std::is_sorted(actions.seconds.begin(), actions.seconds.end()) &&
                    std::adjacent_find(actions.seconds.begin(), actions.seconds.end()) ==
                        actions.seconds.end())
            << "every second at most once";
    }
}

// Steps of the clock (a time-set, a correction) follow cron: a short step back resumes at the
// first second not yet processed, a short step forward runs the skipped seconds at once; a step
// of 3 h or more replays the minute before now.
TEST_F(SchedulerTest, ClockStepsFireEachItemOnce) {
    Schedule("take", "[sch0]\ntype=3\nchan=0\ndate=08/03/24-10:19:50\nduration=0:05:00\n");
    Schedule("daily", "[sch0]\ntype=4\nchan=1\ntime=10:19:55\nduration=0:01:00\n");
    Schedule("jingle", "[sch0]\ntype=1\nchan=2\ndate=08/03/24-10:19:58\n"
                       "[sch1]\ntype=1\nchan=2\ndate=08/03/24-10:25:00\n"
                       "[sch2]\ntype=1\nchan=2\ndate=08/03/24-12:30:00\n");
    const std::string take = "record take #0 3000000" + Tag(Clock(10, 19, 50));
    const std::string daily = "record daily #1 600000" + Tag(Clock(10, 19, 55));
    const std::string jingle = "play jingle #2" + Tag(Clock(10, 19, 58));
    const std::string at1025 = "play jingle #2" + Tag(Clock(10, 25, 0));
    const std::string at1230 = "play jingle #2" + Tag(Clock(12, 30, 0));
    const std::string dailyTomorrow = "record daily #1 600000" + Tag(Clock(10, 19, 55) + kDay);
    struct Case {
        const char* what;
        LDateTime step;                 // at 10:20:00, after every item before it fired
        std::vector<std::string> calls; // from the step up to 12:31:00
        std::vector<std::string> first; // of those, what the first step after the clock's
    };
    const Case cases[] = {
        {"back 1 s", -1, {at1025, at1230}, {}},
        {"back 2 s", -2, {at1025, at1230}, {}},
        {"back 10 s", -10, {at1025, at1230}, {}},
        {"back 10 min", -600, {at1025, at1230}, {}},
        {"back 2 h 59 min", -10740, {at1025, at1230}, {}},
        {"back 3 h", -10800, {take, daily, jingle, at1025, at1230}, {}},
        {"forward 2 s", 2, {at1025, at1230}, {}},
        // The skipped seconds run at once, in order, in the first step.
        {"forward 1 h", 3600, {at1025, at1230}, {at1025}},
        {"forward 2 h 30 min", 9000, {at1025, at1230}, {at1025, at1230}},
        {"forward 3 h", 10800, {}, {}},
        // The Part's minute before now: tomorrow's daily item falls in it.
        {"forward 1 day", 86400, {dailyTomorrow}, {dailyTomorrow}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartAt(Clock(10, 19, 0));
        RunThrough(Clock(10, 19, 0), Clock(10, 20, 0));
        ASSERT_EQ(actions.calls, (std::vector<std::string>{take, daily, jingle}));
        actions.Clear();
        const LDateTime stepped = Clock(10, 20, 0) + c.step;
        StepClockTo(stepped);
        EXPECT_EQ(actions.calls, c.first);
        // Only a long step ahead passes seconds over.
        std::vector<FakeActions::PassedOver> over;
        if (c.step >= 10800) over.push_back({Clock(10, 20, 0), stepped - 60, true});
        EXPECT_EQ(actions.passedOver, over);
        // Each step of the clock is told once, by its size.
        EXPECT_EQ(actions.clockSteps, std::vector<int64_t>{c.step});
        RunThrough(stepped + 5, Clock(12, 31, 0), 5);
        EXPECT_EQ(actions.calls, c.calls);
    }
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

// A delete stops and removes its file at once; the rest of the second goes on without the
// deleted files' items, and one rebuild follows the second.
TEST_F(SchedulerTest, TheDeletesOfASecondShareOneRebuild) {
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
        {"other file after", {deleteX, playY}, {playY}, {"delete X", "play Y #-1", "refresh"}},
        {"around",
         {past, playY, deleteX, recordZ},
         {playY, recordZ},
         {"play Y #-1", "delete X", "record Z #-1 0", "refresh"}},
        {"delete failed",
         {deleteX, playY},
         {deleteX, playY},
         {"delete X", "play Y #-1", "refresh"}},
        {"two alike",
         {playY, deleteX, playY},
         {playY, playY},
         {"play Y #-1", "delete X", "play Y #-1", "refresh"}},
        // One rebuild for all the deletes of the second; the deleted files' later items rest.
        {"a burst of deletes",
         {deleteX, Once("Y", kScheduledDelete), playX, recordZ, Once("Y", kRecordOnce), playY,
          Once("W", kScheduledDelete)},
         {recordZ},
         {"delete X", "delete Y", "record Z #-1 0", "delete W", "refresh"}},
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
        StepTheSecondAfter(Clock(9, 59, 59));
        EXPECT_EQ(actions.calls, Tagged(c.calls, Clock(10, 0, 0)));
    }
}

// Within one second a later play on a channel replaces an earlier one at once: the earlier one
// is not started at all, unless a record start of its file comes between them.
TEST_F(SchedulerTest, APlayReplacedInTheSameSecondIsNotStarted) {
    auto play = [](const char* name, int chan) {
        DueItem e = Once(name, kPlayOnce);
        e.channel = int8_t(chan);
        return e;
    };
    DueItem recordA = Once("A", kRecordOnce);
    recordA.channel = 1;
    struct Case {
        const char* what;
        std::vector<DueItem> items;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"same channel", {play("A", 0), play("B", 0)}, {"play B #0"}},
        {"other channels", {play("A", 0), play("B", 1), play("C", 0)}, {"play B #1", "play C #0"}},
        {"the default channel", {play("A", -1), play("B", 0), play("C", 7)}, {"play C #7"}},
        {"recorded between",
         {play("A", 0), recordA, play("B", 0)},
         {"play A #0", "record A #1 0", "play B #0"}},
        {"the later one's file deleted",
         {play("A", 0), Once("B", kScheduledDelete), play("B", 0)},
         {"play A #0", "delete B", "refresh"}},
        {"a burst",
         {play("A", 0), play("B", 0), play("C", 0), play("D", 1), play("E", 0), play("F", 1)},
         {"play E #0", "play F #1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table.Clear();
        for (const DueItem& e : c.items)
            table.Append(e);
        actions.refresh = nullptr;
        actions.remove = nullptr;
        actions.knowsChannels = true;
        StepTheSecondAfter(Clock(9, 59, 59));
        EXPECT_EQ(actions.calls, Tagged(c.calls, Clock(10, 0, 0)));
    }
}

// The same for record starts: one that a later one on its channel replaces at once is left out,
// unless a start in between could run into it (a file records on one channel at a time).
TEST_F(SchedulerTest, ARecordingReplacedInTheSameSecondIsNotStarted) {
    auto record = [](const char* name, int chan, LDuration d = 10000) {
        DueItem e = Once(name, kRecordOnce);
        e.channel = int8_t(chan);
        e.duration = d;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<DueItem> items;
        std::string recordingOnZero; // before the second
        std::vector<std::string> calls;
        std::vector<std::string> replaced;
    };
    const Case cases[] = {
        {"same channel",
         {record("A", 0), record("B", 0), record("C", -1)},
         "",
         {"record C #-1 10000"},
         {"A by B", "B by C"}},
        {"the later one refused: its file records on channel 0",
         {record("A", 0), record("B", 1), record("A", 1)},
         "",
         {"record A #0 10000", "record B #1 10000", "record A #1 10000"},
         {}},
        {"a start in between that the earlier one refuses",
         {record("A", 0), record("A", 1), record("B", 0)},
         "",
         {"record A #0 10000", "record A #1 10000", "record B #0 10000"},
         {}},
        {"the later one restarts what the channel recorded",
         {record("A", 0), record("P", 0)},
         "P",
         {"record A #0 10000", "record P #0 10000"},
         {}},
        {"the later one does nothing",
         {record("A", 0), record("B", 0, 0)},
         "",
         {"record A #0 10000", "record B #0 0"},
         {}},
        {"the later one's file deleted",
         {record("A", 0), Once("B", kScheduledDelete), record("B", 0)},
         "",
         {"record A #0 10000", "delete B", "refresh"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table.Clear();
        for (const DueItem& e : c.items)
            table.Append(e);
        actions.refresh = nullptr;
        actions.remove = nullptr;
        actions.knowsChannels = true;
        actions.recordingBefore = {c.recordingOnZero, "", "", ""};
        actions.replaced.clear();
        StepTheSecondAfter(Clock(9, 59, 59));
        EXPECT_EQ(actions.calls, Tagged(c.calls, Clock(10, 0, 0)));
        EXPECT_EQ(actions.replaced, c.replaced) << "for the journal";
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
    const std::vector<std::string> deleteX{"delete X" + at, "stop X" + at};
    std::vector<std::string> yFirst = playY, xFirst = deleteX;
    yFirst.insert(yFirst.end(), deleteX.begin(), deleteX.end());
    xFirst.insert(xFirst.end(), playY.begin(), playY.end());
    yFirst.push_back("refresh" + at);
    xFirst.push_back("refresh" + at);
    EXPECT_TRUE(actions.calls == yFirst || actions.calls == xFirst)
        << testing::PrintToString(actions.calls);
    EXPECT_FALSE(FileExists(station.schedule("X")));
    EXPECT_FALSE(FileExists(station.wave("X")));
    EXPECT_EQ(collection.files(), std::vector<std::string>{"Y"});
    EXPECT_EQ(table.count(), 1);
}

// Daylight saving in Europe/London: the skipped hour of the spring change runs at once, the
// repeated hour of the autumn change fires nothing twice.
TEST_F(SchedulerTest, DaylightSavingChangesFireEachItemOnce) {
    const ZoneForTest london("Europe/London");
    struct Case {
        const char* what;
        LDateTime startInstant;         // seconds since the epoch (UTC)
        int64_t runSeconds;             // time passing, in steps of one second
        std::string items;              // of file x
        std::vector<std::string> calls; // with their wall-clock seconds
    };
    const LDateTime spring = At(2024, 3, 31, 0, 59, 0);  // 00:59 GMT, a minute before
    const LDateTime autumn = At(2024, 10, 27, 0, 30, 0); // 00:30 GMT = 01:30 BST
    auto tag = [](int y, int mo, int d, int h, int mi, int s) {
        LDateTime v = 0;
        DateTimeFromFields(y, mo, d, h, mi, s, v);
        return " @" + std::to_string(v - kFriday);
    };
    const Case cases[] = {
        {"spring forward",
         spring,
         4 * 60,
         "[sch0]\ntype=1\nchan=0\ndate=31/03/24-01:30:00\n"
         "[sch1]\ntype=2\nchan=1\ntime=01:45:00\n"
         "[sch2]\ntype=3\nchan=2\ndate=31/03/24-02:00:30\nduration=0:00:10\n"
         "[sch3]\ntype=1\nchan=3\ndate=31/03/24-00:59:30\n",
         {"play x #3" + tag(2024, 3, 31, 0, 59, 30), "play x #0" + tag(2024, 3, 31, 1, 30, 0),
          "play x #1" + tag(2024, 3, 31, 1, 45, 0),
          "record x #2 100000" + tag(2024, 3, 31, 2, 0, 30)}},
        {"fall back",
         autumn,
         2 * 3600,
         "[sch0]\ntype=3\nchan=0\ndate=27/10/24-01:40:00\nduration=0:00:10\n"
         "[sch1]\ntype=4\nchan=1\ntime=01:50:00\nduration=0:00:10\n"
         "[sch2]\ntype=1\nchan=2\ndate=27/10/24-01:35:00\n"
         "[sch3]\ntype=1\nchan=3\ndate=27/10/24-02:10:00\n",
         {"play x #2" + tag(2024, 10, 27, 1, 35, 0),
          "record x #0 100000" + tag(2024, 10, 27, 1, 40, 0),
          "record x #1 100000" + tag(2024, 10, 27, 1, 50, 0),
          "play x #3" + tag(2024, 10, 27, 2, 10, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Schedule("x", c.items);
        platform::UseVirtualClockAtInstant(c.startInstant, /*frozen=*/true);
        collection.RefreshFiles(table, "", 0);
        state = SchedulerState{};
        actions.Clear();
        for (int64_t i = 0; i <= c.runSeconds; ++i) {
            SchedulerStep(table, state, actions);
            platform::AdvanceVirtualClockMs(1000);
        }
        EXPECT_EQ(actions.calls, c.calls);
    }
}

// A close asked for during a long step ends it at the next action.
TEST_F(SchedulerTest, AnInterruptedStepEndsAtOnce) {
    std::string text;
    for (int n = 0; n < 200; ++n)
        text += "[sch" + std::to_string(n) + "]\ntype=1\ndate=08/03/24-10:00:00\n";
    Schedule("x", text);
    StartAt(Clock(10, 0, 0), Clock(9, 59, 59));
    actions.interruptAfter = 3;
    EXPECT_TRUE(StepAt(Clock(10, 0, 0)));
    EXPECT_EQ(actions.started, 3);
    EXPECT_EQ(actions.acting, std::vector<LDateTime>{Clock(10, 0, 0)});
}

// The second the station keeps for a restart: told once per second that acts, before its
// first action; a restart catches up only after it.
TEST_F(SchedulerTest, ARestartCatchesUpOnlyAfterTheLastSecondActedOn) {
    Schedule("x", "[sch0]\ntype=3\nchan=0\ndate=08/03/24-10:00:02\nduration=0:01:00\n"
                  "[sch1]\ntype=1\nchan=1\ndate=08/03/24-10:00:02\n"
                  "[sch2]\ntype=1\nchan=1\ndate=08/03/24-10:00:20\n"
                  "[sch3]\ntype=1\nchan=2\ndate=08/03/24-10:00:40\n");
    StartAt(Clock(10, 0, 0));
    RunThrough(Clock(10, 0, 0), Clock(10, 0, 5));
    EXPECT_EQ(actions.acting, std::vector<LDateTime>{Clock(10, 0, 2)});
    const std::string p20 = "play x #1" + Tag(Clock(10, 0, 20));
    const std::string p40 = "play x #2" + Tag(Clock(10, 0, 40));
    struct Case {
        LDateTime restart;
        LDateTime lastActed;
        std::vector<std::string> calls; // of the first step
    };
    const Case cases[] = {
        {Clock(10, 0, 13), Clock(10, 0, 2), {}},
        {Clock(10, 0, 30), Clock(10, 0, 2), {p20}},
        {Clock(10, 0, 59), Clock(10, 0, 2), {p20, p40}},
        {Clock(10, 0, 59), Clock(10, 0, 20), {p40}},
        {Clock(10, 0, 50), Clock(10, 0, 50), {}},
        {Clock(10, 1, 30), Clock(10, 0, 2), {p40}}, // at most the minute before the start
        {Clock(10, 0, 30),
         0,
         {"record x #0 600000" + Tag(Clock(10, 0, 2)), "play x #1" + Tag(Clock(10, 0, 2)), p20}},
        {Clock(10, 0, 10), Clock(10, 30, 0), {}}, // acted on ahead of now: the clock went back
        {Clock(10, 0, 10),
         Clock(14, 0, 0),
         {"record x #0 600000" + Tag(Clock(10, 0, 2)), "play x #1" + Tag(Clock(10, 0, 2))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.restart - kFriday);
        StartAt(c.restart, c.lastActed);
        StepAt(c.restart);
        EXPECT_EQ(actions.calls, c.calls);
    }
}

} // namespace
