// The signals an unattended station meets (a service manager's stop, Ctrl+C, an ssh log-out, a
// closed pipe, a stray kill -USR1) and what each does: none of them may cut a recording short.
#pragma once

#include <functional>

enum class StationSignal {
    Quit,  // SIGTERM, SIGINT, SIGQUIT: close the station as its own close does
    Reload // SIGHUP: read the schedule files again
};

// SIGPIPE, SIGUSR1 and SIGUSR2 are ignored from here on. The handler runs on the window thread
// (a signal only writes a byte into a pipe), in the order the signals came.
void InstallStationSignals(std::function<void(StationSignal, int signalNumber)> onSignal);
