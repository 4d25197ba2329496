// The scheduler: a table of the items that can still happen, rebuilt from the schedule files
// whenever the collection changes, and a step that walks every wall-clock second since the
// previous step and starts the actions that fall on it.
#pragma once

#include "config/DateTimeText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

struct DueItem {
    uint8_t type = 0; // 0 empty; otherwise the item type 1 ... 5
    int8_t channel = -1;
    uint8_t days = 0;            // weekday bits of regular items
    LTimeOfDay timeOfDay = 0;    // regular items
    LDuration duration = 0;      // record items
    LDateTime at = kNever;       // once items
    LDateTime commence = kNever; // regular items
    LDateTime expire = kNever;   // regular items
    std::string name;            // kept whole, so that a long name still addresses its file

    bool operator==(const DueItem&) const = default;
};

class DueItemTable {
public:
    static constexpr int kCapacity = 1024;

    DueItemTable();

    int count() const { return count_; }
    bool full() const { return count_ >= kCapacity; }
    const DueItem& operator[](int i) const { return entries_[size_t(i)]; }
    // The first entry from index `from` on that falls on second t (whose time of day and
    // weekday bit are given), or count() when none does.
    int NextDue(int from, LDateTime t, LTimeOfDay timeOfDay, unsigned dayBit) const {
        if (from >= count_) return count_;
        // Nearly every entry fails on its time of day, so search that dense column first.
        const LTimeOfDay* const begin = timeOfDay_.data();
        const LTimeOfDay* const end = begin + count_;
        for (const LTimeOfDay* p = begin + from; (p = std::find(p, end, timeOfDay)) != end; ++p) {
            const size_t i = size_t(p - begin);
            if ((days_[i] & dayBit) && from_[i] <= t && t <= until_[i]) return int(i);
        }
        return count_;
    }

    void Clear() { count_ = 0; }
    bool Append(const DueItem& item);
    // Entries from the count up are set empty (type 0, no name).
    void MarkUnusedEmpty();

private:
    // What the step compares, kept apart, column by column, so that a pass over the table is
    // mostly a scan of one dense column. A regular item matches its time of day on its weekdays
    // from commence to expire; a once item is stored as a one-second range on every weekday at
    // its own time of day, which matches exactly its second. Empty entries match nothing.
    void SetKey(size_t i, LDateTime from, LDateTime until, LTimeOfDay timeOfDay, uint8_t days);
    std::array<LDateTime, kCapacity> from_;
    std::array<LDateTime, kCapacity> until_;
    std::array<LTimeOfDay, kCapacity> timeOfDay_;
    std::array<uint8_t, kCapacity> days_{};
    std::array<DueItem, kCapacity> entries_;
    int count_ = 0;
};

// Appends the file's items that can still happen: once items due no more than 60 s ago,
// regular items expiring no more than 60 s ago. Reads the clock afresh for each item.
void LoadDueItems(DueItemTable& table, const std::string& path, const std::string& name);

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
};

// Processes every second after lastSecond up to the clock's now, in order, each entry due in a
// second acting once in table order. False when the second has not changed since the last
// step. A lastSecond more than 20 s behind, or ahead of now (the clock was set back), restarts
// from now - 60, so at most one minute is replayed. A scheduled delete rebuilds the table at
// once; the rest of that second is then found in the rebuilt table.
bool SchedulerStep(const DueItemTable& table, LDateTime& lastSecond, SchedulerActions& actions);
bool SchedulerStepAt(const DueItemTable& table, LDateTime& lastSecond, LDateTime now,
                     SchedulerActions& actions);
