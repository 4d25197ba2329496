// How a start of the program decides what to run: from the program file's name and the first
// argument only.
#pragma once

#include <string_view>

enum class RunMode { Station, Install, Uninstall };

// The name part of the program file, upper-cased: "SETUP" runs the installer, else "UNINST"
// the uninstaller, else the station.
RunMode RunModeFromProgramFile(std::string_view programFile);

struct StartSwitches {
    bool service = false; // "/service" anywhere in the first argument, case-sensitive
    bool logon = false;   // "/logon" likewise
    bool StartHidden() const { return service || logon; }
};
StartSwitches SwitchesFromFirstArgument(std::string_view firstArgument);
