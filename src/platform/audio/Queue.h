// The buffer queue both stream kinds share: a caller's headers linked in order, with the
// prepared, queued and done flags the owner polls.
#pragma once

#include "platform/audio/Audio.h"

namespace platform::audio {

// Marks h done and out of the queue, published to the owner polling its flags.
void MarkDone(WaveHeader* h);
Result PrepareHeader(WaveHeader& h, bool closed);
Result UnprepareHeader(WaveHeader& h);
// Whether h may be queued now: prepared, not queued already, stream open.
Result CheckQueueable(const WaveHeader& h, bool closed);
// Puts h at the end of a queue, marked queued and not done.
void AppendToQueue(WaveHeader& h, WaveHeader*& head, WaveHeader*& tail);

} // namespace platform::audio
