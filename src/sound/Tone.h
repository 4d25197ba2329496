// The calibration tone: a table oscillator with linear interpolation, mono.
#pragma once

#include "sound/SoundStream.h"

#include <cstdint>
#include <memory>

struct LSSToneParams {
    int32_t sampleRate;
    int32_t frequency; // Hz
    uint32_t waveform; // 0 = sine, the only one
    int8_t level;      // dB
    int32_t duration;  // 1/10000 s
};

// Keeps sounding at any position; consumers stop when the position reaches the length.
class LSSTone : public LSoundSourceBase {
public:
    explicit LSSTone(const LSSToneParams& params);

    void Read(int32_t* buffer, int frames) override;
    void Seek(int64_t frame) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }

    static constexpr int tableSize = 4096;

private:
    uint32_t increment = 0;
    uint32_t phase = 0; // 27 significant bits
    std::unique_ptr<int32_t[]> table;
    int64_t position = 0;
    int64_t length = 0;
};

LSoundSource LSSCreateTone(const LSSToneParams& params);
