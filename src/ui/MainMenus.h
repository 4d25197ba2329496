// The main window's command ids, its three menus (the frame's menu bar and the right-click menus
// of the files and schedule lists) and the rule that greys each menu item.
#pragma once

#include <functional>
#include <vector>

class QMenu;
class QMenuBar;
class QWidget;

namespace ui {

namespace cmd {
constexpr int newFile = 101;
constexpr int renameFile = 102;
constexpr int deleteFile = 103;
constexpr int fileProperties = 109;
constexpr int play = 111;
constexpr int record = 112;
constexpr int playControl = 118;
constexpr int stop = 119;
constexpr int hardwareSettings = 121;
constexpr int passwordSettings = 122;
constexpr int printSchedules = 141;
constexpr int loadPackedSchedule = 151;
constexpr int savePackedSchedule = 152;
constexpr int loadNewWavFile = 159;
constexpr int open = 197; // the notification-area menu's "&Open Kelvora"
constexpr int close = 198;
constexpr int exit = 199;
constexpr int playOnce = 201;
constexpr int playRegular = 202;
constexpr int recordOnce = 203;
constexpr int recordRegular = 204;
constexpr int scheduledFileDelete = 209;
constexpr int deleteScheduleItem = 211;
constexpr int editScheduleItem = 221;
constexpr int helpContents = 901;
constexpr int about = 902;
constexpr int stationJournal = 903; // the journal's window, an addition of this station
} // namespace cmd

// What a command's menu item needs to be enabled.
enum class Enabling { Always, FileSelected, RowSelected };
Enabling CommandEnabling(int id);
bool CommandEnabled(int id, bool fileSelected, bool rowSelected);

// One entry of a menu resource: a command (id > 0), a separator (id 0) or a submenu (items).
struct MenuItem {
    int id = 0;
    const char* text = "";
    std::vector<MenuItem> items;
};

// Menu resource 1 (the frame's menu bar: one submenu per entry), 2 (files list) or 3
// (schedule list). Texts carry their shortcut after a tab, as the menus show them.
const std::vector<MenuItem>& MenuResource(int resource);

using MenuCommand = std::function<void(int id)>;

// Fills menu with items; every action carries its id (QAction::data) and sends it on trigger.
void FillMenu(QMenu* menu, const std::vector<MenuItem>& items, const MenuCommand& onCommand);
// The frame's menu bar from resource 1, with "&Help" at the right end of the bar.
void FillMenuBar(QMenuBar* bar, const MenuCommand& onCommand);
// Greys or enables every command item below menu (submenus included) by the rule above.
void UpdateMenuEnabling(QMenu* menu, bool fileSelected, bool rowSelected);

} // namespace ui
