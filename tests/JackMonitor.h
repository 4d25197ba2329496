// A JACK client of the test's own that records what reaches its input ports: a device whose
// playback ports name them lets a test hear exactly what a player put out, frame by frame.
#pragma once

#ifdef KELVORA_TEST_JACK
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

class JackMonitor {
public:
    // Ports "<name>:in_1" .. "<name>:in_<channels>" on the server JACK_DEFAULT_SERVER names.
    JackMonitor(const std::string& name, int channels, int64_t maxFrames)
        : channels_(channels), maxFrames_(maxFrames),
          frames_(static_cast<size_t>(maxFrames) * channels) {
        jack_status_t status;
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_) return;
        for (int c = 0; c < channels; ++c)
            ports_.push_back(jack_port_register(client_, ("in_" + std::to_string(c + 1)).c_str(),
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        jack_set_process_callback(client_, &JackMonitor::Process, this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~JackMonitor() {
        if (client_) jack_client_close(client_);
    }
    JackMonitor(const JackMonitor&) = delete;
    JackMonitor& operator=(const JackMonitor&) = delete;

    bool Up() const { return client_ != nullptr; }
    int Rate() const { return client_ ? static_cast<int>(jack_get_sample_rate(client_)) : 0; }
    // Ports of other clients connected to the first input (a device that has it open).
    int Connections() const { return client_ ? jack_port_connected(ports_[0]) : 0; }

    // Records from now on, from the start of the buffer.
    void Start() {
        recording_.store(false);
        at_.store(0);
        firstUs_.store(-1);
        recording_.store(true);
    }
    // JACK's clock (us, as jack_get_time) now, and at the first frame recorded since Start
    // (-1: none yet).
    int64_t JackNowUs() const { return client_ ? int64_t(jack_get_time()) : -1; }
    int64_t FirstFrameUs() const { return firstUs_.load(); }
    // Frames recorded since Start, so far: where the ports are now, to within a cycle.
    int64_t Frames() const { return at_.load(); }
    // What was recorded since Start, interleaved, as 16-bit samples.
    std::vector<int16_t> Stop() {
        recording_.store(false);
        const int64_t n = at_.load();
        return {frames_.begin(), frames_.begin() + n * channels_};
    }

private:
    static int Process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<JackMonitor*>(arg);
        if (!self->recording_.load()) return 0;
        const int64_t at = self->at_.load();
        if (at == 0) {
            jack_nframes_t frames = 0;
            jack_time_t now = 0, next = 0;
            float periodUs = 0;
            if (jack_get_cycle_times(self->client_, &frames, &now, &next, &periodUs) == 0)
                self->firstUs_.store(int64_t(now));
        }
        const int64_t take = std::min<int64_t>(n, self->maxFrames_ - at);
        for (int c = 0; c < self->channels_; ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports_[c], n));
            for (int64_t i = 0; i < take; ++i)
                self->frames_[(at + i) * self->channels_ + c] =
                    static_cast<int16_t>(std::clamp(std::lrint(in[i] * 32768.0f), -32768L, 32767L));
        }
        self->at_.store(at + take);
        return 0;
    }

    const int channels_;
    const int64_t maxFrames_;
    std::vector<int16_t> frames_;
    std::vector<jack_port_t*> ports_;
    jack_client_t* client_ = nullptr;
    std::atomic<bool> recording_{false};
    std::atomic<int64_t> at_{0};
    std::atomic<int64_t> firstUs_{-1};
};
#endif
