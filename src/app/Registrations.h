// Registering the station from the command line: a start at log-on or at boot, as the
// hardware settings' check boxes do it in the window.
#pragma once

#include <string>

// kelvo --register logon|service, kelvo --unregister logon|service, for the running program
// file. Returns the exit status.
int RegisterFromCommandLine(bool add, const std::string& what);

// The path of the program file this process runs.
std::string RunningProgramFile();
