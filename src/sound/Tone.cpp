/*
 * Produces a mono sine by stepping a 27-bit phase through a one-cycle table built in the
 * constructor. Read and Seek share phase and position, and Seek computes the phase that reading up
 * to that frame would have reached. A tone that failed to build still counts frames, but reads as
 * silence.
 */
#include "sound/Tone.h"

#include "sound/Decibels.h"

#include <cmath>
#include <new>
#include <numbers>

namespace {

// 92682 / 2^24 in single precision: a 0 dB tone has RMS 92682.
constexpr float rmsFactor = 0.005524277687072754f;

} // namespace

LSSTone::LSSTone(const LSSToneParams& p) : LSoundSourceBase(p.sampleRate, 1, 0) {
    const double amplitude = LDB::tables.amplitude[p.level];
    const double a = amplitude * double(rmsFactor);
    peak = int32_t(amplitude * 1.8 * double(rmsFactor));

    const int64_t rate = sampleRate;
    length = int64_t(p.duration / 10000) * rate + (int64_t(p.duration % 10000) * rate) / 10000;
    // One cycle is 2^27 phase units, rounded to nearest: 1000 Hz at 48000 gives 2796203.
    increment = uint32_t(int64_t(double(p.frequency) / double(rate) * 134217728.0 + 0.5));

    if (p.waveform != 0) {
        SetFailed();
        return;
    }
    table.reset(new (std::nothrow) int32_t[tableSize]);
    if (!table) {
        SetFailed();
        return;
    }
    for (int i = 0; i < tableSize; ++i)
        table[i] = int32_t(std::sin(2.0 * std::numbers::pi * i / tableSize) * 1.4142 * a);
}

void LSSTone::Read(int32_t* buffer, int frames) {
    if (frames < 1) return;
    position += frames;
    if (failed()) {
        LSSilence(*this, buffer, frames);
        return;
    }
    const int32_t* t = table.get();
    uint32_t ph = phase;
    for (int k = 0; k < frames; ++k) {
        ph &= 0x7FFFFFF;
        // The top 12 bits pick the entry, the low 15 the fraction: phase 2796203 is entry 85, a
        // third of the way to 86.
        const int32_t i = int32_t(ph >> 15);
        const int32_t f = int32_t(ph & 0x7FFF);
        const int32_t t0 = t[i];
        const int32_t t1 = t[(i + 1) & 0xFFF];
        // 15 fraction bits, split so that no product overflows.
        buffer[k] = (t0 >> 15) * (32768 - f) + (((t0 & 0x7FFF) * (32768 - f)) >> 15) +
                    (t1 >> 15) * f + (((t1 & 0x7FFF) * f) >> 15);
        ph += increment;
    }
    phase = ph & 0x7FFFFFF;
}

void LSSTone::Seek(int64_t frame) {
    if (failed()) return;
    position = frame;
    // Wrapping at 2^64 leaves the low 27 bits exact.
    phase = uint32_t((uint64_t(frame) * increment) & 0x7FFFFFF);
}

LSoundSource LSSCreateTone(const LSSToneParams& params) {
    return LSoundSource(new (std::nothrow) LSSTone(params));
}
