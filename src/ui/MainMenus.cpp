/*
 * Holds the menus as nested lists of entries, turns them into Qt menus, and decides which commands
 * need a selection. MenuResource supplies the entries, FillMenu makes an action of each command
 * and attaches its id, and UpdateMenuEnabling later reads that id back to grey the item. The same
 * rule, CommandEnabled, can be asked without a menu, so a command started by a key is judged as
 * its menu item is.
 */
#include "ui/MainMenus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace ui {

// A command not listed here can be used without a selection, so a new one that works on a file or
// a schedule row has to be added to the matching group.
Enabling CommandEnabling(int id) {
    switch (id) {
    case cmd::renameFile:
    case cmd::deleteFile:
    case cmd::fileProperties:
    case cmd::play:
    case cmd::record:
    case cmd::savePackedSchedule:
    case cmd::playOnce:
    case cmd::playRegular:
    case cmd::recordOnce:
    case cmd::recordRegular:
    case cmd::scheduledFileDelete:
        return Enabling::FileSelected;
    case cmd::deleteScheduleItem:
    case cmd::editScheduleItem:
        return Enabling::RowSelected;
    default:
        return Enabling::Always;
    }
}

// With a file selected but no schedule row, renameFile gives true and deleteScheduleItem false.
bool CommandEnabled(int id, bool fileSelected, bool rowSelected) {
    switch (CommandEnabling(id)) {
    case Enabling::FileSelected:
        return fileSelected;
    case Enabling::RowSelected:
        return rowSelected;
    case Enabling::Always:
        break;
    }
    return true;
}

namespace {

// Has the default id 0, which FillMenu takes for a separator.
const MenuItem kSeparator{};

// Returned by value because it serves twice: as the files list's menu, and as the start of the
// File menu, to which MakeMenuBar appends more entries.
std::vector<MenuItem> FilesMenuItems() {
    return {{cmd::newFile, "&New File...\tCtrl+N", {}},
            {cmd::renameFile, "&Rename File...\tF2", {}},
            {cmd::deleteFile, "&Delete File", {}},
            kSeparator,
            {cmd::fileProperties, "File &Properties...\tDblClk", {}},
            kSeparator,
            {cmd::play, "Play\tF9", {}},
            {cmd::playControl, "Play Control\tF10", {}},
            {cmd::record, "Record\tF5", {}},
            {cmd::stop, "Stop\tShift+Esc", {}},
            kSeparator,
            {cmd::loadNewWavFile, "Load New &Wav File...", {}}};
}

// The id -1 is neither a separator nor a command. What makes this a submenu for FillMenu is its
// non-empty list of items.
MenuItem NewScheduleItemMenu() {
    return {-1,
            "&New Schedule Item",
            {{cmd::playOnce, "Play Once...", {}},
             {cmd::playRegular, "Play Regular...", {}},
             kSeparator,
             {cmd::recordOnce, "Record Once...", {}},
             {cmd::recordRegular, "Record Regular...", {}},
             kSeparator,
             {cmd::scheduledFileDelete, "Scheduled File Delete...", {}}}};
}

std::vector<MenuItem> SettingsItems() {
    return {{cmd::hardwareSettings, "&Hardware Settings...", {}},
            {cmd::passwordSettings, "&Password Settings...", {}}};
}

std::vector<MenuItem> MakeMenuBar() {
    std::vector<MenuItem> file = FilesMenuItems();
    file.push_back(kSeparator);
    file.push_back({cmd::loadPackedSchedule, "Load Packed Schedule...", {}});
    file.push_back({cmd::savePackedSchedule, "Save Packed Schedule...", {}});
    file.push_back(kSeparator);
    file.push_back({cmd::printSchedules, "Print Schedules...", {}});
    file.push_back(kSeparator);
    file.push_back({-1, "Se&ttings", SettingsItems()});
    file.push_back(kSeparator);
    file.push_back({cmd::close, "&Close", {}});
    file.push_back({cmd::exit, "&Exit\tAlt+F4", {}});
    return {{-1, "&File", file},
            {-1,
             "&Schedule",
             {NewScheduleItemMenu(),
              {cmd::deleteScheduleItem, "&Delete Schedule Item", {}},
              kSeparator,
              {cmd::editScheduleItem, "&Edit Schedule Item...\tDblClk", {}}}},
            {-1, "Se&ttings", SettingsItems()},
            {-1,
             "&Help",
             {{cmd::helpContents, "&Help Contents\tF1", {}},
              {cmd::stationJournal, "Station &Journal...", {}},
              kSeparator,
              {cmd::about, "&About Kelvora...", {}}}}};
}

} // namespace

// All three menus are built on the first call and last as long as the program, so the references
// stay valid. A number other than 1 to 3 gives an empty list.
const std::vector<MenuItem>& MenuResource(int resource) {
    static const std::vector<MenuItem> bar = MakeMenuBar();
    static const std::vector<MenuItem> files = FilesMenuItems();
    static const std::vector<MenuItem> schedule = {
        NewScheduleItemMenu(),
        {cmd::deleteScheduleItem, "&Delete Schedule Item", {}},
        kSeparator,
        {cmd::editScheduleItem, "&Edit Schedule Item...\tDblClk", {}}};
    static const std::vector<MenuItem> none;
    switch (resource) {
    case 1:
        return bar;
    case 2:
        return files;
    case 3:
        return schedule;
    default:
        return none;
    }
}

// Calls itself for submenus. The id is tested before the items, so an entry with id 0 becomes a
// separator whatever else it holds, and an entry without items becomes an action that sends its
// id.
void FillMenu(QMenu* menu, const std::vector<MenuItem>& items, const MenuCommand& onCommand) {
    for (const MenuItem& item : items) {
        if (item.id == 0) {
            menu->addSeparator();
        } else if (!item.items.empty()) {
            FillMenu(menu->addMenu(QString::fromUtf8(item.text)), item.items, onCommand);
        } else {
            QAction* action = menu->addAction(QString::fromUtf8(item.text));
            action->setData(item.id);
            // The callback and the id are captured by value, because the action can be triggered
            // long after the caller's onCommand has gone.
            QObject::connect(action, &QAction::triggered,
                             [onCommand, id = item.id] { onCommand(id); });
        }
    }
}

void FillMenuBar(QMenuBar* bar, const MenuCommand& onCommand) {
    for (const MenuItem& top : MenuResource(1)) {
        QMenuBar* into = bar;
        // The text is a plain char pointer; the string_view makes this compare the characters and
        // not the addresses.
        if (std::string_view(top.text) == "&Help") {
            // The help menu keeps to the right end of the bar, in a bar of its own in the corner.
            into = new QMenuBar(bar);
            into->setAccessibleName("Help menu bar");
            bar->setCornerWidget(into, Qt::TopRightCorner);
        }
        QMenu* menu = into->addMenu(QString::fromUtf8(top.text));
        FillMenu(menu, top.items, onCommand);
    }
}

// Submenu titles stay enabled themselves and only their contents are judged. Separators carry no
// data and are skipped.
void UpdateMenuEnabling(QMenu* menu, bool fileSelected, bool rowSelected) {
    for (QAction* action : menu->actions()) {
        if (QMenu* sub = action->menu()) {
            UpdateMenuEnabling(sub, fileSelected, rowSelected);
        } else if (action->data().isValid()) {
            action->setEnabled(CommandEnabled(action->data().toInt(), fileSelected, rowSelected));
        }
    }
}

} // namespace ui
