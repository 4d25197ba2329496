// The device drop-down lists of the item and settings dialogs: an optional first entry for the
// default device, then the system's devices by number, each entry carrying the number it stores.
#pragma once

class QComboBox;
class QString;

namespace ui {

enum class DeviceKind { Play, Record };

// Fills list and selects the entry of stored. A stored number that is not among the entries
// (a device unplugged since, an odd value) gets an entry of its own, so OK keeps it.
// defaultEntry empty: no default entry.
void FillDeviceList(QComboBox* list, DeviceKind kind, const QString& defaultEntry, int stored);
// The number the selected entry stores; fallback when nothing is selected.
int SelectedDevice(const QComboBox* list, int fallback);

} // namespace ui
