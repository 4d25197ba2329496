// A schedule file: the profile file of one audio file, with its [file] section of record
// properties and up to 256 item sections [sch0] ... [sch255]. Items are identified by their
// section number for the life of the file: they are retired (type -1), never removed.
#pragma once

#include "config/DateTimeText.h"

#include <cstdint>
#include <string>

enum ScheduleItemType : int32_t {
    kItemRetired = -1,
    kItemEnd = 0, // missing section or key: the items end here
    kPlayOnce = 1,
    kPlayRegular = 2,
    kRecordOnce = 3,
    kRecordRegular = 4,
    kScheduledDelete = 5,
};

constexpr int kMaxScheduleItems = 256;
constexpr int32_t kEveryDay = 127; // weekday bits, 1 Sunday ... 64 Saturday
constexpr LTimeOfDay kDefaultItemTime = 43200;
constexpr LDuration kDefaultRecordDuration = 18000000; // 30 minutes

// The keys of one [sch n] section, with the readers' defaults. Keys a type does not use keep
// their defaults when read and are never written for it.
struct ScheduleItem {
    int32_t type = kItemEnd;
    int32_t chan = -1; // 0...3 a channel; anything else the default channel
    LDateTime date = kNever;
    LTimeOfDay time = kDefaultItemTime;
    int32_t days = kEveryDay; // only the low 7 bits count
    LDateTime commence = kImmediate;
    LDateTime expire = kNever;
    LDuration duration = kDefaultRecordDuration;
};

// The [file] section.
struct FileProperties {
    bool defaultFormat = true; // record in the settings' format rather than this file's own
    int32_t sampleRate = 44100;
    bool stereo = true;
    bool autoTrim = true;
    int32_t automatedRecord = 0; // 1: automation commands may record this file
    int32_t automatedPlay = 0;   // 1: automation commands may play this file
};

std::string ItemSection(int n); // "sch%d"

constexpr bool IsRegularType(int32_t type) {
    return type == kPlayRegular || type == kRecordRegular;
}
constexpr bool UsesChannel(int32_t type) {
    return type >= kPlayOnce && type <= kRecordRegular;
}
constexpr bool UsesDate(int32_t type) {
    return type == kPlayOnce || type == kRecordOnce || type == kScheduledDelete;
}
constexpr bool UsesDuration(int32_t type) {
    return type == kRecordOnce || type == kRecordRegular;
}

ScheduleItem ReadScheduleItem(const std::string& path, int n);
// Writes type and exactly the keys that type uses. False when the file cannot be written.
bool WriteScheduleItem(const std::string& path, int n, const ScheduleItem& item);
bool RetireScheduleItem(const std::string& path, int n);
// The lowest n whose type reads below 1 (missing, 0 or retired), or -1 when all are live.
int FreeItemNumber(const std::string& path);
// Takes the free number for a new item of the given type and writes its type; -1 when full.
int NewScheduleItem(const std::string& path, int32_t type);

FileProperties ReadFileProperties(const std::string& path);
bool WriteFileProperties(const std::string& path, const FileProperties& props);

// "SMTWTFS" with a day's letter lower-case when its bit is clear.
std::string DaysText(int32_t days);
// The schedule list's text of item n. False marks the end of the list (type 0 or unknown);
// true with an empty text is a retired item (no row, the list goes on).
bool DescribeItem(const std::string& path, int n, std::string& text);
