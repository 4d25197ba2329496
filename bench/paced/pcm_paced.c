// An ALSA PCM that behaves like a sound card with nothing plugged in: it takes frames at the
// real rate and drops them, waking its waiters once a period as a card's interrupt does, and
// under-runs when it is not fed in time. The player benchmarks play to it so that a play costs
// what it costs at real time (every wake-up of every thread over the play's whole length), not
// what a device that swallows a minute in a few milliseconds lets through.
//
// asound.conf:  pcm_type.paced { lib "/path/to/libasound_module_pcm_paced.so" }
//               pcm.name { type paced }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int timer;
    struct timespec start;
    int running;
    uint64_t played; // frames the card's clock has passed, at most written
} paced_t;

static uint64_t ElapsedFrames(const paced_t* p) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns =
        (int64_t)(now.tv_sec - p->start.tv_sec) * 1000000000LL + (now.tv_nsec - p->start.tv_nsec);
    return ns <= 0 ? 0 : (uint64_t)(ns / 1000) * p->io.rate / 1000000u;
}

static int Arm(paced_t* p, int on) {
    struct itimerspec t;
    memset(&t, 0, sizeof t);
    if (on) {
        const uint64_t ns = (uint64_t)p->io.period_size * 1000000000u / p->io.rate;
        t.it_interval.tv_sec = (time_t)(ns / 1000000000u);
        t.it_interval.tv_nsec = (long)(ns % 1000000000u);
        t.it_value = t.it_interval;
    }
    return timerfd_settime(p->timer, 0, &t, NULL) < 0 ? -errno : 0;
}

static int PacedStart(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &p->start); // what was queued plays from now on
    p->running = 1;
    return Arm(p, 1);
}

static int PacedStop(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    p->running = 0;
    return Arm(p, 0);
}

static snd_pcm_sframes_t PacedPointer(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    if (p->running) {
        // Frames written since the prepare: the caller's copy into the card's buffer (the
        // pseudo-mmap buffer of ioplug) is the only copy, as a card's DMA buffer would have it.
        const uint64_t written = io->appl_ptr;
        uint64_t e = ElapsedFrames(p);
        if (e > written) {
            if (io->state != SND_PCM_STATE_DRAINING) return -EPIPE;
            e = written;
        }
        if (e > p->played) p->played = e;
    }
    return (snd_pcm_sframes_t)(p->played % io->buffer_size);
}

static int PacedPrepare(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    p->played = 0;
    p->running = 0;
    return Arm(p, 0);
}

static int PacedPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                            unsigned short* revents) {
    paced_t* p = io->private_data;
    (void)nfds;
    *revents = 0;
    if (pfd[0].revents & POLLIN) {
        uint64_t ticks;
        if (read(p->timer, &ticks, sizeof ticks) < 0) { /* another waiter took the tick */
        }
        *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    }
    return 0;
}

static int PacedClose(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    close(p->timer);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = PacedStart,
    .stop = PacedStop,
    .pointer = PacedPointer,
    .close = PacedClose,
    .prepare = PacedPrepare,
    .poll_revents = PacedPollRevents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(paced) {
    (void)root;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    paced_t* p = calloc(1, sizeof *p);
    if (!p) return -ENOMEM;
    p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timer < 0) {
        free(p);
        return -errno;
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "paced: drops frames at the real rate";
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 1;
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        close(p->timer);
        free(p);
        return err;
    }
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                          SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256,
                                               1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 512,
                                               4 << 20)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(paced);
