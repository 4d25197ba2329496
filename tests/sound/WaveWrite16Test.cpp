/*
 * Feeds the same pseudo-random 16-bit samples to two wave file sinks, one through Write16 and one
 * through Write after scaling each sample by 16, and compares the files byte for byte. Both sinks
 * must be destroyed before the comparison, so they live in an inner block. Widths that Write16
 * refuses must leave a file with nothing but its header. A second test covers a sink whose file
 * could not be opened.
 */
#include "WaveBytes.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wavebytes;

namespace {

class WaveWrite16 : public ::testing::Test {
protected:
    TempDir dir;
};

std::vector<int16_t> Noise(size_t samples) {
    std::vector<int16_t> v(samples);
    uint32_t seed = 7;
    for (size_t i = 0; i < samples; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = int16_t(seed >> 16);
    }
    // Both ends of the 16-bit range are forced in, so samples must be at least 2. Scaled by 16
    // they become -524288 and 524272.
    v[0] = -32768;
    v[1] = 32767;
    return v;
}

// 16-bit frames taken as they are give the very file that Write gives for the same frames in
// the working scale; other widths refuse them and write nothing.
TEST_F(WaveWrite16, SameFileAsTheWorkingScaleOrRefused) {
    struct Case {
        int bits, channels;
        bool takes;
    };
    const Case cases[] = {
        {16, 2, true}, {12, 1, true}, {16, 3, true}, {8, 2, false}, {24, 2, false}};
    const int blocks[] = {1, 4800, LSMaxFrames + 5, 333};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits * 10 + c.channels);
        const std::string direct = dir.Path("direct.wav"), scaled = dir.Path("scaled.wav");
        size_t total = 0;
        for (int b : blocks)
            total += size_t(b) * c.channels;
        const std::vector<int16_t> in = Noise(total);
        {
            LSoundSink a = LSNKCreatePCMFile(direct, 48000, c.channels, c.bits, 0);
            LSoundSink b = LSNKCreatePCMFile(scaled, 48000, c.channels, c.bits, 0);
            auto* pcm = dynamic_cast<LSNKPCMFileBase*>(a.get());
            ASSERT_TRUE(pcm);
            // Zero frames with a null pointer still answers whether the width is taken.
            EXPECT_EQ(pcm->Write16(nullptr, 0), c.takes);
            size_t at = 0;
            for (int n : blocks) {
                EXPECT_EQ(pcm->Write16(in.data() + at, n), c.takes);
                std::vector<int32_t> work(size_t(n) * c.channels);
                for (size_t i = 0; i < work.size(); ++i)
                    work[i] = int32_t(in[at + i]) * 16;
                b->Write(work.data(), n);
                at += work.size();
            }
            EXPECT_EQ(a->length, c.takes ? b->length : 0);
        }
        if (c.takes)
            EXPECT_EQ(ReadWhole(direct), ReadWhole(scaled));
        else
            EXPECT_EQ(ReadWhole(direct).size(), size_t(LWaveHeaderBytes));
    }
}

TEST_F(WaveWrite16, AFailedFileStillCountsTheFrames) {
    LSoundSink sink = LSNKCreatePCMFile(dir.Path("no/such/dir.wav"), 48000, 2, 16, 0);
    ASSERT_TRUE(sink->failed());
    const std::vector<int16_t> in = Noise(200);
    // The width is accepted, so the result is true even though no file is open.
    EXPECT_TRUE(dynamic_cast<LSNKPCMFileBase*>(sink.get())->Write16(in.data(), 100));
    EXPECT_EQ(sink->length, 100);
}

} // namespace
