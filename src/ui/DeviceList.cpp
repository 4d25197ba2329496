/*
 * Fills a device combo box and reads the choice back from the device number held as each entry's
 * data, so positions in the list don't matter. -1 stands for the default device.
 */
#include "ui/DeviceList.h"

#include "devices/SoundPlayer.h"
#include "devices/SoundRecorder.h"
#include "platform/audio/Audio.h"

#include <QComboBox>

#include <algorithm>

namespace ui {

void FillDeviceList(QComboBox* list, DeviceKind kind, const QString& defaultEntry, int stored) {
    if (!list) return;
    list->clear();
    if (!defaultEntry.isEmpty()) list->addItem(defaultEntry, -1);
    const bool play = kind == DeviceKind::Play;
    const int count = std::clamp(play ? WaveOutDeviceCount() : platform::audio::WaveInCount(), 0,
                                 platform::audio::kMaxDevices);
    for (int i = 0; i < count; ++i) {
        const std::string name =
            play ? GetWaveOutDeviceName(i) : LSoundRecorder::GetWaveInDeviceName(i);
        list->addItem(QString::fromStdString(name), i);
    }
    // With two devices and 5 stored, nothing matches, so "Device 5 (not present)" is added last
    // and SelectedDevice returns 5 again. A stored -1 without a default entry is handled the same
    // way under its own label.
    int at = list->findData(stored);
    if (at < 0) {
        list->addItem(stored == -1 ? QStringLiteral("[System Default Device]")
                                   : QStringLiteral("Device %1 (not present)").arg(stored),
                      stored);
        at = list->count() - 1;
    }
    list->setCurrentIndex(at);
}

int SelectedDevice(const QComboBox* list, int fallback) {
    if (!list || list->currentIndex() < 0) return fallback;
    bool ok = false;
    const int n = list->currentData().toInt(&ok);
    return ok ? n : fallback;
}

} // namespace ui
