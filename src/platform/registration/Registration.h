// The station's registrations with the desktop and the system: a start at log-on (an XDG
// autostart entry, "kelvora.desktop", that starts the program with "/logon") and a start at
// boot (a systemd unit, "kelvora.service", that runs it with "/service", enabled for the next
// boot but not started). KELVORA_REGISTRATION_ROOT, when set, is put in front of every system
// and home path, so that tests never touch the machine's own autostart or systemd.
#pragma once

#include <string>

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

} // namespace platform
