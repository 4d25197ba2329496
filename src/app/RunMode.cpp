/*
 * Picks the run mode from the program file's name and the hidden-start switches from the first
 * argument, by plain substring search.
 */
#include "app/RunMode.h"

#include <algorithm>
#include <cctype>
#include <string>

RunMode RunModeFromProgramFile(std::string_view programFile) {
    // Only the last path component counts: "/home/setup/kelvo" is a Station, "/opt/Kelvora-Setup"
    // an Install.
    const size_t slash = programFile.find_last_of('/');
    std::string name(slash == std::string_view::npos ? programFile : programFile.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (name.find("SETUP") != std::string::npos) return RunMode::Install;
    if (name.find("UNINST") != std::string::npos) return RunMode::Uninstall;
    return RunMode::Station;
}

StartSwitches SwitchesFromFirstArgument(std::string_view firstArgument) {
    StartSwitches s;
    s.service = firstArgument.find("/service") != std::string_view::npos;
    s.logon = firstArgument.find("/logon") != std::string_view::npos;
    return s;
}
