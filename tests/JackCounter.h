// A JACK client of the test's own that plays a frame counter on two output ports: a capture
// device connected to them records, in each frame, the number of that frame (low 16 bits on
// the first channel, the next 16 on the second), so a test sees every frame lost or repeated.
#pragma once

#ifdef KELVORA_TEST_JACK
#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>

class JackCounter {
public:
    // Ports "<name>:out_1" and "<name>:out_2" on the server JACK_DEFAULT_SERVER names.
    explicit JackCounter(const std::string& name) {
        jack_status_t status;
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_) return;
        for (int c = 0; c < 2; ++c)
            ports_[c] = jack_port_register(client_, ("out_" + std::to_string(c + 1)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &JackCounter::Process, this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~JackCounter() {
        if (client_) jack_client_close(client_);
    }
    JackCounter(const JackCounter&) = delete;
    JackCounter& operator=(const JackCounter&) = delete;

    bool Up() const { return client_ != nullptr; }

    // The frame number a captured stereo frame carries.
    static int64_t FrameOf(const int16_t* frame) {
        return int64_t(uint16_t(frame[0])) | int64_t(uint16_t(frame[1])) << 16;
    }

private:
    static int Process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<JackCounter*>(arg);
        auto* lo = static_cast<float*>(jack_port_get_buffer(self->ports_[0], n));
        auto* hi = static_cast<float*>(jack_port_get_buffer(self->ports_[1], n));
        int64_t f = self->next_.load();
        for (jack_nframes_t i = 0; i < n; ++i, ++f) {
            // Sample values k / 32768 pass a float path and back to 16 bits exactly.
            lo[i] = float(int16_t(uint16_t(f))) / 32768.0f;
            hi[i] = float(int16_t(uint16_t(f >> 16))) / 32768.0f;
        }
        self->next_.store(f);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {};
    std::atomic<int64_t> next_{0};
};
#endif
