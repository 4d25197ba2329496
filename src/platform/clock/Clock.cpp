#include "platform/clock/Clock.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace platform {
namespace {

// The virtual clock: at steady time `since` it read `baseMs`; unless frozen it runs on from
// there at the pace of the steady clock, so a jump of the system clock does not move it.
struct VirtualClock {
    std::mutex mutex;
    bool active = false;
    bool frozen = false;
    int64_t baseMs = 0;
    std::chrono::steady_clock::time_point since;
};

VirtualClock& Virtual() {
    static VirtualClock clock;
    return clock;
}

int64_t VirtualNowMs(VirtualClock& c) {
    if (c.frozen) return c.baseMs;
    const auto run = std::chrono::steady_clock::now() - c.since;
    return c.baseMs + std::chrono::duration_cast<std::chrono::milliseconds>(run).count();
}

void MoveVirtual(VirtualClock& c, int64_t ms) {
    c.baseMs = ms;
    c.since = std::chrono::steady_clock::now();
}

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t SystemLocalNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    const time_t secs = ts.tv_sec;
    if (!localtime_r(&secs, &local)) return static_cast<int64_t>(secs) * 1000;
    // timegm reads the fields as UTC whatever TZ says: local wall-clock seconds, no zone.
    const int64_t wall = timegm(&local);
    return wall * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t LocalNowMs() {
    VirtualClock& c = Virtual();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (c.active) return VirtualNowMs(c);
    }
    return SystemLocalNowMs();
}

int64_t LocalNow() {
    return FloorDiv(LocalNowMs(), 1000);
}

bool SetLocalNow(int64_t seconds) {
    VirtualClock& c = Virtual();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (c.active) {
            MoveVirtual(c, seconds * 1000);
            return true;
        }
    }
    // Wall-clock fields back to a real instant through the local time zone.
    const time_t wall = static_cast<time_t>(seconds);
    std::tm fields{};
    if (!gmtime_r(&wall, &fields)) return false;
    fields.tm_isdst = -1;
    const time_t real = mktime(&fields);
    if (real == static_cast<time_t>(-1)) return false;
    timespec ts{};
    ts.tv_sec = real;
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

bool ClockIsVirtual() {
    VirtualClock& c = Virtual();
    std::lock_guard<std::mutex> hold(c.mutex);
    return c.active;
}

void UseVirtualClock(int64_t seconds, bool frozen) {
    VirtualClock& c = Virtual();
    std::lock_guard<std::mutex> hold(c.mutex);
    c.active = true;
    c.frozen = frozen;
    MoveVirtual(c, seconds * 1000);
}

void AdvanceVirtualClockMs(int64_t ms) {
    VirtualClock& c = Virtual();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (c.active) c.baseMs += ms;
}

} // namespace platform
