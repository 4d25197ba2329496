// Builds a dialog template's controls into a widget: each control at its rectangle in dialog
// units of the template's font, named by its id, with an accessible name, its mnemonic, its place
// in the tab order, and its notifications turned into (id, code) commands.
#pragma once

#include "ui/DialogTemplate.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QListWidget;
class QListWidgetItem;

namespace ui {

// Notification codes of the commands controls send.
namespace notify {
constexpr int clicked = 0;        // buttons, check boxes, radio buttons
constexpr int selChange = 1;      // list boxes and drop-down lists, by the user
constexpr int doubleClick = 2;    // list boxes
constexpr int editChange = 0x300; // edit fields (also when the program sets the text), LDBEdit
} // namespace notify

using CommandHandler = std::function<void(int id, int code, QWidget* control)>;

// The object name of control id ("id1001"), for findChild.
QString ControlName(int id);
// The control of host with that id, or null.
QWidget* DialogControl(const QWidget* host, int id);
template <class T> T* DialogControlAs(const QWidget* host, int id) {
    return qobject_cast<T*>(DialogControl(host, id));
}
// The id a control was built with, or -1.
int ControlId(const QWidget* control);
// A template text as shown: "\r" breaks the line; with mnemonic false, "&" marks are dropped
// ("&&" stays one "&").
QString TemplateText(const char* text, bool mnemonic = true);

// Adds a row to a list box with its item data. In a sorting list box rows keep the order a
// person expects, letter case aside ("Archive", "Morning", "news"), as list boxes sort.
QListWidgetItem* AddListRow(QListWidget* list, const QString& text, intptr_t data = 0);
intptr_t ListRowData(const QListWidgetItem* row);

// Sets host's font (the template's, mapped), fixed client size and caption, and creates every
// control. onCommand receives the controls' commands; it may be empty.
void BuildDialog(QWidget* host, const DialogTemplate& t, CommandHandler onCommand);

} // namespace ui
