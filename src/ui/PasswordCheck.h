// The password check before a protected command, and the Password Settings command. The
// password and the locked areas live in the settings file's [security] section, read afresh at
// every check.
#pragma once

#include "config/Settings.h"

class QWidget;

namespace ui {

namespace area {
constexpr int hardwareSettings = 1;
constexpr int fileManagement = 2;
constexpr int scheduling = 4;
constexpr int exit = 64;
constexpr int all = 0xFFFF; // the password settings themselves
} // namespace area

// True when the command may go on: none of areaBits is locked, no password is set, or the
// operator typed it. A refusal has shown its own message; the caller does nothing then.
bool CheckPassword(QWidget* owner, int areaBits, const Settings& settings = TheSettings());

// The Password Settings command: the current password first when anything is locked, then the
// settings dialog.
void EditPasswordSettings(QWidget* owner, const Settings& settings = TheSettings());

} // namespace ui
