/*
 * Checks the direct 16-bit read of a PCM wave source against the ordinary Read, whose working
 * scale is 16 times larger. One generated stereo file is opened twice, and both sources seek and
 * read the same ranges, inside and outside the data, so that samples and positions can be
 * compared. Files of other widths must make Read16 return false, with buffer and position
 * unchanged.
 */
#include "WaveBytes.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wavebytes;

namespace {

// The 16-bit fast path must hand over exactly what the working-scale read gives.
TEST(WaveRead16, MatchesTheWorkingScaleRead) {
    TempDir dir;
    std::string samples;
    const int frames = 9000; // longer than one read of the source
    for (int i = 0; i < frames * 2; ++i) {
        // Multiplying by an odd number modulo 65536 gives all 18000 samples different values, so a
        // shifted or repeated stretch shows up.
        const int v = (i * 7919) % 65536 - 32768;
        samples += U16(uint32_t(v) & 0xFFFF);
    }
    samples += "x"; // half a frame at the end counts for nothing
    const std::string file = dir.Write(
        "s.wav", Riff(Chunk("fmt ", FormatBody(1, 2, 8000, 16)) + Chunk("data", samples)));

    struct Case {
        const char* name;
        int64_t from;
        int count;
    } cases[] = {
        {"start", 0, 100},
        {"before the start", -3, 5},
        {"wholly before", -50, 20},
        {"across the end", frames - 4, 10},
        {"past the end", frames + 5, 8},
        {"more than one read", 0, 8192 + 900},
        {"nothing", 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LSoundSource a = LSRCOpenWaveFile(file), b = LSRCOpenWaveFile(file);
        auto* fast = dynamic_cast<LSRCPCMFileBase*>(b.get());
        ASSERT_TRUE(a && fast);
        a->Seek(c.from);
        fast->Seek(c.from);
        // The two extra samples start as 1 in both buffers and are compared unscaled, so a read
        // that runs past its count is noticed.
        std::vector<int32_t> work(size_t(c.count) * 2 + 2, 1);
        std::vector<int16_t> direct(size_t(c.count) * 2 + 2, 1);
        a->Read(work.data(), c.count);
        ASSERT_TRUE(fast->Read16(direct.data(), c.count));
        for (size_t i = 0; i < work.size(); ++i)
            ASSERT_EQ(work[i], i < size_t(c.count) * 2 ? direct[i] * 16 : int32_t(direct[i]))
                << "sample " << i;
        EXPECT_EQ(fast->GetPosition(), a->GetPosition());
    }
}

TEST(WaveRead16, OtherSampleSizesAreRefusedUntouched) {
    TempDir dir;
    for (uint16_t bits : {8, 24, 32}) {
        SCOPED_TRACE(bits);
        const std::string bytes(size_t(bits / 8) * 4, '\x11');
        LSoundSource s = LSRCOpenWaveFile(dir.Write(
            "o.wav", Riff(Chunk("fmt ", FormatBody(1, 1, 8000, bits)) + Chunk("data", bytes))));
        auto* pcm = dynamic_cast<LSRCPCMFileBase*>(s.get());
        ASSERT_TRUE(pcm);
        int16_t out[4] = {5, 5, 5, 5};
        EXPECT_FALSE(pcm->Read16(out, 4));
        EXPECT_EQ(out[0], 5);
        EXPECT_EQ(pcm->GetPosition(), 0);
    }
}

} // namespace
