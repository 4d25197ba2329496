/*
 * Edits the audio devices, recording format, trim level and startup registration, and lets the
 * operator try the chosen devices while the dialog is open. Init loads the controls and puts the
 * dialog in place as the notify target of the recorder and the player; Close stops both and puts
 * the earlier targets back. The level check and the test tone share one meter and exclude each
 * other, each start stopping the other first. Ok writes the settings section first, then brings
 * the registration in line with the two boxes.
 */
#include "ui/SetDlg.h"

#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "platform/profile/Profile.h"
#include "sound/SoundStream.h"
#include "sound/Tone.h"
#include "ui/AutomationDlg.h"
#include "ui/DBDisplay.h"
#include "ui/DBEdit.h"
#include "ui/DeviceList.h"
#include "ui/HelpWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

namespace ui {

namespace {
constexpr const char* kSection = "settings";
constexpr const char* kLevelCheckText = "Level Check";
constexpr const char* kTestToneText = "0dB Test Tone";
constexpr const char* kStopText = "Stop";
// Six hours in units of a ten-thousandth of a second: 6 x 3600 x 10000 = 216000000. It bounds both
// the level check and the test tone.
constexpr int32_t kSixHours = 216000000;
} // namespace

int HardwareSettingsDialog(QWidget* owner, const Settings& settings) {
    // Declared before the dialog so that they are destroyed after it: its destructor still reads
    // the notify fields of both.
    LSoundPlayer player;
    LSoundRecorder recorder;
    RunModeRegistration registration;
    SetDlg dlg(player, recorder, settings.settingsFile.path(), settings.DcbPath(), registration);
    return dlg.Run(owner);
}

bool RunModeRegistration::IsRunOnStartup() {
    // These methods pass straight through to the platform; the dialog changes the registration
    // only through the object it was given.
    return platform::IsRunOnStartup();
}
platform::RegistrationResult RunModeRegistration::AddRunOnStartup(const std::string& programFile) {
    return platform::AddRunOnStartup(programFile);
}
platform::RegistrationResult RunModeRegistration::RemoveRunOnStartup() {
    return platform::RemoveRunOnStartup();
}
bool RunModeRegistration::IsServiceInstalled() {
    return platform::IsServiceInstalled();
}
platform::RegistrationResult RunModeRegistration::InstallService(const std::string& programFile) {
    return platform::InstallService(programFile);
}
platform::RegistrationResult RunModeRegistration::RemoveService() {
    return platform::RemoveService();
}

SetDlg::SetDlg(LSoundPlayer& player, LSoundRecorder& recorder, std::string settingsPath,
               std::string dcbPath, RunModeRegistration& registration)
    : player_(player), recorder_(recorder), settingsPath_(std::move(settingsPath)),
      dcbPath_(std::move(dcbPath)), registration_(registration) {}

// A run that ended without Close (the application quit meanwhile) must not leave the player or
// the recorder reporting to a dialog that is gone.
SetDlg::~SetDlg() {
    // The comparison leaves the target alone when Close has already put it back or Init never ran.
    if (recorder_.notify == this) recorder_.notify = recorderNotifyBefore_;
    if (player_.notify == this) player_.notify = playerNotifyBefore_;
}

int SetDlg::Run(QWidget* owner) {
    return RunModal(owner, "12");
}

void SetDlg::Init() {
    const std::string& path = settingsPath_;
    FillDeviceList(ControlAs<QComboBox>(recordListId), DeviceKind::Record, QString(),
                   ReadProfileInt(path, kSection, "recorddevice", 0));
    FillDeviceList(ControlAs<QComboBox>(playListId), DeviceKind::Play, QString(),
                   ReadProfileInt(path, kSection, "playdevice", 0));
    if (auto* edit = ControlAs<QLineEdit>(sampleRateId))
        edit->setText(
            QString::fromStdString(ReadProfileText(path, kSection, "samplerate", "44100")));
    // Only one of the two buttons is checked here, and Ok looks at the stereo button alone.
    const bool stereo = ReadProfileBool(path, kSection, "stereo", true);
    if (auto* b = ControlAs<QRadioButton>(stereo ? stereoId : monoId)) b->setChecked(true);
    if (auto* trim = ControlAs<LDBEdit>(trimId)) {
        trim->SetMaximum(trimMaximum);
        trim->SetMinimum(trimMinimum);
        // The level as read is kept beside the editor's, so that Ok can tell an untouched editor
        // from a moved one.
        storedTrim_ = ReadProfileDB(path, kSection, "autotrim", -21);
        trim->SetValue(storedTrim_);
        trim->UpdateText();
    }
    // The two boxes show what is registered on the system now, not a key of the settings file.
    if (auto* box = ControlAs<QCheckBox>(runOnStartupId))
        box->setChecked(registration_.IsRunOnStartup());
    if (auto* box = ControlAs<QCheckBox>(runAsServiceId))
        box->setChecked(registration_.IsServiceInstalled());
    // The earlier targets must be saved before the dialog takes their place, or Close would have
    // nothing to go back to.
    recorderNotifyBefore_ = recorder_.notify;
    playerNotifyBefore_ = player_.notify;
    recorder_.notify = this;
    player_.notify = this;
}

void SetDlg::UpdateControls() {
    auto* startup = ControlAs<QCheckBox>(runOnStartupId);
    // The service box is only greyed and keeps its tick; Ok ignores that tick while run on startup
    // is off.
    if (QWidget* service = Control(runAsServiceId))
        service->setEnabled(startup && startup->isChecked());
}

void SetDlg::SetButtonText(int id, const char* text) {
    if (auto* b = ControlAs<QPushButton>(id)) b->setText(text);
}

void SetDlg::ClearMeter() {
    if (auto* meter = ControlAs<LDBDisplay>(meterId)) meter->Clear();
}

void SetDlg::StartLevelCheck() {
    player_.Stop();
    SetButtonText(testToneId, kTestToneText);
    // Takes the device selected in the list, not the stored one, so a device can be tried before
    // OK.
    recorder_.device = int8_t(SelectedDevice(ControlAs<QComboBox>(recordListId), 0));
    // If recording cannot start, the button keeps its start text and the meter loses any bar the
    // tone left.
    if (recorder_.Record(LSNKCreateStub(44100, 1), 0, -15, kSixHours))
        SetButtonText(levelCheckId, kStopText);
    else
        ClearMeter();
}

void SetDlg::StopLevelCheck() {
    // Stopped before the meter is cleared, so that a late level does not fill it again.
    recorder_.Stop();
    SetButtonText(levelCheckId, kLevelCheckText);
    ClearMeter();
}

void SetDlg::StartTestTone() {
    // The recorder goes first because RecordLevels would otherwise draw over the tone's fixed bar.
    recorder_.Stop();
    SetButtonText(levelCheckId, kLevelCheckText);
    player_.device = int8_t(SelectedDevice(ControlAs<QComboBox>(playListId), 0));
    if (player_.Play(LSSCreateTone({44100, 1000, 0, 0, kSixHours}))) {
        SetButtonText(testToneId, kStopText);
        // A fixed bar, not a measurement: the tone is 0 dB by making.
        if (auto* meter = ControlAs<LDBDisplay>(meterId)) meter->SetLevel(0);
    } else {
        ClearMeter();
    }
}

void SetDlg::StopTestTone() {
    player_.Stop();
    SetButtonText(testToneId, kTestToneText);
    ClearMeter();
}

void SetDlg::Command(int id, int code) {
    (void)code;
    switch (id) {
    case automationId:
        // A handler set from outside replaces the built-in automation dialog entirely.
        if (openAutomation) {
            openAutomation();
        } else {
            AutomationDlg dlg(settingsPath_, dcbPath_);
            dlg.Run(window());
        }
        break;
    case levelCheckId:
        // The running state decides between start and stop, not the button's text, so a device
        // that ended by itself is started again by the next click.
        if (LevelCheckRunning())
            StopLevelCheck();
        else
            StartLevelCheck();
        break;
    case testToneId:
        if (TonePlaying())
            StopTestTone();
        else
            StartTestTone();
        break;
    default:
        break;
    }
}

void SetDlg::RecordLevels(const LDBMC* levels, int32_t id) {
    (void)id;
    // Levels that come once the check has stopped or the window has gone are dropped, which keeps
    // a cleared meter clear.
    if (!window() || !levels || !LevelCheckRunning()) return;
    if (auto* meter = ControlAs<LDBDisplay>(meterId)) meter->SetLevels(*levels);
}

// A device that goes away ends the activity by itself: the button says so again.
void SetDlg::RecordStopped(int32_t id) {
    (void)id;
    // When a new check is already running, the news concerns an earlier one, and the button must
    // go on saying Stop.
    if (!window() || LevelCheckRunning()) return;
    SetButtonText(levelCheckId, kLevelCheckText);
    // Starting the tone stops the recorder; if that news comes after the tone has begun, the bar
    // on the meter is the tone's and must stay.
    if (!TonePlaying()) ClearMeter();
}

void SetDlg::PlayStopped(int32_t id) {
    (void)id;
    // Mirrors RecordStopped: a tone already playing again keeps its button, and a running level
    // check keeps the meter.
    if (!window() || TonePlaying()) return;
    SetButtonText(testToneId, kTestToneText);
    if (!LevelCheckRunning()) ClearMeter();
}

void SetDlg::Message(const char* text) {
    if (showMessage)
        showMessage(text);
    else
        QMessageBox::warning(window(), "Kelvora", text);
}

bool SetDlg::Ok() {
    const std::string& path = settingsPath_;
    WriteProfileInt(path, kSection, "recorddevice",
                    SelectedDevice(ControlAs<QComboBox>(recordListId), 0));
    WriteProfileInt(path, kSection, "playdevice",
                    SelectedDevice(ControlAs<QComboBox>(playListId), 0));
    auto* rate = ControlAs<QLineEdit>(sampleRateId);
    // The rate is stored as typed, cut to 259 characters, without a check that it is a number.
    WriteProfileText(path, kSection, "samplerate",
                     rate ? rate->text().left(259).toStdString() : "");
    auto* stereo = ControlAs<QRadioButton>(stereoId);
    WriteProfileText(path, kSection, "stereo", stereo && stereo->isChecked() ? "true" : "false");
    // A level the editor cannot show ("--dB", trimming off) stays as stored unless the editor
    // was moved: OK for a device change must not start trimming recordings.
    auto* trim = ControlAs<LDBEdit>(trimId);
    int level = trim ? trim->value() : storedTrim_;
    // When the stored level lies outside the editor's range, an editor standing at the nearest
    // limit counts as unmoved and the stored level is written back. Moving it away and back to
    // that limit counts as unmoved too.
    if (level == std::clamp<int>(storedTrim_, trimMinimum, trimMaximum)) level = storedTrim_;
    WriteProfileDB(path, kSection, "autotrim", level);

    const std::string program =
        programFile.empty() ? QCoreApplication::applicationFilePath().toStdString() : programFile;
    // A box the template lacks counts as not ticked.
    auto checked = [this](int id) {
        auto* box = ControlAs<QCheckBox>(id);
        return box && box->isChecked();
    };
    // Used on both paths that end without a service; missing rights are reported, and the rest of
    // Ok goes on.
    auto removeService = [&] {
        if (registration_.IsServiceInstalled() &&
            registration_.RemoveService() == platform::RegistrationResult::NoRights)
            Message(platform::kRemoveServiceNeedsRoot);
    };
    if (checked(runOnStartupId)) {
        // Each change is made only when the present state differs, so OK with both boxes untouched
        // registers and removes nothing.
        if (!registration_.IsRunOnStartup()) registration_.AddRunOnStartup(program);
        if (checked(runAsServiceId)) {
            if (!registration_.IsServiceInstalled() &&
                registration_.InstallService(program) == platform::RegistrationResult::NoRights)
                Message(platform::kInstallServiceNeedsRoot);
        } else {
            removeService();
        }
    } else {
        if (registration_.IsRunOnStartup()) registration_.RemoveRunOnStartup();
        // Without run on startup the service goes too, whatever its greyed box shows.
        removeService();
    }
    // Confirmed settings are on disk before anything acts on them.
    platform::FlushProfile(path);
    // A refused service change does not keep the dialog open, as the settings are already written.
    return true;
}

void SetDlg::Help() {
    ShowHelp(help::hardwareSettings);
}

void SetDlg::Close() {
    // Both are stopped while the dialog is still their target, so a stop reported during these
    // calls does not reach the earlier listener.
    recorder_.Stop();
    player_.Stop();
    recorder_.notify = recorderNotifyBefore_;
    player_.notify = playerNotifyBefore_;
}

} // namespace ui
