/*
 * Checks how typed settings (numbers, levels, booleans, durations, times, dates and plain text)
 * turn into ini text and back. The fixture gives each of its tests a temporary folder; the
 * table-driven read tests build a small file there for each row and compare the reader's answer
 * with the row's. The round-trip test goes the other way: WriteAs and ReadAs pick the typed call
 * from a Kind, so one table covers several value types, and the raw file text is checked between
 * the write and the read.
 */
#include "config/ProfileValues.h"

#include "platform/profile/Profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

class ProfileValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvora-values-XXXXXX";
        // mkdtemp replaces the X's inside tmpl itself, so tmpl has to be a writable array, and
        // dir_ may be copied from it only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A fresh file holding [s] k=<value>, or no k at all when value is null.
    std::string FileWith(const char* value) {
        // The counter gives each call a path of its own, so no table row can read a key left by
        // the row before it.
        const std::string path = dir_ + "/f" + std::to_string(count_++) + ".ini";
        std::ofstream out(path, std::ios::binary);
        out << "[s]\n";
        // An empty string still writes the line "k=", a key that is present without text. The
        // tables expect a different result for that than for a missing key.
        if (value) out << "k=" << value << "\n";
        return path;
    }
    std::string FileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    int count_ = 0;
};

TEST(LDBText, FromText) {
    // A minus counts even between digits, so "1-2" gives -12, while two minuses in front give -127
    // whatever follows, as in "---5". Numbers are held to -127..127, even one too long for 64
    // bits, and text without digits gives 0.
    const struct {
        const char* text;
        int level;
    } cases[] = {
        {"-21dB", -21}, {"--dB", -127},
        {"12dB", 12},   {"-300dB", -127},
        {"500", 127},   {"", 0},
        {"dB", 0},      {"1-2", -12},
        {"---5", -127}, {"99999999999999999999", 127},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LDBFromText(c.text), c.level) << c.text;
}

TEST(LDBText, ToText) {
    // -127 stands for "off" and has no number in its text; -128 shares that form, which leaves
    // -126 as the lowest level printed in digits.
    const struct {
        int level;
        const char* text;
    } cases[] = {{-127, "--dB"}, {-128, "--dB"}, {-126, "-126dB"},
                 {-21, "-21dB"}, {0, "0dB"},     {127, "127dB"}};
    for (const auto& c : cases)
        EXPECT_EQ(LDBToText(c.level), c.text) << c.level;
}

// A null value means the key is missing; the default then applies.
TEST_F(ProfileValuesTest, ReadsIntegersAsFound) {
    // A present key never falls back to the default here: text that doesn't start with a number
    // reads as 0, and so does "- 3", where a space parts the sign from the digit. Leading spaces
    // and trailing text such as " Hz" are skipped, and values beyond 32 bits stop at the nearest
    // limit.
    const struct {
        const char* value;
        int32_t def, expected;
    } cases[] = {
        {"48000 Hz", 44100, 48000},
        {"fast", 44100, 0},
        {"", 44100, 0},
        {nullptr, 44100, 44100},
        {nullptr, -1, -1},
        {"  -12x", 0, -12},
        {"+7", 0, 7},
        {"12dB", 0, 12},
        {"- 3", 5, 0},
        {"99999999999", 0, INT32_MAX},
        {"-99999999999", 0, INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadProfileInt(FileWith(c.value), "s", "k", c.def), c.expected)
            << (c.value ? c.value : "(missing)");
}

TEST_F(ProfileValuesTest, ReadsBooleansAsTrueOnlyForTrue) {
    // Letter case and surrounding spaces don't matter, but "1" and "yes" are still false. The rows
    // with a present key use the opposite of the expected result as default, so a reader that fell
    // back to it would fail.
    const struct {
        const char* value;
        bool def, expected;
    } cases[] = {
        {"True", false, true},  {"TRUE", false, true}, {" true ", false, true},
        {"false", true, false}, {"no", true, false},   {"0", true, false},
        {"1", true, false},     {"yes", true, false},  {"", true, false},
        {"truex", true, false}, {nullptr, true, true}, {nullptr, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadProfileBool(FileWith(c.value), "s", "k", c.def), c.expected)
            << (c.value ? c.value : "(missing)") << " default " << c.def;
}

TEST_F(ProfileValuesTest, ReadsLevels) {
    // An empty value is level 0, not the default of -21, and -200 is raised to -127, which also
    // keeps the result within int8_t.
    const struct {
        const char* value;
        int8_t def, expected;
    } cases[] = {
        {"--dB", -21, -127}, {"-30dB", -21, -30},   {"-200dB", -21, -127},
        {nullptr, -21, -21}, {nullptr, -127, -127}, {"", -21, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadProfileDB(FileWith(c.value), "s", "k", c.def), c.expected)
            << (c.value ? c.value : "(missing)");
}

enum class Kind { Int, DB, Duration, Time, Date };

bool WriteAs(Kind kind, const std::string& path, const char* key, int64_t v) {
    switch (kind) {
    case Kind::Int:
        return WriteProfileInt(path, "s", key, int32_t(v));
    case Kind::DB:
        return WriteProfileDB(path, "s", key, int(v));
    case Kind::Duration:
        return WriteProfileDuration(path, "s", key, LDuration(v));
    case Kind::Time:
        return WriteProfileTime(path, "s", key, LTimeOfDay(v));
    case Kind::Date:
        return WriteProfileDate(path, "s", key, v);
    }
    // Reached only if kind holds none of the enumerators, since every case above returns.
    return false;
}

// Defaults far from every value written, so a read that fell back to them shows.
int64_t ReadAs(Kind kind, const std::string& path, const char* key) {
    switch (kind) {
    case Kind::Int:
        return ReadProfileInt(path, "s", key, 12345);
    case Kind::DB:
        return ReadProfileDB(path, "s", key, 99);
    case Kind::Duration:
        return ReadProfileDuration(path, "s", key, 12345);
    case Kind::Time:
        return ReadProfileTime(path, "s", key, 12345);
    case Kind::Date:
        return ReadProfileDate(path, "s", key, 12345);
    }
    return 0;
}

// Each writer's text as it lands in the file, and what its reader makes of it.
TEST_F(ProfileValuesTest, WritersStoreTheirFormsAndReadersReadThemBack) {
    LDateTime march{};
    // Has to run before the table below is built, because the table copies march by value.
    ASSERT_TRUE(DateTimeFromFields(2024, 3, 1, 14, 30, 5, march));
    const std::string path = dir_ + "/forms.ini";
    // Durations count 10000 to the second: 18000000 is 1800 s, stored as 0:30:00.000 with a space
    // where a negative one has its minus. Times count whole seconds and don't wrap at midnight, so
    // 90000 is stored as 25:00:00.
    const struct {
        Kind kind;
        const char* key;
        int64_t value;
        const char* stored;
    } cases[] = {
        {Kind::Int, "int", -1, "-1"},
        {Kind::Int, "rate", 44100, "44100"},
        {Kind::DB, "off", -127, "--dB"},
        {Kind::DB, "low", -126, "-126dB"},
        {Kind::DB, "trim", -21, "-21dB"},
        {Kind::Duration, "half", 18000000, " 0:30:00.000"},
        {Kind::Duration, "neg", -15000, "-0:00:01.500"},
        {Kind::Time, "late", 90000, "25:00:00"},
        {Kind::Time, "noon", 43200, "12:00:00"},
        {Kind::Date, "never", kNever, "NEVER"},
        {Kind::Date, "now", kImmediate, "IMMEDIATE"},
        {Kind::Date, "march", march, "01/03/24-14:30:05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(WriteAs(c.kind, path, c.key, c.value));
        // The newlines on both sides make the match cover a whole line: a longer key ending in the
        // same letters, or extra text after the value, would not pass. All rows share one file, so
        // the keys must differ.
        EXPECT_NE(FileText(path).find("\n" + std::string(c.key) + "=" + c.stored + "\n"),
                  std::string::npos)
            << FileText(path);
        EXPECT_EQ(ReadAs(c.kind, path, c.key), c.value);
    }
}

// A missing key reads as the default through the default's own text.
TEST_F(ProfileValuesTest, MissingKeysGiveTheTypedDefault) {
    // This file holds only the [s] header, so the reads from "auto" and "sch0" below lack the
    // section as well as the key.
    const std::string path = FileWith(nullptr);
    EXPECT_EQ(ReadProfileDuration(path, "auto", "maxrec", 144000000), 144000000);
    EXPECT_EQ(ReadProfileDuration(path, "s", "k", -15000), -15000);
    EXPECT_EQ(ReadProfileTime(path, "sch0", "time", 43200), 43200);
    // More than 24 hours must survive the trip through text: 90000 becomes 25:00:00 and comes back
    // as 90000, not as 3600.
    EXPECT_EQ(ReadProfileTime(path, "sch0", "time", 90000), 90000);
    EXPECT_EQ(ReadProfileDate(path, "sch0", "expire", kNever), kNever);
    EXPECT_EQ(ReadProfileDate(path, "sch0", "commence", kImmediate), kImmediate);
    EXPECT_EQ(ReadProfileText(path, "auto", "comport", "COM1"), "COM1");
    ASSERT_TRUE(WriteProfileText(path, "auto", "comport", "/dev/ttyS1"));
    // Section and key are spelled in another case than when written, so finding the value shows
    // that names match regardless of case.
    EXPECT_EQ(ReadProfileText(path, "AUTO", "ComPort", "COM1"), "/dev/ttyS1");
}

} // namespace
