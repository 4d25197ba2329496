/*
 * Finds the scheduled items that fell due in a span of time by reading each audio file's schedule
 * items one after another. Once items are tested by their date, while regular items are expanded
 * into one entry per matching day. The entries are then sorted by time and cut to the caller's
 * limit.
 */
#include "engine/MissedItems.h"

#include "engine/AudioCollection.h"
#include "engine/ScheduleFile.h"

#include <algorithm>

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
    // Division in C++ truncates toward zero, so one is taken off when the signs differ and a
    // remainder is left: -1 by 86400 gives -1, not 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

const char* ItemTypeWord(int32_t type) {
    switch (type) {
    case kPlayOnce:
        return "play once";
    case kPlayRegular:
        return "play regular";
    case kRecordOnce:
        return "record once";
    case kRecordRegular:
        return "record regular";
    case kScheduledDelete:
        return "delete";
    default:
        return "item";
    }
}

std::vector<MissedItem> MissedItems(const AudioCollection& collection, LDateTime from, LDateTime to,
                                    size_t limit, size_t* more) {
    std::vector<MissedItem> missed;
    if (more) *more = 0;
    if (to <= from) return missed;
    for (const std::string& name : collection.files()) {
        const std::string path = collection.ScheduleFile(name);
        for (int n = 0; n < kMaxScheduleItems; ++n) {
            const ScheduleItem item = ReadScheduleItem(path, n);
            if (item.type == kItemEnd) break;
            if (item.type < kPlayOnce || item.type > kScheduledDelete) continue;
            if (!IsRegularType(item.type)) {
                if (item.date > from && item.date <= to)
                    missed.push_back({item.date, name, n, item.type});
                continue;
            }
            // From here both ends are inclusive, so the exclusive `from` moves up one second.
            const LDateTime first = std::max(from + 1, item.commence);
            const LDateTime last = std::min(to, item.expire);
            if (first > last || item.time < 0 || item.time >= 86400) continue; // never met
            // The floor picks the latest day whose occurrence is not after `first`, so at most one
            // round is skipped below. With first 100000 and time 43200, day 0 gives 43200, too
            // early, and day 1 gives 129600.
            for (int64_t day = FloorDiv(first - item.time, 86400); day * 86400 + item.time <= last;
                 ++day) {
                const LDateTime t = day * 86400 + item.time;
                if (t < first) continue;
                const int weekday = WeekdayOf(t);
                if (item.days & (1 << weekday)) missed.push_back({t, name, n, item.type});
            }
        }
    }
    // Stable, so items due in the same second stay in files order, then item order.
    std::stable_sort(missed.begin(), missed.end(),
                     [](const MissedItem& a, const MissedItem& b) { return a.at < b.at; });
    // Must follow the sort, or the cut would not fall on the newest.
    if (missed.size() > limit) {
        if (more) *more = missed.size() - limit;
        missed.resize(limit);
    }
    return missed;
}
