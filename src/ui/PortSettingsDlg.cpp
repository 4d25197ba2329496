/*
 * Offers the serial line settings in five lists and writes the choice back to the port settings
 * file on OK. Init decodes the file's block into settings_, and Ok begins from a copy of it, so
 * whatever the lists don't show passes through unchanged. Each list entry carries its stored value
 * as item data, which Select and Selected work with. Flow control is spread over several fields,
 * so FlowOf folds them into one choice and SetFlow unfolds it again.
 */
#include "ui/PortSettingsDlg.h"

#include <QComboBox>

namespace ui {

namespace {
const uint32_t kRates[] = {110,   300,   600,   1200,   2400,   4800,   9600,  14400,
                           19200, 38400, 57600, 115200, 230400, 460800, 921600};
// In this list and the next two the position is the value stored or matched ("Even" is parity 2,
// "1.5" is stop bits 1), so the order must not change.
const char* const kParities[] = {"None", "Odd", "Even", "Mark", "Space"};
const char* const kStopBits[] = {"1", "1.5", "2"};
const char* const kFlows[] = {"None", "Xon / Xoff", "Hardware"};

// Selects the entry holding value; a value the list lacks gets an entry, so OK keeps it.
void Select(QComboBox* list, uint32_t value, const QString& text) {
    // A rate of 31250 is not among the 15 of kRates: findData gives -1, the rate is appended and
    // index 15 is selected.
    int at = list->findData(value);
    if (at < 0) {
        list->addItem(text, value);
        at = list->count() - 1;
    }
    list->setCurrentIndex(at);
}
uint32_t Selected(const QComboBox* list, uint32_t fallback) {
    return list && list->currentIndex() >= 0 ? list->currentData().toUInt() : fallback;
}
} // namespace

int PortSettingsDlg::Run(QWidget* owner) {
    return RunModal(owner, "PortSettingsDlg");
}

platform::SerialLineSettings PortSettingsDlg::StartingSettings(const std::string& dcbPath) {
    platform::DcbBytes block{};
    if (platform::ReadDcbFile(dcbPath, block)) return platform::DecodeDcb(block);
    return platform::SerialLineSettings{};
}

PortSettingsDlg::Flow PortSettingsDlg::FlowOf(const platform::SerialLineSettings& s) {
    // Xon/Xoff is tested first, so a block with both kinds of flow control shows as Xon/Xoff.
    if (s.xonXoffIn || s.xonXoffOut) return flowXonXoff;
    if (s.ctsFlow || s.rtsControl == 2) return flowHardware;
    return flowNone;
}

void PortSettingsDlg::SetFlow(platform::SerialLineSettings& s, Flow flow) {
    s.xonXoffIn = s.xonXoffOut = flow == flowXonXoff;
    s.ctsFlow = flow == flowHardware;
    s.rtsControl = flow == flowHardware ? 2 : 1;
    s.dsrFlow = false;
    // Only DTR value 2 is changed; any other is kept.
    if (s.dtrControl == 2) s.dtrControl = 1;
}

void PortSettingsDlg::Init() {
    if (!port_.empty())
        window()->setWindowTitle(QStringLiteral("%1 Settings").arg(QString::fromStdString(port_)));
    settings_ = StartingSettings(dcbPath_);
    if (auto* list = ControlAs<QComboBox>(baudId)) {
        for (uint32_t rate : kRates)
            list->addItem(QString::number(rate), rate);
        Select(list, settings_.baudRate, QString::number(settings_.baudRate));
    }
    if (auto* list = ControlAs<QComboBox>(dataBitsId)) {
        for (uint32_t bits = 5; bits <= 8; ++bits)
            list->addItem(QString::number(bits), bits);
        Select(list, settings_.byteSize, QString::number(settings_.byteSize));
    }
    if (auto* list = ControlAs<QComboBox>(parityId)) {
        for (uint32_t i = 0; i < 5; ++i)
            list->addItem(kParities[i], i);
        Select(list, settings_.parity, QString::number(settings_.parity));
    }
    if (auto* list = ControlAs<QComboBox>(stopBitsId)) {
        for (uint32_t i = 0; i < 3; ++i)
            list->addItem(kStopBits[i], i);
        Select(list, settings_.stopBits, QString::number(settings_.stopBits));
    }
    if (auto* list = ControlAs<QComboBox>(flowId)) {
        for (uint32_t i = 0; i < 3; ++i)
            list->addItem(kFlows[i], i);
        // Flow's values match the order of kFlows, so the choice serves as the index.
        list->setCurrentIndex(FlowOf(settings_));
    }
}

bool PortSettingsDlg::Ok() {
    platform::SerialLineSettings s = settings_;
    s.baudRate = Selected(ControlAs<QComboBox>(baudId), s.baudRate);
    s.byteSize = uint8_t(Selected(ControlAs<QComboBox>(dataBitsId), s.byteSize));
    s.parity = uint8_t(Selected(ControlAs<QComboBox>(parityId), s.parity));
    // The parity check flag follows the parity only when that was changed; otherwise the file's
    // flag stays.
    if (s.parity != settings_.parity) s.parityCheck = s.parity != 0;
    s.stopBits = uint8_t(Selected(ControlAs<QComboBox>(stopBitsId), s.stopBits));
    const Flow flow = Flow(Selected(ControlAs<QComboBox>(flowId), FlowOf(settings_)));
    // SetFlow rewrites every flow field, so it runs only for a new choice. A block with Xon/Xoff
    // in one direction shows as flowXonXoff and keeps its single direction if the list is left
    // alone.
    if (flow != FlowOf(settings_)) SetFlow(s, flow);
    // Nothing to report when the file cannot be written: the line keeps its old settings.
    platform::WriteDcbFile(dcbPath_, platform::EncodeDcb(s));
    return true;
}

} // namespace ui
