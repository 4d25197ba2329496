// The station's clock in local wall-clock seconds with no time zone: the local calendar fields
// taken as if they were UTC. When KELVORA_CLOCK holds a stored date-time text at start, a
// virtual clock starts there and runs at real pace; setting the clock then moves only it.
#pragma once

#include <cstdint>

namespace platform {

int64_t LocalNow();           // whole seconds
int64_t LocalNowMs();         // milliseconds, same base
// Sets the local clock to the given seconds. Virtual clock: always succeeds. System clock:
// needs the right to set the time; false when refused.
bool SetLocalNow(int64_t seconds);
bool ClockIsVirtual();
// Tests: switch to (or move) a virtual clock at the given seconds; it runs at real pace unless
// frozen, in which case it moves only by SetLocalNow/AdvanceVirtualClock.
void UseVirtualClock(int64_t seconds, bool frozen);
void AdvanceVirtualClockMs(int64_t ms);

} // namespace platform
