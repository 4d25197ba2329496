// The thread that opens and closes devices. An open may block for ever (ALSA's file plugin
// opens a FIFO and waits for its other end; a plugin waits on a sound server), and PortAudio
// takes no two opens at once: so opens and closes run here, one at a time, and no caller
// waits on one longer than a deadline.
#pragma once

#include <chrono>
#include <functional>

namespace platform::audio {

// How long an open may take before its device counts as failed.
constexpr auto kOpenDeadline = std::chrono::seconds(3);

class DeviceThread {
public:
    // Runs call on the device thread and waits for it up to deadline: true when it ended in
    // time. A call still waiting to start then never runs; one under way runs on, and late
    // runs after it there, to undo what it did (close what it opened). While such a call runs
    // on, Run fails at once.
    static bool Run(std::function<void()> call, std::function<void()> late,
                    std::chrono::milliseconds deadline = kOpenDeadline);
    // Runs call on the device thread, after every call handed over before it, without waiting.
    static void Post(std::function<void()> call);
};

} // namespace platform::audio
