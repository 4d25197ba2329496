// Wave headers with their own sample memory, for the device layer's tests.
#pragma once

#include "platform/audio/Audio.h"

#include <cstdint>
#include <memory>
#include <vector>

// Headers point into data, so its vectors must not be resized afterwards. Each header is allocated
// separately and keeps its address while h grows, which Index relies on.
struct WaveBuffers {
    WaveBuffers(int count, int frames, int channels)
        : data(count, std::vector<int16_t>(static_cast<size_t>(frames) * channels)) {
        for (int i = 0; i < count; ++i) {
            h.push_back(std::make_unique<platform::audio::WaveHeader>());
            h[i]->data = reinterpret_cast<char*>(data[i].data());
            // In bytes: 100 stereo frames are 200 samples, so 400.
            h[i]->length = static_cast<uint32_t>(data[i].size() * 2);
        }
    }
    platform::audio::WaveHeader& operator[](int i) { return *h[i]; }
    bool AllDone() const {
        for (auto& x : h)
            if (!x->Done()) return false;
        return true;
    }
    // Finds a header by address, giving -1 for one from elsewhere.
    int Index(const platform::audio::WaveHeader* p) const {
        for (size_t i = 0; i < h.size(); ++i)
            if (h[i].get() == p) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::vector<int16_t>> data;
    std::vector<std::unique_ptr<platform::audio::WaveHeader>> h;
};
