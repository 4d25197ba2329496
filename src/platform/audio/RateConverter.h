#pragma once

#include <cstdint>

struct SwrContext;

namespace platform::audio {

// Interleaved 16-bit rate conversion between fixed rates (libswresample).
class RateConverter {
public:
    RateConverter() = default;
    ~RateConverter();
    bool Init(int channels, int inRate, int outRate);
    // Most frames that Convert may return for inFrames.
    int MaxOut(int inFrames) const;
    int Convert(const int16_t* in, int inFrames, int16_t* out, int outCapacity);
    int Flush(int16_t* out, int outCapacity); // the delayed tail; ready for more afterwards
    bool Active() const { return swr_ != nullptr; }

private:
    SwrContext* swr_ = nullptr;
    int channels_ = 0, inRate_ = 0, outRate_ = 0;
};

} // namespace platform::audio
