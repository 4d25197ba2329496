#include "platform/audio/AlsaWait.h"

#ifdef KELVORA_HAVE_ALSA

#include <alsa/asoundlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform::audio {

AlsaWait::AlsaWait(snd_pcm_t* pcm) : pcm_(pcm), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    const int n = snd_pcm_poll_descriptors_count(pcm_);
    if (n <= 0 || wake_ < 0) return;
    fds_.resize(static_cast<size_t>(n) + 1);
    if (snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(n)) != n)
        fds_.clear();
    else
        fds_[static_cast<size_t>(n)] = {wake_, POLLIN, 0};
}

AlsaWait::~AlsaWait() {
    if (wake_ >= 0) close(wake_);
}

void AlsaWait::Ring() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

void AlsaWait::Drain() {
    uint64_t v = 0;
    if (wake_ >= 0) (void)!read(wake_, &v, sizeof v);
}

int AlsaWait::Wait(int ms) {
    // Without descriptors of its own to poll the ring cannot cut the wait short: a short one
    // keeps an Interrupt prompt.
    if (fds_.empty()) return snd_pcm_wait(pcm_, std::min(ms, 50));
    for (auto& f : fds_)
        f.revents = 0;
    const int e = poll(fds_.data(), fds_.size(), ms);
    if (e < 0) return errno == EINTR ? 0 : -errno;
    if (e == 0) return 0;
    if (fds_.back().revents) {
        Drain(); // the caller's own flag says whether the ring still counts
        return 0;
    }
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), static_cast<unsigned>(fds_.size() - 1),
                                         &revents) < 0)
        return -ENODEV;
    if (revents & (POLLERR | POLLNVAL)) { // what the device is in; anything else shows at the call
        switch (snd_pcm_state(pcm_)) {
        case SND_PCM_STATE_XRUN:
            return -EPIPE;
        case SND_PCM_STATE_SUSPENDED:
            return -ESTRPIPE;
        case SND_PCM_STATE_DISCONNECTED:
            return -ENODEV;
        default:
            break;
        }
    }
    return 1;
}

} // namespace platform::audio

#endif
