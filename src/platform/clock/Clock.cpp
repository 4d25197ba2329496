#include "platform/clock/Clock.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace platform {
namespace {

// The virtual clock: at steady time `since` the instant was `instantMs` (ms since the epoch)
// and the boot clock `bootMs`; unless frozen both run on from there at the pace of the steady
// clock, so a jump of the system clock does not move them.
struct VirtualClock {
    std::mutex mutex;
    bool active = false;
    bool frozen = false;
    int64_t instantMs = 0;
    int64_t bootMs = 0;
    std::chrono::steady_clock::time_point since;
};

VirtualClock& Virtual() {
    static VirtualClock clock;
    return clock;
}

int64_t Run(const VirtualClock& c) {
    if (c.frozen) return 0;
    const auto run = std::chrono::steady_clock::now() - c.since;
    return std::chrono::duration_cast<std::chrono::milliseconds>(run).count();
}

// Takes the running time into the bases, so that either may be moved alone.
void Rebase(VirtualClock& c) {
    const int64_t run = Run(c);
    c.instantMs += run;
    c.bootMs += run;
    c.since = std::chrono::steady_clock::now();
}

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// timegm reads the fields as UTC whatever TZ says: local wall-clock seconds, no zone.
int64_t WallMsOfInstant(int64_t ms) {
    const int64_t secs = FloorDiv(ms, 1000);
    const time_t t = static_cast<time_t>(secs);
    std::tm local{};
    if (!localtime_r(&t, &local)) return ms;
    return int64_t(timegm(&local)) * 1000 + (ms - secs * 1000);
}

// Wall-clock fields back to an instant through the local time zone; false when there is none.
bool InstantOfWall(int64_t seconds, int64_t& instant) {
    const time_t wall = static_cast<time_t>(seconds);
    std::tm fields{};
    if (!gmtime_r(&wall, &fields)) return false;
    fields.tm_isdst = -1;
    const time_t real = mktime(&fields);
    if (real == static_cast<time_t>(-1)) {
        // -1 is also the instant 1969-12-31 23:59:59 UTC: tell it from a failure.
        std::tm back{};
        const time_t minusOne = -1;
        if (!localtime_r(&minusOne, &back) || timegm(&back) != seconds) return false;
    }
    instant = int64_t(real);
    return true;
}

int64_t SystemLocalNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallMsOfInstant(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

} // namespace

int64_t LocalNowMs() {
    VirtualClock& c = Virtual();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (c.active) return WallMsOfInstant(c.instantMs + Run(c));
    }
    return SystemLocalNowMs();
}

int64_t InstantNowMs() {
    VirtualClock& c = Virtual();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (c.active) return c.instantMs + Run(c);
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t LocalNow() {
    return FloorDiv(LocalNowMs(), 1000);
}

int64_t BootTimeMs() {
    VirtualClock& c = Virtual();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (c.active) return c.bootMs + Run(c);
    }
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SetLocalNow(int64_t seconds) {
    int64_t instant = 0;
    const bool known = InstantOfWall(seconds, instant);
    VirtualClock& c = Virtual();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (c.active) {
            // In a skipped hour of a spring-forward there is no such instant; the wall clock
            // then goes by the seconds as if the zone did not shift.
            Rebase(c);
            c.instantMs = known ? instant * 1000 : seconds * 1000;
            return true;
        }
    }
    if (!known) return false;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(instant);
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

bool ClockIsVirtual() {
    VirtualClock& c = Virtual();
    std::lock_guard<std::mutex> hold(c.mutex);
    return c.active;
}

void UseVirtualClockAtInstant(int64_t epochSeconds, bool frozen) {
    VirtualClock& c = Virtual();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (!c.active) {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        c.bootMs = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    } else {
        Rebase(c);
    }
    c.active = true;
    c.frozen = frozen;
    c.instantMs = epochSeconds * 1000;
    c.since = std::chrono::steady_clock::now();
}

void UseVirtualClock(int64_t seconds, bool frozen) {
    int64_t instant = 0;
    if (!InstantOfWall(seconds, instant)) instant = seconds;
    UseVirtualClockAtInstant(instant, frozen);
}

void AdvanceVirtualClockMs(int64_t ms) {
    VirtualClock& c = Virtual();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (!c.active) return;
    c.instantMs += ms;
    c.bootMs += ms;
}

void StepVirtualClockMs(int64_t ms) {
    VirtualClock& c = Virtual();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (c.active) c.instantMs += ms;
}

} // namespace platform
