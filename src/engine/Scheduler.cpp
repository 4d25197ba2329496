#include "engine/Scheduler.h"

#include "config/ProfileValues.h"
#include "engine/ScheduleFile.h"
#include "platform/clock/Clock.h"

#include <algorithm>
#include <vector>

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
int64_t FloorMod(int64_t a, int64_t b) {
    return a - FloorDiv(a, b) * b;
}

} // namespace

void DueItemTable::SetKey(size_t i, LDateTime from, LDateTime until, LTimeOfDay timeOfDay,
                          uint8_t days) {
    from_[i] = from;
    until_[i] = until;
    timeOfDay_[i] = timeOfDay;
    days_[i] = days;
}

DueItemTable::DueItemTable() {
    MarkUnusedEmpty();
}

bool DueItemTable::Append(const DueItem& item) {
    if (full()) return false;
    const size_t i = size_t(count_);
    if (IsRegularType(item.type))
        SetKey(i, item.commence, item.expire, item.timeOfDay, item.days);
    else
        SetKey(i, item.at, item.at, LTimeOfDay(FloorMod(item.at, 86400)), uint8_t(kEveryDay));
    entries_[size_t(count_++)] = item;
    return true;
}

void DueItemTable::MarkUnusedEmpty() {
    for (int i = count_; i < kCapacity; ++i) {
        SetKey(size_t(i), kNever, kNever, -1, 0);
        entries_[size_t(i)].type = 0;
        entries_[size_t(i)].name.clear();
    }
}

void LoadDueItems(DueItemTable& table, const std::string& path, const std::string& name) {
    if (path.empty()) return;
    for (int n = 0; n < kMaxScheduleItems && !table.full(); ++n) {
        const std::string section = ItemSection(n);
        const int32_t type = ReadProfileInt(path, section, "type", kItemEnd);
        if (type == kItemEnd) break;
        if (type < kPlayOnce || type > kScheduledDelete) continue;

        // The keys that decide whether the item can still happen come first, so that the
        // many past items of a long-running station cost two reads each.
        DueItem item;
        const LDateTime now = platform::LocalNow();
        if (IsRegularType(type)) {
            item.expire = ReadProfileDate(path, section, "expire", kNever);
            if (item.expire < now - 60) continue;
            item.timeOfDay = ReadProfileTime(path, section, "time", kDefaultItemTime);
            item.days = uint8_t(ReadProfileInt(path, section, "days", kEveryDay) & kEveryDay);
            item.commence = ReadProfileDate(path, section, "commence", kImmediate);
        } else {
            item.at = ReadProfileDate(path, section, "date", kNever);
            // A once item at NEVER can never fire; it would only take a place in the table.
            if (item.at < now - 60 || item.at == kNever) continue;
        }
        item.type = uint8_t(type);
        item.name = name;
        item.channel = int8_t(ReadProfileInt(path, section, "chan", -1));
        if (UsesDuration(type))
            item.duration = ReadProfileDuration(path, section, "duration", kDefaultRecordDuration);
        table.Append(item);
    }
}

bool SchedulerStep(const DueItemTable& table, LDateTime& lastSecond, SchedulerActions& actions) {
    return SchedulerStepAt(table, lastSecond, platform::LocalNow(), actions);
}

bool SchedulerStepAt(const DueItemTable& table, LDateTime& lastSecond, LDateTime now,
                     SchedulerActions& actions) {
    if (now == lastSecond) return false;
    if (lastSecond < now - 20 || lastSecond > now) lastSecond = now - 60;

    std::vector<DueItem> acted; // what this second has started so far
    std::vector<DueItem> skip;  // of those, what the rebuilt table has not yet met again
    while (lastSecond < now) {
        const LDateTime t = ++lastSecond;
        const LTimeOfDay timeOfDay = LTimeOfDay(FloorMod(t, 86400));
        const unsigned dayBit = 1u << FloorMod(FloorDiv(t, 86400) + 4, 7); // 1 Jan 1970: Thursday
        acted.clear();
        skip.clear();
        // The count is read afresh after every action: a delete rebuilds the table under our
        // feet.
        for (int i = table.NextDue(0, t, timeOfDay, dayBit); i < table.count();
             i = table.NextDue(i + 1, t, timeOfDay, dayBit)) {
            const DueItem& e = table[i];
            if (!skip.empty()) {
                const auto seen = std::find(skip.begin(), skip.end(), e);
                if (seen != skip.end()) {
                    skip.erase(seen);
                    continue;
                }
            }
            // The entry may be overwritten by what the action does; act on a copy.
            acted.push_back(e);
            const DueItem& item = acted.back();
            switch (item.type) {
            case kPlayOnce:
            case kPlayRegular:
                actions.StartPlay(item.name, item.channel);
                break;
            case kRecordOnce:
            case kRecordRegular:
                actions.StartRecord(item.name, item.channel, item.duration);
                break;
            case kScheduledDelete: {
                const std::string name = item.name;
                actions.DeleteAudioFile(name);
                actions.RefreshFiles();
                // The rebuilt table no longer lines up with the old indices (the deleted file's
                // entries are gone, and so are entries that fell out of the last minute), so
                // walk it again from the start and pass over what this second already did.
                skip = acted;
                i = -1;
                break;
            }
            default:
                break;
            }
        }
        actions.ShowSecond(t);
    }
    return true;
}
