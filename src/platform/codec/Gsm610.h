// GSM 06.10 full-rate speech as wave files carry it (format tags 0x31 and 0x32: blocks of 65
// bytes holding two 20 ms frames, bits taken from the least significant end). The decoder's
// state runs through the whole stream, so it is a plain value that a stream can keep at points
// and restart from: a seek then decodes exactly what a decode from the start gives.
#pragma once

#include <cstdint>

namespace platform {

constexpr int kGsmMsBlockBytes = 65;
constexpr int kGsmMsBlockFrames = 320;

struct Gsm610State {
    int16_t history[120] = {}; // the reconstructed short-term residual of the last 120 samples
    int16_t lar[2][8] = {};    // decoded log area ratios of this frame and the one before
    int16_t v[9] = {};         // the short-term synthesis filter
    int16_t msr = 0;           // de-emphasis
    int16_t lag = 40;          // the last valid long-term lag
    uint8_t current = 0;       // which of lar[] the next frame fills

    // One 65-byte block to 320 samples.
    void DecodeMsBlock(const uint8_t* block, int16_t* out);
};

} // namespace platform
