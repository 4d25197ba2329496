// Compressed wave files against another decoder's output of the same file (the .s16 beside
// each fixture), and damaged or absurd ones that must give a failed source or end cleanly.
#include "sound/ACMWave.h"
#include "sound/WaveFile.h"

#include "WaveBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace wavebytes;

const std::string kDir = std::string(KELVORA_FIXTURES) + "/compressed/";

struct Fixture {
    const char* name;
    int rate;
    int channels;
    int tolerance; // largest difference from the reference, in 16-bit steps
    // After a seek, against the source's own decode from the start: decoders that carry state
    // from block to block restart from a run-in and have converged by the frame sought (GSM,
    // which never converges, from the state kept while decoding); -1
    // where that does not hold yet (Yamaha ADPCM never forgets a wrong start; WMA packets
    // have no fixed frame count).
    int seekTolerance;
};

std::ostream& operator<<(std::ostream& os, const Fixture& f) {
    return os << f.name;
}

// Exact against the other decoder except IMA ADPCM, whose step rounding differs between sox
// and libavcodec (the error builds up within a block). Extensible 24- and 32-bit PCM keeps
// 20 bits, as plain PCM does, and rounds once more on the way to 16 (the reference rounds
// the file's samples once). MPEG audio restarted some frames
// before the frame sought may differ from a decode from the start by the last bit.
const Fixture kFixtures[] = {
    {"alaw_8k_mono", 8000, 1, 0, 0},        {"mulaw_16k_stereo", 16000, 2, 0, 0},
    {"gsm_8k_mono", 8000, 1, 0, 0},         {"gsm_voice_8k_mono", 8000, 1, 0, 0},
    {"gsm_noise_8k_mono", 8000, 1, 0, 0},   {"f32_22k_mono", 22050, 1, 0, 0},
    {"f64_8k_mono", 8000, 1, 0, 0},         {"ext_s16_11k_stereo", 11025, 2, 0, 0},
    {"ext_s24_16k_stereo", 16000, 2, 1, 0}, {"ext_s32_8k_mono", 8000, 1, 1, 0},
    {"ext_f32_8k_stereo", 8000, 2, 0, 0},   {"ima_8k_mono", 8000, 1, 0, 0},
    {"ima_22k_stereo", 22050, 2, 0, 0},     {"ima_noise_11k_stereo", 11025, 2, 0, 0},
    {"msadpcm_11k_stereo", 11025, 2, 0, 0}, {"g726_8k_mono", 8000, 1, 0, 0},
    {"yamaha_22k_mono", 22050, 1, 0, -1},   {"g722_16k_mono", 16000, 1, 0, 0},
    {"wmav2_22k_stereo", 22050, 2, 0, -1},  {"mp3_44k_stereo", 44100, 2, 0, 1},
    {"mp3_22k_mono", 22050, 1, 0, 1},       {"mp2_32k_stereo", 32000, 2, 0, 1},
};

std::vector<int16_t> Reference(const std::string& name) {
    std::string raw = ReadWhole(kDir + name + ".s16");
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

int16_t To16(int32_t x) {
    return int16_t((x + 8) >> 4);
}

// Reads as the player does: fixed blocks, asking for the length before each.
std::vector<int16_t> ReadToEnd(LSoundSource& src, int block = 4410) {
    std::vector<int16_t> out;
    int64_t start = src->GetPosition();
    std::vector<int32_t> buf(size_t(block) * src->channels);
    for (int guard = 0; src->GetPosition() < src->GetLength() && guard < 100000; ++guard) {
        int64_t n = std::min<int64_t>(block, src->GetLength() - src->GetPosition());
        src->Read(buf.data(), int(n));
        for (size_t i = 0; i < size_t(n) * src->channels; ++i)
            out.push_back(To16(buf[i]));
    }
    // The exact end may turn up inside the last block.
    out.resize(std::min(out.size(),
                        size_t(std::max<int64_t>(src->GetLength() - start, 0)) * src->channels));
    return out;
}

// Largest difference over the common range, and where it is.
int MaxDiff(const std::vector<int16_t>& a, const int16_t* b, size_t n, size_t* where) {
    int worst = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = std::abs(int(a[i]) - int(b[i]));
        if (d > worst) {
            worst = d;
            *where = i;
        }
    }
    return worst;
}

class ACMWaveFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(ACMWaveFixture, WholeFileMatchesReferenceAndEndsExactly) {
    const Fixture& f = GetParam();
    std::vector<int16_t> ref = Reference(f.name);
    LSoundSource src = LSRCOpenWaveFile(kDir + f.name + ".wav");
    ASSERT_TRUE(src);
    ASSERT_FALSE(src->failed());
    EXPECT_EQ(src->sampleRate, f.rate);
    EXPECT_EQ(src->channels, f.channels);
    EXPECT_EQ(src->peak, 0x7FFF0);

    std::vector<int16_t> got = ReadToEnd(src);
    size_t refFrames = ref.size() / size_t(f.channels);
    EXPECT_EQ(src->GetLength(), int64_t(refFrames));
    ASSERT_EQ(got.size(), ref.size());
    size_t where = 0;
    EXPECT_LE(MaxDiff(got, ref.data(), ref.size(), &where), f.tolerance)
        << "first worst sample " << where;

    // Past the end: silence, the position still advances, the length stays.
    std::vector<int32_t> tail(100 * size_t(f.channels), 7);
    src->Read(tail.data(), 100);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](int32_t v) { return v == 0; }));
    EXPECT_EQ(src->GetPosition(), int64_t(refFrames) + 100);
    EXPECT_EQ(src->GetLength(), int64_t(refFrames));
}

TEST_P(ACMWaveFixture, SeekIsExactFromTheFrameSought) {
    const Fixture& f = GetParam();
    LSoundSource whole = LSRCOpenWaveFile(kDir + f.name + ".wav");
    ASSERT_TRUE(whole && !whole->failed());
    std::vector<int16_t> own = ReadToEnd(whole);
    int64_t frames = int64_t(own.size()) / f.channels;
    LSoundSource src = LSRCOpenWaveFile(kDir + f.name + ".wav");
    // Somewhere inside a block, near the end, back to the start, then before it.
    struct {
        int64_t frame;
        int count;
    } seeks[] = {{frames * 9 / 20 + 7, 3000},
                 {frames - 1500, 1000},
                 {frames / 5 + 1, 500},
                 {0, 700},
                 {-30, 100}};
    for (auto s : seeks) {
        src->Seek(s.frame);
        EXPECT_EQ(src->GetPosition(), s.frame);
        std::vector<int32_t> buf(size_t(s.count) * f.channels);
        src->Read(buf.data(), s.count);
        EXPECT_EQ(src->GetPosition(), s.frame + s.count);
        std::vector<int16_t> got(buf.size());
        std::transform(buf.begin(), buf.end(), got.begin(), To16);
        std::vector<int16_t> want(got.size(), 0);
        for (int64_t i = std::max<int64_t>(s.frame, 0); i < s.frame + s.count && i < frames; ++i)
            for (int c = 0; c < f.channels; ++c)
                want[size_t((i - s.frame) * f.channels + c)] = own[size_t(i * f.channels + c)];
        size_t where = 0;
        int diff = MaxDiff(got, want.data(), want.size(), &where);
        if (f.seekTolerance >= 0) {
            EXPECT_LE(diff, f.seekTolerance) << "after seek to " << s.frame << ", sample " << where;
        }
    }
    // After a seek the rest still plays to the exact end.
    src->Seek(frames / 2);
    std::vector<int16_t> rest = ReadToEnd(src);
    if (f.seekTolerance >= 0) {
        EXPECT_EQ(src->GetLength(), frames);
        EXPECT_EQ(rest.size(), size_t(frames - frames / 2) * f.channels);
    }
    // A seek past the end gives silence.
    src->Seek(frames + 5);
    std::vector<int32_t> buf(size_t(64) * f.channels, 7);
    src->Read(buf.data(), 64);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](int32_t v) { return v == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Formats, ACMWaveFixture, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixture's bytes with the format chunk and data located, to be damaged on purpose.
struct WaveImage {
    std::string bytes;
    size_t fmt = 0;  // first byte of the format chunk body
    size_t data = 0; // first byte of the data chunk body

    explicit WaveImage(const std::string& name) : bytes(ReadWhole(kDir + name + ".wav")) {
        for (size_t i = 12; i + 8 <= bytes.size();) {
            uint32_t size;
            std::memcpy(&size, bytes.data() + i + 4, 4);
            if (!bytes.compare(i, 4, "fmt ")) fmt = i + 8;
            if (!bytes.compare(i, 4, "data")) {
                data = i + 8;
                break;
            }
            i += 8 + size + (size & 1);
        }
    }
    void Put16(size_t at, uint16_t v) { bytes.replace(at, 2, U16(v)); }
    void Put32(size_t at, uint32_t v) { bytes.replace(at, 4, U32(v)); }
};

struct Damage {
    const char* what;
    const char* fixture;
    std::function<void(WaveImage&)> apply;
};

std::ostream& operator<<(std::ostream& os, const Damage& d) {
    return os << d.what;
}

class ACMWaveRefused : public ::testing::TestWithParam<Damage> {};

TEST_P(ACMWaveRefused, GivesAFailedSourceThatReadsSilence) {
    TempDir dir;
    WaveImage w(GetParam().fixture);
    GetParam().apply(w);
    LSoundSource src = LSRCOpenWaveFile(dir.Write("x.wav", w.bytes));
    ASSERT_TRUE(src);
    EXPECT_TRUE(src->failed());
    std::vector<int32_t> buf(size_t(256) * src->channels, 7);
    src->Read(buf.data(), 256);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](int32_t v) { return v == 0; }));
    src->Seek(100);
    EXPECT_EQ(src->GetPosition(), 100);
}

const Damage kRefused[] = {
    {"UnknownTag", "ima_8k_mono", [](WaveImage& w) { w.Put16(w.fmt, 0x1234); }},
    {"BlockCodecWithoutBlockAlign", "ima_8k_mono", [](WaveImage& w) { w.Put16(w.fmt + 12, 0); }},
    {"GsmClaimingStereo", "gsm_8k_mono", [](WaveImage& w) { w.Put16(w.fmt + 2, 2); }},
    {"Mp3ClaimingAnotherRate", "mp3_44k_stereo", [](WaveImage& w) { w.Put32(w.fmt + 4, 8000); }},
    {"Mp3ClaimingMono", "mp3_44k_stereo", [](WaveImage& w) { w.Put16(w.fmt + 2, 1); }},
    {"FloatOf24Bits", "f32_22k_mono", [](WaveImage& w) { w.Put16(w.fmt + 14, 24); }},
    {"ExtensibleUnknownSubFormat", "ext_s16_11k_stereo",
     [](WaveImage& w) { w.bytes[w.fmt + 18 + 10] ^= 0x55; }},
    {"ExtensibleTooShort", "ext_s16_11k_stereo", [](WaveImage& w) { w.Put16(w.fmt + 16, 10); }},
    {"ExtensibleOfItself", "ext_s16_11k_stereo",
     [](WaveImage& w) { w.Put16(w.fmt + 18 + 6, 0xFFFE); }},
};

INSTANTIATE_TEST_SUITE_P(Formats, ACMWaveRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.what); });

// Damaged data still plays to an end: no hang, the length settles on what was delivered.
class ACMWaveDamaged : public ::testing::TestWithParam<Damage> {};

TEST_P(ACMWaveDamaged, PlaysToAnEndWithoutHanging) {
    TempDir dir;
    WaveImage w(GetParam().fixture);
    GetParam().apply(w);
    LSoundSource src = LSRCOpenWaveFile(dir.Write("x.wav", w.bytes));
    ASSERT_TRUE(src);
    ASSERT_FALSE(src->failed());
    std::vector<int16_t> got = ReadToEnd(src, 1000);
    EXPECT_GE(src->GetPosition(), src->GetLength());
    EXPECT_EQ(int64_t(got.size()), src->GetLength() * src->channels);
    src->Seek(src->GetLength() / 2);
    ReadToEnd(src, 777);
    EXPECT_GE(src->GetPosition(), src->GetLength());
}

std::string Noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = char(x >> 24);
    }
    return s;
}

const Damage kDamaged[] = {
    {"Mp3Truncated", "mp3_44k_stereo", [](WaveImage& w) { w.bytes.resize(w.data + 5000); }},
    {"ImaTruncatedInsideABlock", "ima_8k_mono",
     [](WaveImage& w) { w.bytes.resize(w.data + 1500); }},
    {"Mp3OfNoise", "mp3_44k_stereo",
     [](WaveImage& w) { w.bytes.replace(w.data, 20000, Noise(20000)); }},
    {"MsAdpcmOfNoise", "msadpcm_11k_stereo",
     [](WaveImage& w) { w.bytes.replace(w.data, 8000, Noise(8000)); }},
    {"Mp3WithoutByteRate", "mp3_44k_stereo", [](WaveImage& w) { w.Put32(w.fmt + 8, 0); }},
    {"G726WithoutByteRate", "g726_8k_mono", [](WaveImage& w) { w.Put32(w.fmt + 8, 0); }},
    {"DataClaimingFourGigabytes", "mp2_32k_stereo",
     [](WaveImage& w) { w.Put32(w.data - 4, 0xFFFFFFF0u); }},
};

INSTANTIATE_TEST_SUITE_P(Formats, ACMWaveDamaged, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.what); });

// Without an average byte rate in the format chunk, block codecs keep their exact grid and
// MPEG audio takes the rate from its frame headers: seeks stay exact.
TEST(ACMWave, FormatWithoutByteRateSeeksExactly) {
    struct {
        const char* name;
        int tolerance;
    } cases[] = {{"ima_22k_stereo", 0}, {"mp3_44k_stereo", 1}};
    for (auto c : cases) {
        TempDir dir;
        WaveImage w(c.name);
        LSoundSource intact = LSRCOpenWaveFile(kDir + c.name + ".wav");
        int64_t estimate = intact->GetLength();
        std::vector<int16_t> own = ReadToEnd(intact);
        w.Put32(w.fmt + 8, 0);
        LSoundSource src = LSRCOpenWaveFile(dir.Write("x.wav", w.bytes));
        ASSERT_TRUE(src && !src->failed()) << c.name;
        EXPECT_EQ(src->GetLength(), estimate) << c.name;
        src->Seek(10001);
        std::vector<int32_t> buf(200 * 2);
        src->Read(buf.data(), 200);
        for (size_t i = 0; i < buf.size(); ++i)
            ASSERT_NEAR(To16(buf[i]), own[10001 * 2 + i], c.tolerance) << c.name << " " << i;
    }
}

// Written through a pipe, a compressed file's header claims 4 GB (ffmpeg) or 2 GB (SoX): its
// length is the file's from the start, not an estimate of hours that a player would show.
TEST(ACMWave, APlaceholderDataSizeEndsAtTheFile) {
    TempDir dir;
    for (const char* name : {"alaw_8k_mono", "ima_22k_stereo", "gsm_8k_mono"}) {
        for (uint32_t claim : {0xFFFFFFFFu, 0x7FFFF000u}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(claim));
            LSoundSource intact = LSRCOpenWaveFile(kDir + name + ".wav");
            std::vector<int16_t> want = ReadToEnd(intact);
            WaveImage w(name);
            uint32_t size;
            std::memcpy(&size, w.bytes.data() + w.data - 4, 4);
            // Nothing after the data chunk, as a tool writing to a pipe leaves it.
            w.bytes.resize(std::min<size_t>(w.bytes.size(), w.data + size));
            w.Put32(w.data - 4, claim);
            w.Put32(4, claim);
            LSoundSource src = LSRCOpenWaveFile(dir.Write("x.wav", w.bytes));
            ASSERT_TRUE(src && !src->failed());
            EXPECT_EQ(src->GetLength(), intact->GetLength());
            EXPECT_EQ(ReadToEnd(src), want);
        }
    }
}

// GSM's decoder state runs through the whole file: a seek anywhere, in any order, gives the
// very samples of a decode from the start.
TEST(ACMWave, GsmSeeksAnywhereInAnyOrderAreExact) {
    const std::string path = kDir + "gsm_voice_8k_mono.wav";
    LSoundSource whole = LSRCOpenWaveFile(path);
    ASSERT_TRUE(whole && !whole->failed());
    const std::vector<int16_t> own = ReadToEnd(whole);
    const int64_t frames = int64_t(own.size());
    ASSERT_GT(frames, 8000 * 10);
    LSoundSource src = LSRCOpenWaveFile(path);
    uint32_t x = 2024;
    int differing = 0;
    for (int i = 0; i < 60; ++i) {
        x = x * 1103515245u + 12345u;
        const int64_t at = int64_t(x >> 8) % (frames - 400);
        src->Seek(at);
        std::vector<int32_t> buf(400);
        src->Read(buf.data(), 400);
        for (int k = 0; k < 400; ++k)
            if (To16(buf[size_t(k)]) != own[size_t(at + k)]) {
                ++differing;
                ADD_FAILURE() << "after seek to " << at << ", frame " << at + k;
                break;
            }
    }
    EXPECT_EQ(differing, 0);
}

} // namespace
