/*
 * Compares the locked areas in the settings file with those a command needs, and runs the password
 * dialog only if they overlap and a password is stored.
 */
#include "ui/PasswordCheck.h"

#include "config/ProfileValues.h"
#include "ui/PasswordDialog.h"

namespace ui {

bool CheckPassword(QWidget* owner, int areaBits, const Settings& settings) {
    const std::string& path = settings.settingsFile.path();
    // Only the low 16 bits name areas.
    if ((ReadProfileInt(path, "security", "flags", 0) & areaBits & 0xFFFF) == 0) return true;
    std::string stored = ReadProfileText(path, "security", "password", "");
    if (stored.empty()) return true;
    PasswordDialog dialog(std::move(stored), PasswordDialog::Expected::Stored);
    return dialog.Run(owner) == idOk;
}

void EditPasswordSettings(QWidget* owner, const Settings& settings) {
    // Passing all areas makes a single locked one enough to ask.
    if (!CheckPassword(owner, area::all, settings)) return;
    PasswordSettingsDialog dialog(settings.settingsFile.path());
    dialog.Run(owner);
}

} // namespace ui
