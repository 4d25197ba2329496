// The journal's life in a running station: opened beside the settings file at start, told of
// the start and of the items missed while no station ran, told of the stop and why.
#pragma once

#include <string>

class AudioCollection;

// Opens the journal beside the settings file and writes "station-started". Lines go to stderr
// too when stderr is not a terminal or the station runs as a service.
void OpenStationJournal(const std::string& settingsFile, const std::string& folder, bool service);
// One "missed" event for each item that fell due between the journal's last line before this
// start (at most 31 days back) and the minute the scheduler catches up on by itself.
void JournalMissedItems(const AudioCollection& collection);
// Writes "station-stopped" with why, and closes the journal.
void CloseStationJournal(const std::string& why);
// "signal SIGTERM (15)" and the like.
std::string SignalWhy(int signalNumber);
