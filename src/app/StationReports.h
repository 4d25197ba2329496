// What the program prints about a station folder without running the station: the journal's
// tail, the items missed while no station ran, the sound devices, and a check of every
// schedule file. Each returns the process's exit status.
#pragma once

#include <string>

int PrintSchedules();        // --print-schedules
int PrintJournal(int lines); // --journal [N]
int PrintMissed();           // --missed
int ListDevices();           // --list-devices
int CheckSchedules();        // --check: 1 when any warning was printed

// The warnings of --check for one schedule file, one line each ("name [sch 3]: ...").
std::string ScheduleWarnings(const std::string& path, const std::string& name, int playDevices,
                             int recordDevices, int defaultPlay, int defaultRecord);
