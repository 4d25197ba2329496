/*
 * Converts linear peaks and mean squares to whole decibels, and gives each level record its own
 * heap array. Both level functions catch zero first, since its logarithm is minus infinity, then
 * share one rounding and clamping step. The amplitude table is filled once, by its constructor.
 */
#include "sound/Decibels.h"

#include <cmath>
#include <cstring>
#include <utility>

LDBMC::LDBMC(int count_) {
    SetCount(count_);
}

LDBMC::LDBMC(const LDBMC& other) : LDBMC(other.count) {
    if (count) std::memcpy(values, other.values, count);
}

LDBMC::LDBMC(LDBMC&& other) noexcept
    : values(std::exchange(other.values, nullptr)), count(std::exchange(other.count, 0)) {}

LDBMC& LDBMC::operator=(const LDBMC& other) {
    if (this == &other) return *this;
    if (count != other.count) SetCount(other.count);
    if (count) std::memcpy(values, other.values, count);
    return *this;
}

// The old array passes to other, whose destructor frees it.
LDBMC& LDBMC::operator=(LDBMC&& other) noexcept {
    std::swap(values, other.values);
    std::swap(count, other.count);
    return *this;
}

LDBMC::~LDBMC() {
    delete[] values;
}

// Counts clamp to the uint8_t range, so 300 gives 255; at 0 values stays null.
void LDBMC::SetCount(int count_) {
    delete[] values;
    values = nullptr;
    count = uint8_t(count_ < 0 ? 0 : count_ > 255 ? 255 : count_);
    if (count) {
        values = new int8_t[count];
        std::memset(values, LDB::silence, count);
    }
}

namespace LDB {

tables_class::tables_class() : amplitude(entries + 128) {
    entries[0] = entries[1] = 0;
    for (int i = -126; i <= 127; ++i) {
        double v = 16777216.0 * std::pow(10.0, i * 0.05) + 0.5;
        // Saturates from i = 43, where the factor of about 141 exceeds 2^31 / 2^24 = 128.
        entries[i + 128] = v >= 2147483647.0 ? 0x7FFFFFFF : int32_t(v);
    }
}

const tables_class tables;

namespace {

// Rounds to nearest: a peak of 65536 gives -6.02, then -6.52, truncated to -6.
int8_t RoundLevel(double v, bool atOrAbove) {
    v += atOrAbove ? 0.5 : -0.5;
    double t = std::trunc(v);
    if (t < -127) return -127;
    if (t > 127) return 127;
    return int8_t(t);
}

} // namespace

int8_t PeakLevel(int64_t peak) {
    if (peak <= 0) return silence;
    return RoundLevel(20.0 * std::log10(double(peak) / peakReference), peak >= peakReference);
}

int8_t MeanSquareLevel(uint32_t meanSquare) {
    if (meanSquare == 0) return silence;
    // 10 rather than 20, because the input is already squared.
    return RoundLevel(10.0 * std::log10(double(meanSquare) / meanSquareReference),
                      meanSquare >= meanSquareReference);
}

} // namespace LDB
