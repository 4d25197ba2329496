// The program-wide paths: the settings file and the program, recordings and schedules folders,
// all beside the running program file. Folder paths end in "/".
#pragma once

#include "config/LDatFile.h"

#include <string>

class Settings {
public:
    LDatFile settingsFile;        // program folder + "settings.ini"
    std::string programFolder;    // folder of the running program file
    std::string recordingsFolder; // program folder + "Recordings/"
    std::string schedulesFolder;  // program folder + "Schedules/"

    // Fills the paths from the program file's path (the running program: /proc/self/exe).
    void InitFromProgramPath(const std::string& programFile);
    void InitFromRunningProgram();
    // The serial port settings file: the settings file with its extension replaced by ".dcb".
    std::string DcbPath() const;
    // The last second the scheduler acted on: the settings file with the extension ".last".
    std::string LastSecondPath() const;
};

// The one Settings object of the process.
Settings& TheSettings();
