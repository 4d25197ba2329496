// The installer and the uninstaller: the program started as kelvora-setup (or any name with
// "setup" in it) installs itself from its own file; the copy it leaves as "uninst" removes the
// registrations again and keeps every file.
//
// Without a display, or with KELVORA_SETUP_ANSWER set to "yes" or "no", nothing is shown: the
// licence and the uninstall question take that answer and the messages go to standard error.
// KELVORA_SETUP_NO_START=1 leaves the installed station unstarted.
#pragma once

#include <string>

// The files of an installation, in its folder.
constexpr const char* kInstalledProgram = "kelvo";
constexpr const char* kInstalledManual = "kelvo-manual.tar";
constexpr const char* kInstalledUninstaller = "uninst";
constexpr const char* kManualFolder = "manual";

constexpr const char kSetupCorruptTitle[] = "Install Error";
constexpr const char kSetupCorruptText[] =
    "Installation file corrupt.\n\nA checksum error was detected in your install file, please "
    "redownload file and install again.";
constexpr const char kUninstallQuestionTitle[] = "Uninstall Kelvora";
constexpr const char kUninstallQuestionText[] =
    "Are you sure you want to remove Kelvora from this computer?";
constexpr const char kUninstallDoneTitle[] = "Uninstall Complete";
// The closing message, naming the folder the files stay in.
std::string UninstallDoneText(const std::string& folder);

// Where the two menu entries and the shortcut go.
std::string MenuEntryPath();
std::string ManualEntryPath();
std::string DesktopShortcutPath();

// setupFile is the program file the installer runs from.
int InstallApplication(int argc, char** argv, const std::string& setupFile);
int UninstallApplication(int argc, char** argv, const std::string& programFile);
