// SIGTERM and SIGINT close the station as its own close does: the handler only writes a byte
// into a pipe; the close runs on the window thread.
#pragma once

#include <functional>

void InstallQuitSignals(std::function<void(int signalNumber)> onQuit);
