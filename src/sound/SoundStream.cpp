#include "sound/SoundStream.h"

#include <algorithm>
#include <climits>

namespace {

bool ChannelsValid(int channels) {
    return channels >= 1 && channels <= 255;
}

int32_t PeakStrided(const int32_t* buffer, int64_t n, int stride) {
    int32_t largest = 0;
    int32_t smallest = 0;
    if (stride == 1) {
        for (int64_t i = 0; i < n; ++i) {
            largest = std::max(largest, buffer[i]);
            smallest = std::min(smallest, buffer[i]);
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            int32_t x = buffer[i * stride];
            largest = std::max(largest, x);
            smallest = std::min(smallest, x);
        }
    }
    // -INT32_MIN does not fit; it saturates.
    return int32_t(std::min<int64_t>(std::max<int64_t>(largest, -int64_t(smallest)), INT32_MAX));
}

// The sum of squares is split into a high part (>> 13) and the low 13 bits, so that the
// quotient keeps the 8192 scale; 64-bit accumulators keep even loud buffers from wrapping.
uint32_t MeanSquareStrided(const int32_t* buffer, int64_t n, int stride) {
    if (n < 1) return 0;
    uint64_t hi = 0;
    uint64_t lo = 0;
    for (int64_t i = 0; i < n; ++i) {
        int64_t y = buffer[i * stride] >> 5;
        uint64_t sq = uint64_t(y * y);
        hi += sq >> 13;
        lo += sq & 0x1FFF;
    }
    uint64_t total = hi + (lo >> 13);
    uint64_t un = uint64_t(n);
    uint64_t whole = total / un;
    if (whole >= (uint64_t(1) << 19)) return UINT32_MAX;
    return uint32_t(whole * 8192 + ((total % un) * 8192) / un);
}

} // namespace

LSoundSourceBase::LSoundSourceBase(int32_t sampleRate_, int channels_, int32_t peak_)
    : sampleRate(sampleRate_), peak(peak_), channels(uint8_t(channels_)) {
    if (sampleRate < 1) {
        sampleRate = 44100;
        SetFailed();
    }
    if (!ChannelsValid(channels_)) {
        channels = 1;
        SetFailed();
    }
}

LSoundSinkBase::LSoundSinkBase(int32_t sampleRate_, int channels_, int32_t peak_)
    : sampleRate(sampleRate_), peak(peak_), channels(uint8_t(channels_)) {
    if (!ChannelsValid(channels_)) {
        channels = 1;
        flags |= flagFailed;
    }
}

LSoundSinkStubBase::LSoundSinkStubBase(int32_t sampleRate, int channels)
    : LSoundSinkBase(sampleRate, channels, 0x200000) {}

void LSoundSinkStubBase::Write(const int32_t* buffer, int frames) {
    (void)buffer;
    length += frames;
}

LSoundSink LSNKCreateStub(int32_t sampleRate, int channels) {
    return LSoundSink(new LSoundSinkStubBase(sampleRate, channels));
}

void LSSilence(const LSoundSource& source, int32_t* buffer, int frames) {
    if (frames < 1) return;
    size_t channels = source ? source->channels : 1;
    std::memset(buffer, 0, size_t(frames) * channels * sizeof(int32_t));
}

void LSSilence(const LSoundSourceBase& source, int32_t* buffer, int frames) {
    if (frames < 1) return;
    std::memset(buffer, 0, size_t(frames) * source.channels * sizeof(int32_t));
}

int32_t LSPeak(const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1) return 0;
    return PeakStrided(buffer, int64_t(frames) * channels, 1);
}

int32_t LSPeakOfChannel(int channel, const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1 || channel < 0 || channel >= channels) return 0;
    return PeakStrided(buffer + channel, frames, channels);
}

uint32_t LSMeanSquare(const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1) return 0;
    return MeanSquareStrided(buffer, int64_t(frames) * channels, 1);
}

uint32_t LSMeanSquareOfChannel(int channel, const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1 || channel < 0 || channel >= channels) return 0;
    return MeanSquareStrided(buffer + channel, frames, channels);
}
