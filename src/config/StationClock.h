// Start-up choice of the station's clock: a virtual clock for trying schedules without
// touching the machine's time.
#pragma once

// When KELVORA_CLOCK holds a stored date-time text (e.g. "18/12/26-09:59:50"), starts the
// virtual clock there, running at real pace, and returns true. False (and the system clock
// stays) when the variable is unset or holds no point in time.
bool InitStationClockFromEnvironment();
