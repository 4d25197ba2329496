// Levels in signed decibels (-127 is silence; 0 dB is a sine peaking at 131072) and the
// per-channel level record handed to meters. Text form: LDBToText/LDBFromText in
// config/ProfileValues.h.
#pragma once

#include <cstdint>

// One level per channel of a buffer.
class LDBMC {
public:
    int8_t* values = nullptr;
    uint8_t count = 0;

    explicit LDBMC(int count = 0);
    LDBMC(const LDBMC& other);
    LDBMC(LDBMC&& other) noexcept;
    LDBMC& operator=(const LDBMC& other);
    LDBMC& operator=(LDBMC&& other) noexcept;
    ~LDBMC();

    // A fresh array of the new count (levels -127).
    void SetCount(int count);
};

namespace LDB {

constexpr int8_t silence = -127;
// Mean square (LSMeanSquareOfChannel's scale) of a 0 dB sine.
constexpr uint32_t meanSquareReference = 8388626;
// Peak of a 0 dB sine.
constexpr int32_t peakReference = 131072;

// 2^24 * 10^(i / 20) for i in -128...127 (0 at -128 and -127, saturated at 0x7FFFFFFF).
struct tables_class {
    tables_class();
    const int32_t* amplitude; // points at entry 0, valid from -128 to 127
private:
    int32_t entries[256];
};

// Built before main; read-only afterwards.
extern const tables_class tables;

int8_t PeakLevel(int64_t peak);
int8_t MeanSquareLevel(uint32_t meanSquare);

} // namespace LDB
