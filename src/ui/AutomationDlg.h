// Automation Settings: whether the station takes commands on a serial port, which port, and the
// port's line settings. The ports are COM1 ... COM4 (which stand for /dev/ttyS0 ... 3, as
// settings files from older stations name them) and then the machine's serial ports; a stored
// port that is neither is kept and shown.
#pragma once

#include "ui/PopupDialogBox.h"

class Settings;

#include <functional>
#include <string>

namespace ui {

class AutomationDlg : public LPopupDialogBox {
public:
    static constexpr int noAutomationId = 101, serialControlId = 102, portLabelId = 103;
    static constexpr int portListId = 104, portSettingsId = 105;
    static constexpr int maxPortName = 258; // a device path is kept whole

    AutomationDlg(std::string settingsPath, std::string dcbPath)
        : settingsPath_(std::move(settingsPath)), dcbPath_(std::move(dcbPath)) {}

    int Run(QWidget* owner);

    // Where the ports are looked for; tests set them.
    std::string devRoot = "/dev";
    std::string sysRoot = "/sys/class/tty";
    // Opens the port settings for a port; PortSettingsDlg over the dialog unless set.
    std::function<void(const std::string& port)> openPortSettings;

    void Init() override;
    bool Ok() override;
    void UpdateControls() override;
    void Command(int id, int code) override;

    // The port name the list's selection stores, or empty.
    std::string SelectedPort() const;

private:
    std::string settingsPath_;
    std::string dcbPath_;
};

// Automation Settings over owner for the station's settings file and its port settings file.
int AutomationSettingsDialog(QWidget* owner, const Settings& settings);

} // namespace ui
