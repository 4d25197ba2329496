/*
 * Connects the main dialog's commands to the dialogs that create and edit schedule items, show
 * file properties and change hardware settings. The schedule handlers read the selection when the
 * command arrives, open the dialog and refresh the files only if it reports success. All handlers
 * hold plain pointers to the dialog and the engine, so both must outlive the installed commands.
 */
#include "ui/DialogCommands.h"

#include "engine/Engine.h"
#include "engine/ScheduleFile.h"
#include "ui/FileDlg.h"
#include "ui/MainDialog.h"
#include "ui/MainMenus.h"
#include "ui/SchDlg.h"
#include "ui/SetDlg.h"

namespace ui {

namespace {

// The first selected schedule row's item number, -1 when none.
int SelectedItem(const AudioCollection& collection) {
    for (const ScheduleRow& row : collection.scheduleRows())
        if (row.selected) return row.item;
    return -1;
}

} // namespace

void InstallDialogCommands(MainDialog& dialog, Engine& engine,
                           std::function<void()> afterHardwareSettings) {
    MainDialog* d = &dialog;
    Engine* e = &engine;
    const std::pair<int, int32_t> newItems[] = {{cmd::playOnce, kPlayOnce},
                                                {cmd::playRegular, kPlayRegular},
                                                {cmd::recordOnce, kRecordOnce},
                                                {cmd::recordRegular, kRecordRegular},
                                                {cmd::scheduledFileDelete, kScheduledDelete}};
    // The init-capture type = type copies the structured binding into the handler, because C++17
    // does not let a lambda capture such a name directly.
    for (const auto& [id, type] : newItems)
        dialog.SetCommandHandler(id, [d, e, type = type] {
            const std::string path = e->collection().SelectedScheduleFile();
            const std::string name = d->FirstSelectedName();
            if (path.empty()) return;
            const int n = NewScheduleItemDialog(d->window(), path, type);
            // Zero counts as an item number, hence n >= 0; a negative result leaves the files as
            // they are.
            if (n >= 0) e->RefreshFiles(name, n);
        });
    dialog.SetCommandHandler(cmd::editScheduleItem, [d, e] {
        const std::string path = e->collection().SelectedScheduleFile();
        const std::string name = d->FirstSelectedName();
        const int n = SelectedItem(e->collection());
        if (path.empty() || n < 0) return;
        if (EditScheduleItem(d->window(), path, n)) e->RefreshFiles(name, n);
    });
    dialog.SetCommandHandler(cmd::fileProperties, [d, e] {
        const std::string path = e->collection().SelectedScheduleFile();
        if (!path.empty()) FilePropertiesDialog(d->window(), path);
    });
    dialog.SetCommandHandler(cmd::hardwareSettings,
                             [d, e, after = std::move(afterHardwareSettings)] {
                                 if (HardwareSettingsDialog(d->window(), e->settings()) == idOk)
                                     e->ReadDefaultChannels();
                                 // The test is needed because the callback is empty by default and
                                 // calling an empty std::function throws. After OK it runs once
                                 // the default channels have been read again.
                                 if (after) after();
                                 e->UpdateStatus();
                             });
}

} // namespace ui
