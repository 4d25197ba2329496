// The station's registrations with the desktop and the system: a start at log-on (an XDG
// autostart entry, "kelvora.desktop", that starts the program with "/logon") and a start at
// boot (a systemd unit, "kelvora.service", that runs it with "/service", enabled for the next
// boot but not started), and the places an installation of the setup file uses: the install
// folder, the menu entries, the icon theme, the uninstall record and the desktop shortcut.
// KELVORA_REGISTRATION_ROOT, when set, is put in front of every system and home path, so that
// tests never touch the machine's own autostart, systemd, menus or desktop.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class RegistrationResult {
    Done,
    AlreadyDone, // nothing to do: it was already so
    NoRights,    // the system-wide place cannot be written (the station is not run as root)
    Failed,      // a file could not be written or removed
};

bool IsRunOnStartup();
// Machine-wide (/etc/xdg/autostart) when the station may write there, else the user's own
// autostart folder. The program path is quoted, so a path with blanks still gets its switch.
RegistrationResult AddRunOnStartup(const std::string& programFile);
// Removes the entry from both places.
RegistrationResult RemoveRunOnStartup();

bool IsServiceInstalled();
// Writes /etc/systemd/system/kelvora.service and enables it for multi-user.target (the link
// systemctl enable makes); the service is not started: it runs from the next boot.
RegistrationResult InstallService(const std::string& programFile);
// Disables and deletes the unit; a running service is not stopped.
RegistrationResult RemoveService();

// The messages shown when the rights are missing.
extern const char kInstallServiceNeedsRoot[];
extern const char kRemoveServiceNeedsRoot[];

// The texts written, for tests and for a look before installing.
std::string AutostartEntryText(const std::string& programFile);
std::string ServiceUnitText(const std::string& programFile);
// Where the entries go (with the root in front).
std::string SystemAutostartPath();
std::string UserAutostartPath();
std::string ServiceUnitPath();
std::string ServiceWantsLinkPath();

// The root in front of every path ("" unless tests set one).
std::string RegistrationRoot();
// An installation by root is for the whole machine, any other for the user alone.
bool InstallsForMachine();
// /opt/kelvora for the machine, else ~/.local/opt/kelvora.
std::string InstallFolderPath();
// The freedesktop menu folder (/usr/local/share/applications or the user's own), the hicolor
// icon theme below the matching icons folder, and the uninstall record.
std::string MenuFolderPath();
std::string IconThemePath();
std::string UninstallRecordPath();
// The user's desktop folder as xdg-user-dir tells it (~/Desktop when it tells nothing).
std::string DesktopFolderPath();

// Writes a registration file whole (created beside, then renamed over), making its folders.
RegistrationResult WriteRegistrationFile(const std::string& path, const std::string& text,
                                         unsigned mode = 0644);
// Removes one; a missing file counts as removed.
RegistrationResult RemoveRegistrationFile(const std::string& path);
// The entries of an installation: the menu entries "Open Kelvora" and "View Kelvora Manual",
// the desktop shortcut (starts the program with "/open") and the uninstall record.
std::string MenuEntryText(const std::string& programFile);
std::string ManualEntryText(const std::string& manualPage);
std::string DesktopShortcutText(const std::string& programFile);
std::string UninstallRecordText(const std::string& uninstaller);

// One argument of a desktop entry's Exec key, quoted and escaped.
std::string DesktopExecArgument(std::string_view arg);

} // namespace platform
