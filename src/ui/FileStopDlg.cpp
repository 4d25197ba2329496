/*
 * Takes a snapshot of the busy players and recorders into a list, storing each channel number with
 * the row, and on OK stops the channels whose rows are selected.
 */
#include "ui/FileStopDlg.h"

#include "engine/Engine.h"
#include "ui/DialogBuilder.h"

#include <QListWidget>

namespace ui {

void FileStopDlg::Init() {
    auto* list = ControlAs<QListWidget>(listId);
    if (!list) return;
    for (int c = 0; c < kChannelCount; ++c)
        if (engine_.player(c).StateFlags() != 0)
            AddListRow(list, "[PLAYING] " + QString::fromStdString(engine_.player(c).name), c);
    for (int c = 0; c < kChannelCount; ++c)
        if (engine_.recorder(c).state != LSoundRecorder::stateClosed)
            AddListRow(list, "[RECORD] " + QString::fromStdString(engine_.recorder(c).name),
                       c + recordBit);
    // Nothing starts out selected, so confirming without a choice stops nothing.
    list->clearSelection();
}

bool FileStopDlg::Ok() {
    auto* list = ControlAs<QListWidget>(listId);
    if (!list) return true;
    for (int row = 0; row < list->count(); ++row) {
        const QListWidgetItem* item = list->item(row);
        if (!item->isSelected()) continue;
        // Recorder 2 is stored as 0x8002: the low 15 bits give channel 2 and recordBit picks the
        // recorder over the player.
        const intptr_t data = ListRowData(item);
        const int c = int(data & 0x7FFF);
        if (c >= kChannelCount) continue;
        if (data & recordBit)
            engine_.recorder(c).StopBy("the operator");
        else
            engine_.player(c).StopBy("the operator");
    }
    return true;
}

} // namespace ui
