#include "config/DateTimeText.h"

#include "platform/clock/Clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <langinfo.h>
#include <locale.h>

namespace {

constexpr int64_t kDaySeconds = 86400;
// 9999-12-31 23:59:59, the last second the time base converts to and from fields.
constexpr int64_t kLastConvertible = 253402300799;
// Typed fields saturate here instead of overflowing; every real field is far below it.
constexpr int64_t kFieldCap = INT32_MAX;

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date, month 1..12.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year, month, day, hour, minute, second;
};

Civil CivilOf(LDateTime v) {
    const int64_t days = FloorDiv(v, kDaySeconds);
    const int64_t secs = FloorMod(v, kDaySeconds);
    // days + 719468 cannot overflow: |days| is at most INT64_MAX / 86400.
    const int64_t z = days + 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = secs / 3600;
    c.minute = secs / 60 % 60;
    c.second = secs % 60;
    return c;
}

// Fields are normalised the way mktime does; all arithmetic stays far inside 64 bits for
// fields up to the typed-digit cap.
bool FromCivil(const Civil& c, LDateTime& out) {
    const int64_t monthIndex = c.month - 1;
    const int64_t year = c.year + FloorDiv(monthIndex, 12);
    const int64_t month = FloorMod(monthIndex, 12) + 1;
    // Far outside the time base; the bound also keeps the sums below inside 64 bits.
    if (year < -100000000 || year > 100000000) return false;
    const int64_t t = (DaysFromCivil(year, month, 1) + c.day - 1) * kDaySeconds + c.hour * 3600 +
                      c.minute * 60 + c.second;
    if (t < 0 || t > kLastConvertible) return false;
    out = t;
    return true;
}

bool IsAnnual(LDateTime v) {
    return v >= 2 && v < kAnnualEnd;
}

LDateTime AnnualValue(int64_t month, int64_t day, int64_t timeOfDay) {
    return 2 + (month - 1) * kAnnualMonthSlot + (day - 1) * kDaySeconds + timeOfDay;
}

int64_t MapYear(int64_t year) {
    if (year < 70) return 2000 + year;
    if (year < 1900) return 1900 + year;
    return year;
}

// The year as texts write it: two digits where the parsers' mapping brings them back
// (1970...2069, so every text written before stays as it was), all four elsewhere. Years past
// the time base keep two digits and the texts their shape; nothing reads them back anyway.
int64_t YearOfText(int64_t year) {
    if (year >= 1970 && year <= 2069) return year % 100;
    return year <= 9999 ? year : year % 100;
}

bool IsDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// The first digit of a field sets it, later ones accumulate; saturating keeps absurd texts
// from overflowing while every sensible text reads exactly.
void TakeDigit(int64_t& field, bool first, char ch) {
    const int64_t d = ch - '0';
    field = first ? d : std::min(field * 10 + d, kFieldCap);
}

bool IsSeparator(char ch) {
    return ch == '/' || ch == '\\' || ch == '.' || ch == ':';
}

std::string Printf(const char* format, auto... args) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

std::string Format3(const char* format, int64_t a, int64_t b, int64_t c) {
    return Printf(format, static_cast<long long>(a), static_cast<long long>(b),
                  static_cast<long long>(c));
}

std::atomic<int> forcedOrder{-1};

int OrderFromLocale() {
    // Our own locale object: the process's global locale stays as the program set it.
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return 0;
    const int order = DateOrderOfFormat(nl_langinfo_l(D_FMT, loc));
    freelocale(loc);
    return order;
}

// Hour, minute and second with am/pm, the way both time parsers read them.
struct TimeFields {
    int64_t hour = 0, minute = 0, second = 0;
};

void ReadTimeText(std::string_view text, TimeFields& t) {
    int state = 0;
    int64_t* fields[3] = {&t.hour, &t.minute, &t.second};
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const bool nextIsM = i + 1 < text.size() && (text[i + 1] == 'm' || text[i + 1] == 'M');
        if ((ch == 'p' || ch == 'P') && nextIsM) {
            if (t.hour < 12) t.hour += 12;
        } else if ((ch == 'a' || ch == 'A') && nextIsM) {
            if (t.hour == 12) t.hour = 0;
        } else if (ch == '.' || ch == '\\' || ch == ':') {
            state = (state & 6) + 2;
        } else if (IsDigit(ch) && state <= 5) {
            TakeDigit(*fields[state / 2], state % 2 == 0, ch);
            state |= 1;
        }
    }
}

} // namespace

int DateOrderOfFormat(std::string_view format) {
    char first = 0, second = 0;
    auto take = [&](char field) {
        if (!first)
            first = field;
        else if (!second && field != first)
            second = field;
    };
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        size_t j = i + 1;
        while (j < format.size() &&
               (format[j] == 'E' || format[j] == 'O' || format[j] == '-' || format[j] == '_' ||
                format[j] == '0' || format[j] == '^' || format[j] == '#'))
            ++j;
        if (j >= format.size()) break;
        switch (format[j]) {
        case 'd':
        case 'e':
            take('d');
            break;
        case 'm':
        case 'b':
        case 'B':
        case 'h':
            take('m');
            break;
        case 'y':
        case 'Y':
        case 'C':
        case 'G':
        case 'g':
            take('y');
            break;
        case 'D':
            take('m'), take('d');
            break;
        case 'F':
            take('y'), take('m');
            break;
        default:
            break;
        }
        i = j;
    }
    if (first == 'd' && second == 'm') return 1;
    if (first == 'y' && second == 'm') return 2;
    return 0;
}

int LocaleDateOrder() {
    const int forced = forcedOrder.load();
    if (forced >= 0) return forced;
    static const int fromLocale = OrderFromLocale();
    return fromLocale;
}

void SetLocaleDateOrderForTest(int order) {
    forcedOrder.store(order < 0 ? -1 : order);
}

bool DateTimeFromFields(int year, int month, int day, int hour, int minute, int second,
                        LDateTime& out) {
    return FromCivil(Civil{year, month, day, hour, minute, second}, out);
}

LDateFields FieldsOfDateTime(LDateTime v) {
    const Civil c = CivilOf(v);
    // Years past int's range only come from values far beyond 9999; they wrap harmlessly.
    return LDateFields{static_cast<int>(c.year),
                       static_cast<int>(c.month),
                       static_cast<int>(c.day),
                       static_cast<int>(c.hour),
                       static_cast<int>(c.minute),
                       static_cast<int>(c.second),
                       WeekdayOf(v)};
}

int WeekdayOf(LDateTime v) {
    // 1970-01-01 was a Thursday.
    return static_cast<int>(FloorMod(FloorDiv(v, kDaySeconds) + 4, 7));
}

std::string FormatStoredDate(LDateTime v) {
    if (v < 1) return "IMMEDIATE";
    if (v == kNever) return "NEVER";
    if (IsAnnual(v)) {
        const int64_t w = v - 2;
        return Printf("%.2lld/%.2lld/YY-%.2lld:%.2lld:%.2lld",
                      static_cast<long long>(w % kAnnualMonthSlot / kDaySeconds + 1),
                      static_cast<long long>(w / kAnnualMonthSlot + 1),
                      static_cast<long long>(w / 3600 % 24), static_cast<long long>(w / 60 % 60),
                      static_cast<long long>(w % 60));
    }
    const Civil c = CivilOf(v);
    return Printf("%.2lld/%.2lld/%.2lld-%.2lld:%.2lld:%.2lld", static_cast<long long>(c.day),
                  static_cast<long long>(c.month), static_cast<long long>(YearOfText(c.year)),
                  static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                  static_cast<long long>(c.second));
}

namespace {

// The form FormatStoredDate writes, dd/mm/yy-hh:mm:ss, read straight off: what the walk of
// ParseStoredDate makes of it, for the many dates a scan of the schedules reads.
bool ParseWrittenDate(std::string_view text, LDateTime& v) {
    if (text.size() != 17 || text[2] != '/' || text[5] != '/' || text[8] != '-' ||
        text[11] != ':' || text[14] != ':')
        return false;
    // All twelve digits looked at without a branch each.
    int64_t f[6];
    unsigned notDigit = 0;
    for (int i = 0; i < 6; ++i) {
        const unsigned hi = unsigned(uint8_t(text[size_t(i) * 3])) - '0';
        const unsigned lo = unsigned(uint8_t(text[size_t(i) * 3 + 1])) - '0';
        notDigit |= unsigned(hi > 9) | unsigned(lo > 9);
        f[i] = int64_t(hi * 10 + lo);
    }
    if (notDigit) return false;
    if (f[1] >= 1 && f[1] <= 12) {
        // FromCivil's arithmetic for the years two digits name (1970...2069, where every fourth
        // year is a leap year) and a month as written; day and time add on as they are.
        static constexpr int16_t kBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                                     181, 212, 243, 273, 304, 334};
        const int64_t year = MapYear(f[2]);
        const int64_t days = (year - 1970) * 365 + (year - 1969) / 4 + kBeforeMonth[f[1] - 1] +
                             (f[1] > 2 && year % 4 == 0) + f[0] - 1;
        const int64_t t = days * kDaySeconds + f[3] * 3600 + f[4] * 60 + f[5];
        if (t >= 0) v = t;
        return true;
    }
    LDateTime out;
    if (FromCivil(Civil{MapYear(f[2]), f[1], f[0], f[3], f[4], f[5]}, out)) v = out;
    return true;
}

} // namespace

void ParseStoredDate(std::string_view text, LDateTime& v) {
    // day, month, year, hour, minute, second
    int64_t f[6] = {1, 1, 0, 0, 0, 0};
    if (ParseWrittenDate(text, v)) return;
    int state = 0;
    bool annual = false;
    for (const char ch : text) {
        if (IsDigit(ch)) {
            if (state <= 11) {
                TakeDigit(f[state / 2], state % 2 == 0, ch);
                state |= 1;
            }
        } else if (state == 0 && (ch == 'I' || ch == 'i')) {
            v = kImmediate;
            return;
        } else if (state == 0 && (ch == 'N' || ch == 'n')) {
            v = kNever;
            return;
        } else if (IsSeparator(ch)) {
            state = (state & 30) + 2;
        } else if (ch == '-') {
            state = 6;
        } else if ((ch == 'Y' || ch == 'y') && state == 4) {
            annual = true;
        }
    }
    if (annual) {
        v = AnnualValue(f[1], f[0], f[3] * 3600 + f[4] * 60 + f[5]);
        return;
    }
    LDateTime out;
    if (FromCivil(Civil{MapYear(f[2]), f[1], f[0], f[3], f[4], f[5]}, out)) v = out;
}

std::string FormatShownDate(LDateTime v) {
    if (v < 1) return "IMMEDIATE";
    if (v == kNever) return "NEVER";
    const int order = LocaleDateOrder();
    if (IsAnnual(v)) {
        const int64_t w = v - 2;
        const long long day = w % kAnnualMonthSlot / kDaySeconds + 1;
        const long long month = w / kAnnualMonthSlot + 1;
        if (order == 1) return Printf("%.2lld/%.2lld/YY", day, month);
        if (order == 2) return Printf("YY/%.2lld/%.2lld", month, day);
        return Printf("%.2lld/%.2lld/YY", month, day);
    }
    const Civil c = CivilOf(v);
    const int64_t yy = YearOfText(c.year);
    if (order == 1) return Format3("%.2lld/%.2lld/%.2lld", c.day, c.month, yy);
    if (order == 2) return Format3("%.2lld/%.2lld/%.2lld", yy, c.month, c.day);
    return Format3("%.2lld/%.2lld/%.2lld", c.month, c.day, yy);
}

void ParseShownDate(std::string_view text, LDateTime& v) {
    const LDateTime original = v;
    // NEVER has no calendar fields of its own; like a negative value it starts from now.
    if (v < 0 || v == kNever) v = platform::LocalNow();
    int64_t year, month, day, timeOfDay;
    if (IsAnnual(v)) {
        const int64_t w = v - 2;
        day = w % kAnnualMonthSlot / kDaySeconds + 1;
        month = w / kAnnualMonthSlot + 1;
        timeOfDay = w % kDaySeconds;
        v = platform::LocalNow();
        year = CivilOf(v).year;
    } else {
        const Civil c = CivilOf(v);
        year = c.year;
        month = c.month;
        day = c.day;
        timeOfDay = c.hour * 3600 + c.minute * 60 + c.second;
    }
    // The full year is kept as the starting value (it maps to itself), so a date past 2069
    // keeps its century when only the day or month is typed.
    int64_t* fields[3];
    switch (LocaleDateOrder()) {
    case 1:
        fields[0] = &day, fields[1] = &month, fields[2] = &year;
        break;
    case 2:
        fields[0] = &year, fields[1] = &month, fields[2] = &day;
        break;
    default:
        fields[0] = &month, fields[1] = &day, fields[2] = &year;
        break;
    }
    int state = 0;
    bool annual = false;
    for (const char ch : text) {
        if (state == 0 && (ch == 'I' || ch == 'i')) {
            v = kImmediate;
            return;
        }
        if (state == 0 && (ch == 'N' || ch == 'n')) {
            v = kNever;
            return;
        }
        if (ch == '-') {
            state = 6;
        } else if (ch == 'Y' || ch == 'y') {
            annual = true;
        } else if (IsSeparator(ch)) {
            state = (state & 6) + 2;
        } else if (IsDigit(ch) && state <= 5) {
            TakeDigit(*fields[state / 2], state % 2 == 0, ch);
            state |= 1;
        }
    }
    if (annual) {
        v = AnnualValue(month, day, timeOfDay);
        return;
    }
    // A date that cannot be formed leaves the caller's value as it was, even where the
    // starting fields came from now.
    LDateTime out;
    v = FromCivil(Civil{MapYear(year), month, day, 0, 0, timeOfDay}, out) ? out : original;
}

std::string FormatTimeOfDate(LDateTime v) {
    if (v < 1 || v == kNever) return "";
    if (IsAnnual(v)) {
        const int64_t w = v - 2;
        return Format3("%.2lld:%.2lld:%.2lld", w / 3600 % 24, w / 60 % 60, w % 60);
    }
    const Civil c = CivilOf(v);
    return Format3("%.2lld:%.2lld:%.2lld", c.hour, c.minute, c.second);
}

void ParseTimeOfDate(std::string_view text, LDateTime& v) {
    // Every value below 1 means IMMEDIATE, not only the 0 that is stored.
    if (v < 1 || v == kNever) return;
    TimeFields t;
    ReadTimeText(text, t);
    const int64_t timeOfDay = t.hour * 3600 + t.minute * 60 + t.second;
    if (IsAnnual(v)) {
        const int64_t w = v - 2;
        v = AnnualValue(w / kAnnualMonthSlot + 1, w % kAnnualMonthSlot / kDaySeconds + 1,
                        timeOfDay);
        return;
    }
    const Civil c = CivilOf(v);
    LDateTime out;
    if (FromCivil(Civil{c.year, c.month, c.day, t.hour, t.minute, t.second}, out)) v = out;
}

std::string FormatTimeOfDay(LTimeOfDay s) {
    return Printf("%.2d:%.2d:%.2d", s / 3600, s % 3600 / 60, s % 60);
}

LTimeOfDay ParseTimeOfDay(std::string_view text) {
    TimeFields t;
    ReadTimeText(text, t);
    // Fields are capped, so the sum fits; past the type's range the longest time is kept.
    return static_cast<LTimeOfDay>(
        std::min<int64_t>(t.hour * 3600 + t.minute * 60 + t.second, INT32_MAX));
}

LTimeOfDay TimeOfDayOf(LDateTime v) {
    if (v < 1) return 0;
    if (v == kNever) return 86400;
    return static_cast<LTimeOfDay>(FloorMod(v, kDaySeconds));
}

std::string FormatDuration(LDuration d) {
    const int64_t a = (d < 0 ? -static_cast<int64_t>(d) : d) + 5;
    return Printf("%c%lld:%.2lld:%.2lld.%.3lld", d < 0 ? '-' : ' ',
                  static_cast<long long>(a / 36000000), static_cast<long long>(a / 600000 % 60),
                  static_cast<long long>(a / 10000 % 60), static_cast<long long>(a % 10000 / 10));
}

std::string FormatDurationTenths(LDuration d) {
    const int64_t a = (d < 0 ? -static_cast<int64_t>(d) : d) + 500;
    return Printf("%c%lld:%.2lld:%.2lld.%.1lld", d < 0 ? '-' : ' ',
                  static_cast<long long>(a / 36000000), static_cast<long long>(a / 600000 % 60),
                  static_cast<long long>(a / 10000 % 60), static_cast<long long>(a % 10000 / 1000));
}

LDuration ParseDuration(std::string_view text) {
    // r only grows while reading, so saturating each step at the largest duration gives
    // exactly the capped result of the unbounded sum.
    constexpr int64_t cap = INT32_MAX;
    int64_t r = 0, c = 0, f = 10000;
    bool negative = false;
    for (const char ch : text) {
        if (ch == '-') {
            negative = true;
        } else if (ch == '.') {
            if (f == 10000) f = 1000;
        } else if (ch == ':') {
            r = std::min(r * 60, cap);
            c = 0;
        } else if (IsDigit(ch)) {
            const int64_t d = ch - '0';
            if (f < 10000) {
                r = std::min(r + d * f, cap);
                f /= 10;
            } else {
                r = std::min(r + 9 * c + d * 10000, cap);
                c = std::min(10 * c + d * 10000, cap);
            }
        }
    }
    return static_cast<LDuration>(negative ? -r : r);
}
