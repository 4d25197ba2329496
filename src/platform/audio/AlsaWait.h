// A wait on an ALSA PCM that another thread can cut short: the device's own poll descriptors
// and an eventfd that Ring writes, so that a read or write waiting on the device is woken at
// once by a Pause, a Reset or a Close.
#pragma once

#include <poll.h>

#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace platform::audio {

class AlsaWait {
public:
    explicit AlsaWait(snd_pcm_t* pcm);
    ~AlsaWait();
    AlsaWait(const AlsaWait&) = delete;
    AlsaWait& operator=(const AlsaWait&) = delete;

    // From any thread: the Wait under way, or the next one, returns at once.
    void Ring();
    // Takes back a ring no Wait has seen.
    void Drain();
    // Sleeps until the device is ready, a Ring or ms passed: >= 0 to try the device again, or
    // what the device is in (-EPIPE, -ESTRPIPE, -ENODEV), or a failed poll's -errno. On a
    // device without poll descriptors, which a Ring cannot reach, at most 50 ms.
    int Wait(int ms);

private:
    snd_pcm_t* pcm_;
    int wake_ = -1;
    std::vector<pollfd> fds_; // the device's, then wake_; empty: snd_pcm_wait alone
};

} // namespace platform::audio
