// The main dialog's commands that open the schedule item, file properties and settings dialogs:
// New Schedule Item (201 ... 209), Edit Schedule Item (221), File Properties (109) and Hardware
// Settings (121). The main dialog asks for the password and checks the selection first.
#pragma once

#include <functional>

class Engine;

namespace ui {

class MainDialog;

// afterHardwareSettings runs whenever Kelvora Settings has closed, by OK or Cancel: the serial
// reader starts again there, so changed automation settings take effect.
void InstallDialogCommands(MainDialog& dialog, Engine& engine,
                           std::function<void()> afterHardwareSettings = {});

} // namespace ui
