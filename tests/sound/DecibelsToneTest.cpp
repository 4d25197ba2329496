/*
 * Pins exact figures for the decibel conversions and the test tone, so that a change of scale,
 * rounding or limits shows. Amplitude factors take 2^24 as 0 dB, while peaks and mean squares each
 * have a 0 dB point of their own. The tone tests create a source from parameters, read samples
 * from it and pass them through the peak and mean-square measures to the level functions, which
 * ties both halves together. Reads advance the tone's position, so the order of Read and Seek
 * matters.
 */
#include "sound/Decibels.h"
#include "sound/Tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(DecibelTable, AmplitudesAtKnownLevels) {
    // The level itself is the index, negative ones included. Level -20 gives 2^24 / 10 =
    // 1677721.6, stored as 1677722. At -127 the formula would still give about 7, but the entry is
    // 0: the bottom levels mean silence. From 43 up the factor exceeds 32 bits and stays at the
    // largest int32.
    const struct {
        int level;
        int32_t amplitude;
    } cases[] = {{-128, 0},        {-127, 0},        {-126, 8},     {-20, 1677722},
                 {-6, 8408526},    {0, 16777216},    {6, 33474947}, {42, 2112126356},
                 {43, 0x7FFFFFFF}, {127, 0x7FFFFFFF}};
    for (const auto& c : cases)
        EXPECT_EQ(LDB::tables.amplitude[c.level], c.amplitude) << c.level;
    for (int i = -127; i < 127; ++i)
        ASSERT_LE(LDB::tables.amplitude[i], LDB::tables.amplitude[i + 1]) << i;
}

TEST(DecibelLevels, PeakAndMeanSquareRoundAwayFromTheReference) {
    // With 131072 as 0 dB, a peak of 1 is 20 * log10(1 / 131072) = -102.35, hence -102. Zero and
    // negative peaks give -127, and 2^47, about 181 dB, is held at 127.
    const struct {
        int64_t peak;
        int level;
    } peaks[] = {{0, -127},   {1, -102},       {65536, -6},
                 {131071, 0}, {131072, 0},     {262144, 6},
                 {-3, -127},  {INT32_MAX, 84}, {int64_t(131072) << 30, 127}};
    for (const auto& c : peaks)
        EXPECT_EQ(LDB::PeakLevel(c.peak), c.level) << c.peak;
    const struct {
        uint32_t meanSquare;
        int level;
    } squares[] = {{0, -127},    {1, -69},       {838863, -10},   {8388625, 0},
                   {8388626, 0}, {83886260, 10}, {UINT32_MAX, 27}};
    for (const auto& c : squares)
        EXPECT_EQ(LDB::MeanSquareLevel(c.meanSquare), c.level) << c.meanSquare;
}

TEST(DecibelLevels, PerChannelRecordCopiesDeeply) {
    LDBMC a(3);
    for (int i = 0; i < 3; ++i)
        a.values[i] = int8_t(-10 * i);
    LDBMC b(a);
    // Starts with one value, so the assignment has to replace the storage as well as copy three
    // values.
    LDBMC c(1);
    c = a;
    a.values[0] = 99;
    for (const LDBMC* m : {&b, &c}) {
        ASSERT_EQ(m->count, 3);
        EXPECT_NE(m->values, a.values);
        EXPECT_EQ(m->values[0], 0);
        EXPECT_EQ(m->values[2], -20);
    }
    c.SetCount(0);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.values, nullptr);
    LDBMC none;
    b = none;
    EXPECT_EQ(b.count, 0);
}

struct ToneFigures {
    const char* name;
    LSSToneParams params;
    bool failed;
    int32_t peak;
    // In frames, with the duration in tenths of a millisecond: 8000 * 12345 / 10000 = 9876. The
    // six-hour case needs a product beyond 32 bits.
    int64_t length;
};

std::ostream& operator<<(std::ostream& os, const ToneFigures& f) {
    return os << f.name;
}

class ToneTest : public ::testing::TestWithParam<ToneFigures> {};

TEST_P(ToneTest, FiguresFromItsParameters) {
    const auto& want = GetParam();
    LSoundSource tone = LSSCreateTone(want.params);
    ASSERT_TRUE(tone);
    EXPECT_EQ(tone->failed(), want.failed);
    EXPECT_EQ(tone->channels, 1);
    EXPECT_EQ(tone->peak, want.peak);
    EXPECT_EQ(tone->GetLength(), want.length);
}

INSTANTIATE_TEST_SUITE_P(
    Sound, ToneTest,
    ::testing::Values(
        ToneFigures{"SixHoursAt44100", {44100, 1000, 0, 0, 216000000}, false, 166827, 952560000},
        ToneFigures{"MinusSixDecibelsAt48000", {48000, 440, 0, -6, 15000}, false, 83611, 72000},
        ToneFigures{"OddDurationAt8000", {8000, 1000, 0, 0, 12345}, false, 166827, 9876},
        ToneFigures{"NoRateFails", {0, 1000, 0, 0, 10000}, true, 166827, 44100},
        ToneFigures{"UnknownWaveformFails", {44100, 1000, 7, 0, 10000}, true, 166827, 44100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tone, ZeroDecibelToneReadsZeroOnBothMeters) {
    LSoundSource tone = LSSCreateTone({44100, 1000, 0, 0, 216000000});
    // One second holds 1000 whole cycles, so no partial cycle skews the mean below.
    std::vector<int32_t> second(44100);
    tone->Read(second.data(), 4410);
    tone->Read(second.data() + 4410, 44100 - 4410);
    EXPECT_EQ(tone->GetPosition(), 44100);
    double sum = 0;
    int32_t largest = 0;
    for (int32_t x : second) {
        sum += double(x) * x;
        largest = std::max(largest, std::abs(x));
    }
    // The wavetable's 1.4142 and the truncations leave it a little under 92682.
    EXPECT_NEAR(std::sqrt(sum / second.size()), 92682, 1.5);
    EXPECT_LE(largest, 131071);
    EXPECT_GE(largest, 131000);
    EXPECT_EQ(LDB::MeanSquareLevel(LSMeanSquareOfChannel(0, second.data(), 4410, 1)), 0);
    EXPECT_EQ(LDB::PeakLevel(LSPeak(second.data(), 4410, 1)), 0);
}

TEST(Tone, SeekContinuesThePhaseExactly) {
    LSoundSource tone = LSSCreateTone({44100, 1000, 0, 0, 10000});
    std::vector<int32_t> run(10000), after(1000);
    tone->Read(run.data(), 10000);
    for (int64_t at : {int64_t(0), int64_t(1), int64_t(4321), int64_t(9000)}) {
        tone->Seek(at);
        tone->Read(after.data(), 1000);
        EXPECT_EQ(tone->GetPosition(), at + 1000);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(after[i], run[at + i]) << at << " " << i;
    }
    // Far positions and negative ones keep sounding; the phase is formed without overflow.
    tone->Seek(int64_t(1) << 40);
    tone->Read(after.data(), 10);
    int64_t p = -44100;
    tone->Seek(p);
    tone->Read(after.data(), 10);
    std::vector<int32_t> again(10);
    tone->Seek(0); // 1000 Hz at 44100 Hz: 1000 whole cycles per second
    tone->Read(again.data(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(after[i], again[i], 64) << i;
}

} // namespace
