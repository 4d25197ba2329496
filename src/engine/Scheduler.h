// The scheduler: a table of the items that can still happen, rebuilt from the schedule files
// whenever the collection changes, and a step that walks every wall-clock second since the
// previous step and starts the actions that fall on it.
#pragma once

#include "config/DateTimeText.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
struct ProfileAt;
struct FileStamp;
using ProfileStamp = FileStamp;
} // namespace platform

// A due item's file name. The items of a file share one copy of it (a table of many items a
// file holds each name once), and an item copied out of the table keeps its name whatever
// becomes of the table. A name never changes once made; it reads as the string it holds.
class ItemName {
public:
    ItemName() = default;
    ItemName(std::string_view name);
    ItemName(const std::string& name) : ItemName(std::string_view(name)) {}
    ItemName(const char* name) : ItemName(std::string_view(name)) {}
    ItemName(const ItemName& other) noexcept;
    ItemName(ItemName&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    ItemName& operator=(ItemName other) noexcept {
        std::swap(rep_, other.rep_);
        return *this;
    }
    ~ItemName();

    const std::string& str() const;
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    bool empty() const { return str().empty(); }
    friend bool operator==(const ItemName& a, const ItemName& b) {
        return a.rep_ == b.rep_ || a.str() == b.str();
    }
    friend std::ostream& operator<<(std::ostream& os, const ItemName& name) {
        return os << name.str();
    }

private:
    struct Rep;
    Rep* rep_ = nullptr;
};

struct DueItem {
    LDateTime at = kNever;       // once items
    LDateTime commence = kNever; // regular items
    LDateTime expire = kNever;   // regular items
    LTimeOfDay timeOfDay = 0;    // regular items
    LDuration duration = 0;      // record items
    uint8_t type = 0;            // 0 empty; otherwise the item type 1 ... 5
    int8_t channel = -1;
    uint8_t days = 0; // weekday bits of regular items
    ItemName name;    // kept whole, so that a long name still addresses its file

    bool operator==(const DueItem&) const = default;
};

// Entries in table order (the order of loading), with no limit on their number. Finding what
// falls on a second costs the same whatever the table's size: once items are indexed by their
// second, regular items by their time of day. A once item keeps no commence or expire and a
// regular item no at: those read back as kNever (nothing reads them).
class DueItemTable {
public:
    int count() const { return int(entries_.size()); }
    // Entries from count() on read as empty (type 0, no name).
    DueItem operator[](int i) const;
    // The entries due at second t, in table order, into out (cleared first).
    void DueAt(LDateTime t, std::vector<int>& out) const;

    void Clear();
    void Append(const DueItem& item);
    // The first second the running scheduler has still to process. Loading keeps the items
    // due from it on even when they lie more than a minute past (the seconds a step of the
    // clock skipped, walked after a rebuild in the middle of them), but never more than the
    // longest step the scheduler follows. kNever (at start): the minute before now.
    void KeepFrom(LDateTime second) { keepFrom_ = second; }
    LDateTime keepFrom() const { return keepFrom_; }
    // Ends a rebuild: the index is made now rather than in the first step that needs it.
    void FinishLoading() const { Index(); }
    // The entries, taken out; the table is left empty, as Clear leaves it.
    DueItemTable TakeEntries();
    // Marks the entries as they are now with a number no other table or content had, and
    // gives it; any change after (Clear, Append) makes loadMark() 0. A rebuild that finds its
    // mark knows the entries are the ones it left.
    uint64_t Mark();
    uint64_t loadMark() const { return mark_; }

private:
    void Index() const;
    // An entry as the table holds it, 32 bytes: the name is a place in names_, which holds
    // each file's name once for the run of its entries.
    struct Entry {
        LDateTime from; // a once item's at, a regular item's commence
        LDateTime expire;
        LTimeOfDay timeOfDay;
        LDuration duration;
        uint32_t name;
        uint8_t type;
        int8_t channel;
        uint8_t days;
    };
    static_assert(sizeof(Entry) == 32);

    std::vector<Entry> entries_;
    std::vector<ItemName> names_;
    // Appended in table order; sorted on the first look after a change.
    // Entry numbers: once items by their second, regular items by their time of day, each in
    // table order within a key.
    mutable std::vector<int32_t> once_;
    mutable std::vector<int32_t> regular_;
    mutable bool indexed_ = true;
    LDateTime keepFrom_ = kNever;
    uint64_t mark_ = 0;
};

// Appends the file's items that can still happen: once items due no more than 60 s ago,
// regular items expiring no more than 60 s ago, or due or expiring from the table's keepFrom()
// on. Reads the clock once a file, at its first item of a known type, unless given the local
// time (a scan of many files reads it once for all: a time taken a little earlier only keeps
// an item or two that the scheduler's walk has passed anyway).
// What a load left out, for the journal: items already past, items whose date reads as NEVER,
// items of a type the station does not know (retired items are not counted).
struct DueItemsLeftOut {
    int past = 0;
    int never = 0;
    int unknownType = 0;
};
// at: the file found from its open folder (a scan's), as platform::VisitProfile takes it;
// stamp: what the file was read from (platform::VisitProfile's).
void LoadDueItems(DueItemTable& table, const std::string& path, const std::string& name,
                  DueItemsLeftOut* leftOut = nullptr, const LDateTime* now = nullptr,
                  const platform::ProfileAt* at = nullptr, platform::ProfileStamp* stamp = nullptr);
// The first second whose items loading keeps, at local time now: an item due (a once item) or
// expiring (a regular one) before it is past.
LDateTime LoadedSince(const DueItemTable& table, LDateTime now);
bool IsPastAt(const DueItem& item, LDateTime since);

// What a due item does. The channels plug in here; tests record the calls.
class SchedulerActions {
public:
    virtual ~SchedulerActions() = default;
    virtual void StartPlay(const std::string& name, int channel) = 0;
    virtual void StartRecord(const std::string& name, int channel, LDuration duration) = 0;
    // Stops the file's channels and deletes its pair.
    virtual void DeleteAudioFile(const std::string& name) = 0;
    // Rebuilds the collection and, with it, the due-item table the step is walking.
    virtual void RefreshFiles() = 0;
    // The second just processed, for a clock display.
    virtual void ShowSecond(LDateTime /*second*/) {}
    // Called once for a second, before the first of its items acts: the station keeps it, so
    // that a start soon after does not act on that second again.
    virtual void ActingOn(LDateTime /*second*/) {}
    // Asked before every action: true ends the step at once (the station is closing).
    virtual bool StepInterrupted() { return false; }
    // The seconds in (after, upTo] were passed over while the station ran: a stall or a suspend
    // longer than the catch-up, or a step of the clock of 3 h or more ahead.
    virtual void SecondsPassedOver(LDateTime /*after*/, LDateTime /*upTo*/, bool /*clockStep*/) {}
    // The wall clock was set by this many seconds (not a stall: the boot clock did not move
    // with it), seen at the step that processes or holds `now`.
    virtual void ClockStepped(int64_t /*bySeconds*/, LDateTime /*now*/) {}
    // The play channel 0...3 that StartPlay with this channel number would take; -1 for none,
    // or when the answer is not known.
    virtual int PlayChannelFor(int /*channel*/) { return -1; }
    // The same for StartRecord, and the file record channel c records now (empty when idle).
    virtual int RecordChannelFor(int /*channel*/) { return -1; }
    virtual std::string RecordingOn(int /*c*/) { return {}; }
    // A start the step leaves out because a later one of the same second replaces it at once.
    virtual void StartReplaced(const DueItem& /*item*/, const DueItem& /*by*/) {}
};

// Where the step stands between calls.
struct SchedulerState {
    LDateTime lastSecond = 0; // the last second processed; 0 at start
    // The wall clock and the boot clock at the previous step: their drift apart between two
    // steps is a step of the wall clock (a time-set, a daylight-saving change), which a stall
    // or a suspend is not.
    int64_t wallMs = 0;
    int64_t bootMs = 0;
    bool measured = false;
};

// A reading of both clocks.
struct SchedulerClock {
    LDateTime now = 0; // the wall-clock second
    int64_t wallMs = 0;
    int64_t bootMs = 0;
    static SchedulerClock Read();
};

// Steps of the clock shorter than this are followed second by second (cron's rule); longer
// ones mean the clock was really wrong.
constexpr LDateTime kLongClockStep = 3 * 3600;

// Processes the seconds after lastSecond up to now, in order, each entry due in a second acting
// once in table order; false when no second was processed.
// - A gap of up to 20 s is walked whole. A longer stall or suspend replays at most the last
//   minute before now, and never a second already processed.
// - The seconds skipped by a forward step of the clock shorter than 3 h are walked at once;
//   after a backward step shorter than 3 h the step resumes at the first second not yet
//   processed, so nothing fires twice. A longer step in either direction replays the minute
//   before now.
// - A scheduled delete stops the file's channels and deletes it at once; the items of the file
//   later in that second do not act, and one rebuild of the table follows the second.
// - A start that a later start of the same second on the same channel would replace at once is
//   left out, where that changes nothing else (no start in between depends on it): the channel
//   ends as it would have, without opening its device for nothing.
bool SchedulerStep(const DueItemTable& table, SchedulerState& state, SchedulerActions& actions);

// The plays the step of second t will start that nothing else of t touches, for a start ahead
// of the second: each the only start of its play channel in t (any other left out as
// replaced), of a file that no record or delete of t names. What the step would ask of actions
// is asked as it would ask it. Pairs of the play channel 0...3 and the item, in table order.
void PlaysDueAlone(const DueItemTable& table, LDateTime t, SchedulerActions& actions,
                   std::vector<std::pair<int, DueItem>>& out);
bool SchedulerStepAt(const DueItemTable& table, SchedulerState& state, const SchedulerClock& clock,
                     SchedulerActions& actions);
