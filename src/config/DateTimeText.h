// Dates, times of day and durations: the station's value types, their stored and shown texts
// and the tolerant parsers that read them back. Pure functions, apart from reading the clock
// (platform/Clock) and the locale's date order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Local wall-clock seconds since 1970-01-01 00:00:00, no time zone. Values below 1 mean
// IMMEDIATE, kNever means NEVER, 2 ... kAnnualEnd-1 are annual values (month, day and time
// recurring every year). Held in 64 bits so that the station lives past January 2038.
using LDateTime = int64_t;
// Seconds since midnight; values past 86399 are kept (hours beyond 23).
using LTimeOfDay = int32_t;
// Count of 1/10000 s.
using LDuration = int32_t;

constexpr LDateTime kImmediate = 0;
constexpr LDateTime kNever = INT64_MAX;
constexpr LDateTime kAnnualEnd = 32313600;    // 374 days: below this (and from 2) a value is annual
constexpr int64_t kAnnualMonthSlot = 2678400; // 31 days

// Locale date order: 1 day/month/year, 2 year/month/day, anything else month/day/year.
// Read once per process from the C library's locale; tests may force it.
int LocaleDateOrder();
void SetLocaleDateOrderForTest(int order); // -1 goes back to the locale's
// The order a C library date format (nl_langinfo(D_FMT), e.g. "%d.%m.%Y") puts its fields in.
int DateOrderOfFormat(std::string_view format);

// Calendar fields <-> time base. Fields out of range are normalised (day 32 of January is
// 1 February). Fails (returns false) for results before 1970 or after the end of year 9999.
bool DateTimeFromFields(int year, int month, int day, int hour, int minute, int second,
                        LDateTime& out);
struct LDateFields {
    int year, month, day, hour, minute, second, weekday; // month 1..12, weekday 0 = Sunday
};
LDateFields FieldsOfDateTime(LDateTime v);
int WeekdayOf(LDateTime v);

std::string FormatStoredDate(LDateTime v);
void ParseStoredDate(std::string_view text, LDateTime& v);
std::string FormatShownDate(LDateTime v);
void ParseShownDate(std::string_view text, LDateTime& v);
std::string FormatTimeOfDate(LDateTime v);
void ParseTimeOfDate(std::string_view text, LDateTime& v);
std::string FormatTimeOfDay(LTimeOfDay s);
LTimeOfDay ParseTimeOfDay(std::string_view text);
LTimeOfDay TimeOfDayOf(LDateTime v);
std::string FormatDuration(LDuration d);
std::string FormatDurationTenths(LDuration d);
LDuration ParseDuration(std::string_view text);
