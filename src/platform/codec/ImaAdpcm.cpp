#include "platform/codec/ImaAdpcm.h"

#include <algorithm>

namespace platform {

namespace {

constexpr int16_t kStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr int8_t kIndexMove[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

struct Channel {
    int predictor;
    int index;

    int16_t Step(unsigned code) {
        const int step = kStep[index];
        // The standard's form: the shifted parts of the step, added bit by bit; its rounding
        // is what every wave-file decoder of the format reproduces.
        int diff = step >> 3;
        if (code & 4) diff += step;
        if (code & 2) diff += step >> 1;
        if (code & 1) diff += step >> 2;
        predictor =
            code & 8 ? std::max(predictor - diff, -32768) : std::min(predictor + diff, 32767);
        index = std::clamp(index + kIndexMove[code & 7], 0, 88);
        return int16_t(predictor);
    }
};

} // namespace

int ImaBlockFrames(size_t blockBytes, int channels) {
    const size_t header = 4 * size_t(channels);
    if (channels < 1 || blockBytes < header) return 0;
    // After the headers, each channel has 4 bytes (8 samples) in turn.
    return int((blockBytes - header) / header * 8 + 1);
}

int ImaDecodeBlock(const uint8_t* block, size_t size, int channels, int16_t* out) {
    const int frames = ImaBlockFrames(size, channels);
    if (frames == 0) return 0;
    const size_t ch = size_t(channels);
    const uint8_t* groups = block + 4 * ch;
    for (size_t c = 0; c < ch; ++c) {
        const uint8_t* h = block + 4 * c;
        // An index beyond the table is damage: it starts from the smallest step.
        Channel s{int16_t(h[0] | h[1] << 8), h[2] <= 88 ? h[2] : 0};
        int16_t* o = out + c;
        o[0] = int16_t(s.predictor);
        o += ch;
        const uint8_t* g = groups + 4 * c;
        for (int n = 1; n < frames; n += 8, g += 4 * ch)
            for (int i = 0; i < 4; ++i) {
                o[0] = s.Step(g[i] & 0x0F);
                o[ch] = s.Step(g[i] >> 4);
                o += 2 * ch;
            }
    }
    return frames;
}

} // namespace platform
