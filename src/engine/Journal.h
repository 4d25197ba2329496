// The station's journal: one line per thing the station did or refused to do, appended to
// journal.log beside the settings file, so that an operator can tell afterwards what happened
// to every scheduled item and why. Lines are queued and written by a thread of the journal's
// own: a slow or full disk costs lines, never the window thread's time.
#pragma once

#include "config/DateTimeText.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

constexpr int kNoJournalNumber = -1000; // a channel or device the event does not concern

struct JournalEvent {
    std::string kind; // "play-started", "record-ended", "missed", ...
    std::string file; // the audio file's name; empty when none
    int channel = kNoJournalNumber;
    int device = kNoJournalNumber;
    std::string outcome; // free text: what happened and why
};

// One line as written: the station's clock, UTC, then the event. Parses what FormatJournalLine
// wrote; fields a line lacks stay at their defaults.
struct JournalLine {
    LDateTime station = 0; // the station's own wall-clock seconds
    JournalEvent event;
};

// "2026-12-18 19:07:00 2026-12-18T19:07:00Z play-ended file=\"News\" chan=0 dev=1 end of file"
std::string FormatJournalLine(const JournalEvent& event, LDateTime station, int64_t utc);
std::optional<JournalLine> ParseJournalLine(std::string_view line);

class Journal {
public:
    static constexpr int64_t kRotateBytes = 10 * 1024 * 1024;
    static constexpr int kKeptFiles = 5;        // journal.log.1 ... journal.log.5
    static constexpr size_t kQueueLines = 4096; // past this, lines are counted and dropped

    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Starts appending to the file. With copyToStderr each line goes to stderr as well (for a
    // service manager's log). False when the file cannot be opened; events are then only
    // copied to stderr, if asked.
    bool Open(const std::string& path, bool copyToStderr);
    // Writes what is queued, then stops the writer; waits at most about two seconds.
    void Close();
    bool IsOpen() const;

    // Queues one event stamped with the station's clock now. Any thread; never blocks on I/O.
    void Write(const JournalEvent& event);
    void Write(std::string kind, std::string file, int channel, int device, std::string outcome);
    // For what an operator must hear of even without the journal: the event, and `plain` on
    // stderr ("kelvo: plain") unless the journal's lines go there already.
    void Tell(const JournalEvent& event, const std::string& plain);
    // Waits until every line queued so far is written (tests).
    void Flush();
    // The latest event taken in, for a view's message line: its number (0 before the first)
    // and its text as "HH:MM:SS kind file: outcome".
    struct Latest {
        uint64_t number = 0;
        std::string text;
    };
    Latest LatestEvent() const;
    // Lines dropped because the queue was full or the file could not be written.
    uint64_t lostLines() const;
    const std::string& path() const { return path_; }

private:
    void Append(const JournalEvent& event, LDateTime station, int64_t utc);
    void Run();
    void WriteLine(const std::string& line);
    void RotateIfDue(size_t adding);

    std::string path_;
    bool copyToStderr_ = false;
    int fd_ = -1;
    int64_t size_ = 0;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    uint64_t queued_ = 0; // lines taken in, ever
    uint64_t done_ = 0;   // lines written or given up, ever
    uint64_t lost_ = 0;
    uint64_t lostTold_ = 0;
    Latest latest_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

// The one journal of the process. Nothing is written until it is opened.
Journal& TheJournal();

// The journal file beside a settings file: "journal.log" in the same folder.
std::string JournalPathBeside(const std::string& settingsFile);

// The last n lines of the journal, oldest first, reaching into the rotated files when the
// current one holds fewer.
std::vector<std::string> ReadJournalTail(const std::string& path, size_t n);
