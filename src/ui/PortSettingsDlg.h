// The serial port's line settings (speed, data bits, parity, stop bits, flow control), kept as
// the 28-byte device-control block of the port settings file. OK writes the block at once.
#pragma once

#include "platform/serial/SerialPort.h"
#include "ui/PopupDialogBox.h"

#include <string>

namespace ui {

class PortSettingsDlg : public LPopupDialogBox {
public:
    static constexpr int baudId = 101, dataBitsId = 102, parityId = 103, stopBitsId = 104,
                         flowId = 105;
    enum Flow { flowNone = 0, flowXonXoff = 1, flowHardware = 2 };

    PortSettingsDlg(std::string dcbPath, std::string port)
        : dcbPath_(std::move(dcbPath)), port_(std::move(port)) {}

    int Run(QWidget* owner);

    void Init() override;
    bool Ok() override;

    // The settings the dialog starts from: the file's block, or the line's usual 9600 8N1.
    static platform::SerialLineSettings StartingSettings(const std::string& dcbPath);
    static Flow FlowOf(const platform::SerialLineSettings& s);
    static void SetFlow(platform::SerialLineSettings& s, Flow flow);

private:
    std::string dcbPath_;
    std::string port_;
    platform::SerialLineSettings settings_;
};

} // namespace ui
