// Kelvora Settings, File Properties, Automation Settings and the port's line settings driven by
// control id: Init from stored sections, what OK writes and in which order, Cancel writing
// nothing, the enabling rules, the run mode registrations, and the level check and test tone on
// virtual devices.
#include "DialogDriver.h"

#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "devices/SoundPlayer.h"
#include "devices/SoundRecorder.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/serial/SerialPort.h"
#include "ui/AutomationDlg.h"
#include "ui/DBDisplay.h"
#include "ui/DBEdit.h"
#include "ui/FileDlg.h"
#include "ui/HelpWindow.h"
#include "ui/PortSettingsDlg.h"
#include "ui/SetDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace ui;
using namespace dialogtest;
using platform::RegistrationResult;
namespace audio = platform::audio;

namespace {

std::string Shown(const LPopupDialogBox& dlg, int id) {
    QWidget* w = dlg.Control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->currentIndex() < 0 ? "<none>" : c->currentText().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    return "<no control " + std::to_string(id) + ">";
}
// A null from ControlAs counts as unchecked, so only an expectation of true also proves that the
// control is there.
bool Checked(const LPopupDialogBox& dlg, int id) {
    auto* b = dlg.ControlAs<QAbstractButton>(id);
    return b && b->isChecked();
}
// False for a missing control too. Qt also reports a control as disabled while a parent widget is
// disabled.
bool Enabled(const LPopupDialogBox& dlg, int id) {
    QWidget* w = dlg.Control(id);
    return w && w->isEnabled();
}
// Works like a user's press: click() toggles a check box, selects a radio button, and does nothing
// on a disabled button. Steps must therefore enable a control before clicking it. The id has to
// name a button, because the pointer is used unchecked.
void Click(const LPopupDialogBox& dlg, int id) {
    dlg.ControlAs<QAbstractButton>(id)->click();
}
// Gives the texts in list order. The loop condition tests the pointer first, so a missing list
// gives an empty vector.
std::vector<std::string> Entries(const LPopupDialogBox& dlg, int id) {
    std::vector<std::string> out;
    auto* list = dlg.ControlAs<QComboBox>(id);
    for (int i = 0; list && i < list->count(); ++i)
        out.push_back(list->itemText(i).toStdString());
    return out;
}

// The page the help window shows; closes the window.
QString OpenHelpPage() {
    // topLevelWidgets() also returns hidden windows, hence the visibility test. The page is read
    // before close(), and the function returns at once, so the window is not touched after
    // closing.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* help = qobject_cast<HelpWindow*>(w); help && help->isVisible()) {
            const QString page = help->browser()->source().toString();
            help->close();
            return page;
        }
    return "<no help window>";
}

// Registrations as a test sees them: what is registered, and every change asked for.
class FakeRegistration : public RunModeRegistration {
public:
    // The pretended state of the machine. Tests set it before a dialog opens, and the dialog's
    // requests change it.
    bool startup = false, service = false;
    // The answer to both InstallService and RemoveService. Adding and removing the startup entry
    // report Done whatever this holds.
    RegistrationResult serviceResult = RegistrationResult::Done;
    // Requests in the order they came, refused ones included. Adding calls carry the program path
    // after a space, removing calls are the bare name, so one comparison checks the order and the
    // arguments.
    std::vector<std::string> calls;

    bool IsRunOnStartup() override { return startup; }
    RegistrationResult AddRunOnStartup(const std::string& program) override {
        calls.push_back("AddRunOnStartup " + program);
        startup = true;
        return RegistrationResult::Done;
    }
    RegistrationResult RemoveRunOnStartup() override {
        calls.push_back("RemoveRunOnStartup");
        startup = false;
        return RegistrationResult::Done;
    }
    bool IsServiceInstalled() override { return service; }
    RegistrationResult InstallService(const std::string& program) override {
        calls.push_back("InstallService " + program);
        // A refused request is recorded but leaves the state alone, so a dialog opened afterwards
        // still sees the service as not installed.
        if (serviceResult == RegistrationResult::Done) service = true;
        return serviceResult;
    }
    RegistrationResult RemoveService() override {
        calls.push_back("RemoveService");
        if (serviceResult == RegistrationResult::Done) service = false;
        return serviceResult;
    }
};

// A 1 kHz sine peaking at the 0 dB of the level scale (8192 in 16 bits).
audio::InputFeed ZeroDbSine() {
    // The value depends only on the frame number, so every channel gets the same wave. One cycle
    // takes 44.1 frames at 44100 Hz. Frame 11 is almost a quarter cycle in, where the sine is
    // 0.99999 and the sample rounds to the full 8192.
    return audio::InputFeed::Function([](int64_t frame, int) {
        return int16_t(std::lround(8192 * std::sin(2 * M_PI * 1000 * double(frame) / 44100)));
    });
}

// Holds what outlives a single dialog: the virtual devices, one player and recorder, the settings
// file, the fake registrations and the collected messages. A test that calls Run twice therefore
// opens the second dialog on whatever the first one left behind.
class SetDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& devices = audio::VirtualDevices::Install();
        // The order of adding gives the device numbers the tests rely on. Inputs and outputs count
        // separately: Desk In is record device 0, Line In is record device 1 and Studio Out is
        // play device 0.
        devices.AddInput("Desk In", ZeroDbSine(), audio::Pace::RealTime);
        devices.AddInput("Line In", {}, audio::Pace::RealTime);
        devices.AddOutput("Studio Out", audio::Pace::RealTime);
        player = std::make_unique<LSoundPlayer>();
        recorder = std::make_unique<LSoundRecorder>();
    }
    void TearDown() override {
        // The player and recorder go first, so neither outlives the virtual devices it was working
        // with.
        player.reset();
        recorder.reset();
        audio::VirtualDevices::Uninstall();
    }
    // Builds a new dialog on the shared settings file for each call, and destroys it on return.
    // The fixed programFile makes the recorded registration calls predictable, and showMessage
    // collects texts that would otherwise need someone to answer them. The result is the id the
    // dialog closed with.
    int Run(std::function<void(SetDlg&)> steps, End end) {
        SetDlg dlg(*player, *recorder, settings, folder.Path("settings.dcb"), registration);
        dlg.programFile = "/opt/kelvora/kelvo";
        dlg.showMessage = [this](const char* text) { messages.push_back(text); };
        return Drive<SetDlg>(dlg, std::move(steps), end);
    }

    // Must stay declared before settings, whose initialiser asks it for a path. Members are
    // initialised in the order of declaration.
    TempFolder folder;
    std::string settings = folder.Path("settings.ini");
    FakeRegistration registration;
    std::vector<std::string> messages;
    std::unique_ptr<LSoundPlayer> player;
    std::unique_ptr<LSoundRecorder> recorder;
};

TEST_F(SetDlgTest, WithoutASettingsFileShowsTheDefaults) {
    // The startup box takes its state from the registration, not from the settings file, which
    // does not exist here. With it checked, the service box is enabled though unchecked.
    registration.startup = true;
    Run(
        [](SetDlg& d) {
            EXPECT_EQ(Entries(d, SetDlg::recordListId),
                      (std::vector<std::string>{"Desk In", "Line In"}));
            EXPECT_EQ(Entries(d, SetDlg::playListId), std::vector<std::string>{"Studio Out"});
            EXPECT_EQ(Shown(d, SetDlg::recordListId), "Desk In");
            EXPECT_EQ(Shown(d, SetDlg::playListId), "Studio Out");
            EXPECT_EQ(Shown(d, SetDlg::sampleRateId), "44100");
            EXPECT_TRUE(Checked(d, SetDlg::stereoId));
            EXPECT_FALSE(Checked(d, SetDlg::monoId));
            auto* trim = d.ControlAs<LDBEdit>(SetDlg::trimId);
            EXPECT_EQ(trim->value(), -21);
            EXPECT_EQ(trim->minimum(), -36);
            EXPECT_EQ(trim->maximum(), 12);
            EXPECT_TRUE(Checked(d, SetDlg::runOnStartupId));
            EXPECT_FALSE(Checked(d, SetDlg::runAsServiceId));
            EXPECT_TRUE(Enabled(d, SetDlg::runAsServiceId));
        },
        End::Cancel);
    // Showing defaults must not store them: after Cancel there is still no file.
    EXPECT_FALSE(std::filesystem::exists(settings));
    EXPECT_TRUE(registration.calls.empty());
}

TEST_F(SetDlgTest, OkWritesTheSettingsInOrderAndKeepsWhatTheEditorCannotShow) {
    // The file's text before the dialog, what the user does in it, and the exact text expected
    // after OK.
    struct Case {
        const char* name;
        const char* stored;
        std::function<void(SetDlg&)> steps;
        const char* written;
    };
    // A key already in the file keeps its place and the missing ones follow in the dialog's order:
    // recorddevice, playdevice, samplerate, stereo, autotrim. In "Changed" the stored stereo stays
    // first and the other four are added below it. A stored trim of 20dB lies above the control's
    // maximum of 12, yet OK without an edit writes 20dB back and not 12dB.
    const Case cases[] = {
        {"Untouched", "", [](SetDlg&) {},
         "[settings]\nrecorddevice=0\nplaydevice=0\nsamplerate=44100\nstereo=true\n"
         "autotrim=-21dB\n"},
        {"Changed", "[settings]\nstereo=TRUE\n",
         [](SetDlg& d) {
             d.ControlAs<QComboBox>(SetDlg::recordListId)->setCurrentIndex(1);
             // The rate is free text and is written as typed, unit included.
             d.ControlAs<QLineEdit>(SetDlg::sampleRateId)->setText("48000 Hz");
             Click(d, SetDlg::monoId);
             SetValue(d.ControlAs<LDBEdit>(SetDlg::trimId), -30);
         },
         "[settings]\nstereo=false\nrecorddevice=1\nplaydevice=0\nsamplerate=48000 Hz\n"
         "autotrim=-30dB\n"},
        // Trimming off stays off; an absent device keeps its number.
        {"OddValuesSurvive", "[settings]\nautotrim=--dB\nplaydevice=9\nsamplerate=fast\n",
         [](SetDlg& d) {
             // No play device 9 exists, so the list shows an entry made for it. Without that
             // entry, OK would have only Studio Out to store and the number would be lost.
             EXPECT_EQ(Shown(d, SetDlg::playListId), "Device 9 (not present)");
             EXPECT_EQ(Shown(d, SetDlg::sampleRateId), "fast");
         },
         "[settings]\nautotrim=--dB\nplaydevice=9\nsamplerate=fast\nrecorddevice=0\n"
         "stereo=true\n"},
        {"TrimAboveTheRangeIsKept", "[settings]\nautotrim=20dB\n", [](SetDlg&) {},
         "[settings]\nautotrim=20dB\nrecorddevice=0\nplaydevice=0\nsamplerate=44100\n"
         "stereo=true\n"},
    };
    for (const Case& c : cases) {
        // All cases share one path, so each has to overwrite what the case before it saved.
        WriteFile(settings, c.stored);
        EXPECT_EQ(Run(c.steps, End::Ok), idOk);
        EXPECT_EQ(ReadFile(settings), c.written) << c.name;
    }
}

TEST_F(SetDlgTest, CancelWritesNothingAndRegistersNothing) {
    WriteFile(settings, "[settings]\nrecorddevice=1\n");
    Run(
        [](SetDlg& d) {
            d.ControlAs<QLineEdit>(SetDlg::sampleRateId)->setText("8000");
            // Startup comes first: the service box is disabled until startup is checked, and a
            // click on a disabled box would do nothing.
            Click(d, SetDlg::runOnStartupId);
            Click(d, SetDlg::runAsServiceId);
        },
        End::Cancel);
    EXPECT_EQ(ReadFile(settings), "[settings]\nrecorddevice=1\n");
    EXPECT_TRUE(registration.calls.empty());
}

TEST_F(SetDlgTest, RunModeChangesOnlyOnOkAndServiceNeedsStartup) {
    struct Case {
        // The first pair of flags is the state before the dialog opens, the second pair the state
        // wanted in the boxes. The calls are the requests expected on OK, in order, and the list
        // is empty where nothing changes.
        const char* name;
        bool startup, service; // registered before
        bool checkStartup, checkService;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"AddBoth",
         false,
         false,
         true,
         true,
         {"AddRunOnStartup /opt/kelvora/kelvo", "InstallService /opt/kelvora/kelvo"}},
        {"AddStartupOnly", false, false, true, false, {"AddRunOnStartup /opt/kelvora/kelvo"}},
        {"DropService", true, true, true, false, {"RemoveService"}},
        {"UncheckStartupRemovesBoth",
         true,
         true,
         false,
         true,
         {"RemoveRunOnStartup", "RemoveService"}},
        {"NothingToDo", true, true, true, true, {}},
        {"NothingRegistered", false, false, false, false, {}},
    };
    for (const Case& c : cases) {
        // A fresh object clears the recorded calls along with the two states, so no case sees the
        // requests of the one before.
        registration = FakeRegistration{};
        registration.startup = c.startup;
        registration.service = c.service;
        Run(
            [&](SetDlg& d) {
                if (Checked(d, SetDlg::runOnStartupId) != c.checkStartup)
                    Click(d, SetDlg::runOnStartupId);
                // Skipped when startup is to be off, since the service box is then disabled. In
                // "UncheckStartupRemovesBoth" the service box is never touched, and the service
                // must still be removed because startup was unchecked.
                if (c.checkStartup && Checked(d, SetDlg::runAsServiceId) != c.checkService)
                    Click(d, SetDlg::runAsServiceId);
                EXPECT_EQ(Enabled(d, SetDlg::runAsServiceId), c.checkStartup) << c.name;
            },
            End::Ok);
        // Startup is handled before the service, both when adding and when removing. An unchanged
        // box must cause no request at all, not a repeated one.
        EXPECT_EQ(registration.calls, c.calls) << c.name;
    }
}

TEST_F(SetDlgTest, WithoutRootTheServiceMessageShowsAndTheSettingsAreStillWritten) {
    registration.serviceResult = RegistrationResult::NoRights;
    Run(
        [](SetDlg& d) {
            Click(d, SetDlg::runOnStartupId);
            Click(d, SetDlg::runAsServiceId);
        },
        End::Ok);
    EXPECT_EQ(messages, std::vector<std::string>{platform::kInstallServiceNeedsRoot});
    // The empty fallback shows that 44100 really comes from the file: the refused service did not
    // stop the settings from being saved.
    EXPECT_EQ(ReadProfileText(settings, "settings", "samplerate", ""), "44100");

    // The first run left startup registered but the service refused, so the service is set by hand
    // to give the second run something to remove. Unchecking startup alone then asks for the
    // removal, which is refused as well.
    registration.service = true;
    messages.clear();
    Run([](SetDlg& d) { Click(d, SetDlg::runOnStartupId); }, End::Ok);
    EXPECT_EQ(messages, std::vector<std::string>{platform::kRemoveServiceNeedsRoot});
}

TEST_F(SetDlgTest, RealRegistrationsAreMadeUnderTheTestRoot) {
    TempFolder root;
    // Has to be set before the dialog makes any request, so that the real registrations land in
    // the temporary folder instead of on the machine running the test.
    setenv("KELVORA_REGISTRATION_ROOT", root.root().c_str(), 1);
    RunModeRegistration real;
    SetDlg dlg(*player, *recorder, settings, folder.Path("settings.dcb"), real);
    dlg.programFile = "/opt/kelvora/kelvo";
    dlg.showMessage = [this](const char* text) { messages.push_back(text); };
    Drive<SetDlg>(
        dlg,
        [](SetDlg& d) {
            Click(d, SetDlg::runOnStartupId);
            Click(d, SetDlg::runAsServiceId);
        },
        End::Ok);
    EXPECT_TRUE(platform::IsRunOnStartup());
    // Whether the service can be installed depends on the rights of the user running the test.
    // Either outcome passes, but a failure has to show a message.
    EXPECT_TRUE(platform::IsServiceInstalled() || !messages.empty());
    // The same dialog object is driven a second time. It must show startup as checked again,
    // otherwise this click would register it instead of removing it.
    Drive<SetDlg>(
        dlg, [](SetDlg& d) { Click(d, SetDlg::runOnStartupId); }, End::Ok);
    EXPECT_FALSE(platform::IsRunOnStartup());
    EXPECT_FALSE(platform::IsServiceInstalled());
    // The environment belongs to the whole process and would carry over into later tests. The
    // checks above are EXPECT, not ASSERT, so a failed one does not skip this line.
    unsetenv("KELVORA_REGISTRATION_ROOT");
}

TEST_F(SetDlgTest, LevelCheckAndTestToneExcludeEachOther) {
    auto* devices = audio::VirtualDevices::Current();
    Run(
        [&](SetDlg& d) {
            auto* meter = d.ControlAs<LDBDisplay>(SetDlg::meterId);
            // Level check: the meter follows the record device (a 0 dB sine).
            Click(d, SetDlg::levelCheckId);
            EXPECT_EQ(Shown(d, SetDlg::levelCheckId), "Stop");
            EXPECT_TRUE(d.LevelCheckRunning());
            EXPECT_TRUE(devices->InputOpen(0));
            // The level arrives while events are processed, which qWaitFor does for up to five
            // seconds. An ASSERT inside the lambda leaves only the lambda: the dialog is still
            // closed and the checks after Run still happen.
            ASSERT_TRUE(QTest::qWaitFor([&] { return meter->barCount() == 1; }, 5000));
            // This level is measured from the samples, so it gets a tolerance of 1 dB. The tone's
            // bar further down is compared exactly.
            EXPECT_NEAR(meter->level(0), 0, 1);

            // The tone stops the level check first, then shows one fixed bar at 0 dB.
            Click(d, SetDlg::testToneId);
            EXPECT_FALSE(d.LevelCheckRunning());
            EXPECT_EQ(Shown(d, SetDlg::levelCheckId), "Level Check");
            EXPECT_EQ(Shown(d, SetDlg::testToneId), "Stop");
            EXPECT_TRUE(d.TonePlaying());
            EXPECT_EQ(meter->barCount(), 1);
            EXPECT_EQ(meter->level(0), 0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return devices->PlayedFrames(0) > 0; }, 5000));
            // The tone plays in one channel even though the dialog is set to stereo by default.
            EXPECT_EQ(devices->LastFormat(0).channels, 1);
            QTest::qWait(150); // late news of the stopped level check changes nothing
            EXPECT_EQ(meter->barCount(), 1);
            EXPECT_EQ(Shown(d, SetDlg::testToneId), "Stop");

            // The level check stops the tone.
            Click(d, SetDlg::levelCheckId);
            EXPECT_FALSE(d.TonePlaying());
            EXPECT_EQ(Shown(d, SetDlg::testToneId), "0dB Test Tone");
            EXPECT_TRUE(d.LevelCheckRunning());

            // Pressed again: stopped, meter cleared.
            Click(d, SetDlg::levelCheckId);
            EXPECT_FALSE(d.LevelCheckRunning());
            EXPECT_EQ(Shown(d, SetDlg::levelCheckId), "Level Check");
            EXPECT_EQ(meter->barCount(), 0);
            Click(d, SetDlg::testToneId);
            Click(d, SetDlg::testToneId);
            EXPECT_FALSE(d.TonePlaying());
            EXPECT_EQ(Shown(d, SetDlg::testToneId), "0dB Test Tone");
            EXPECT_EQ(meter->barCount(), 0);

            // Closing ends what runs.
            Click(d, SetDlg::testToneId);
            // Left playing on purpose, so that Cancel has something to stop.
            EXPECT_TRUE(d.TonePlaying());
        },
        End::Cancel);
    // The dialog is destroyed by now, while the player and recorder live on in the fixture. Both
    // must be idle, and neither may keep a notify pointer, which would point to a dialog that no
    // longer exists.
    EXPECT_EQ(player->StateFlags(), 0);
    EXPECT_EQ(recorder->state, LSoundRecorder::stateClosed);
    EXPECT_EQ(recorder->notify, nullptr);
    EXPECT_EQ(player->notify, nullptr);
}

TEST_F(SetDlgTest, ADeviceThatWillNotOpenKeepsTheButtonAndClearsTheMeter) {
    // Number 5 is past the end of both device lists, so opening fails for recording and for
    // playing. A button that still said "Stop" would then offer to stop something that never
    // started.
    WriteFile(settings, "[settings]\nrecorddevice=5\nplaydevice=5\n");
    Run(
        [&](SetDlg& d) {
            auto* meter = d.ControlAs<LDBDisplay>(SetDlg::meterId);
            Click(d, SetDlg::levelCheckId);
            EXPECT_EQ(Shown(d, SetDlg::levelCheckId), "Level Check");
            EXPECT_FALSE(d.LevelCheckRunning());
            EXPECT_EQ(meter->barCount(), 0);
            Click(d, SetDlg::testToneId);
            EXPECT_EQ(Shown(d, SetDlg::testToneId), "0dB Test Tone");
            EXPECT_FALSE(d.TonePlaying());
            EXPECT_EQ(meter->barCount(), 0);
        },
        End::Cancel);
}

TEST_F(SetDlgTest, HelpAndAutomationSettings) {
    int automation = 0;
    SetDlg dlg(*player, *recorder, settings, folder.Path("settings.dcb"), registration);
    // Counts the request instead of opening a second modal dialog, which would wait for an answer
    // of its own.
    dlg.openAutomation = [&] { ++automation; };
    Drive<SetDlg>(
        dlg,
        [](SetDlg& d) {
            Send(d.window(), idHelp);
            Send(d.window(), SetDlg::automationId);
        },
        End::Cancel);
    // The help window outlives the dialog that opened it. OpenHelpPage also closes it, so a later
    // help test cannot find this page by mistake.
    EXPECT_EQ(OpenHelpPage(), HelpPage(help::hardwareSettings));
    EXPECT_EQ(automation, 1);
}

// File Properties.

class FileDlgTest : public ::testing::Test {
protected:
    // Each call reads the schedule file anew. The fixture only names the file, so a test that
    // needs one has to write it first.
    int Run(std::function<void(FileDlg&)> steps, End end) {
        FileDlg dlg(path);
        return Drive<FileDlg>(dlg, std::move(steps), end);
    }
    TempFolder folder;
    std::string path = folder.Path("News.ksf");
};

TEST_F(FileDlgTest, InitFromTheFileSection) {
    struct Case {
        const char* name;
        const char* stored;
        bool defaultFormat;
        const char* rate;
        bool stereo, autoTrim;
        const char* record;
        const char* play;
    };
    // A file without a [file] section shows the defaults. The words true and false count in any
    // case, and other words such as "yes" or "1" read as false. The two automated keys are list
    // positions: 7 is outside the list and selects nothing, while "abc" reads as 0 and selects the
    // first entry.
    const Case cases[] = {
        {"NoSection", "[sch0]\ntype=1\n", true, "44100", true, true, "Scheduled Record Times Only",
         "Scheduled Record Times Only"},
        {"Stored",
         "[file]\ndefaultformat=false\nsamplerate=22050\nstereo=false\nautotrim=False\n"
         "automatedrecord=1\nautomatedplay=1\n",
         false, "22050", false, false, "Automated or Scheduled", "Automated or Scheduled"},
        {"OddValues",
         "[file]\ndefaultformat=TRUE\nsamplerate=48000 Hz\nstereo=yes\nautotrim=1\n"
         "automatedrecord=7\nautomatedplay=abc\n",
         true, "48000 Hz", false, false, "<none>", "Scheduled Record Times Only"},
    };
    for (const Case& c : cases) {
        WriteFile(path, c.stored);
        Run(
            [&](FileDlg& d) {
                EXPECT_EQ(Checked(d, FileDlg::defaultFormatId), c.defaultFormat) << c.name;
                EXPECT_EQ(Checked(d, FileDlg::specifyFormatId), !c.defaultFormat) << c.name;
                EXPECT_EQ(Shown(d, FileDlg::sampleRateId), c.rate) << c.name;
                EXPECT_EQ(Checked(d, FileDlg::stereoId), c.stereo) << c.name;
                EXPECT_EQ(Checked(d, FileDlg::monoId), !c.stereo) << c.name;
                EXPECT_EQ(Checked(d, FileDlg::autoTrimId), c.autoTrim) << c.name;
                EXPECT_EQ(Shown(d, FileDlg::automatedRecordId), c.record) << c.name;
                EXPECT_EQ(Shown(d, FileDlg::automatedPlayId), c.play) << c.name;
                EXPECT_EQ(Entries(d, FileDlg::automatedPlayId),
                          (std::vector<std::string>{"Scheduled Record Times Only",
                                                    "Automated or Scheduled"}));
            },
            End::Cancel);
        // Cancel must leave the odd values exactly as they were, not tidied up.
        EXPECT_EQ(ReadFile(path), c.stored) << c.name;
    }
}

TEST_F(FileDlgTest, TheDefaultFormatGreysTheFormatButKeepsAndWritesIt) {
    WriteFile(path, "[file]\ndefaultformat=false\nsamplerate=22050\nstereo=false\n");
    // The controls that belong to the file's own format, with their labels. All five are enabled
    // or greyed together.
    const int own[] = {FileDlg::sampleRateId, FileDlg::monoId, FileDlg::stereoId,
                       FileDlg::sampleRateLabelId, FileDlg::channelsLabelId};
    Run(
        [&](FileDlg& d) {
            for (int id : own)
                EXPECT_TRUE(Enabled(d, id)) << id;
            Click(d, FileDlg::defaultFormatId);
            for (int id : own)
                EXPECT_FALSE(Enabled(d, id)) << id;
            EXPECT_EQ(Shown(d, FileDlg::sampleRateId), "22050");
        },
        End::Ok);
    // The greyed rate and channels are still written, so going back to an own format later finds
    // them again. The three stored keys keep their places and the missing three are added after
    // them.
    EXPECT_EQ(ReadFile(path), "[file]\ndefaultformat=true\nsamplerate=22050\nstereo=false\n"
                              "autotrim=true\nautomatedrecord=0\nautomatedplay=0\n");
}

TEST_F(FileDlgTest, OkCreatesTheScheduleFileWithEveryKeyInOrderAndCancelDoesNot) {
    Run([](FileDlg&) {}, End::Cancel);
    EXPECT_FALSE(std::filesystem::exists(path));
    Run(
        [](FileDlg& d) {
            // Without a file the default format is on and the format controls are greyed. This
            // click has to come first, or the click on mono would have no effect.
            Click(d, FileDlg::specifyFormatId);
            d.ControlAs<QLineEdit>(FileDlg::sampleRateId)->setText("32000");
            Click(d, FileDlg::monoId);
            Click(d, FileDlg::autoTrimId);
            // The position in the list is the number stored, so index 1 becomes automatedplay=1.
            d.ControlAs<QComboBox>(FileDlg::automatedPlayId)->setCurrentIndex(1);
        },
        End::Ok);
    EXPECT_EQ(ReadFile(path), "[file]\ndefaultformat=false\nsamplerate=32000\nstereo=false\n"
                              "autotrim=false\nautomatedrecord=0\nautomatedplay=1\n");
}

TEST_F(FileDlgTest, HelpAsksForItsContext) {
    Run([](FileDlg& d) { Send(d.window(), idHelp); }, End::Cancel);
    EXPECT_EQ(OpenHelpPage(), HelpPage(help::fileProperties));
}

// Automation Settings.

class AutomationDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dev);
        std::filesystem::create_directories(sys);
        // Only ttyUSB0 and ttyUSB10 should get entries of their own, after the fixed COM1 to COM4.
        // ttyS0 and ttyS1 are not listed separately, ttyS4 is left out through its type file
        // below, and tty0 is not offered. That makes the six entries the tests count on.
        for (const char* name : {"ttyS0", "ttyS1", "ttyS4", "ttyUSB0", "ttyUSB10", "tty0"})
            WriteFile(dev + "/" + name, "");
        // A USB adapter: its product name sits above the tty in sysfs.
        const std::string usb = folder.Path("devices/usb1/1-1");
        std::filesystem::create_directories(usb + "/1-1:1.0/ttyUSB0");
        WriteFile(usb + "/product", "FT232R USB UART\n");
        WriteFile(usb + "/manufacturer", "FTDI\n");
        std::filesystem::create_directories(sys + "/ttyUSB0");
        // The names are reached only through this link: from its target, the product and
        // manufacturer files are two folders up. ttyUSB10 has no such link and is listed by its
        // path alone.
        std::filesystem::create_directory_symlink(usb + "/1-1:1.0/ttyUSB0",
                                                  sys + "/ttyUSB0/device");
        std::filesystem::create_directories(sys + "/ttyS4");
        WriteFile(sys + "/ttyS4/type", "0\n"); // no UART behind it
    }
    // Both roots point into the temporary folder, so the real ports of the machine cannot change
    // the list. Opening the port settings only records the port it was asked for.
    int Run(std::function<void(AutomationDlg&)> steps, End end) {
        AutomationDlg dlg(settings, folder.Path("settings.dcb"));
        dlg.devRoot = dev;
        dlg.sysRoot = sys;
        dlg.openPortSettings = [this](const std::string& port) { portSettingsFor.push_back(port); };
        return Drive<AutomationDlg>(dlg, std::move(steps), end);
    }
    TempFolder folder;
    std::string dev = folder.Path("dev"), sys = folder.Path("sys");
    std::string settings = folder.Path("settings.ini");
    std::vector<std::string> portSettingsFor;
};

TEST_F(AutomationDlgTest, InitFromTheAutoSection) {
    // The port is the text the list must show, and the last field is how many entries it must
    // hold: six, or seven when a stored port had to be added.
    struct Case {
        const char* name;
        const char* stored;
        bool none, serial;
        const char* port;
        size_t entries;
    };
    // The path, two spaces, then manufacturer and product. The line ends in the two sysfs files
    // must not show up in the entry.
    const std::string usbEntry = dev + "/ttyUSB0  FTDI FT232R USB UART";
    // This device does not exist, but ttyUSB10 does and begins with the same text. Matching by
    // beginning would wrongly select ttyUSB10 and add no seventh entry.
    const std::string usbOne = dev + "/ttyUSB1";
    const Case cases[] = {
        {"Defaults", "", true, false, "COM1", 6},
        {"SerialOnComTwoAnyCase", "[auto]\nmode=1\ncomport=com2\n", false, true, "COM2", 6},
        {"OtherModeChecksNeither", "[auto]\nmode=2\ncomport=COM\n", false, false, "COM1", 6},
        {"AMachinePort", "[auto]\nmode=1\ncomport=DEV/ttyUSB0\n", false, true, usbEntry.c_str(), 6},
        {"AMissingPortIsKept", "[auto]\nmode=1\ncomport=/dev/serial/by-id/usb-Acme-if00\n", false,
         true, "/dev/serial/by-id/usb-Acme-if00", 7},
        // A path is never taken for a longer one that begins with it.
        {"APathMatchesWhole", "[auto]\nmode=1\ncomport=DEV/ttyUSB1\n", false, true, usbOne.c_str(),
         7},
    };
    for (const Case& c : cases) {
        // The folder's path is known only at run time, so the table writes DEV for it. Each text
        // holds it at most once, and one replacement is enough.
        std::string stored = c.stored;
        if (const size_t at = stored.find("DEV"); at != std::string::npos)
            stored.replace(at, 3, dev);
        WriteFile(settings, stored);
        Run(
            [&](AutomationDlg& d) {
                EXPECT_EQ(Checked(d, AutomationDlg::noAutomationId), c.none) << c.name;
                EXPECT_EQ(Checked(d, AutomationDlg::serialControlId), c.serial) << c.name;
                EXPECT_EQ(Shown(d, AutomationDlg::portListId), c.port) << c.name;
                const auto entries = Entries(d, AutomationDlg::portListId);
                // An ASSERT, because the next check copies the first six entries and would read
                // past the end of a shorter list.
                ASSERT_EQ(entries.size(), c.entries) << c.name;
                EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 6),
                          (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", usbEntry,
                                                    dev + "/ttyUSB10"}));
                for (int id : {AutomationDlg::portLabelId, AutomationDlg::portListId,
                               AutomationDlg::portSettingsId})
                    EXPECT_EQ(Enabled(d, id), c.serial) << c.name << " " << id;
            },
            End::Cancel);
        EXPECT_EQ(ReadFile(settings), stored) << c.name;
    }
}

TEST_F(AutomationDlgTest, OkWritesModeAndPortName) {
    WriteFile(settings, "[auto]\nmaxrec= 1:00:00.000\n");
    Run(
        [](AutomationDlg& d) {
            Click(d, AutomationDlg::serialControlId);
            EXPECT_TRUE(Enabled(d, AutomationDlg::portListId));
            // Index 4 is the first entry after COM1 to COM4, which is ttyUSB0. The entry also
            // shows the adapter's name, but the file and the port settings must get the bare path.
            d.ControlAs<QComboBox>(AutomationDlg::portListId)->setCurrentIndex(4);
            Send(d.window(), AutomationDlg::portSettingsId);
        },
        End::Ok);
    EXPECT_EQ(ReadFile(settings),
              "[auto]\nmaxrec= 1:00:00.000\nmode=1\ncomport=" + dev + "/ttyUSB0\n");
    EXPECT_EQ(portSettingsFor, std::vector<std::string>{dev + "/ttyUSB0"});

    // Turning automation off writes mode 0 and keeps the port, so it is still selected when serial
    // control is turned on again. The maxrec key, which the dialog does not show, stays as it was,
    // leading space included.
    Run([](AutomationDlg& d) { Click(d, AutomationDlg::noAutomationId); }, End::Ok);
    EXPECT_EQ(ReadFile(settings),
              "[auto]\nmaxrec= 1:00:00.000\nmode=0\ncomport=" + dev + "/ttyUSB0\n");
}

// The port's line settings.

class PortSettingsDlgTest : public ::testing::Test {
protected:
    int Run(std::function<void(PortSettingsDlg&)> steps, End end) {
        PortSettingsDlg dlg(dcb, "COM1");
        return Drive<PortSettingsDlg>(dlg, std::move(steps), end);
    }
    // Selects by exact text, so the steps do not depend on list positions. A missing text fails
    // the test and leaves the selection alone, as setCurrentIndex(-1) would clear it. The ASSERT
    // ends only this function, not the steps that called it.
    void Choose(const PortSettingsDlg& d, int id, const char* text) {
        auto* list = d.ControlAs<QComboBox>(id);
        const int at = list->findText(text);
        ASSERT_GE(at, 0) << text;
        list->setCurrentIndex(at);
    }
    TempFolder folder;
    std::string dcb = folder.Path("settings.dcb");
};

TEST_F(PortSettingsDlgTest, EditsTheDeviceControlBlock) {
    Run(
        [](PortSettingsDlg& d) {
            EXPECT_EQ(d.window()->windowTitle(), "COM1 Settings");
            EXPECT_EQ(Shown(d, PortSettingsDlg::baudId), "9600");
            EXPECT_EQ(Shown(d, PortSettingsDlg::dataBitsId), "8");
            EXPECT_EQ(Shown(d, PortSettingsDlg::parityId), "None");
            EXPECT_EQ(Shown(d, PortSettingsDlg::stopBitsId), "1");
            EXPECT_EQ(Shown(d, PortSettingsDlg::flowId), "None");
        },
        End::Cancel);
    // The values above are defaults for a missing file, and Cancel must not create one.
    EXPECT_FALSE(std::filesystem::exists(dcb));

    Run(
        [this](PortSettingsDlg& d) {
            Choose(d, PortSettingsDlg::baudId, "19200");
            Choose(d, PortSettingsDlg::dataBitsId, "7");
            Choose(d, PortSettingsDlg::parityId, "Even");
            Choose(d, PortSettingsDlg::stopBitsId, "2");
            Choose(d, PortSettingsDlg::flowId, "Hardware");
        },
        End::Ok);
    platform::DcbBytes block{};
    ASSERT_TRUE(platform::ReadDcbFile(dcb, block));
    platform::SerialLineSettings s = platform::DecodeDcb(block);
    EXPECT_EQ(s.baudRate, 19200u);
    EXPECT_EQ(s.byteSize, 7);
    // Even parity is stored as 2 and also turns parity checking on. Choosing Hardware sets the CTS
    // flag and an rtsControl of 2, and leaves both Xon / Xoff flags off.
    EXPECT_EQ(s.parity, 2);
    EXPECT_TRUE(s.parityCheck);
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_TRUE(s.ctsFlow);
    EXPECT_EQ(s.rtsControl, 2);
    EXPECT_FALSE(s.xonXoffIn || s.xonXoffOut);

    // A rate the list lacks and Xon / Xoff come back as stored; OK untouched keeps the block.
    platform::SerialLineSettings odd;
    odd.baudRate = 31250;
    odd.xonXoffIn = odd.xonXoffOut = true;
    // None of the dialog's five lists shows this character. It can survive only if OK starts from
    // the stored block instead of building a new one, which the comparison of the whole block
    // below checks.
    odd.xonChar = 0x12;
    ASSERT_TRUE(platform::WriteDcbFile(dcb, platform::EncodeDcb(odd)));
    Run(
        [](PortSettingsDlg& d) {
            EXPECT_EQ(Shown(d, PortSettingsDlg::baudId), "31250");
            EXPECT_EQ(Shown(d, PortSettingsDlg::flowId), "Xon / Xoff");
        },
        End::Ok);
    ASSERT_TRUE(platform::ReadDcbFile(dcb, block));
    EXPECT_EQ(block, platform::EncodeDcb(odd));
}

} // namespace

namespace {

// The main window's entries open their dialogs on the station's files.
TEST(SettingsEntries, OpenTheirDialogsOnTheStationsFiles) {
    // Only an input is added, so the settings dialog also has to open with an empty list of play
    // devices.
    audio::VirtualDevices::Install().AddInput("Desk In");
    TempFolder folder;
    Settings settings;
    settings.InitFromProgramPath(folder.Path("kelvo"));
    std::vector<std::string> titles;
    auto note = [&](DialogWindow* w) { titles.push_back(w->windowTitle().toStdString()); };

    // Has to be arranged before each call, because the call returns only once its dialog has
    // closed. The note runs while the dialog is open and keeps its title for the comparison at the
    // end.
    OnNextDialog(note, End::Cancel);
    EXPECT_EQ(HardwareSettingsDialog(nullptr, settings), idCancel);
    OnNextDialog(note, End::Ok);
    EXPECT_EQ(AutomationSettingsDialog(nullptr, settings), idOk);
    // OK without a change stores the default port. The empty fallback proves that it was written
    // to the station's settings file.
    EXPECT_EQ(ReadProfileText(settings.settingsFile.path(), "auto", "comport", ""), "COM1");

    const std::string schedule = folder.Path("News.ksf");
    OnNextDialog(note, End::Cancel);
    EXPECT_FALSE(FilePropertiesDialog(nullptr, schedule));
    EXPECT_FALSE(std::filesystem::exists(schedule));
    OnNextDialog(note, End::Ok);
    EXPECT_TRUE(FilePropertiesDialog(nullptr, schedule));
    // The fallback is false, so true can come only from the file that OK has just created.
    EXPECT_TRUE(ReadProfileBool(schedule, "file", "defaultformat", false));
    EXPECT_EQ(titles, (std::vector<std::string>{"Kelvora Settings", "Automation Settings",
                                                "File Properties", "File Properties"}));
    audio::VirtualDevices::Uninstall();
}

} // namespace
