// Writing a mono 16-bit wave file of given samples through the station's own sink, for the
// end-to-end tests' recordings folders.
#pragma once

#include "sound/WaveFile.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

inline void WriteWave(const std::string& path, const std::vector<int16_t>& mono, int32_t rate) {
    LSoundSink sink = LSNKCreatePCMFile(path, rate, 1, 16, 0);
    std::vector<int32_t> block(4096);
    for (size_t at = 0; at < mono.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, mono.size() - at);
        for (size_t i = 0; i < n; ++i)
            block[i] = int32_t(mono[at + i]) * 16;
        sink->Write(block.data(), int(n));
    }
}
