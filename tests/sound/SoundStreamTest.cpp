/*
 * Fixes the contracts of the sample formats, the counted sound handles, the stub sink, the silence
 * filler and the level meters. File samples are converted to a common working scale in which one
 * 16-bit step is 16 and the peak is 524272, and the meters take samples in that scale. Expected
 * values come either from tables worked out by hand or from slow reference loops run over the same
 * pseudo-random buffers. The seeds are constants, so a failure repeats with the same data.
 */
#include "sound/SoundStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// One file sample and its working value, checked in the directions given.
enum Direction { Both, ReadOnly, WriteOnly };
// A row is one-way where the conversion loses information: 1023 is written as the byte 0x80, but
// 0x80 reads back as 0, so that row can only be checked when writing.
struct SampleCase {
    const char* name;
    int bytes;
    std::vector<uint8_t> file;
    int32_t work;
    Direction direction;
};

template <class Fmt> int32_t Decode(const std::vector<uint8_t>& b) {
    return Fmt::ToWork(b.data());
}
template <class Fmt> std::vector<uint8_t> Encode(int32_t x) {
    std::vector<uint8_t> b(Fmt::bytes);
    Fmt::FromWork(x, b.data());
    return b;
}

// Turns a byte count known at run time into a format type. Any count other than 1, 2 or 3 is taken
// as 32-bit, and the vector must hold as many bytes as the format reads.
int32_t DecodeAny(int bytes, const std::vector<uint8_t>& b) {
    switch (bytes) {
    case 1:
        return Decode<LSFU8>(b);
    case 2:
        return Decode<LSF16>(b);
    case 3:
        return Decode<LSF24>(b);
    default:
        return Decode<LSF32>(b);
    }
}
std::vector<uint8_t> EncodeAny(int bytes, int32_t x) {
    switch (bytes) {
    case 1:
        return Encode<LSFU8>(x);
    case 2:
        return Encode<LSF16>(x);
    case 3:
        return Encode<LSF24>(x);
    default:
        return Encode<LSF32>(x);
    }
}

TEST(SampleFormat, ConvertsBothWaysAsTheTableSays) {
    // File bytes are little-endian. An 8-bit step is 2048 in the working scale, so 0xFF gives (255
    // - 128) * 2048 = 260096. The 24-bit format drops 4 bits and the 32-bit one 12. Reading
    // saturates at 524272, although writing can store up to 524287 in 32 bits, which is why that
    // value does not come back unchanged.
    const SampleCase cases[] = {
        {"u8 top", 1, {0xFF}, 260096, Both},
        {"u8 bottom", 1, {0x00}, -262144, Both},
        {"u8 silence", 1, {0x80}, 0, Both},
        {"u8 just below half a step", 1, {0x80}, 1023, WriteOnly},
        {"u8 half a step rounds up", 1, {0x81}, 1024, WriteOnly},
        {"s16 bottom", 2, {0x00, 0x80}, -524288, Both},
        {"s16 top", 2, {0xFF, 0x7F}, 524272, Both},
        {"s16 seven rounds down", 2, {0x00, 0x00}, 7, WriteOnly},
        {"s16 eight rounds up", 2, {0x01, 0x00}, 8, WriteOnly},
        {"s16 minus one", 2, {0xFF, 0xFF}, -16, Both},
        {"s24 top saturates at the peak", 3, {0xFF, 0xFF, 0x7F}, 524272, ReadOnly},
        {"s24 just below the top saturates", 3, {0x7F, 0xFF, 0x7F}, 524272, ReadOnly},
        {"s24 bottom", 3, {0x00, 0x00, 0x80}, -524288, Both},
        {"s24 one step", 3, {0x10, 0x00, 0x00}, 1, Both},
        {"s32 top saturates without overflow", 4, {0xFF, 0xFF, 0xFF, 0x7F}, 524272, ReadOnly},
        {"s32 largest written", 4, {0x00, 0xF0, 0xFF, 0x7F}, 524287, WriteOnly},
        {"s32 largest written reads at the peak", 4, {0x00, 0xF0, 0xFF, 0x7F}, 524272, ReadOnly},
        {"s32 peak", 4, {0x00, 0x00, 0xFF, 0x7F}, 524272, Both},
        {"s32 bottom", 4, {0x00, 0x00, 0x00, 0x80}, -524288, Both},
        {"s32 wraps, no clipping", 4, {0x00, 0x00, 0x00, 0x80}, 524288, WriteOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.direction != WriteOnly) {
            EXPECT_EQ(DecodeAny(c.bytes, c.file), c.work);
        }
        if (c.direction != ReadOnly) {
            EXPECT_EQ(EncodeAny(c.bytes, c.work), c.file);
        }
    }
}

TEST(SampleFormat, EveryFileValueSurvivesARoundTrip) {
    for (int v = 0; v < 256; ++v) {
        std::vector<uint8_t> b{uint8_t(v)};
        ASSERT_EQ(Encode<LSFU8>(Decode<LSFU8>(b)), b);
    }
    for (int v = -32768; v < 32768; ++v) {
        std::vector<uint8_t> b{uint8_t(v), uint8_t(v >> 8)};
        ASSERT_EQ(Encode<LSF16>(Decode<LSF16>(b)), b);
    }
    // Within the peak every 32-bit sink value reads back bit-exact.
    for (int32_t x = -524288; x <= 0x7FFF0; x += 37)
        ASSERT_EQ(Decode<LSF32>(Encode<LSF32>(x)), x);
    // Steps of 37 from the bottom end 17 short of the peak, so the peak needs its own check.
    ASSERT_EQ(Decode<LSF32>(Encode<LSF32>(0x7FFF0)), 0x7FFF0);
}

// A source that yields nothing and only reports its destruction. The counter belongs to the test
// and must outlive the object, as the destructor writes to it.
class CountedSource : public LSoundSourceBase {
public:
    explicit CountedSource(int* deaths, int rate = 8000, int ch = 2)
        : LSoundSourceBase(rate, ch, 100), deaths(deaths) {}
    ~CountedSource() override { ++*deaths; }
    void Read(int32_t*, int) override {}
    int64_t GetPosition() override { return 0; }
    int64_t GetLength() override { return 0; }
    int* deaths;
};

TEST(SoundHandle, LastHandleDeletesTheObjectOnce) {
    int deaths = 0;
    {
        LSoundSource a(new CountedSource(&deaths));
        EXPECT_EQ(a->useCount, 1u);
        LSoundSource b = a;
        EXPECT_EQ(a->useCount, 2u);
        // Moving hands over the reference without touching the count, so it stays at 2 and the old
        // handle is empty.
        LSoundSource c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c->useCount, 2u);
        c = c; // self-assignment keeps it alive
        EXPECT_EQ(a->useCount, 2u);
        a.reset();
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(c->useCount, 1u);
        LSHandle<CountedSource> derived(new CountedSource(&deaths));
        LSoundSource asBase = derived;
        EXPECT_EQ(derived->useCount, 2u);
        // The handle held the last reference to the first object, which dies here. The second
        // object is now shared by three handles and must die once, when the scope ends.
        c = asBase; // overwriting drops the first object
        EXPECT_EQ(deaths, 1);
    }
    EXPECT_EQ(deaths, 2);
    // The count lives in the object, so a handle is no larger than a plain pointer.
    EXPECT_EQ(sizeof(LSoundSource), sizeof(void*));
}

TEST(SoundHandle, ConstructionFixesBadRatesAndChannels) {
    // A rate of zero or less becomes 44100 and a channel count outside 1 to 255 becomes 1. Either
    // marks the object as failed but leaves it with usable figures, so callers can still size
    // buffers from them.
    struct Case {
        int rate, channels;
        int32_t wantRate;
        int wantChannels;
        bool failed;
    } cases[] = {
        {8000, 2, 8000, 2, false}, {0, 2, 44100, 2, true},        {-5, 1, 44100, 1, true},
        {8000, 0, 8000, 1, true},  {8000, 255, 8000, 255, false}, {8000, 256, 8000, 1, true},
    };
    int deaths = 0;
    for (const auto& c : cases) {
        CountedSource s(&deaths, c.rate, c.channels);
        EXPECT_EQ(s.sampleRate, c.wantRate);
        EXPECT_EQ(s.channels, c.wantChannels);
        EXPECT_EQ(s.failed(), c.failed);
    }
}

TEST(SoundStub, CountsFramesAndFailsOnZeroChannels) {
    LSoundSink ok = LSNKCreateStub(22050, 2);
    LSoundSink bad = LSNKCreateStub(22050, 0);
    EXPECT_FALSE(ok->failed());
    EXPECT_EQ(ok->peak, 0x200000);
    EXPECT_EQ(ok->sampleRate, 22050);
    // A null buffer will do because the stub only adds up frames. The length counts frames, not
    // samples: 100 + 50 = 150, whatever the channel count.
    ok->Write(nullptr, 100);
    ok->Write(nullptr, 50);
    ok->SetLength(10); // the stub does not cut back
    EXPECT_EQ(ok->length, 150);
    EXPECT_TRUE(bad->failed());
    EXPECT_EQ(bad->channels, 1);
}

TEST(SoundSilence, WritesFramesTimesChannelsAndNoMore) {
    int deaths = 0;
    LSoundSource stereo(new CountedSource(&deaths, 8000, 2));
    // An empty handle counts as one channel, so 5 frames clear 5 values instead of 10. The sevens
    // beyond them show any write past the end.
    struct Case {
        LSoundSource source;
        size_t zeros;
    } cases[] = {{stereo, 10}, {LSoundSource(), 5}};
    for (auto& c : cases) {
        std::vector<int32_t> b(20, 7);
        LSSilence(c.source, b.data(), 5);
        for (size_t i = 0; i < b.size(); ++i)
            EXPECT_EQ(b[i], i < c.zeros ? 0 : 7) << i;
    }
}

TEST(SoundLevels, PeakOverAllAndOneChannel) {
    const std::vector<int32_t> buf = {-5, 3, 10, -2, 0, 4}; // frames of 2: L = -5 10 0, R = 3 -2 4
    EXPECT_EQ(LSPeak(buf.data(), 1, 2), 5);
    EXPECT_EQ(LSPeak(buf.data(), 3, 2), 10);
    EXPECT_EQ(LSPeakOfChannel(0, buf.data(), 3, 2), 10);
    EXPECT_EQ(LSPeakOfChannel(1, buf.data(), 3, 2), 4);
    EXPECT_EQ(LSPeakOfChannel(0, buf.data(), 6, 1), LSPeak(buf.data(), 6, 1));
    const std::vector<int32_t> zeros(64, 0), negative = {-1, -9, -3};
    EXPECT_EQ(LSPeak(zeros.data(), 64, 1), 0);
    EXPECT_EQ(LSPeak(negative.data(), 3, 1), 9);
    EXPECT_EQ(LSPeak(buf.data(), 0, 2), 0);
    const std::vector<int32_t> extreme = {INT32_MIN};
    // The magnitude of INT32_MIN does not fit in an int32, so the peak saturates instead of
    // turning negative.
    EXPECT_EQ(LSPeak(extreme.data(), 1, 1), INT32_MAX);
}

TEST(SoundLevels, MeanSquareKeepsTheScaleOf8192) {
    // Each sample is shifted right by 5 and squared, the sum is divided by 8192 with truncation,
    // then multiplied by 8192 and divided by the frame count. For the right channel, 224 >> 5 = 7
    // and 49 * 4096 / 8192 = 24.5, cut to 24, so the result is 24 * 8192 / 4096 = 48 rather than
    // 49.
    struct Case {
        const char* name;
        std::vector<int32_t> samples;
        int channels, channel; // channel -1: all
        uint32_t want;
    };
    std::vector<int32_t> stereo;
    for (int i = 0; i < 4096; ++i)
        stereo.insert(stereo.end(), {92682, 32 * 7});
    const Case cases[] = {
        {"0 dB constant", std::vector<int32_t>(8192, 92682), 1, -1, 8386816},
        // The sum of squares passes 2^32 without wrapping.
        {"full scale", std::vector<int32_t>(8192, 524272), 1, -1, 268402689},
        {"negative full scale", std::vector<int32_t>(8192, -524288), 1, -1, 268435456},
        {"sum below 8192 is 0", {32, 64, 96}, 1, -1, 0},
        {"one sample of 100^2", {3200}, 1, -1, 8192},
        {"shift is arithmetic", {-1, -1}, 1, -1, 0},
        {"left of stereo", stereo, 2, 0, 8386816},
        {"right of stereo", stereo, 2, 1, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int frames = int(c.samples.size()) / c.channels;
        uint32_t got = c.channel < 0
                           ? LSMeanSquare(c.samples.data(), frames, c.channels)
                           : LSMeanSquareOfChannel(c.channel, c.samples.data(), frames, c.channels);
        EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(LSMeanSquare(stereo.data(), 0, 2), 0u);
    EXPECT_EQ(LSMeanSquareOfChannel(0, stereo.data(), 0, 2), 0u);
}

// Every channel count and length, with samples up to full 32-bit scale, against a plain
// reference (the fast paths take the buffer in groups of lanes).
TEST(SoundLevels, AgreeWithAPlainReferenceForEveryLayout) {
    uint32_t seed = 5;
    std::vector<int32_t> buf(8192 * 8);
    for (auto& x : buf) {
        seed = seed * 1103515245u + 12345u;
        // One bit of the seed picks between full 32-bit values and values cut to 20 bits, which is
        // the working range, so both sizes mix within a buffer.
        x = (seed & 0x100) ? int32_t(seed) : int32_t(seed) >> 12;
    }
    // The extremes sit near the front so that short runs meet them too: index 3 is within the
    // first 7 frames of every layout.
    buf[3] = INT32_MIN;
    buf[10] = INT32_MAX;
    for (int channels : {1, 2, 3, 4, 5, 6, 8}) {
        for (int frames : {1, 3, 7, 8, 9, 17, 4410, 8192}) {
            for (int c = 0; c < channels; ++c) {
                int64_t largest = 0, smallest = 0;
                // A square can reach 2^52, and 8192 of them 2^65, which is more than 64 bits hold.
                unsigned __int128 sum = 0;
                for (int f = 0; f < frames; ++f) {
                    int32_t x = buf[size_t(f) * channels + c];
                    largest = std::max<int64_t>(largest, x);
                    smallest = std::min<int64_t>(smallest, x);
                    int64_t y = x >> 5;
                    sum += uint64_t(y * y);
                }
                // The division by 8192 comes first on purpose: its truncation is part of the
                // expected result, and dividing by the frame count directly would give other
                // values.
                unsigned __int128 mean = (sum / 8192) * 8192 / unsigned(frames);
                uint32_t wantSquare = mean > UINT32_MAX ? UINT32_MAX : uint32_t(mean);
                int32_t wantPeak =
                    int32_t(std::min<int64_t>(std::max(largest, -smallest), INT32_MAX));
                ASSERT_EQ(LSPeakOfChannel(c, buf.data(), frames, channels), wantPeak)
                    << channels << " " << frames << " " << c;
                ASSERT_EQ(LSMeanSquareOfChannel(c, buf.data(), frames, channels), wantSquare)
                    << channels << " " << frames << " " << c;
            }
        }
    }
}

// The player meters 16-bit blocks as they go to the device: the levels must be those of the
// same frames in the working scale, for every layout and at the 16-bit extremes.
TEST(SoundLevels, SixteenBitFramesMeasureAsTheirWorkingScale) {
    uint32_t seed = 11;
    std::vector<int16_t> frames(8192 * 8);
    for (auto& x : frames) {
        seed = seed * 1103515245u + 12345u;
        x = int16_t(seed >> 16);
    }
    // Alternating extremes put one of them in each channel of an even layout, and mix them within
    // a channel in an odd one.
    std::vector<int16_t> loud(8192 * 2, INT16_MIN);
    for (size_t i = 1; i < loud.size(); i += 2)
        loud[i] = INT16_MAX;
    for (const auto* input : {&frames, &loud}) {
        std::vector<int32_t> work(input->size());
        // This is the factor by which 16-bit samples enter the working scale.
        for (size_t i = 0; i < work.size(); ++i)
            work[i] = int32_t((*input)[i]) * 16;
        for (int channels : {1, 2, 3, 4, 6, 8}) {
            for (int count : {0, 1, 3, 4, 7, 9, 33, 4800, 8192}) {
                // The loud buffer holds 16384 samples, so the longer counts are left out for wider
                // layouts: 4800 frames of 4 channels would need 19200.
                if (size_t(count) * size_t(channels) > input->size()) continue;
                // Has room for the widest layout, 8 channels. A count of 0 must still fill one
                // entry per channel, as the comparison reads them.
                uint32_t got[8];
                LSMeanSquaresOf16(input->data(), count, channels, got);
                for (int c = 0; c < channels; ++c)
                    ASSERT_EQ(got[c], LSMeanSquareOfChannel(c, work.data(), count, channels))
                        << channels << " channels, " << count << " frames, channel " << c;
            }
        }
    }
}

} // namespace

// The buffer encoder must give the same bytes as converting sample by sample, including at
// rounding edges such as 7, which goes to 0, and 8, which goes to 1.
TEST(SampleFormats, WholeBufferEncodeMatchesTheSampleRule) {
    // Values across the 16-bit range, the rounding edges and far outside (they wrap).
    std::vector<int32_t> in;
    for (int32_t x = -600000; x <= 600000; x += 997)
        in.push_back(x);
    for (int32_t x : {7, 8, -8, -9, 524272, -524288, INT32_MAX, INT32_MAX - 7, INT32_MIN,
                      INT32_MIN + 8, 0x7FFF8, 0x80008})
        in.push_back(x);
    // The full list has 1216 values, a multiple of 16. Taking off 3 leaves an odd remainder, 7 is
    // a short run, and 0 must write nothing.
    for (size_t n : {in.size(), in.size() - 3, size_t(7), size_t(0)}) {
        std::vector<uint8_t> whole(n * 2), single(n * 2);
        LSFEncode<LSF16>(in.data(), whole.data(), n);
        for (size_t i = 0; i < n; ++i)
            LSF16::FromWork(in[i], single.data() + 2 * i);
        EXPECT_EQ(whole, single) << n;
    }
}
