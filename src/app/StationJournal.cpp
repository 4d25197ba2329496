/*
 * Records a station's run in the journal: the start, the items that fell due while no station ran,
 * and the stop with its reason. OpenStationJournal has to run first, because it saves the last
 * earlier stamp in lastSeen, and JournalMissedItems begins its search there. The functions write
 * through the one journal that TheJournal() returns, which CloseStationJournal closes after the
 * stop line.
 */
#include "app/StationJournal.h"

#include "engine/Journal.h"
#include "engine/MissedItems.h"
#include "platform/clock/Clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr LDateTime kMissedReach = 31 * 86400;
constexpr LDateTime kCaughtUp = 60; // the scheduler's own catch-up at start
constexpr size_t kMissedLimit = 10000;

LDateTime lastSeen = -1; // the journal's last stamp before this start; -1 when none

} // namespace

void OpenStationJournal(const std::string& settingsFile, const std::string& folder, bool service) {
    const std::string path = JournalPathBeside(settingsFile);
    lastSeen = -1;
    // Read before this start writes its own line; otherwise lastSeen would be the present moment
    // and the gap would vanish. The last line that parses wins, so an unreadable final line falls
    // back to the one before it.
    for (const std::string& line : ReadJournalTail(path, 20))
        if (const auto parsed = ParseJournalLine(line)) lastSeen = parsed->station;
    Journal& journal = TheJournal();
    const bool toStderr = service || !::isatty(STDERR_FILENO);
    if (!journal.Open(path, toStderr))
        std::fprintf(stderr, "kelvo: cannot write the journal %s: %s\n", path.c_str(),
                     std::strerror(errno));
    journal.Write("station-started", "", kNoJournalNumber, kNoJournalNumber,
                  std::string("pid=") + std::to_string(::getpid()) + " folder=" + folder +
                      (platform::ClockIsVirtual() ? " clock=virtual" : " clock=system"));
}

void JournalMissedItems(const AudioCollection& collection) {
    if (lastSeen < 0) return; // a first start: nothing is known of the time before it
    const LDateTime now = platform::LocalNow();
    // Stamps count seconds: a last stamp 40 days old is cut to now - 2678400 (31 days), while one
    // two hours old is used as it is.
    const LDateTime from = std::max(lastSeen, now - kMissedReach);
    size_t more = 0;
    const auto missed = MissedItems(collection, from, now - kCaughtUp, kMissedLimit, &more);
    Journal& journal = TheJournal();
    for (const MissedItem& m : missed)
        journal.Write("missed", m.name, kNoJournalNumber, kNoJournalNumber,
                      std::string(ItemTypeWord(m.type)) + " [sch" + std::to_string(m.item) +
                          "] due " + FormatShownDate(m.at) + "; no station was running");
    if (more)
        journal.Write("missed", "", kNoJournalNumber, kNoJournalNumber,
                      std::to_string(more) + " more missed items not listed");
}

// Reached from the end of RunStation or from its exit hook. RunStation clears engineAtExit before
// calling this, so the hook adds no second stop line.
void CloseStationJournal(const std::string& why) {
    Journal& journal = TheJournal();
    journal.Write("station-stopped", "", kNoJournalNumber, kNoJournalNumber, why);
    journal.Close();
}

std::string SignalWhy(int signalNumber) {
    const char* name = signalNumber == SIGTERM   ? "SIGTERM"
                       : signalNumber == SIGINT  ? "SIGINT"
                       : signalNumber == SIGQUIT ? "SIGQUIT"
                       : signalNumber == SIGHUP  ? "SIGHUP"
                                                 : "signal";
    return std::string("signal ") + name + " (" + std::to_string(signalNumber) + ")";
}
