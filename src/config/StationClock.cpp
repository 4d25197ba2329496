#include "config/StationClock.h"

#include "config/DateTimeText.h"
#include "platform/clock/Clock.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

bool InitStationClockFromEnvironment() {
    const char* env = std::getenv("KELVORA_CLOCK");
    if (!env) return false;
    const std::string_view text(env);
    // The stored parser reads any text as some date; without a digit it was not meant as one.
    if (std::none_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    LDateTime start = -1;
    ParseStoredDate(text, start);
    if (start < 1 || start == kNever) return false;
    platform::UseVirtualClock(start, false);
    return true;
}
