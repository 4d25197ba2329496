// Kelvora Settings: the default record and play devices, the default record format, the
// AutoTrim level and the run mode, with a live level check of the record device and a 0 dB
// test tone on the play device (one at a time), and the way to the automation settings.
#pragma once

#include "devices/SoundPlayer.h"
#include "devices/SoundRecorder.h"
#include "platform/registration/Registration.h"
#include "ui/PopupDialogBox.h"

class Settings;

#include <functional>
#include <string>

namespace ui {

// The start at log-on and as a service, as SetDlg's OK changes them.
class RunModeRegistration {
public:
    virtual ~RunModeRegistration() = default;
    virtual bool IsRunOnStartup();
    virtual platform::RegistrationResult AddRunOnStartup(const std::string& programFile);
    virtual platform::RegistrationResult RemoveRunOnStartup();
    virtual bool IsServiceInstalled();
    virtual platform::RegistrationResult InstallService(const std::string& programFile);
    virtual platform::RegistrationResult RemoveService();
};

class SetDlg : public LPopupDialogBox, public LSoundRecorderNotify, public LSoundPlayerNotify {
public:
    static constexpr int recordListId = 101, playListId = 102, sampleRateId = 103;
    static constexpr int monoId = 104, stereoId = 105, runOnStartupId = 106, runAsServiceId = 107;
    static constexpr int automationId = 108, levelCheckId = 109, meterId = 110, testToneId = 111;
    static constexpr int trimId = 112;
    static constexpr int8_t trimMinimum = -36, trimMaximum = 12;

    // player and recorder belong to the caller and outlive the dialog; the caller's
    // destruction of them ends a tone or level check still running.
    // settingsPath: the settings file; dcbPath: the serial port settings file beside it.
    SetDlg(LSoundPlayer& player, LSoundRecorder& recorder, std::string settingsPath,
           std::string dcbPath, RunModeRegistration& registration);

    ~SetDlg() override;

    // Modal over owner: 1 after OK, 2 after Cancel.
    int Run(QWidget* owner);

    // The program the registrations start; the running one unless set.
    std::string programFile;
    // Shows a registration's message; a message box over the dialog unless set.
    std::function<void(const char* text)> showMessage;
    // Opens the automation settings; AutomationDlg over the dialog unless set.
    std::function<void()> openAutomation;

    void Init() override;
    bool Ok() override;
    void Help() override;
    void UpdateControls() override;
    void Command(int id, int code) override;
    void Close() override;

    // LSoundRecorderNotify, LSoundPlayerNotify.
    void RecordLevels(const LDBMC* levels, int32_t id) override;
    void RecordStopped(int32_t id) override;
    void PlayStopped(int32_t id) override;

    bool LevelCheckRunning() const { return recorder_.state != LSoundRecorder::stateClosed; }
    bool TonePlaying() const { return player_.StateFlags() != 0; }

private:
    void StartLevelCheck();
    void StopLevelCheck();
    void StartTestTone();
    void StopTestTone();
    void SetButtonText(int id, const char* text);
    void ClearMeter();
    void Message(const char* text);

    LSoundPlayer& player_;
    LSoundRecorder& recorder_;
    std::string settingsPath_;
    std::string dcbPath_;
    RunModeRegistration& registration_;
    int8_t storedTrim_ = -21;
    LSoundRecorderNotify* recorderNotifyBefore_ = nullptr;
    LSoundPlayerNotify* playerNotifyBefore_ = nullptr;
};

// The Hardware Settings command: Kelvora Settings over owner with a player and a recorder of its
// own, for the station's settings file. 1 after OK, 2 after Cancel; either way the caller then
// reads the default devices again and restarts the serial reader.
int HardwareSettingsDialog(QWidget* owner, const Settings& settings);

} // namespace ui
