// The station's clock in local wall-clock seconds with no time zone: the local calendar fields
// taken as if they were UTC. When KELVORA_CLOCK holds a stored date-time text at start, a
// virtual clock starts there and runs at real pace; setting the clock then moves only it.
//
// The virtual clock holds an instant, as the system clock does, and converts it through the
// process's time zone, so a daylight-saving change moves its wall-clock seconds as it moves the
// real ones. Beside it runs a virtual boot clock (CLOCK_BOOTTIME's stand-in), which a step of
// the wall clock does not move, while a stall or a suspend moves both.
#pragma once

#include <cstdint>

namespace platform {

int64_t LocalNow();   // whole seconds
int64_t LocalNowMs(); // milliseconds, same base
// The same moment as an instant: ms since the epoch, UTC (the virtual clock's own instant).
int64_t InstantNowMs();
// Time since boot, suspends included, in ms: unmoved by any setting of the clock.
int64_t BootTimeMs();
// Sets the local clock to the given seconds. Virtual clock: always succeeds. System clock:
// needs the right to set the time; false when refused.
bool SetLocalNow(int64_t seconds);
bool ClockIsVirtual();
// Tests: switch to (or move) a virtual clock at the given local wall-clock seconds (taken
// through the zone; in a repeated hour, whichever instant mktime picks) or at an instant in
// seconds since the epoch. It runs at real pace unless frozen, in which case it moves only as
// told below.
void UseVirtualClock(int64_t seconds, bool frozen);
void UseVirtualClockAtInstant(int64_t epochSeconds, bool frozen);
// Time passes (a stall, a suspend): the wall clock and the boot clock move together.
void AdvanceVirtualClockMs(int64_t ms);
// The wall clock is stepped (a time-set); the boot clock stays.
void StepVirtualClockMs(int64_t ms);

} // namespace platform
