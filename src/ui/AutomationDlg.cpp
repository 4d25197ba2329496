/*
 * Lets the user choose between no automation and serial control, and pick the port for it. Init
 * fills the controls from the "auto" section of the settings file, UpdateControls enables the port
 * controls only for serial control, and Ok writes mode and port back. Each list entry carries the
 * port name as item data, and that, not the visible label, is what gets matched, stored and passed
 * to the port settings.
 */
#include "ui/AutomationDlg.h"

#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "platform/profile/Profile.h"
#include "platform/serial/PortList.h"
#include "ui/PortSettingsDlg.h"

#include <QComboBox>
#include <QRadioButton>

namespace ui {

namespace {
constexpr const char* kSection = "auto";
}

int AutomationSettingsDialog(QWidget* owner, const Settings& settings) {
    AutomationDlg dlg(settings.settingsFile.path(), settings.DcbPath());
    return dlg.Run(owner);
}

int AutomationDlg::Run(QWidget* owner) {
    return RunModal(owner, "15");
}

void AutomationDlg::Init() {
    const int32_t mode = ReadProfileInt(settingsPath_, kSection, "mode", 0);
    // Any other stored mode checks neither button here.
    if (mode == 0 || mode == 1)
        if (auto* b = ControlAs<QRadioButton>(mode == 1 ? serialControlId : noAutomationId))
            b->setChecked(true);

    auto* list = ControlAs<QComboBox>(portListId);
    if (!list) return;
    list->clear();
    for (int i = 1; i <= 4; ++i) {
        const QString com = QStringLiteral("COM%1").arg(i);
        list->addItem(com, com);
        list->setItemData(list->count() - 1, QStringLiteral("/dev/ttyS%1").arg(i - 1),
                          Qt::ToolTipRole);
    }
    for (const platform::SerialPortEntry& port : platform::ListSerialPorts(devRoot, sysRoot)) {
        const QString path = QString::fromStdString(port.path);
        // COM1 ... COM4 already stand for these.
        static const QStringList comLines = {"/ttyS0", "/ttyS1", "/ttyS2", "/ttyS3"};
        // The device root is cut off before comparing, so with a root of /dev, /dev/ttyS0 is
        // compared as /ttyS0 and skipped.
        if (comLines.contains(path.mid(int(devRoot.size())))) continue;
        list->addItem(
            port.description.empty()
                ? path
                : QStringLiteral("%1  %2").arg(path, QString::fromStdString(port.description)),
            path);
    }

    const QString stored =
        QString::fromStdString(ReadProfileText(settingsPath_, kSection, "comport", "COM1"));
    // A device path names one port exactly (ttyUSB1 is not ttyUSB10); a COM name is found by
    // its beginning, ignoring case, as older stations found it.
    const bool path = stored.startsWith('/');
    int at = -1;
    for (int i = 0; i < list->count() && at < 0; ++i) {
        const QString name = list->itemData(i).toString();
        if (path ? name == stored : name.startsWith(stored, Qt::CaseInsensitive)) at = i;
    }
    // A stored port that is not listed, such as an unplugged adapter, gets its own entry. Without
    // it nothing would be selected, and Ok would overwrite the setting with an empty name.
    if (at < 0 && !stored.isEmpty()) {
        list->addItem(stored, stored);
        at = list->count() - 1;
    }
    list->setCurrentIndex(at);
}

void AutomationDlg::UpdateControls() {
    auto* serial = ControlAs<QRadioButton>(serialControlId);
    const bool on = serial && serial->isChecked();
    for (int id : {portLabelId, portListId, portSettingsId})
        if (QWidget* w = Control(id)) w->setEnabled(on);
}

std::string AutomationDlg::SelectedPort() const {
    auto* list = ControlAs<QComboBox>(portListId);
    if (!list || list->currentIndex() < 0) return {};
    // The data is the bare name; the label may have a description appended.
    return list->currentData().toString().left(maxPortName).toStdString();
}

void AutomationDlg::Command(int id, int code) {
    (void)code;
    if (id != portSettingsId) return;
    // Takes the port selected now, which need not be saved yet.
    const std::string port = SelectedPort();
    // When set, this callback replaces the built-in dialog.
    if (openPortSettings) {
        openPortSettings(port);
        return;
    }
    PortSettingsDlg dlg(dcbPath_, port);
    dlg.Run(window());
}

bool AutomationDlg::Ok() {
    auto* serial = ControlAs<QRadioButton>(serialControlId);
    WriteProfileInt(settingsPath_, kSection, "mode", serial && serial->isChecked() ? 1 : 0);
    // Written in either mode, so the port choice survives switching automation off.
    WriteProfileText(settingsPath_, kSection, "comport", SelectedPort());
    platform::FlushProfile(settingsPath_); // the reader reads it when it starts again
    return true;
}

} // namespace ui
