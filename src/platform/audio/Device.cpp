/*
 * A timed sleep that an interrupt, left set until Clear, ends early.
 */
#include "platform/audio/Device.h"

namespace platform::audio {

bool DeviceWait::Sleep(int64_t us) {
    std::unique_lock<std::mutex> lk(lock_);
    return !wake_.wait_for(lk, std::chrono::microseconds(us),
                           [this] { return interrupted_.load(); });
}

void DeviceWait::Interrupt() {
    {
        // Without the lock, Sleep could miss the notify between its test and wait.
        std::lock_guard<std::mutex> hold(lock_);
        interrupted_.store(true);
    }
    wake_.notify_all();
}

} // namespace platform::audio
