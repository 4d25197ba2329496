// A JACK client of a benchmark's own whose two inputs the device under test plays into. Each
// cycle's left and right frames go to the benchmark's callback (JACK's real-time thread: no
// locks, no allocation) with the JACK time of the first frame and of the next cycle, in us.
#pragma once

#include <jack/jack.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class JackProbe {
public:
    using Cycle = std::function<void(const float* left, const float* right, jack_nframes_t n,
                                     int64_t startUs, int64_t nextUs)>;

    JackProbe(const std::string& name, Cycle cycle) : cycle_(std::move(cycle)) {
        jack_status_t status;
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_) return;
        for (const char* port : {"in_1", "in_2"})
            ports_.push_back(
                jack_port_register(client_, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        jack_set_process_callback(client_, &JackProbe::Process, this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~JackProbe() {
        if (client_) jack_client_close(client_);
    }
    JackProbe(const JackProbe&) = delete;
    JackProbe& operator=(const JackProbe&) = delete;

    bool Up() const { return client_ != nullptr; }

    // Wall-clock microseconds (CLOCK_REALTIME) minus JACK's at the same moment, the closest
    // of a few readings.
    static int64_t WallMinusJack() {
        int64_t best = 0, spread = INT64_MAX;
        for (int i = 0; i < 20; ++i) {
            const int64_t a = WallUs(), j = int64_t(jack_get_time()), b = WallUs();
            if (b - a < spread) {
                spread = b - a;
                best = (a + b) / 2 - j;
            }
        }
        return best;
    }
    static int64_t WallUs() {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

private:
    static int Process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<JackProbe*>(arg);
        jack_nframes_t frames = 0;
        jack_time_t usecs = 0, next = 0;
        float period = 0;
        if (jack_get_cycle_times(self->client_, &frames, &usecs, &next, &period) != 0) return 0;
        self->cycle_(static_cast<const float*>(jack_port_get_buffer(self->ports_[0], n)),
                     static_cast<const float*>(jack_port_get_buffer(self->ports_[1], n)), n,
                     int64_t(usecs), int64_t(next));
        return 0;
    }

    Cycle cycle_;
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
};
