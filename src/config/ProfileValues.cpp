/*
 * Turns profile text into typed values and back. A typed read goes through ReadThrough, which
 * looks the key up once and hands a pointer to its text, or null for a missing key, to one of the
 * Of functions. Those call ParseOr, which parses either that text or the formatted default, so
 * both take the same parser. Flags and plain text skip this path and give their default straight
 * to platform::GetProfileString. Writers format the value and return the result of
 * platform::WriteProfileString; nothing is cached here between calls.
 */
#include "config/ProfileValues.h"

#include "platform/profile/Profile.h"

#include <algorithm>

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leading blanks, an optional sign, decimal digits up to the first other character; no digits
// give 0. Far too many digits saturate instead of overflowing.
int32_t IntFromText(std::string_view text) {
    // A lone digit, as item types and most small numbers are written.
    if (text.size() == 1 && IsDigit(text[0])) return text[0] - '0';
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    // Only one sign is taken: in "--5" the second '-' is no digit, so the loop below stops at once
    // and the result is 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    // The cap is one past INT32_MAX so that -2147483648 still reads exactly; a positive value is
    // cut to INT32_MAX at the end. Capping at each step also keeps value * 10 far inside 64 bits.
    for (; i < text.size() && IsDigit(text[i]); ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t(INT32_MAX) + 1);
    if (negative) return int32_t(-value);
    return int32_t(std::min<int64_t>(value, INT32_MAX));
}

bool EqualsTrueNoCase(std::string_view text) {
    constexpr std::string_view kTrue = "true";
    if (text.size() != kTrue.size()) return false;
    // Setting bit 0x20 folds an ASCII capital to its small letter ('T' 0x54 becomes 0x74), with no
    // use of the locale.
    for (size_t i = 0; i < kTrue.size(); ++i)
        if ((text[i] | 0x20) != kTrue[i]) return false;
    return true;
}

// The parse of the key's text, or of the default's text form when the key is missing: the same
// as asking with that default, without making the text for every key that is there.
template <class Parse, class MakeDefault>
auto ParseOr(const std::string_view* text, Parse parse, MakeDefault makeDefault) {
    if (text) return parse(*text);
    std::string made = makeDefault();
    if (made.size() > platform::kProfileValueMax) made.resize(platform::kProfileValueMax);
    return parse(std::string_view(made));
}

// The key's text through `of`, as a caller holding the text would get it.
template <class T, class Of>
T ReadThrough(const std::string& path, std::string_view section, std::string_view key,
              T defaultValue, Of of) {
    std::string text;
    const bool found = platform::FindProfileString(path, section, key, text);
    const std::string_view view(text);
    // The view lives only for this call, so `of` must return a value that does not point into it.
    // A key found with empty text is not null and is parsed: as an integer it gives 0, not the
    // default.
    return of(found ? &view : nullptr, defaultValue);
}

} // namespace

// A '-' counts wherever it stands and a decimal point is skipped, so "5-" reads as -5 and "1.5dB"
// as 15.
int8_t LDBFromText(std::string_view text) {
    int64_t value = 0;
    bool negative = false;
    for (char c : text) {
        if (c == '-') {
            if (negative) value = 127;
            negative = true;
        } else if (IsDigit(c)) {
            // Anything past 127 clamps anyway; stop growing long before overflow.
            value = std::min<int64_t>(value * 10 + (c - '0'), 1000);
        }
    }
    return int8_t(std::clamp<int64_t>(negative ? -value : value, -127, 127));
}

// Levels above 127 are written in full, so 200 becomes "200dB" and LDBFromText reads it back as
// 127.
std::string LDBToText(int level) {
    if (level <= -127) return "--dB";
    return std::to_string(level) + "dB";
}

int32_t ProfileIntOf(const std::string_view* text, int32_t defaultValue) {
    return ParseOr(text, IntFromText, [&] { return std::to_string(defaultValue); });
}

int32_t ReadProfileInt(const std::string& path, std::string_view section, std::string_view key,
                       int32_t defaultValue) {
    return ReadThrough(path, section, key, defaultValue, ProfileIntOf);
}

bool WriteProfileInt(const std::string& path, std::string_view section, std::string_view key,
                     int32_t value) {
    return platform::WriteProfileString(path, section, key, std::to_string(value));
}

// Any text other than "true" reads as false, "1" and "yes" included, even when the default is
// true.
bool ReadProfileBool(const std::string& path, std::string_view section, std::string_view key,
                     bool defaultValue) {
    return EqualsTrueNoCase(
        platform::GetProfileString(path, section, key, defaultValue ? "true" : ""));
}

int8_t ReadProfileDB(const std::string& path, std::string_view section, std::string_view key,
                     int8_t defaultValue) {
    return ReadThrough(
        path, section, key, defaultValue, [](const std::string_view* text, int8_t defaultLevel) {
            return ParseOr(text, LDBFromText, [&] { return LDBToText(defaultLevel); });
        });
}

bool WriteProfileDB(const std::string& path, std::string_view section, std::string_view key,
                    int level) {
    return platform::WriteProfileString(path, section, key, LDBToText(level));
}

// FormatDuration rounds to milliseconds, so a missing key can return a slightly different default:
// 12345 is formatted as 0:00:01.235 and comes back as 12350.
LDuration ProfileDurationOf(const std::string_view* text, LDuration defaultValue) {
    return ParseOr(text, ParseDuration, [&] { return FormatDuration(defaultValue); });
}

LDuration ReadProfileDuration(const std::string& path, std::string_view section,
                              std::string_view key, LDuration defaultValue) {
    return ReadThrough(path, section, key, defaultValue, ProfileDurationOf);
}

bool WriteProfileDuration(const std::string& path, std::string_view section, std::string_view key,
                          LDuration value) {
    return platform::WriteProfileString(path, section, key, FormatDuration(value));
}

// Hours beyond 23 survive the trip through text: a default of 90000 becomes "25:00:00" and reads
// as 90000 again.
LTimeOfDay ProfileTimeOf(const std::string_view* text, LTimeOfDay defaultValue) {
    return ParseOr(text, ParseTimeOfDay, [&] { return FormatTimeOfDay(defaultValue); });
}

LTimeOfDay ReadProfileTime(const std::string& path, std::string_view section, std::string_view key,
                           LTimeOfDay defaultValue) {
    return ReadThrough(path, section, key, defaultValue, ProfileTimeOf);
}

bool WriteProfileTime(const std::string& path, std::string_view section, std::string_view key,
                      LTimeOfDay value) {
    return platform::WriteProfileString(path, section, key, FormatTimeOfDay(value));
}

LDateTime ProfileDateOf(const std::string_view* text, LDateTime defaultValue) {
    return ParseOr(
        text,
        [&](std::string_view t) {
            // ParseStoredDate leaves v alone when the fields give no date in its range, as with
            // year 99999, so the default must be in place first. Text with no fields at all still
            // forms a date, 1 January 2000.
            LDateTime v = defaultValue;
            ParseStoredDate(t, v);
            return v;
        },
        [&] { return FormatStoredDate(defaultValue); });
}

LDateTime ReadProfileDate(const std::string& path, std::string_view section, std::string_view key,
                          LDateTime defaultValue) {
    return ReadThrough(path, section, key, defaultValue, ProfileDateOf);
}

// Every value below 1 is stored as IMMEDIATE, so a negative one reads back as 0.
bool WriteProfileDate(const std::string& path, std::string_view section, std::string_view key,
                      LDateTime value) {
    return platform::WriteProfileString(path, section, key, FormatStoredDate(value));
}

std::string ReadProfileText(const std::string& path, std::string_view section, std::string_view key,
                            std::string_view defaultText) {
    return platform::GetProfileString(path, section, key, defaultText);
}

bool WriteProfileText(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value) {
    return platform::WriteProfileString(path, section, key, value);
}
