/*
 * Cuts the program file's path down to its folder and appends fixed names to it. The sibling paths
 * are derived from the settings file's path at each call, so an Init method must run first.
 */
#include "config/Settings.h"

#include <climits>
#include <unistd.h>

void Settings::InitFromProgramPath(const std::string& programFile) {
    const size_t slash = programFile.rfind('/');
    // A bare name was started from the current folder.
    programFolder = slash == std::string::npos ? "./" : programFile.substr(0, slash + 1);
    recordingsFolder = programFolder + "Recordings/";
    schedulesFolder = programFolder + "Schedules/";
    settingsFile.SetPath(programFolder + "settings.ini");
}

void Settings::InitFromRunningProgram() {
    char buf[PATH_MAX + 1];
    // readlink writes no terminating zero, so n gives the length; on failure the paths stay as
    // they were.
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return;
    std::string path(buf, size_t(n));
    // A program file replaced while running still names its folder.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
        path.resize(path.size() - kDeleted.size());
    InitFromProgramPath(path);
}

namespace {

// The settings file's path with its extension replaced.
std::string BesideSettings(const std::string& path, const char* extension) {
    if (path.empty()) return {};
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot in a folder name or right after the last slash starts no extension: "/a.b/settings"
    // just gains ".dcb", while "/a/settings.ini" becomes "/a/settings.dcb".
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? path.substr(0, dot) : path) + extension;
}

} // namespace

std::string Settings::DcbPath() const {
    return BesideSettings(settingsFile.path(), ".dcb");
}

std::string Settings::LastSecondPath() const {
    return BesideSettings(settingsFile.path(), ".last");
}

Settings& TheSettings() {
    // Built on the first call; the language makes that initialization thread-safe, but not later
    // changes to the fields.
    static Settings settings;
    return settings;
}
