/*
 * Checks how schedule items and file properties are kept in a text file of [schN] and [file]
 * sections. Most tests write such a file by hand, read it through the typed functions and compare
 * the fields. Others write through the functions and then inspect both the raw text and what reads
 * back. An item's type decides which keys count, and it also decides whether the item's number may
 * be given out again. The last tests cover the one-line descriptions built from the same sections.
 */
#include "engine/ScheduleFile.h"

#include "StationFolder.h"

#include <gtest/gtest.h>

namespace {

LDateTime At(int y, int mo, int d, int h, int mi, int s) {
    LDateTime v = 0;
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(DateTimeFromFields(y, mo, d, h, mi, s, v));
    return v;
}

class ScheduleFileTest : public ::testing::Test {
protected:
    // Order 1 reads 05/03/24 as 5 March, whatever the machine's locale. TearDown passes -1 so that
    // the forced order does not carry over into other tests.
    void SetUp() override { SetLocaleDateOrderForTest(1); }
    void TearDown() override { SetLocaleDateOrderForTest(-1); }
    // Replaces the whole file and returns its path, so a call can stand directly as the path
    // argument of a reader.
    std::string File(const std::string& text) {
        StationFolder::Write(path, text);
        return path;
    }
    // Must stay declared before path, whose initializer calls it; members are initialized in the
    // order of declaration.
    StationFolder station;
    std::string path = station.schedule("item");
};

// Hand-written sections read key by key; keys a type does not use keep their defaults.
TEST_F(ScheduleFileTest, ReadsEachTypeWithItsKeysAndDefaults) {
    struct Case {
        const char* section;
        ScheduleItem expected;
    };
    const ScheduleItem d;
    // Times are seconds, so 25:00:00 is accepted as 90000. Durations count 10000 to the second:
    // 1:00:00 is 36000000, and the default of 18000000 is half an hour. Of days=255 only the low
    // seven bits stay, giving 127. Type 5 ignores its chan, a retired item (-1) ignores its date,
    // and a section without a type reads as type 0.
    const Case cases[] = {
        {"type=1\n", {1, -1, kNever, d.time, d.days, d.commence, d.expire, d.duration}},
        {"type=1\nchan=2\ndate=05/03/24-14:30:00\ntime=01:00:00\nduration=0:00:01\n",
         {1, 2, At(2024, 3, 5, 14, 30, 0), d.time, d.days, d.commence, d.expire, d.duration}},
        {"type=2\nchan=257\ntime=25:00:00\ndays=255\ncommence=01/01/24-00:00:00\ndate=x\n",
         {2, 257, kNever, 90000, 127, At(2024, 1, 1, 0, 0, 0), kNever, d.duration}},
        {"type=3\ndate=IMMEDIATE\nduration=1:00:00\n",
         {3, -1, kImmediate, d.time, d.days, d.commence, d.expire, 36000000}},
        {"type=4\ndays=62\nexpire=31/12/24-23:59:59\n",
         {4, -1, kNever, 43200, 62, kImmediate, At(2024, 12, 31, 23, 59, 59), 18000000}},
        {"type=5\nchan=3\ndate=01/04/24-00:00:00\n",
         {5, -1, At(2024, 4, 1, 0, 0, 0), d.time, d.days, d.commence, d.expire, d.duration}},
        {"type=-1\ndate=01/04/24-00:00:00\n",
         {-1, -1, kNever, d.time, d.days, d.commence, d.expire, d.duration}},
        {"chan=1\n", {0, -1, kNever, d.time, d.days, d.commence, d.expire, d.duration}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        const ScheduleItem got = ReadScheduleItem(File("[sch7]\n" + std::string(c.section)), 7);
        EXPECT_EQ(got.type, c.expected.type);
        EXPECT_EQ(got.chan, c.expected.chan);
        EXPECT_EQ(got.date, c.expected.date);
        EXPECT_EQ(got.time, c.expected.time);
        EXPECT_EQ(got.days, c.expected.days);
        EXPECT_EQ(got.commence, c.expected.commence);
        EXPECT_EQ(got.expire, c.expected.expire);
        EXPECT_EQ(got.duration, c.expected.duration);
    }
}

TEST_F(ScheduleFileTest, WritesOnlyTheKeysOfTheTypeAndReadsThemBack) {
    struct Case {
        int32_t type;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {kPlayOnce, {"type", "chan", "date"}},
        {kPlayRegular, {"type", "chan", "time", "days", "commence", "expire"}},
        {kRecordOnce, {"type", "chan", "date", "duration"}},
        {kRecordRegular, {"type", "chan", "time", "days", "commence", "expire", "duration"}},
        {kScheduledDelete, {"type", "date"}},
    };
    const char* allKeys[] = {"type", "chan",     "date",   "time",
                             "days", "commence", "expire", "duration"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Starts from an empty file, since keys left by the previous type would look as if this
        // one had written them.
        File("");
        // Each field is filled in, whatever the type, so a key that the type does not use would
        // show up if it were written.
        const ScheduleItem item{c.type,
                                2,
                                At(2024, 3, 5, 14, 30, 0),
                                3600,
                                62,
                                At(2024, 1, 1, 0, 0, 0),
                                At(2024, 12, 31, 23, 59, 59),
                                15000};
        ASSERT_TRUE(WriteScheduleItem(path, 3, item));
        const std::string text = StationFolder::Read(path);
        EXPECT_EQ(text.find("[sch3]"), 0u) << text;
        for (const char* key : allKeys) {
            const bool used = std::find(c.written.begin(), c.written.end(), key) != c.written.end();
            // The line break before the key and the equals sign after it make the search match a
            // whole key name only.
            EXPECT_EQ(text.find(std::string("\n") + key + "=") != std::string::npos, used)
                << key << " in\n"
                << text;
        }
        const ScheduleItem back = ReadScheduleItem(path, 3);
        EXPECT_EQ(back.type, c.type);
        // Fields that the type does not use were never written and would read as defaults, so only
        // the used ones are compared.
        if (UsesChannel(c.type)) {
            EXPECT_EQ(back.chan, 2);
        }
        if (UsesDate(c.type)) {
            EXPECT_EQ(back.date, item.date);
        }
        if (IsRegularType(c.type)) {
            EXPECT_EQ(back.time, 3600);
            EXPECT_EQ(back.days, 62);
            EXPECT_EQ(back.commence, item.commence);
            EXPECT_EQ(back.expire, item.expire);
        }
        if (UsesDuration(c.type)) {
            EXPECT_EQ(back.duration, 15000);
        }
    }
}

TEST_F(ScheduleFileTest, NewItemTakesTheLowestNumberNotLive) {
    std::string full;
    // The types run from 1 to 5 in turn, all of them live, so none of the 256 numbers is free and
    // the answer is -1.
    for (int n = 0; n < 256; ++n)
        full += "[sch" + std::to_string(n) + "]\ntype=" + std::to_string(n % 5 + 1) + "\n";
    struct Case {
        std::string text;
        int expected;
    };
    // A number is free when its type is -1 or 0, or when its section is missing, as 2 is in the
    // third case. The lowest free one wins, even if higher numbers are live.
    const Case cases[] = {
        {"", 0},
        {"[sch0]\ntype=-1\n[sch1]\ntype=2\n", 0},
        {"[sch0]\ntype=1\n[sch1]\ntype=1\n[sch3]\ntype=1\n", 2},
        {"[sch0]\ntype=1\n[sch1]\ntype=0\n", 1},
        {"[sch0]\ntype=7\n[sch1]\ntype=1\n", 2}, // an unknown type is not free
        {full, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        File(c.text);
        // Must come before NewScheduleItem, which takes this number and would change the answer.
        EXPECT_EQ(FreeItemNumber(path), c.expected);
        EXPECT_EQ(NewScheduleItem(path, kPlayOnce), c.expected);
        if (c.expected >= 0) {
            EXPECT_EQ(ReadScheduleItem(path, c.expected).type, kPlayOnce);
        }
    }
    File("[sch0]\ntype=3\n");
    // Retiring makes the number available again: the type becomes kItemRetired, and 0 is the next
    // number offered.
    ASSERT_TRUE(RetireScheduleItem(path, 0));
    EXPECT_EQ(ReadScheduleItem(path, 0).type, kItemRetired);
    EXPECT_EQ(FreeItemNumber(path), 0);
}

TEST_F(ScheduleFileTest, FilePropertiesDefaultAndRoundTrip) {
    File("");
    const FileProperties d = ReadFileProperties(path);
    EXPECT_TRUE(d.defaultFormat && d.stereo && d.autoTrim);
    EXPECT_EQ(d.sampleRate, 44100);
    EXPECT_EQ(d.automatedRecord, 0);
    EXPECT_EQ(d.automatedPlay, 0);

    // Each value differs from its default, so a property lost in writing or reading would come
    // back as the default and fail below.
    const FileProperties p{false, 22050, false, false, 1, 1};
    ASSERT_TRUE(WriteFileProperties(path, p));
    const FileProperties back = ReadFileProperties(path);
    EXPECT_FALSE(back.defaultFormat || back.stereo || back.autoTrim);
    EXPECT_EQ(back.sampleRate, 22050);
    EXPECT_EQ(back.automatedRecord, 1);
    EXPECT_EQ(back.automatedPlay, 1);
    EXPECT_NE(StationFolder::Read(path).find("[file]"), std::string::npos);
}

TEST_F(ScheduleFileTest, DescribesItemsAsTheScheduleListShowsThem) {
    struct Case {
        const char* section;
        bool result;
        const char* text;
    };
    // A missing chan or one of -1 leaves out the "#" part. IMMEDIATE and NEVER have no time of
    // day, so those texts begin with a blank. Durations are shown rounded to tenths: 1:00:00.05
    // becomes 1:00:00.1. A retired item still gives true, with empty text, whereas a missing or
    // unknown type gives false.
    const Case cases[] = {
        {"type=1\ndate=05/03/24-14:30:00\n", true, "14:30:00 Play file on 05/03/24"},
        {"type=4\nchan=1\ntime=06:00:00\ndays=62\nduration=0:30:00\ncommence=01/01/24-00:00:00"
         "\nexpire=NEVER\n",
         true, "06:00:00 Record #1 0:30:00.0 on sMTWTFs from 01/01/24"},
        {"type=5\ndate=01/04/24-00:00:00\n", true, "00:00:00 Delete file on 01/04/24"},
        {"type=1\nchan=0\ndate=IMMEDIATE\n", true, " Play #0 file on IMMEDIATE"},
        {"type=2\ntime=25:00:00\ndays=0\nexpire=31/12/24-23:59:59\n", true,
         "25:00:00 Play file on smtwtfs until 31/12/24"},
        {"type=2\nchan=-1\n", true, "12:00:00 Play file on SMTWTFS"},
        {"type=3\nchan=9\ndate=NEVER\nduration=1:00:00.05\n", true,
         " Record #9 1:00:00.1 on NEVER"},
        {"type=-1\ndate=01/04/24-00:00:00\n", true, ""},
        {"chan=1\n", false, ""},
        {"type=6\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        File("[sch2]\n" + std::string(c.section));
        // Filled beforehand to prove that the text is cleared even when there is nothing to
        // describe.
        std::string text = "stale";
        EXPECT_EQ(DescribeItem(path, 2, text), c.result);
        EXPECT_EQ(text, c.text);
    }
    std::string text;
    EXPECT_FALSE(DescribeItem("", 0, text));
}

TEST(DaysText, LettersUpperCaseForChosenDays) {
    // Bit 0 is Sunday and bit 6 is Saturday, so 62 = 2+4+8+16+32 is Monday to Friday, and 64 | 1
    // is the weekend.
    const std::pair<int32_t, const char*> cases[] = {
        {62, "sMTWTFs"}, {127, "SMTWTFS"}, {0, "smtwtfs"}, {1, "Smtwtfs"}, {64 | 1, "SmtwtfS"}};
    for (const auto& [days, text] : cases)
        EXPECT_EQ(DaysText(days), text) << days;
}

} // namespace
