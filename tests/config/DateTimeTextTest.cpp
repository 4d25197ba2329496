/*
 * Checks the conversions between text and the numeric dates, times and durations, mostly through
 * tables of input and expected result. A date is a count of seconds from 1970 in which some values
 * have meanings of their own: zero and below is immediate, kNever is never, and a low range from 2
 * holds yearly dates without a year. The stored form is fixed as day, month, year and time, while
 * the shown form follows the locale's order and leaves the time out. The clock and the forced
 * order are global, so the fixture sets the clock before each test and resets both afterwards.
 */
#include "config/DateTimeText.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Expected values come from the C library's UTC conversion, independent of the code under test.
LDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
    // machine's time zone has no effect.
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// Each month gets a slot of 31 days, 2678400 seconds, whatever its real length, and the leading 2
// keeps the range clear of 0 and 1. For 25 December 08:00: 2 + 11 * 2678400 + 24 * 86400 + 28800 =
// 31564802.
LDateTime Annual(int month, int day, int h, int mi, int s) {
    return 2 + (month - 1) * kAnnualMonthSlot + (day - 1) * 86400 + h * 3600 + mi * 60 + s;
}

// Parsers that reject their input must leave the target alone, so tests preload this value and
// look for it afterwards.
constexpr LDateTime kUnchanged = 777777777; // a start value that shows "left as it was"

// Keeps every test's "now" and locale order fixed.
class DateTimeText : public ::testing::Test {
protected:
    static constexpr LDateTime kNow = 1781786400; // 2026-06-18 12:40:00
    void SetUp() override { platform::UseVirtualClock(kNow, true); }
    void TearDown() override {
        SetLocaleDateOrderForTest(-1);
        // Later tests in this program see a clock at the local wall-clock time again.
        const time_t now = std::time(nullptr);
        // Reading local fields back as if they were UTC gives a count that shows local time. In a
        // zone one hour ahead of UTC the result is 3600 more than now.
        std::tm local{};
        localtime_r(&now, &local);
        platform::UseVirtualClock(timegm(&local), false);
    }
};

// The step is 37 days less 30 seconds, so the time of day slides back half a minute each round and
// the weekday moves on, instead of the same moment being tested again and again. These are plain
// dates: FieldsOfDateTime doesn't treat the low range as yearly.
TEST_F(DateTimeText, FieldsAgreeWithUtcConversionAcrossTheWholeRange) {
    // From 1970 to the end of 9999 in uneven steps, both directions, plus weekdays.
    for (LDateTime v = 0; v <= 253402300799; v += 86399LL * 37 + 7) {
        std::tm t{};
        const time_t tt = v;
        ASSERT_TRUE(gmtime_r(&tt, &t));
        const LDateFields f = FieldsOfDateTime(v);
        ASSERT_EQ(f.year, t.tm_year + 1900) << v;
        ASSERT_EQ(f.month, t.tm_mon + 1) << v;
        ASSERT_EQ(f.day, t.tm_mday) << v;
        ASSERT_EQ(f.hour * 3600 + f.minute * 60 + f.second,
                  t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec)
            << v;
        ASSERT_EQ(f.weekday, t.tm_wday) << v;
        LDateTime back = -1;
        ASSERT_TRUE(DateTimeFromFields(f.year, f.month, f.day, f.hour, f.minute, f.second, back));
        ASSERT_EQ(back, v);
    }
}

// Fields out of range carry over: month 0 of 2024 is December 2023, and second -1 of its first day
// is 30 November 23:59:59. Only the result is limited, to 0 through the end of 9999. The INT32
// extremes check that the sums are made in a wider type than the fields.
TEST_F(DateTimeText, FieldConversionNormalisesAndKeepsItsLimits) {
    struct Case {
        int y, mo, d, h, mi, s;
        bool ok;
        LDateTime expected;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, true, 0},
        {1969, 12, 31, 23, 59, 59, false, 0},
        {2038, 1, 19, 3, 14, 8, true, 2147483648LL},
        {9999, 12, 31, 23, 59, 59, true, 253402300799LL},
        {9999, 12, 31, 23, 59, 60, false, 0},
        {2024, 1, 32, 0, 0, 0, true, At(2024, 2, 1)},
        {2024, 13, 1, 0, 0, 0, true, At(2025, 1, 1)},
        {2024, 3, 0, 0, 0, 0, true, At(2024, 2, 29)},
        {2100, 2, 29, 0, 0, 0, true, At(2100, 3, 1)},
        {2024, 3, 1, 25, 0, 0, true, At(2024, 3, 2, 1)},
        {2024, 0, 1, 0, 0, -1, true, At(2023, 11, 30, 23, 59, 59)},
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0, false, 0},
        {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        LDateTime out = kUnchanged;
        EXPECT_EQ(DateTimeFromFields(c.y, c.mo, c.d, c.h, c.mi, c.s, out), c.ok) << c.y;
        // A failed conversion must not touch the output.
        EXPECT_EQ(out, c.ok ? c.expected : kUnchanged) << c.y << "-" << c.mo << "-" << c.d;
    }
    // Weekdays count from Sunday as 0, as in tm_wday.
    EXPECT_EQ(WeekdayOf(0), 4); // Thursday
    EXPECT_EQ(WeekdayOf(At(2024, 3, 1)), 5);
    EXPECT_EQ(WeekdayOf(At(2038, 1, 19, 23)), 2);
}

// The yearly range runs two days past twelve slots, to kAnnualEnd = 374 * 86400. Its last second,
// less the offset of 2, is twelve slots plus 172797 seconds, hence month 13, day 2, 23:59:57. One
// second later the value is a plain date again, 10 January 1971.
TEST_F(DateTimeText, StoredForm) {
    struct Case {
        LDateTime v;
        const char* text;
    } cases[] = {
        {0, "IMMEDIATE"},
        {-5, "IMMEDIATE"},
        {INT64_MIN, "IMMEDIATE"},
        {kNever, "NEVER"},
        {1, "01/01/70-00:00:01"},
        {At(2024, 3, 1, 14, 30, 5), "01/03/24-14:30:05"},
        {Annual(12, 25, 8, 0, 0), "25/12/YY-08:00:00"},
        {2, "01/01/YY-00:00:00"},
        {kAnnualEnd - 1, "02/13/YY-23:59:57"},
        {kAnnualEnd, "10/01/71-00:00:00"},
        {2147483648LL, "19/01/38-03:14:08"},
        {At(2069, 12, 31, 23, 59, 59), "31/12/69-23:59:59"},
        {At(2070, 1, 1), "01/01/2070-00:00:00"},
        {At(2075, 12, 31, 8), "31/12/2075-08:00:00"},
        {At(2100, 2, 28, 12), "28/02/2100-12:00:00"},
        {253402300799LL, "31/12/9999-23:59:59"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatStoredDate(c.v), c.text) << c.v;
    // Far past 9999 nothing reads back, but formatting stays safe and keeps its shape.
    EXPECT_EQ(FormatStoredDate(kNever - 1).size(), 17u);
}

// Missing fields default to 1 January 2000, midnight, and the old value is not consulted. A year
// below 70 gets 2000 added, 70 to 99 gets 1900, and so do larger ones such as 1899, giving 3799.
// In "1.2.24 3:4:5" the year's digits run on to 243, so 2143, and 4 and 5 become hour and minute.
// Huge numbers stop at INT32_MAX; a plain date then falls past 9999 and is refused, while a yearly
// one is kept as computed.
TEST_F(DateTimeText, StoredParse) {
    struct Case {
        const char* text;
        LDateTime expected;
    } cases[] = {
        {"1/3/24", At(2024, 3, 1)},
        {"5/3", At(2000, 3, 5)},
        {"", At(2000, 1, 1)},
        {"never", kNever},
        {"  NEVER", kNever},
        {"Immediate", kImmediate},
        {"1N", At(2000, 1, 1)}, // a letter past the first field is only noise
        {"25/12/YY-08:00:00", 31564802},
        {"25/12/YY-08:00:00", Annual(12, 25, 8, 0, 0)},
        {"25/12/2Y", At(2002, 12, 25)}, // "Y" counts only before the year's first digit
        {"01/03/2024-10:00:00", At(2024, 3, 1, 10)},
        {"01/01/69", At(2069, 1, 1)},
        {"31/12/99-23:59:59", At(1999, 12, 31, 23, 59, 59)},
        {"01/01/1899", At(3799, 1, 1)},
        {"01/01/70-00:00:00", kImmediate},
        {"19/01/38-03:14:08", 2147483648LL},
        {"31/12/9999-23:59:59", 253402300799LL},
        {"01/01/10000", kUnchanged},
        {"32/1/24", At(2024, 2, 1)},
        // The written form with fields out of range: normalised as any other.
        {"00/00/00-00:00:00", At(1999, 11, 30)},
        {"31/12/24-24:00:60", At(2025, 1, 1, 0, 1, 0)},
        {"29/02/23-23:59:59", At(2023, 3, 1, 23, 59, 59)},
        {"01/01/70-00:00:01", 1},
        {"01/0a/24-00:00:00", At(2023, 12, 1)}, // the letter is noise: month 0
        {"29/2/23", At(2023, 3, 1)},
        {"-10:30", At(2000, 1, 1, 10, 30)},
        {"1.2.24 3:4:5", At(2143, 2, 1, 4, 5)}, // a blank does not end the year's digits
        {"1/2/24-1:2:3:4:5:6", At(2024, 2, 1, 1, 2, 3)},
        {"99999999999999999999/1/24", kUnchanged},
        {"1/1/24-99999999999999999999", kUnchanged},
        {"99999999999999999999/99999999999999/YY",
         Annual(1, 1, 0, 0, 0) + (INT32_MAX - 1LL) * kAnnualMonthSlot + (INT32_MAX - 1LL) * 86400},
    };
    for (const Case& c : cases) {
        LDateTime v = kUnchanged;
        ParseStoredDate(c.text, v);
        EXPECT_EQ(v, c.expected) << c.text;
    }
    // Sixteen separators pass the last field; the seventeenth wraps round to the month.
    LDateTime wrapped = kUnchanged;
    ParseStoredDate(std::string(16, '/') + "5", wrapped);
    EXPECT_EQ(wrapped, At(2000, 1, 1));
    ParseStoredDate(std::string(17, '/') + "7", wrapped);
    EXPECT_EQ(wrapped, At(2000, 7, 1));
}

// Plain dates between 2 and kAnnualEnd are missing from the list because those numbers read as
// yearly dates; 1 is the one plain value below them.
TEST_F(DateTimeText, StoredFormReadsBackWhereTwoDigitYearsReach) {
    const LDateTime values[] = {0,
                                1,
                                kNever,
                                Annual(12, 25, 8, 0, 0),
                                Annual(2, 29, 23, 59, 59),
                                At(2024, 3, 1, 14, 30, 5),
                                2147483647LL,
                                2147483648LL,
                                At(2069, 12, 31, 23, 59, 59),
                                At(1999, 1, 1),
                                At(2070, 1, 1),
                                At(2070, 5, 5, 1, 2, 3),
                                At(2075, 12, 31),
                                At(2100, 1, 1),
                                At(2100, 3, 1, 6),
                                At(9999, 1, 1),
                                253402300799LL};
    for (const LDateTime v : values) {
        LDateTime back = kUnchanged;
        ParseStoredDate(FormatStoredDate(v), back);
        EXPECT_EQ(back, v) << FormatStoredDate(v);
    }
}

TEST_F(DateTimeText, StoredFormKeepsTwoDigitsWhereTheyReadBackAndFourElsewhere) {
    // Inside 1970...2069 a year is written as always; outside it, in full; both read back.
    const struct {
        int year;
        const char* text;
    } cases[] = {{1970, "01/01/70-00:00:01"},
                 {2069, "31/12/69-23:59:59"},
                 {2070, "01/01/2070-00:00:00"},
                 {2100, "31/12/2100-00:00:00"},
                 {9999, "31/12/9999-23:59:59"}};
    for (const auto& c : cases) {
        LDateTime v = kUnchanged;
        // Text to value to text is the reverse of the round trip above. The year is checked as
        // well, because matching text alone would not show that two digits landed in the right
        // century.
        ParseStoredDate(c.text, v);
        EXPECT_EQ(FormatStoredDate(v), c.text) << c.year;
        EXPECT_EQ(FieldsOfDateTime(v).year, c.year) << c.text;
    }
    // Texts written with four digits inside the range read the same as with two.
    LDateTime two = kUnchanged, four = kUnchanged;
    ParseStoredDate("31/12/69-10:00:00", two);
    ParseStoredDate("31/12/2069-10:00:00", four);
    EXPECT_EQ(two, four);
    // A regular item typed to expire at the end of 2075 is not yet expired in 2026.
    LDateTime expiry = kUnchanged;
    // With two digits the year would be written as 75 and read back as 1975, long expired.
    ParseStoredDate(FormatStoredDate(At(2075, 12, 31, 23, 59, 59)), expiry);
    EXPECT_GT(expiry, At(2026, 6, 18));
}

TEST_F(DateTimeText, ShownFormOfYearsPast2069ReadsBack) {
    for (int order : {0, 1, 2}) {
        SetLocaleDateOrderForTest(order);
        for (const LDateTime v : {At(2069, 12, 31, 9), At(2070, 1, 1, 9), At(2100, 2, 28, 9),
                                  At(9999, 12, 31, 9), At(1971, 3, 1, 9)}) {
            // The shown text has no time, so the parser keeps the one it finds here. Starting at
            // 09:00, the hour of the tested values, makes an exact comparison possible.
            LDateTime back = At(2024, 6, 10, 9);
            ParseShownDate(FormatShownDate(v), back);
            EXPECT_EQ(back, v) << order << " " << FormatShownDate(v);
        }
    }
    SetLocaleDateOrderForTest(1);
    EXPECT_EQ(FormatShownDate(At(2075, 12, 31)), "31/12/2075");
    EXPECT_EQ(FormatShownDate(At(2069, 12, 31)), "31/12/69");
}

// Order 1 puts the day first, 2 the year and 0 the month; an unknown order such as 7 is treated as
// 0.
TEST_F(DateTimeText, ShownForm) {
    struct Case {
        int order;
        LDateTime v;
        const char* text;
    } cases[] = {
        {1, 0, "IMMEDIATE"},
        {2, -1, "IMMEDIATE"},
        {0, kNever, "NEVER"},
        {1, Annual(12, 25, 8, 0, 0), "25/12/YY"},
        {2, Annual(12, 25, 8, 0, 0), "YY/12/25"},
        {0, Annual(12, 25, 8, 0, 0), "12/25/YY"},
        {1, At(2024, 3, 5, 14), "05/03/24"},
        {2, At(2024, 3, 5, 14), "24/03/05"},
        {0, At(2024, 3, 5, 14), "03/05/24"},
        {7, At(2050, 11, 2), "11/02/50"},
    };
    for (const Case& c : cases) {
        SetLocaleDateOrderForTest(c.order);
        EXPECT_EQ(FormatShownDate(c.v), c.text) << c.order << " " << c.v;
    }
}

// Unlike the stored form, missing fields come from the old value, and its time is kept. A negative
// or never start has no usable date, so the clock supplies date and time; a yearly start takes
// just the year from the clock, so empty text turns it into 25 December 2026, 08:00. A start of
// exactly 0 counts as a real midnight. Results past 9999 leave the old value.
TEST_F(DateTimeText, ShownParse) {
    const LDateTime june10 = At(2024, 6, 10, 14);
    // 12:40, the time of day in kNow.
    const LDateTime nowTime = 12 * 3600 + 40 * 60;
    struct Case {
        int order;
        const char* text;
        LDateTime start, expected;
    } cases[] = {
        {1, "5/3", june10, At(2024, 3, 5, 14)},
        {0, "5/3", june10, At(2024, 5, 3, 14)},
        {2, "24/3/5", june10, At(2024, 3, 5, 14)},
        {2, "2030", june10, At(2030, 6, 10, 14)},
        {1, "24/12/Y", june10, Annual(12, 24, 14, 0, 0)},
        {1, "Y", Annual(12, 25, 8, 0, 0), Annual(12, 25, 8, 0, 0)},
        {1, "5/3/26", Annual(12, 25, 8, 0, 0), At(2026, 3, 5, 8)},
        {1, "", Annual(12, 25, 8, 0, 0), At(2026, 12, 25, 8)},
        {1, "5/3", -1, At(2026, 3, 5) + nowTime},
        {1, "5/3/24", kNever, At(2024, 3, 5) + nowTime},
        {1, "5/3/24", 0, At(2024, 3, 5)},
        {1, "Immediate", june10, kImmediate},
        {0, "n", june10, kNever},
        {1, "5/3/24-10:30", june10, At(2024, 3, 5, 14)}, // no time part in a shown date
        {1, "5\\3.24", june10, At(2024, 3, 5, 14)},
        {1, "5/3", At(2080, 6, 10, 14), At(2080, 3, 5, 14)}, // the century stays
        {1, "5/3/80", june10, At(1980, 3, 5, 14)},
        {1, "5/3/99999", june10, june10},
        {1, "5/3/99999", -1, -1},
        {1, "99999999999999/3", Annual(12, 25, 8, 0, 0), Annual(12, 25, 8, 0, 0)},
        {1, "31/2/24", june10, At(2024, 3, 2, 14)},
    };
    for (const Case& c : cases) {
        SetLocaleDateOrderForTest(c.order);
        LDateTime v = c.start;
        ParseShownDate(c.text, v);
        EXPECT_EQ(v, c.expected) << c.order << " '" << c.text << "' from " << c.start;
    }
}

// Replaces the time within the same day, yearly dates included. Immediate and never have no day to
// attach a time to and stay as they are. 12am is hour 0, 12pm stays 12, and pm adds nothing to 13.
// Hour 25 runs into the next day, while a result past 9999 is dropped.
TEST_F(DateTimeText, TimeOfDate) {
    const LDateTime day = At(2024, 3, 1);
    struct Case {
        const char* text;
        LDateTime start, expected;
    } cases[] = {
        {"3:30pm", day + 3600, day + 15 * 3600 + 1800},
        {"12am", day + 7, day},
        {"12pm", day, day + 12 * 3600},
        {"12:15am", day, day + 900},
        {"11PM", day, day + 23 * 3600},
        {"13pm", day, day + 13 * 3600},
        {"p", day, day},
        {"10:30", kImmediate, kImmediate},
        {"10:30", -9, -9},
        {"10:30", kNever, kNever},
        {"23:59:59", Annual(12, 25, 8, 0, 0), Annual(12, 25, 23, 59, 59)},
        {"25:00:00", day, At(2024, 3, 2, 1)},
        {"10:30", At(2090, 1, 1, 5), At(2090, 1, 1, 10, 30)},
        {"23:59:59", 253402300799LL - 5, 253402300799LL},
        {"99999999999999", day, day},
        {"", day + 3600, day},
    };
    for (const Case& c : cases) {
        LDateTime v = c.start;
        ParseTimeOfDate(c.text, v);
        EXPECT_EQ(v, c.expected) << c.text << " from " << c.start;
    }
    // The yearly offset of 2 has to come off before the time is taken, or 08:05:09 would show as
    // 08:05:11.
    struct Shown {
        LDateTime v;
        const char* text;
    } shown[] = {
        {0, ""},
        {-3, ""},
        {kNever, ""},
        {Annual(12, 25, 8, 5, 9), "08:05:09"},
        {day + 45296, "12:34:56"},
    };
    for (const Shown& s : shown)
        EXPECT_EQ(FormatTimeOfDate(s.v), s.text) << s.v;
}

// A time of day is not wrapped at 24 hours, so 25:00:00 is 90000 and reads back. A slash does not
// separate here: "1/2" joins to hour 12, or 43200. A fourth number is ignored, but a sixth lands
// on the minutes again: 3600 + 6 * 60 + 3 = 3963.
TEST_F(DateTimeText, TimeOfDay) {
    struct Parse {
        const char* text;
        LTimeOfDay expected;
    } parses[] = {
        {"23:59:59", 86399},
        {"7:05", 25500},
        {"25:00:00", 90000},
        {"7", 25200},
        {"3:30pm", 55800},
        {"12:15am", 900},
        {"1.2\\3", 3723},
        {"1/2", 43200},
        {"1:2:3:4", 3723},
        {"1:2:3:4:5:6", 3963},
        {"", 0},
        {"99999999999", INT32_MAX},
        {"0:0:99999999999", INT32_MAX},
    };
    for (const Parse& p : parses)
        EXPECT_EQ(ParseTimeOfDay(p.text), p.expected) << p.text;
    struct Format {
        LTimeOfDay s;
        const char* text;
    } formats[] = {
        {0, "00:00:00"},
        {86399, "23:59:59"},
        {90000, "25:00:00"},
        {360000, "100:00:00"},
    };
    for (const Format& f : formats) {
        EXPECT_EQ(FormatTimeOfDay(f.s), f.text);
        EXPECT_EQ(ParseTimeOfDay(FormatTimeOfDay(f.s)), f.s);
    }
    // Never gives 86400, one past the last second of a day, so it can't be confused with a real
    // time.
    struct Of {
        LDateTime v;
        LTimeOfDay expected;
    } ofs[] = {{0, 0},
               {-3, 0},
               {kNever, 86400},
               {At(2024, 3, 1, 14, 30, 5), 52205},
               {At(2100, 1, 1, 23, 59, 59), 86399}};
    for (const Of& o : ofs)
        EXPECT_EQ(TimeOfDayOf(o.v), o.expected) << o.v;
}

// A duration counts ten-thousandths of a second: 18000000 is 1800 seconds, or 30 minutes. Output
// rounds halves away from zero, so 5 shows as .001 and 4 as .000. The first column holds a blank
// or the minus sign. INT32_MIN is included because its positive counterpart doesn't fit in 32
// bits.
TEST_F(DateTimeText, Duration) {
    struct Format {
        LDuration d;
        const char* ms;
        const char* tenths;
    } formats[] = {
        {18000000, " 0:30:00.000", " 0:30:00.0"},    {-15000, "-0:00:01.500", "-0:00:01.5"},
        {18000499, " 0:30:00.050", " 0:30:00.0"},    {18000500, " 0:30:00.050", " 0:30:00.1"},
        {4, " 0:00:00.000", " 0:00:00.0"},           {5, " 0:00:00.001", " 0:00:00.0"},
        {144000000, " 4:00:00.000", " 4:00:00.0"},   {INT32_MAX, " 59:39:08.365", " 59:39:08.4"},
        {INT32_MIN, "-59:39:08.365", "-59:39:08.4"},
    };
    for (const Format& f : formats) {
        EXPECT_EQ(FormatDuration(f.d), f.ms) << f.d;
        EXPECT_EQ(FormatDurationTenths(f.d), f.tenths) << f.d;
    }
    // The value grows as a running total multiplied by 60 at each colon: "1:2:3" is (1 * 60 + 2) *
    // 60 + 3 = 3723 seconds, and "1.5:00" is 90. A minus sign counts wherever it stands, digits
    // past the fourth decimal are cut and not rounded, and overflow stops at INT32_MAX or its
    // negative.
    struct Parse {
        const char* text;
        LDuration expected;
    } parses[] = {
        {"0:30:00", 18000000},
        {"1:30", 900000},
        {"90", 900000},
        {"1.5", 15000},
        {"4:00:00.000", 144000000},
        {"", 0},
        {"abc", 0},
        {"1.5:00", 900000},
        {"-1.5", -15000},
        {"1-.5", -15000},
        {"1.23456", 12345},
        {"1..5", 15000},
        {" 0:30:00.050", 18000500},
        {"99999999999", INT32_MAX},
        {"-99999999999", -INT32_MAX},
        {"59:39:08.3647", INT32_MAX},
        {"59:39:08.3648", INT32_MAX},
        {"1:2:3", 37230000},
    };
    for (const Parse& p : parses)
        EXPECT_EQ(ParseDuration(p.text), p.expected) << p.text;
    // These are multiples of 10, one millisecond, because the text holds no finer digits; 15 would
    // come back as 20.
    for (const LDuration d : {0, 10, -10, 18000000, -15000, 999999990, -2147483640})
        EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << d;
}

// The first day, month or year conversion decides, and a format with none gives 0. Modifiers as in
// "%Ey" are skipped. In "%%d/%m/%y" the doubled percent is a literal, which leaves d as plain text
// and makes the month first.
TEST(DateOrder, FromTheLocaleDateFormat) {
    struct Case {
        const char* format;
        int order;
    } cases[] = {
        {"%d/%m/%Y", 1}, {"%d.%m.%Y", 1},     {"%e/%m/%y", 1},  {"%d %b %Y", 1}, {"%Y-%m-%d", 2},
        {"%F", 2},       {"%Y年%m月%d日", 2}, {"%Ey/%m/%d", 2}, {"%m/%d/%y", 0}, {"%D", 0},
        {"", 0},         {"%%d/%m/%y", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateOrderOfFormat(c.format), c.order) << c.format;
}

// This test runs without the fixture, so it has to release the forced order itself with -1, or
// later tests would inherit order 2.
TEST(DateOrder, ForcedOrderWinsUntilReleased) {
    const int fromLocale = LocaleDateOrder();
    for (int order : {0, 1, 2}) {
        SetLocaleDateOrderForTest(order);
        EXPECT_EQ(LocaleDateOrder(), order);
    }
    SetLocaleDateOrderForTest(-1);
    EXPECT_EQ(LocaleDateOrder(), fromLocale);
}

} // namespace
