// The schedule item dialogs driven by control id: what Init shows from stored sections, what OK
// writes (texts and key order), that Cancel writes nothing, the day bits, the device lists, the
// new and edit item operations, and an item made through the dialog firing in the scheduler.
#include "DialogDriver.h"

#include "config/DateTimeText.h"
#include "config/ProfileValues.h"
#include "engine/AudioCollection.h"
#include "engine/ScheduleFile.h"
#include "engine/Scheduler.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/clock/Clock.h"
#include "ui/DialogBuilder.h"
#include "ui/SchDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

using namespace ui;
using namespace dialogtest;

namespace {

// Turns calendar fields into the stored time value, which counts in seconds: kNow + 5 is five
// seconds after kNow. Fields the conversion rejects are reported as a failed expectation.
LDateTime At(int y, int mo, int d, int h, int mi, int s) {
    LDateTime v = 0;
    EXPECT_TRUE(DateTimeFromFields(y, mo, d, h, mi, s, v));
    return v;
}

// The frozen time of each test in the fixture. The tables below spell it out as "18/12/26" and
// "10:00:00", and the scheduler test relies on its weekday, so changing it means changing those
// texts too.
const LDateTime kNow = At(2026, 12, 18, 10, 0, 0); // a Friday

// What a control shows: an edit's or label's text, a list's selected entry.
std::string Shown(const LPopupDialogBox& dlg, int id) {
    // A null or unexpected control falls through the casts, because qobject_cast of null is null.
    // The placeholder text then fails the comparison and names the id instead of crashing the
    // test.
    QWidget* w = dlg.Control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
    return "<no control " + std::to_string(id) + ">";
}

// Rebuilds the stored day mask from the boxes. The boxes run from Monday to Sunday while the mask
// has Sunday in bit 0, so the table puts 1 last. With Sunday and Tuesday checked, the result is 1
// + 4 = 5. A box that does not exist counts as unchecked.
int CheckedDays(const LPopupDialogBox& dlg) {
    static const int bits[] = {2, 4, 8, 16, 32, 64, 1};
    int days = 0;
    for (int i = 0; i < 7; ++i)
        if (auto* b = dlg.ControlAs<QCheckBox>(SchDlg::firstDayId + i); b && b->isChecked())
            days |= bits[i];
    return days;
}

// Replaces the whole text in one change rather than key by key. ASSERT_NE needs a void function
// and leaves just this helper, so the calling step goes on after a failure.
void Type(LPopupDialogBox& dlg, int id, const char* text) {
    auto* edit = dlg.ControlAs<QLineEdit>(id);
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(text);
}

// The raw stored text of key in the file (after "key="), or nullopt.
std::optional<std::string> Stored(const std::string& path, const std::string& key) {
    const std::string text = ReadFile(path);
    // The leading newline ties the match to the start of a line, so "date" is not found inside a
    // longer key. Putting a newline before the text as well lets a key on the very first line
    // match.
    const std::string needle = "\n" + key + "=";
    // Sections are not looked at: the first line with this key wins, which suits files where the
    // key occurs once.
    const size_t at = ("\n" + text).find(needle);
    if (at == std::string::npos) return std::nullopt;
    // The match position counts the newline added in front, hence the - 1. In "date=X" the match
    // is at 0 and the needle has 6 characters, so the value starts at 5.
    const size_t from = at + needle.size() - 1;
    // If the last line has no newline, find() gives npos and the oversized length is cut to the
    // end of the text. Leading blanks stay, which the duration cases depend on.
    return text.substr(from, text.find('\n', from) - from);
}

// Fixes what the dialogs take from their surroundings, namely time zone, clock, date order and
// audio devices, so that the expected texts do not vary with the machine.
class SchDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because setenv may invalidate the pointer from getenv. An empty
        // optional records that TZ was not set, which is not the same as set to an empty text.
        if (const char* tz = std::getenv("TZ")) oldZone_ = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ; TearDown needs the same call after restoring
        // it.
        tzset();
        // Frozen, so the time a dialog proposes is exactly kNow, however long the test takes.
        platform::UseVirtualClock(kNow, /*frozen=*/true);
        SetLocaleDateOrderForTest(1); // day/month/year
        // Devices are numbered in the order they are added, separately for outputs and inputs:
        // Studio Out is 0, Booth Out is 1 and Desk In is 0. The chan values in the tables depend
        // on this order.
        auto& devices = platform::audio::VirtualDevices::Install();
        devices.AddOutput("Studio Out");
        devices.AddOutput("Booth Out");
        devices.AddInput("Desk In");
    }
    // These settings belong to the whole process, so they are undone here to keep them from
    // reaching other tests.
    void TearDown() override {
        platform::audio::VirtualDevices::Uninstall();
        SetLocaleDateOrderForTest(-1);
        if (oldZone_)
            setenv("TZ", oldZone_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Runs the dialog of type on [sch0] with the steps and ends it as told.
    int Run(int32_t type, std::function<void(SchDlg&)> steps, End end = End::Ok) {
        auto dlg = MakeScheduleItemDialog(type, path, 0);
        return Drive<SchDlg>(*dlg, std::move(steps), end);
    }

    // Declared before path, whose initializer uses it; members are initialized in the order of
    // declaration.
    TempFolder folder;
    std::string path = folder.Path("News.ksf");

private:
    std::optional<std::string> oldZone_;
};

struct InitCase {
    const char* name;
    int32_t type;
    const char* section; // the keys of [sch0] after its type
    // Control id to expected text. Ids with P added are the preview labels.
    std::map<int, std::string> shown;
    // -1 skips the check, because 0 is a real value: no day checked.
    int days = -1; // the checked day bits, when the type has them
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}

// SchDlgTest already derives from ::testing::Test, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SchDlgInit : public SchDlgTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(SchDlgInit, ShowsTheStoredKeysOrTheirDefaults) {
    const InitCase& c = GetParam();
    // The type line is written here and the case supplies the remaining keys, so an empty section
    // tests the defaults.
    WriteFile(path, "[sch0]\ntype=" + std::to_string(c.type) + "\n" + c.section);
    const std::string before = ReadFile(path);
    Run(
        c.type,
        [&](SchDlg& d) {
            for (const auto& [id, text] : c.shown)
                EXPECT_EQ(Shown(d, id), text) << "control " << id;
            if (c.days >= 0) {
                EXPECT_EQ(CheckedDays(d), c.days);
            }
        },
        End::Cancel);
    // Showing values must not touch the file, even where Init proposed defaults for missing keys
    // or met values it cannot interpret.
    EXPECT_EQ(ReadFile(path), before);
}

// Distance from a field's id to the id of the label that previews it: 101 + P shows how the text
// in 101 is understood.
constexpr int P = schedulePreviewOffset;

// Control 101 is a date for the one-time types and a time of day for the regular ones. Odd stored
// values are shown as they are, such as 25:00:00, so that they can be seen and corrected. Days 133
// is 128 + 4 + 1; the 128 has no box, so 5 remains. Durations are stored with three decimals and
// shown with one.
INSTANTIATE_TEST_SUITE_P(
    Sections, SchDlgInit,
    ::testing::Values(
        InitCase{"PlayOnceMissingKeysProposeNowAndTheDefaultDevice",
                 kPlayOnce,
                 "",
                 {{101, "18/12/26"},
                  {102, "10:00:00"},
                  {112, "[Use Default Play Device]"},
                  {101 + P, "Fri 18/12/26 10:00:00"}}},
        InitCase{"PlayOnceStored",
                 kPlayOnce,
                 "date=07/06/27-07:00:00\nchan=1\n",
                 {{101, "07/06/27"},
                  {102, "07:00:00"},
                  {112, "Booth Out"},
                  {101 + P, "Mon 07/06/27 07:00:00"}}},
        InitCase{"PlayOnceNever",
                 kPlayOnce,
                 "date=NEVER\n",
                 {{101, "NEVER"}, {102, ""}, {101 + P, "never"}}},
        InitCase{"RecordOnceWithDuration",
                 kRecordOnce,
                 "date=01/01/27-00:00:00\nduration= 1:00:00.000\nchan=0\n",
                 {{101, "01/01/27"},
                  {102, "00:00:00"},
                  {111, " 1:00:00.0"},
                  {111 + P, "1:00:00.0"},
                  {112, "Desk In"}}},
        InitCase{"RegularMissingKeysProposeNoonEveryDayImmediateNever",
                 kRecordRegular,
                 "",
                 {{101, "12:00:00"},
                  {109, "IMMEDIATE"},
                  {110, "NEVER"},
                  {111, " 0:30:00.0"},
                  {112, "[Use Default Record Device]"},
                  {101 + P, "12:00:00"},
                  {109 + P, "immediately"},
                  {110 + P, "never"}},
                 127},
        InitCase{"RegularOddValues",
                 kPlayRegular,
                 "time=25:00:00\ndays=133\ncommence=01/03/24-00:00:00\n"
                 "expire=25/12/YY-23:59:59\nchan=7\n",
                 {{101, "25:00:00"},
                  {109, "01/03/24"},
                  {110, "25/12/YY"},
                  {112, "Device 7 (not present)"},
                  {109 + P, "Fri 01/03/24 00:00:00"},
                  {110 + P, "25/12/YY 23:59:59 yearly"}},
                 5},
        InitCase{"DeleteIgnoresKeysItDoesNotUse",
                 kScheduledDelete,
                 "chan=2\nduration=junk\ndate=31/12/27-23:00:00\n",
                 {{101, "31/12/27"}, {102, "23:00:00"}, {101 + P, "Fri 31/12/27 23:00:00"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct OkCase {
    const char* name;
    int32_t type;
    const char* written; // the whole file after OK on a section holding only its type
};

void PrintTo(const OkCase& c, std::ostream* os) {
    *os << c.name;
}

class SchDlgOk : public SchDlgTest, public ::testing::WithParamInterface<OkCase> {};

TEST_P(SchDlgOk, WritesEveryKeyOfTheTypeInOrder) {
    const OkCase& c = GetParam();
    WriteFile(path, "[sch0]\ntype=" + std::to_string(c.type) + "\n");
    // No control is touched, so what is written must come from the defaults Init put on display.
    EXPECT_EQ(Run(c.type, [](SchDlg&) {}), idOk);
    // Comparing the whole file checks the order of the keys and also that no key foreign to the
    // type is added, such as chan for a delete item.
    EXPECT_EQ(ReadFile(path),
              std::string("[sch0]\ntype=") + std::to_string(c.type) + "\n" + c.written);
}

// The defaults are those of the display cases in stored form: an untouched device list gives
// chan=-1, and the half hour gets a leading blank and three decimals.
INSTANTIATE_TEST_SUITE_P(
    Types, SchDlgOk,
    ::testing::Values(OkCase{"PlayOnce", kPlayOnce, "date=18/12/26-10:00:00\nchan=-1\n"},
                      OkCase{
                          "PlayRegular", kPlayRegular,
                          "time=12:00:00\ndays=127\ncommence=IMMEDIATE\nexpire=NEVER\nchan=-1\n"},
                      OkCase{"RecordOnce", kRecordOnce,
                             "date=18/12/26-10:00:00\nduration= 0:30:00.000\nchan=-1\n"},
                      OkCase{"RecordRegular", kRecordRegular,
                             "time=12:00:00\ndays=127\ncommence=IMMEDIATE\nexpire=NEVER\nduration= "
                             "0:30:00.000\nchan=-1\n"},
                      OkCase{"Delete", kScheduledDelete, "date=18/12/26-10:00:00\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchDlgTest, CancelWritesNothing) {
    // Relies on the type constants being consecutive from kPlayOnce to kScheduledDelete; a type
    // added outside that range would not be covered.
    for (int32_t type = kPlayOnce; type <= kScheduledDelete; ++type) {
        WriteFile(path, "[sch0]\ntype=" + std::to_string(type) + "\ndate=01/01/27-00:00:00\n");
        const std::string before = ReadFile(path);
        EXPECT_EQ(Run(
                      type,
                      [&](SchDlg& d) {
                          // Covers the text fields of the various types; a type lacks some of
                          // them, and the null checks here and below pass over those.
                          for (int id : {101, 102, 109, 110, 111})
                              if (auto* e = d.ControlAs<QLineEdit>(id)) e->setText("5/5/30");
                          if (auto* b = d.ControlAs<QCheckBox>(103)) b->click();
                          // Index 1 is the first real device, so the choice differs from the
                          // default that was selected.
                          if (auto* l = d.ControlAs<QComboBox>(112)) l->setCurrentIndex(1);
                      },
                      End::Cancel),
                  idCancel);
        // The file must be unchanged byte for byte, though each kind of control the type has was
        // altered.
        EXPECT_EQ(ReadFile(path), before) << "type " << type;
    }
}

struct TypedCase {
    const char* name;
    int32_t type;
    const char* section; // after the type
    // Pairs of control id and text, entered in this order before the preview is read.
    std::vector<std::pair<int, const char*>> typed;
    const char* key;
    const char* stored;
    int previewOf;       // the field whose preview is checked
    const char* preview; // what it shows before OK
};

void PrintTo(const TypedCase& c, std::ostream* os) {
    *os << c.name;
}

class SchDlgTyped : public SchDlgTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(SchDlgTyped, StoresWhatTheParsersMakeOfTheTextAndShowsItFirst) {
    const TypedCase& c = GetParam();
    WriteFile(path, "[sch0]\ntype=" + std::to_string(c.type) + "\n" + c.section);
    Run(c.type, [&](SchDlg& d) {
        for (const auto& [id, text] : c.typed)
            Type(d, id, text);
        // Read while the dialog is open, which proves that the preview follows the text at once
        // and does not wait for OK.
        EXPECT_EQ(Shown(d, c.previewOf + P), c.preview);
    });
    // The placeholder makes a key that was not written fail with a readable message; an empty
    // optional has no text to compare.
    EXPECT_EQ(Stored(path, c.key).value_or("<missing>"), c.stored);
}

// Fields are completed from what the dialog shows: "5/3" takes the year 27 from the stored date,
// not 26 from the clock. The same digits mean different things by field: "7" as a time of day is
// seven hours, while "1:30" as a duration is one minute and thirty seconds. A commence date gets
// 00:00:00 and an expire date 23:59:59, so the day entered counts in full on both sides.
INSTANTIATE_TEST_SUITE_P(
    Texts, SchDlgTyped,
    ::testing::Values(
        // The whole text counts: cut to 8 characters the year would read as 2020.
        TypedCase{"FourDigitYearIsKept",
                  kPlayOnce,
                  "",
                  {{101, "07/06/2027"}},
                  "date",
                  "07/06/27-10:00:00",
                  101,
                  "Mon 07/06/27 10:00:00"},
        TypedCase{"DateWithoutYearKeepsTheShownYear",
                  kPlayOnce,
                  "date=07/06/27-07:00:00\n",
                  {{101, "5/3"}},
                  "date",
                  "05/03/27-07:00:00",
                  101,
                  "Fri 05/03/27 07:00:00"},
        TypedCase{"NeverIgnoresTheTime",
                  kRecordOnce,
                  "",
                  {{101, "never"}, {102, "09:00"}},
                  "date",
                  "NEVER",
                  101,
                  "never"},
        TypedCase{"AfternoonTime",
                  kPlayOnce,
                  "",
                  {{102, "3:30pm"}},
                  "date",
                  "18/12/26-15:30:00",
                  101,
                  "Fri 18/12/26 15:30:00"},
        TypedCase{"TextWithoutDigitsKeepsTheShownDate",
                  kScheduledDelete,
                  "date=01/01/27-08:00:00\n",
                  {{101, "??"}},
                  "date",
                  "01/01/27-08:00:00",
                  101,
                  "Fri 01/01/27 08:00:00"},
        // An n before any digit means NEVER, and the preview says so before OK.
        TypedCase{"AnNBeforeTheDigitsIsNever",
                  kScheduledDelete,
                  "",
                  {{101, "soon"}},
                  "date",
                  "NEVER",
                  101,
                  "never"},
        TypedCase{"AnnualDate",
                  kPlayOnce,
                  "",
                  {{101, "24/12/Y"}},
                  "date",
                  "24/12/YY-10:00:00",
                  101,
                  "24/12/YY 10:00:00 yearly"},
        TypedCase{"CommenceStartsItsDay",
                  kPlayRegular,
                  "",
                  {{109, "1/7/27"}},
                  "commence",
                  "01/07/27-00:00:00",
                  109,
                  "Thu 01/07/27 00:00:00"},
        TypedCase{"ExpireEndsItsDay",
                  kRecordRegular,
                  "",
                  {{110, "31/12/27"}},
                  "expire",
                  "31/12/27-23:59:59",
                  110,
                  "Fri 31/12/27 23:59:59"},
        TypedCase{"ExpireImmediate",
                  kRecordRegular,
                  "",
                  {{110, "I"}},
                  "expire",
                  "IMMEDIATE",
                  110,
                  "immediately"},
        TypedCase{"HourAlone", kPlayRegular, "", {{101, "7"}}, "time", "07:00:00", 101, "07:00:00"},
        TypedCase{"EveningTimeOfDay",
                  kRecordRegular,
                  "",
                  {{101, "6:30pm"}},
                  "time",
                  "18:30:00",
                  101,
                  "18:30:00"},
        TypedCase{"MinutesAndSeconds",
                  kRecordOnce,
                  "",
                  {{111, "1:30"}},
                  "duration",
                  " 0:01:30.000",
                  111,
                  "0:01:30.0"},
        // Letters are skipped: "2h" is two seconds, and the preview says so before OK.
        TypedCase{"LettersInADuration",
                  kRecordRegular,
                  "",
                  {{111, "2h"}},
                  "duration",
                  " 0:00:02.000",
                  111,
                  "0:00:02.0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DaysCase {
    const char* name;
    // The mask in the file before the dialog opens; it may hold bits above the seven days.
    int stored;
    // Each click toggles a box, so the effect depends on whether the stored mask had checked it.
    std::vector<int> clicks; // box ids
    int written;
};

void PrintTo(const DaysCase& c, std::ostream* os) {
    *os << c.name;
}

class SchDlgDays : public SchDlgTest, public ::testing::WithParamInterface<DaysCase> {};

TEST_P(SchDlgDays, BoxesHoldTheirWeekdayBits) {
    const DaysCase& c = GetParam();
    WriteFile(path, "[sch0]\ntype=2\ndays=" + std::to_string(c.stored) + "\n");
    Run(kPlayRegular, [&](SchDlg& d) {
        // Bits above Saturday's 64 have no box, so the mask 127 gives what can be shown.
        EXPECT_EQ(CheckedDays(d), c.stored & 127);
        for (int id : c.clicks)
            d.ControlAs<QCheckBox>(id)->click();
    });
    // The number is compared as text, so an empty selection has to be written as "0" and not left
    // out.
    EXPECT_EQ(Stored(path, "days").value_or(""), std::to_string(c.written));
}

// In the last case 255 checks all seven boxes, clicking 108 takes Sunday's 1 away, and 126 is
// written without the 128. Weekdays adds up 2 + 4 + 8 + 16 + 32 = 62.
INSTANTIATE_TEST_SUITE_P(
    Bits, SchDlgDays,
    ::testing::Values(DaysCase{"NoneIsZero", 127, {102, 103, 104, 105, 106, 107, 108}, 0},
                      DaysCase{"SundayIsBit0", 0, {108}, 1}, DaysCase{"MondayIsBit1", 0, {102}, 2},
                      DaysCase{"SaturdayIsBit6", 0, {107}, 64},
                      DaysCase{"Weekdays", 0, {102, 103, 104, 105, 106}, 62},
                      DaysCase{"HighBitsAreDropped", 128 + 127, {108}, 126}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchDlgTest, DeviceListsOfferTheDefaultThenTheDevicesAndStoreTheirNumbers) {
    struct Case {
        int32_t type;
        std::vector<std::string> entries;
        // Index in the list, not a device number. Entry 0 is the default and stores -1; entry n
        // stores n - 1, so choosing 2 gives chan 1.
        int choose;
        const char* chan;
    };
    const Case cases[] = {
        {kPlayOnce, {"[Use Default Play Device]", "Studio Out", "Booth Out"}, 0, "-1"},
        {kPlayRegular, {"[Use Default Play Device]", "Studio Out", "Booth Out"}, 2, "1"},
        {kRecordOnce, {"[Use Default Record Device]", "Desk In"}, 1, "0"},
        {kRecordRegular, {"[Use Default Record Device]", "Desk In"}, 0, "-1"},
    };
    for (const Case& c : cases) {
        // Number 2 lies beyond the two outputs and the single input, so the list must add an entry
        // for it in each of the four types.
        WriteFile(path, "[sch0]\ntype=" + std::to_string(c.type) + "\nchan=2\n");
        Run(c.type, [&](SchDlg& d) {
            auto* list = d.ControlAs<QComboBox>(SchDlg::deviceId);
            std::vector<std::string> entries;
            for (int i = 0; i < list->count(); ++i)
                entries.push_back(list->itemText(i).toStdString());
            // A stored channel beyond the devices keeps an entry of its own.
            std::vector<std::string> expected = c.entries;
            // The extra entry comes last, so the indexes of the real devices do not shift.
            expected.push_back("Device 2 (not present)");
            EXPECT_EQ(entries, expected) << "type " << c.type;
            list->setCurrentIndex(c.choose);
        });
        EXPECT_EQ(Stored(path, "chan").value_or(""), c.chan) << "type " << c.type;
    }
    // Untouched, an absent device's number survives OK.
    WriteFile(path, "[sch0]\ntype=3\nchan=7\n");
    // OK without touching the list must keep 7. Falling back to the default would lose the setting
    // for a device that may merely be unplugged.
    Run(kRecordOnce, [](SchDlg&) {});
    EXPECT_EQ(Stored(path, "chan").value_or(""), "7");
}

TEST_F(SchDlgTest, NewItemTakesTheFirstFreeNumberAndCancelLeavesItRetired) {
    // sch0 is retired and sch1 is in use, so the first new item must take 0 rather than go on
    // after the highest number.
    WriteFile(path, "[sch0]\ntype=-1\n[sch1]\ntype=2\n");
    bool opened = false;
    // Has to be set up before NewScheduleItemDialog, which does not return until its dialog has
    // ended.
    OnNextDialog(
        [&](DialogWindow* w) {
            opened = true;
            EXPECT_EQ(w->windowTitle(), "Schedule Item (Record Once)");
        },
        End::Ok);
    EXPECT_EQ(NewScheduleItemDialog(nullptr, path, kRecordOnce), 0);
    EXPECT_TRUE(opened);
    EXPECT_EQ(ReadScheduleItem(path, 0).type, kRecordOnce);
    // Nothing was entered, so the stored date is the one the dialog proposed from the frozen
    // clock.
    EXPECT_EQ(ReadScheduleItem(path, 0).date, kNow);

    OnNextDialog([](DialogWindow*) {}, End::Cancel);
    // Cancel returns -1 instead of a number, but the section for the new item exists by then and
    // stays in the file as retired.
    EXPECT_EQ(NewScheduleItemDialog(nullptr, path, kPlayOnce), -1);
    EXPECT_EQ(ReadProfileInt(path, "sch2", "type", 0), kItemRetired);
    std::string text;
    // A retired item is described successfully with an empty text, which is not the same as a
    // failure.
    EXPECT_TRUE(DescribeItem(path, 2, text));
    EXPECT_EQ(text, ""); // no row
    // The next new item reuses it, and shows what the section still holds.
    OnNextDialog(
        [](DialogWindow* w) { EXPECT_EQ(DialogControlAs<QLineEdit>(w, 101)->text(), "18/12/26"); },
        End::Ok);
    // Returns 2 again and not 3: the number given up by Cancel is free for the next item.
    EXPECT_EQ(NewScheduleItemDialog(nullptr, path, kScheduledDelete), 2);
    EXPECT_EQ(ReadScheduleItem(path, 2).type, kScheduledDelete);
}

TEST_F(SchDlgTest, NoDialogWithoutAFreeNumberOrForAnUnknownType) {
    std::string text;
    // Fills each number up to the limit with an item in use, so no free one can be found.
    for (int n = 0; n < kMaxScheduleItems; ++n)
        text += "[sch" + std::to_string(n) + "]\ntype=5\n";
    WriteFile(path, text);
    bool opened = false;
    // Cancel is chosen so that a dialog opened by mistake would end and be seen in opened, rather
    // than block the test.
    OnNextDialog([&](DialogWindow*) { opened = true; }, End::Cancel);
    EXPECT_EQ(NewScheduleItemDialog(nullptr, path, kPlayOnce), -1);
    // Gives the prepared step a chance to run before the flag is read; otherwise a late dialog
    // could go unnoticed.
    QApplication::processEvents();
    EXPECT_FALSE(opened);
    EXPECT_EQ(ReadFile(path), text);

    WriteFile(path, "[sch0]\ntype=7\n");
    OnNextDialog([&](DialogWindow*) { opened = true; }, End::Cancel);
    // The item exists, but no dialog belongs to type 7, so editing reports false and opens
    // nothing.
    EXPECT_FALSE(EditScheduleItem(nullptr, path, 0));
    QApplication::processEvents();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(EditScheduleItem(nullptr, "", 0));
}

// Records what the scheduler asks for.
class Recorded : public SchedulerActions, public FileChannels {
public:
    // One text per request, in order, with the clock time appended for play and record, so a
    // request at the wrong second shows up as well.
    std::vector<std::string> calls;
    void StartPlay(const std::string& name, int channel) override {
        calls.push_back("play " + name + " #" + std::to_string(channel) + At());
    }
    void StartRecord(const std::string& name, int channel, LDuration duration) override {
        // The duration is logged as its raw number, so ten seconds appears as 100000.
        calls.push_back("record " + name + " #" + std::to_string(channel) + " " +
                        std::to_string(duration) + At());
    }
    void DeleteAudioFile(const std::string& name) override { calls.push_back("delete " + name); }
    // This override and the next have to exist but log nothing, so refreshing and stopping do not
    // appear among the expected calls.
    void RefreshFiles() override {}
    void StopFileChannels(const std::string&) override {}

private:
    // Hides the free function At within this class and reads the clock the test moves, giving for
    // example " @18/12/26-10:00:05".
    static std::string At() { return " @" + FormatStoredDate(platform::LocalNow()); }
};

TEST_F(SchDlgTest, ARecordRegularMadeThroughTheDialogFiresInTheScheduler) {
    // Both folder names end in a slash because file names are appended to them directly.
    const std::string schedules = folder.Path("Schedules/");
    const std::string recordings = folder.Path("Recordings/");
    std::filesystem::create_directories(schedules);
    std::filesystem::create_directories(recordings);
    const std::string morning = schedules + "Morning.ksf";
    // The file has no item section yet, so the new item gets number 0.
    WriteFile(morning, "[file]\ndefaultformat=true\n");

    OnNextDialog(
        [](DialogWindow* w) {
            // Five seconds after the frozen time, so the item becomes due within the steps
            // simulated below.
            DialogControlAs<QLineEdit>(w, 101)->setText("10:00:05");
            // A new regular item starts with all seven days checked. Clicking the six others
            // clears them and leaves 106, whose bit is 32.
            for (int id = 102; id <= 108; ++id)
                if (id != 106) DialogControlAs<QCheckBox>(w, id)->click(); // Friday only
            DialogControlAs<QLineEdit>(w, 109)->setText("18/12/26");
            DialogControlAs<QLineEdit>(w, 110)->setText("18/12/26");
            DialogControlAs<QLineEdit>(w, 111)->setText("0:00:10");
            DialogControlAs<QComboBox>(w, 112)->setCurrentIndex(1); // Desk In
        },
        End::Ok);
    // The rest of the test reads item 0, so it stops here if the item was not made.
    ASSERT_EQ(NewScheduleItemDialog(nullptr, morning, kRecordRegular), 0);

    const ScheduleItem item = ReadScheduleItem(morning, 0);
    // 10:00:05 as seconds since midnight: 10 * 3600 + 5.
    EXPECT_EQ(item.time, 36005);
    EXPECT_EQ(item.days, 32);
    EXPECT_EQ(item.commence, At(2026, 12, 18, 0, 0, 0));
    // Commence and expire were given the same date, yet the item is valid for that whole day
    // because expire is taken to its last second.
    EXPECT_EQ(item.expire, At(2026, 12, 18, 23, 59, 59));
    // Ten seconds, so durations count in ten-thousandths of a second, unlike the dates, which
    // count in seconds.
    EXPECT_EQ(item.duration, 100000);
    EXPECT_EQ(item.chan, 0);

    AudioCollection collection(schedules, recordings);
    DueItemTable table;
    // Fills the table of due items from the files on disk, so it must come after the dialog has
    // written the item.
    collection.RefreshFiles(table, "", 0);
    SchedulerState state;
    // One second before the first step, so the scheduler starts as if it had been running up to
    // now.
    state.lastSecond = kNow - 1;
    Recorded actions;
    // Steps from 10:00:00 to 10:00:10. The item is due at s = 5, and the steps after it show that
    // it does not fire again.
    for (int s = 0; s <= 10; ++s) {
        // The clock is moved before the step, because the time recorded with a request is read
        // from it while the step runs.
        platform::SetLocalNow(kNow + s);
        SchedulerStep(table, state, actions);
    }
    // Exactly one request: the file's name without its extension, channel 0 for Desk In, the ten
    // seconds, and the time entered in the dialog.
    EXPECT_EQ(actions.calls,
              std::vector<std::string>{"record Morning #0 100000 @18/12/26-10:00:05"});
}

} // namespace
