/*
 * Reads and writes the numbered item sections and the [file] section of a schedule file, and words
 * an item for display. The item's type steers everything: it decides which keys are read or
 * written, whether a number is free, and where a listing ends. Each call goes to the profile
 * functions by path and key, and no state is kept between calls.
 */
#include "engine/ScheduleFile.h"

#include "config/ProfileValues.h"

std::string ItemSection(int n) {
    return "sch" + std::to_string(n);
}

ScheduleItem ReadScheduleItem(const std::string& path, int n) {
    ScheduleItem item;
    const std::string section = ItemSection(n);
    // The type comes first because it selects the keys to read. A missing one gives kItemEnd, for
    // which no Uses test holds, so the other fields keep their defaults.
    item.type = ReadProfileInt(path, section, "type", kItemEnd);
    if (UsesChannel(item.type)) item.chan = ReadProfileInt(path, section, "chan", -1);
    if (UsesDate(item.type)) item.date = ReadProfileDate(path, section, "date", kNever);
    if (IsRegularType(item.type)) {
        item.time = ReadProfileTime(path, section, "time", kDefaultItemTime);
        // The mask drops bits above the seventh: a stored 255 reads as 127.
        item.days = ReadProfileInt(path, section, "days", kEveryDay) & kEveryDay;
        item.commence = ReadProfileDate(path, section, "commence", kImmediate);
        item.expire = ReadProfileDate(path, section, "expire", kNever);
    }
    if (UsesDuration(item.type))
        item.duration = ReadProfileDuration(path, section, "duration", kDefaultRecordDuration);
    return item;
}

// Each write stands before `&& ok`, so a failed key does not stop the later ones from being tried,
// yet one failure still makes the result false.
bool WriteScheduleItem(const std::string& path, int n, const ScheduleItem& item) {
    const std::string section = ItemSection(n);
    bool ok = WriteProfileInt(path, section, "type", item.type);
    if (UsesChannel(item.type)) ok = WriteProfileInt(path, section, "chan", item.chan) && ok;
    if (UsesDate(item.type)) ok = WriteProfileDate(path, section, "date", item.date) && ok;
    if (IsRegularType(item.type)) {
        ok = WriteProfileTime(path, section, "time", item.time) && ok;
        ok = WriteProfileInt(path, section, "days", item.days & kEveryDay) && ok;
        ok = WriteProfileDate(path, section, "commence", item.commence) && ok;
        ok = WriteProfileDate(path, section, "expire", item.expire) && ok;
    }
    if (UsesDuration(item.type))
        ok = WriteProfileDuration(path, section, "duration", item.duration) && ok;
    return ok;
}

// Only the type changes; the section's other keys stay in the file. The number keeps its place, so
// readers that stop at kItemEnd still reach the items after it.
bool RetireScheduleItem(const std::string& path, int n) {
    return WriteProfileInt(path, ItemSection(n), "type", kItemRetired);
}

// Retired numbers are reused before the list grows: types 1, -1, 3 give number 1. Taking the
// lowest also leaves no gap of type 0, which would hide later items from readers that stop there.
// A type above the known ones counts as taken.
int FreeItemNumber(const std::string& path) {
    for (int n = 0; n < kMaxScheduleItems; ++n)
        if (ReadProfileInt(path, ItemSection(n), "type", kItemEnd) < 1) return n;
    return -1;
}

// Writing the type is what claims the number; until then FreeItemNumber would return it again. A
// failed write gives -1 too, just like a full file.
int NewScheduleItem(const std::string& path, int32_t type) {
    const int n = FreeItemNumber(path);
    if (n < 0) return -1;
    if (!WriteProfileInt(path, ItemSection(n), "type", type)) return -1;
    return n;
}

namespace {

bool WriteBool(const std::string& path, std::string_view key, bool value) {
    return WriteProfileText(path, "file", key, value ? "true" : "false");
}

} // namespace

// The struct's own initial values serve as the fallbacks, so the defaults are kept in one place.
FileProperties ReadFileProperties(const std::string& path) {
    FileProperties p;
    p.defaultFormat = ReadProfileBool(path, "file", "defaultformat", p.defaultFormat);
    p.sampleRate = ReadProfileInt(path, "file", "samplerate", p.sampleRate);
    p.stereo = ReadProfileBool(path, "file", "stereo", p.stereo);
    p.autoTrim = ReadProfileBool(path, "file", "autotrim", p.autoTrim);
    p.automatedRecord = ReadProfileInt(path, "file", "automatedrecord", p.automatedRecord);
    p.automatedPlay = ReadProfileInt(path, "file", "automatedplay", p.automatedPlay);
    return p;
}

// As with items, every key is attempted even after one fails.
bool WriteFileProperties(const std::string& path, const FileProperties& p) {
    bool ok = WriteBool(path, "defaultformat", p.defaultFormat);
    ok = WriteProfileInt(path, "file", "samplerate", p.sampleRate) && ok;
    ok = WriteBool(path, "stereo", p.stereo) && ok;
    ok = WriteBool(path, "autotrim", p.autoTrim) && ok;
    ok = WriteProfileInt(path, "file", "automatedrecord", p.automatedRecord) && ok;
    ok = WriteProfileInt(path, "file", "automatedplay", p.automatedPlay) && ok;
    return ok;
}

// Bit d belongs to letter d, starting at Sunday. For example, 62 has bits 1 to 5 set and gives
// "sMTWTFs", Monday to Friday.
std::string DaysText(int32_t days) {
    static const char kLetters[] = "SMTWTFS";
    std::string text(7, ' ');
    for (int d = 0; d < 7; ++d)
        text[d] = (days & (1 << d)) ? kLetters[d] : char(kLetters[d] - 'A' + 'a');
    return text;
}

namespace {

// The tenths form without its sign character.
std::string DurationText(LDuration d) {
    // Needs a formatted text of at least one character, since substr throws when its start lies
    // past the end.
    return FormatDurationTenths(d).substr(1);
}

// A bound left at its default adds nothing, so an item without limits gets an empty range.
std::string RegularRange(const ScheduleItem& item) {
    std::string text;
    if (item.commence != kImmediate) text += " from " + FormatShownDate(item.commence);
    if (item.expire != kNever) text += " until " + FormatShownDate(item.expire);
    return text;
}

} // namespace

// The text is cleared before any return, so a caller never sees the previous item's row.
bool DescribeItem(const std::string& path, int n, std::string& text) {
    text.clear();
    if (path.empty()) return false;
    const std::string section = ItemSection(n);
    const int32_t type = ReadProfileInt(path, section, "type", kItemEnd);
    // Checked before the range test below, which would otherwise take -1 for the end of the list.
    if (type == kItemRetired) return true;
    // An unknown type ends the listing here, whereas MissedItems steps over it and reads on.
    if (type < kPlayOnce || type > kScheduledDelete) return false;

    const ScheduleItem item = ReadScheduleItem(path, n);
    // A delete reads no channel, so its chan stays -1 and the prefix is empty; channel 2 gives "#2
    // ".
    const std::string prefix = item.chan >= 0 ? "#" + std::to_string(item.chan) + " " : "";
    switch (type) {
    case kPlayOnce:
        text = FormatTimeOfDate(item.date) + " Play " + prefix + "file on " +
               FormatShownDate(item.date);
        break;
    case kPlayRegular:
        text = FormatTimeOfDay(item.time) + " Play " + prefix + "file on " + DaysText(item.days) +
               RegularRange(item);
        break;
    case kRecordOnce:
        text = FormatTimeOfDate(item.date) + " Record " + prefix + DurationText(item.duration) +
               " on " + FormatShownDate(item.date);
        break;
    case kRecordRegular:
        text = FormatTimeOfDay(item.time) + " Record " + prefix + DurationText(item.duration) +
               " on " + DaysText(item.days) + RegularRange(item);
        break;
    case kScheduledDelete:
        text = FormatTimeOfDate(item.date) + " Delete file on " + FormatShownDate(item.date);
        break;
    }
    return true;
}
