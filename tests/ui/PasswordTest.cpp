// Password protection: which checks ask, what opens them, the stored form and its older typed
// form, the settings dialog with its confirmation, and the settings file's mode.
#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "platform/profile/Profile.h"
#include "ui/DialogBuilder.h"
#include "ui/PasswordCheck.h"
#include "ui/PasswordDialog.h"
#include "ui/PasswordHash.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace ui;

namespace {

// Plays the operator: answers every modal window as it comes up, a step per password dialog;
// message boxes are confirmed and noted.
class Operator {
public:
    struct Step {
        enum Kind { Type, Cancel } kind = Cancel;
        QString text;   // typed into field 101 before OK
        int flags = -1; // the settings dialog's boxes before OK; -1 leaves them
        std::function<void(DialogWindow*)> look; // sees the dialog before the step acts
    };
    static Step Type(QString text, int flags = -1, std::function<void(DialogWindow*)> look = {}) {
        return {Step::Type, std::move(text), flags, std::move(look)};
    }
    static Step Cancel(std::function<void(DialogWindow*)> look = {}) {
        return {Step::Cancel, {}, -1, std::move(look)};
    }

    explicit Operator(std::vector<Step> steps) : steps_(std::move(steps)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
        timer_.start(1);
    }

    // "17" and "16" for each password dialog step taken, "message:TITLE|TEXT" for each box.
    std::vector<std::string> seen;

private:
    void Look() {
        QWidget* w = QApplication::activeModalWidget();
        // A dialog waiting for its key derivation takes no input.
        if (pending_ || !w || !w->isEnabled()) return;
        // A dialog just answered can still be the active one until its loop has ended; it is
        // answered again only once another box or dialog has come and gone in between.
        if (w == last_) return;
        pending_ = true;
        // Acting runs nested loops (the dialog's Ok); the timer must go on meanwhile.
        QMetaObject::invokeMethod(
            qApp,
            [this, w = QPointer<QWidget>(w)] {
                pending_ = false;
                // By now the dialog may have gone on: busy with its own work, or no longer the
                // one waiting for an answer.
                if (w && w->isEnabled() && QApplication::activeModalWidget() == w) Act(w);
            },
            Qt::QueuedConnection);
    }

    void Act(QWidget* w) {
        last_ = w;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            seen.push_back("message:" + box->windowTitle().toStdString() + "|" +
                           box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
            return;
        }
        auto* dialog = qobject_cast<DialogWindow*>(w);
        if (!dialog) return;
        const bool settings = dialog->Control(102) != nullptr;
        if (next_ >= steps_.size()) {
            seen.push_back("unexpected");
            dialog->reject();
            return;
        }
        const Step& step = steps_[next_++];
        seen.push_back(settings ? "16" : "17");
        if (step.look) step.look(dialog);
        if (step.kind == Step::Cancel) {
            dialog->reject();
            return;
        }
        DialogControlAs<QLineEdit>(dialog, 101)->setText(step.text);
        if (step.flags >= 0)
            for (const auto& b : PasswordSettingsDialog::boxes)
                DialogControlAs<QAbstractButton>(dialog, b[0])->setChecked(step.flags & b[1]);
        DialogControlAs<QPushButton>(dialog, idOk)->click();
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    bool pending_ = false;
    QPointer<QWidget> last_;
    QTimer timer_;
};

const std::string kInvalid = "message:Invalid Password|The password you entered is not correct.";

class StationSettings {
public:
    StationSettings() {
        char pattern[] = "/tmp/kelvora-password-XXXXXX";
        root_ = mkdtemp(pattern);
        settings.InitFromProgramPath(root_ + "/kelvo");
    }
    ~StationSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& path() const { return settings.settingsFile.path(); }
    void Write(const std::string& text, mode_t mode = 0644) const {
        std::ofstream(path()) << text;
        chmod(path().c_str(), mode);
    }
    std::string Text() const {
        std::ifstream in(path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    mode_t Mode() const {
        struct stat st {};
        stat(path().c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string Stored() const { return ReadProfileText(path(), "security", "password", ""); }
    int Flags() const { return ReadProfileInt(path(), "security", "flags", 0); }

    Settings settings;

private:
    std::string root_;
};

// The table: locked areas x stored forms x what the operator types x commands.
struct FlagsCase {
    const char* name;
    int flags;
};
struct StoredCase {
    const char* name;
    std::string (*value)();
    bool opensWithSecret;
};
struct TypedCase {
    const char* name;
    const char* text; // null: the operator cancels
};
struct CommandCase {
    const char* name;
    int area; // 0: the command never asks
};
std::ostream& operator<<(std::ostream& os, const FlagsCase& c) {
    return os << c.name;
}
std::ostream& operator<<(std::ostream& os, const StoredCase& c) {
    return os << c.name;
}
std::ostream& operator<<(std::ostream& os, const TypedCase& c) {
    return os << c.name;
}
std::ostream& operator<<(std::ostream& os, const CommandCase& c) {
    return os << c.name;
}

const std::string& FastHash() {
    // Few iterations keep the table quick; the count is the value's own.
    static const std::string hashed = HashPassword("Secret", 1000);
    return hashed;
}

const FlagsCase kFlags[] = {{"NothingLocked", 0},
                            {"FileManagement", 2},
                            {"Exit", 64},
                            {"AllFour", 1 | 2 | 4 | 64},
                            {"OnlyHighBits", 0x10000 | 0x20000}};
const StoredCase kStored[] = {
    {"NoPassword", [] { return std::string(); }, false},
    {"OlderTyped", [] { return std::string("Secret"); }, true},
    {"Hashed", [] { return FastHash(); }, true},
    {"DamagedHash", [] { return std::string("$pbkdf2-sha256$1000$00ff$zz"); }, false},
};
const TypedCase kTyped[] = {{"Right", "Secret"}, {"OtherCase", "secret"}, {"Cancelled", nullptr}};
const CommandCase kCommands[] = {
    {"Record", 0},
    {"Play", 0},
    {"PrintSchedules", 0},
    {"HardwareSettings", area::hardwareSettings},
    {"RenameFile", area::fileManagement},
    {"LoadNewWavFile", area::fileManagement},
    {"EditScheduleItem", area::scheduling},
    {"ExitOrCloseBox", area::exit},
    {"PasswordSettings", area::all},
};

using CheckCase = std::tuple<FlagsCase, StoredCase, TypedCase, CommandCase>;
class PasswordCheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PasswordCheckTable, AsksExactlyWhereLockedAndOpensOnlyForThePassword) {
    const auto& [flags, stored, typed, command] = GetParam();
    StationSettings station;
    station.Write("[security]\npassword=" + stored.value() +
                  "\nflags=" + std::to_string(flags.flags) + "\n");
    std::string fieldAfterMessage = "not looked at";
    std::vector<Operator::Step> steps;
    if (typed.text) {
        steps.push_back(Operator::Type(typed.text));
        steps.push_back(Operator::Cancel([&](DialogWindow* d) {
            fieldAfterMessage = DialogControlAs<QLineEdit>(d, 101)->text().toStdString();
        }));
    } else {
        steps.push_back(Operator::Cancel());
    }
    Operator op(steps);
    const bool result = CheckPassword(nullptr, command.area, station.settings);

    const bool asked = !stored.value().empty() && (flags.flags & command.area & 0xFFFF) != 0;
    const bool opens = typed.text && stored.opensWithSecret && std::string(typed.text) == "Secret";
    std::vector<std::string> expected;
    if (asked) {
        expected.push_back("17");
        if (typed.text && !opens) expected.insert(expected.end(), {kInvalid, "17"});
    }
    EXPECT_EQ(op.seen, expected);
    EXPECT_EQ(result, !asked || opens);
    if (asked && typed.text && !opens) {
        EXPECT_EQ(fieldAfterMessage, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Areas, PasswordCheckTable,
    ::testing::Combine(::testing::ValuesIn(kFlags), ::testing::ValuesIn(kStored),
                       ::testing::ValuesIn(kTyped), ::testing::ValuesIn(kCommands)),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
               "_" + std::get<2>(info.param).name + "_" + std::get<3>(info.param).name;
    });

std::string Hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// PBKDF2-HMAC-SHA-256 test vectors of RFC 7914, section 11.
TEST(PasswordHash, DerivesTheKnownVectors) {
    uint8_t key[64];
    ASSERT_TRUE(DerivePasswordKey("passwd", reinterpret_cast<const uint8_t*>("salt"), 4, 1, key,
                                  sizeof key));
    EXPECT_EQ(Hex(key, sizeof key),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    ASSERT_TRUE(DerivePasswordKey("Password", reinterpret_cast<const uint8_t*>("NaCl"), 4, 80000,
                                  key, sizeof key));
    EXPECT_EQ(Hex(key, sizeof key),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(PasswordHash, StoredFormRoundTripsAndTakesAFreshSalt) {
    const std::string a = HashPassword("Secret"), b = HashPassword("Secret");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.rfind(std::string(kPasswordMarker), 0), 0u);
    EXPECT_LE(a.size(), platform::kProfileValueMax);
    HashedPassword h;
    ASSERT_TRUE(ParseHashedPassword(a, h));
    EXPECT_EQ(h.iterations, kPasswordIterations);
    EXPECT_GE(h.iterations, 600000);
    EXPECT_EQ(FormatHashedPassword(h), a);
    EXPECT_EQ(KindOfStoredPassword(a), StoredPassword::Hashed);
    EXPECT_NE(a, b); // the salt
    EXPECT_TRUE(StoredPasswordMatches(a, "Secret"));
    EXPECT_TRUE(StoredPasswordMatches(b, "Secret"));
    EXPECT_FALSE(StoredPasswordMatches(a, "secret"));
    // Typing the stored value itself opens nothing.
    EXPECT_FALSE(StoredPasswordMatches(a, a));
}

TEST(PasswordHash, TellsTheFormsApart) {
    const std::string good = FastHash();
    const std::string body = good.substr(kPasswordMarker.size()); // 1000$salt$key
    const struct {
        std::string value;
        StoredPassword kind;
    } cases[] = {
        {"", StoredPassword::None},
        {"Secret", StoredPassword::Typed},
        {" $pbkdf2-sha256$", StoredPassword::Typed},
        {"pbkdf2-sha256$" + body, StoredPassword::Typed},
        {good, StoredPassword::Hashed},
        {good.substr(0, good.size() - 1), StoredPassword::Damaged},             // key cut short
        {good + "0", StoredPassword::Damaged},                                  // key too long
        {"$pbkdf2-sha256$0" + body, StoredPassword::Damaged},                   // leading zero
        {"$pbkdf2-sha256$0$" + body.substr(5), StoredPassword::Damaged},        // no iterations
        {"$pbkdf2-sha256$99999999$" + body.substr(5), StoredPassword::Damaged}, // too many
        {"$pbkdf2-sha256$-1000$" + body.substr(5), StoredPassword::Damaged},
        {QString::fromStdString(good).toUpper().toStdString().replace(0, 15, "$pbkdf2-sha256$"),
         StoredPassword::Damaged}, // hex in capitals
        {good + "$00", StoredPassword::Damaged},
        {"$pbkdf2-sha256$", StoredPassword::Damaged},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KindOfStoredPassword(c.value), c.kind) << c.value;
        EXPECT_EQ(StoredPasswordMatches(c.value, "Secret"), c.value == "Secret" || c.value == good)
            << c.value;
    }
}

TEST(PasswordHash, ComparesTypedTextsExactly) {
    EXPECT_TRUE(PasswordTextsEqual("Secret", "Secret"));
    EXPECT_FALSE(PasswordTextsEqual("Secret", "secret"));
    EXPECT_FALSE(PasswordTextsEqual("Secret", "Secret "));
    EXPECT_FALSE(PasswordTextsEqual("", "x"));
    EXPECT_TRUE(PasswordTextsEqual("", ""));
    std::string text = "Secret";
    WipeText(text);
    EXPECT_TRUE(text.empty());
}

// An older file's typed password opens the check, and the next OK of the settings stores it
// hashed, in a file only its owner reads; the same text still opens the check then.
TEST(PasswordSettings, UpgradesAnOlderTypedPasswordAtTheNextOk) {
    StationSettings station;
    station.Write("[settings]\nplaydevice=1\n[security]\npassword=Secret\nflags=2\n", 0644);
    std::vector<bool> boxes;
    std::string field = "not looked at";
    {
        Operator op({Operator::Type("Secret"), Operator::Type("", -1, [&](DialogWindow* d) {
                         for (const auto& b : PasswordSettingsDialog::boxes)
                             boxes.push_back(
                                 DialogControlAs<QAbstractButton>(d, b[0])->isChecked());
                         field = DialogControlAs<QLineEdit>(d, 101)->text().toStdString();
                     })});
        EditPasswordSettings(nullptr, station.settings);
        EXPECT_EQ(op.seen, (std::vector<std::string>{"17", "16"}));
    }
    EXPECT_EQ(boxes, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(field, "");
    const std::string stored = station.Stored();
    HashedPassword h;
    ASSERT_TRUE(ParseHashedPassword(stored, h)) << stored;
    EXPECT_GE(h.iterations, 600000);
    EXPECT_EQ(station.Flags(), 2);
    EXPECT_EQ(station.Mode(), 0600u);
    EXPECT_EQ(ReadProfileInt(station.path(), "settings", "playdevice", 0), 1);
    EXPECT_EQ(station.Text().find("Secret"), std::string::npos);

    Operator again({Operator::Type("Secret")});
    EXPECT_TRUE(CheckPassword(nullptr, area::fileManagement, station.settings));
    EXPECT_EQ(again.seen, (std::vector<std::string>{"17"}));
}

// A confirmation that differs, or is cancelled, keeps the settings dialog open with what was
// entered and writes nothing; once both agree the password is stored hashed.
TEST(PasswordSettings, NothingIsStoredUntilTheConfirmationAgrees) {
    StationSettings station;
    station.Write("[settings]\nplaydevice=1\n", 0644);
    const std::string before = station.Text();
    std::string fieldAfterCancel;
    bool exitBoxAfterCancel = false;
    {
        Operator op({Operator::Type("Neu", 2 | 64), Operator::Type("neu"), Operator::Cancel(),
                     Operator::Cancel([&](DialogWindow* d) {
                         fieldAfterCancel =
                             DialogControlAs<QLineEdit>(d, 101)->text().toStdString();
                         exitBoxAfterCancel = DialogControlAs<QAbstractButton>(d, 105)->isChecked();
                     })});
        EditPasswordSettings(nullptr, station.settings);
        EXPECT_EQ(op.seen, (std::vector<std::string>{"16", "17", kInvalid, "17", "16"}));
    }
    EXPECT_EQ(fieldAfterCancel, "Neu");
    EXPECT_TRUE(exitBoxAfterCancel);
    EXPECT_EQ(station.Text(), before);
    EXPECT_EQ(station.Mode(), 0644u);

    {
        Operator op({Operator::Type("Neu", 2 | 64), Operator::Type("Neu")});
        EditPasswordSettings(nullptr, station.settings);
        EXPECT_EQ(op.seen, (std::vector<std::string>{"16", "17"}));
    }
    const std::string first = station.Stored();
    EXPECT_EQ(KindOfStoredPassword(first), StoredPassword::Hashed);
    EXPECT_TRUE(StoredPasswordMatches(first, "Neu"));
    EXPECT_EQ(station.Flags(), 2 | 64);
    EXPECT_EQ(station.Mode(), 0600u);
    // Other writers of the file keep its mode.
    WriteProfileInt(station.path(), "settings", "playdevice", 2);
    EXPECT_EQ(station.Mode(), 0600u);

    // Storing the same password again takes a fresh salt; the current one is asked first.
    {
        Operator op({Operator::Type("Neu"), Operator::Type("Neu", 2 | 64), Operator::Type("Neu")});
        EditPasswordSettings(nullptr, station.settings);
        EXPECT_EQ(op.seen, (std::vector<std::string>{"17", "16", "17"}));
    }
    EXPECT_NE(station.Stored(), first);
    EXPECT_TRUE(StoredPasswordMatches(station.Stored(), "Neu"));
}

// A new password that looks like a stored value is taken as typed, never as a hash.
TEST(PasswordSettings, ANewPasswordIsNeverReadAsAHash) {
    StationSettings station;
    const QString lookalike = QString::fromStdString(FastHash());
    Operator op({Operator::Type(lookalike, 64), Operator::Type(lookalike)});
    EditPasswordSettings(nullptr, station.settings);
    EXPECT_EQ(op.seen, (std::vector<std::string>{"16", "17"}));
    EXPECT_TRUE(StoredPasswordMatches(station.Stored(), lookalike.toStdString()));
    EXPECT_FALSE(StoredPasswordMatches(station.Stored(), "Secret"));
    EXPECT_EQ(station.Mode(), 0600u); // the file was made for it
}

TEST(PasswordSettings, FlagsZeroNeverAsksEvenForTheSettings) {
    StationSettings station;
    station.Write("[security]\npassword=" + FastHash() + "\nflags=0\n");
    Operator op({Operator::Cancel()});
    EditPasswordSettings(nullptr, station.settings);
    EXPECT_EQ(op.seen, (std::vector<std::string>{"16"}));
    EXPECT_EQ(station.Stored(), FastHash()); // Cancel wrote nothing
}

// The key derivation of a check does not hold the window thread: its timers go on meanwhile.
TEST(PasswordDialogThread, TheWindowThreadGoesOnWhileTheKeyIsDerived) {
    StationSettings station;
    station.Write("[security]\npassword=" + HashPassword("Secret", kPasswordIterations) +
                  "\nflags=64\n");
    int ticksWhileDeriving = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (qobject_cast<DialogWindow*>(w) && !w->isEnabled()) ++ticksWhileDeriving;
    });
    tick.start(0);
    Operator op({Operator::Type("Secret")});
    EXPECT_TRUE(CheckPassword(nullptr, area::exit, station.settings));
    EXPECT_GT(ticksWhileDeriving, 0);
}

} // namespace
