// Every date, time and duration parser on arbitrary text, then every formatter on what they
// produce, with the round trips the stored forms promise.
#include "config/DateTimeText.h"
#include "platform/clock/Clock.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr LDateTime k2070 = 3155760000; // 2070-01-01 00:00:00, where two-digit years end

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void FormatAll(LDateTime v) {
    (void)FormatStoredDate(v);
    (void)FormatShownDate(v);
    (void)FormatTimeOfDate(v);
    (void)TimeOfDayOf(v);
    (void)FieldsOfDateTime(v);
    (void)WeekdayOf(v);
    if (v == kNever || (v >= 0 && v < k2070)) {
        LDateTime back = -1;
        ParseStoredDate(FormatStoredDate(v), back);
        Check(back == v);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        platform::UseVirtualClock(1781786400, true);
        return true;
    }();
    (void)once;

    // An optional head picks the starting value of the parsers that keep fields of it.
    LDateTime start = 1781786400;
    if (size >= 9 && data[0] == 0xFF) {
        std::memcpy(&start, data + 1, sizeof start);
        data += 9;
        size -= 9;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    LDateTime stored = start;
    ParseStoredDate(text, stored);
    FormatAll(stored);

    for (int order = 0; order <= 2; ++order) {
        SetLocaleDateOrderForTest(order);
        LDateTime shown = start;
        ParseShownDate(text, shown);
        FormatAll(shown);
        LDateTime timed = shown;
        ParseTimeOfDate(text, timed);
        FormatAll(timed);
    }
    LDateTime timed = start;
    ParseTimeOfDate(text, timed);
    FormatAll(timed);

    const LTimeOfDay tod = ParseTimeOfDay(text);
    if (tod >= 0) Check(ParseTimeOfDay(FormatTimeOfDay(tod)) == tod);

    const LDuration d = ParseDuration(text);
    (void)FormatDurationTenths(d);
    // The stored form keeps milliseconds, rounded half up, and saturates like the parser.
    const int64_t magnitude = d < 0 ? -int64_t{d} : int64_t{d};
    int64_t expected = (magnitude + 5) / 10 * 10;
    if (expected > INT32_MAX) expected = INT32_MAX;
    Check(ParseDuration(FormatDuration(d)) == (d < 0 ? -expected : expected));
    return 0;
}
