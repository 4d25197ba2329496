// Through real PortAudio and ALSA: file devices that run as fast as they are fed, chosen for
// this process with ALSA_CONFIG_PATH.
#include "platform/audio/Audio.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace platform::audio;
using platform::NotifyWindow;

namespace {

int16_t Sample(int64_t frame, int channel) {
    return static_cast<int16_t>(((frame * 13 + channel * 5000) % 40000) - 20000);
}

std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Buffers {
    Buffers(int count, int frames, int channels)
        : data(count, std::vector<int16_t>(static_cast<size_t>(frames) * channels)) {
        for (int i = 0; i < count; ++i) {
            h.push_back(std::make_unique<WaveHeader>());
            h[i]->data = reinterpret_cast<char*>(data[i].data());
            h[i]->length = static_cast<uint32_t>(data[i].size() * 2);
        }
    }
    WaveHeader& operator[](int i) { return *h[i]; }
    bool AllDone() const {
        for (auto& x : h)
            if (!x->Done()) return false;
        return true;
    }
    std::vector<std::vector<int16_t>> data;
    std::vector<std::unique_ptr<WaveHeader>> h;
};

class AudioPortAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kelvora-alsa-XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream conf(dir + "/asound.conf");
        conf << "pcm.kelvora_out {\n type file\n slave.pcm { type null }\n file \"" << dir
             << "/out.raw\"\n format \"raw\"\n}\n"
             << "pcm.kelvora_in {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n"
             << " infile \"" << dir << "/in.raw\"\n format \"raw\"\n}\n"
             << "pcm.default kelvora_out\n";
        conf.close();
        std::ofstream(dir + "/in.raw").close();
        // Read by ALSA when PortAudio starts, once per process.
        setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir + "'").c_str()); }

    void SetUp() override {
        platform::EnsureCoreApplication();
        VirtualDevices::Uninstall();
    }

    static int FindOut(const std::string& name) {
        for (int i = 0; i < WaveOutCount(); ++i)
            if (WaveOutName(i) == name) return i;
        return -2;
    }
    static int FindIn(const std::string& name) {
        for (int i = 0; i < WaveInCount(); ++i)
            if (WaveInName(i) == name) return i;
        return -2;
    }

    static std::string dir;
};

std::string AudioPortAudioTest::dir;

TEST_F(AudioPortAudioTest, TheFileDevicesAreListedByName) {
    EXPECT_GE(FindOut("kelvora_out"), 0);
    EXPECT_GE(FindIn("kelvora_in"), 0);
    EXPECT_LE(WaveOutCount(), kMaxDevices);
    EXPECT_EQ(WaveOutName(WaveOutCount()), "");
}

TEST_F(AudioPortAudioTest, PlaysQueuedBuffersAndLoopsToTheDeviceByteForByte) {
    int d = FindOut("kelvora_out");
    ASSERT_GE(d, 0);
    auto out = WaveOut::Open(d, {2, 44100});
    ASSERT_TRUE(out);
    const int kCount = 12, kFrames = 441;
    Buffers b(kCount, kFrames, 2);
    std::vector<int16_t> expect;
    for (int i = 0; i < kCount; ++i) {
        for (int k = 0; k < kFrames; ++k)
            for (int c = 0; c < 2; ++c)
                b.data[i][k * 2 + c] = Sample(i * kFrames + k, c);
        // The second buffer plays three times over.
        if (i == 1) {
            b[i].flags = kBeginLoop | kEndLoop;
            b[i].loops = 3;
        }
        for (int pass = 0; pass < (i == 1 ? 3 : 1); ++pass)
            expect.insert(expect.end(), b.data[i].begin(), b.data[i].end());
        ASSERT_EQ(out->Prepare(b[i]), Result::Ok);
        ASSERT_EQ(out->Write(b[i]), Result::Ok);
    }
    ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
    out->Close();
    EXPECT_EQ(out->FramesLost(), 0);
    auto bytes = ReadFile(dir + "/out.raw");
    ASSERT_EQ(bytes.size(), expect.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), expect.data(), bytes.size()), 0);
}

TEST_F(AudioPortAudioTest, ResetReturnsEveryQueuedBufferAtOnce) {
    int d = FindOut("kelvora_out");
    ASSERT_GE(d, 0);
    auto out = WaveOut::Open(d, {1, 8000});
    ASSERT_TRUE(out);
    Buffers b(6, 800, 1);
    out->Pause();
    for (int i = 0; i < 6; ++i) {
        out->Prepare(b[i]);
        out->Write(b[i]);
    }
    EXPECT_FALSE(b[0].Done());
    EXPECT_EQ(out->Reset(), Result::Ok);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(b[i].flags.load(), kDone | kPrepared) << i;
}

TEST_F(AudioPortAudioTest, RecordsEveryFrameOfAFileInputInOrder) {
    const int kCount = 10, kFrames = 4410;
    {
        std::vector<int16_t> raw;
        for (int64_t f = 0; f < kCount * kFrames + 10000; ++f)
            for (int c = 0; c < 2; ++c)
                raw.push_back(Sample(f, c));
        std::ofstream(dir + "/in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(raw.data()), raw.size() * 2);
    }
    int d = FindIn("kelvora_in");
    ASSERT_GE(d, 0);
    NotifyWindow window;
    Buffers b(kCount, kFrames, 2);
    std::vector<WaveHeader*> reports;
    auto in =
        WaveIn::Open(d, {2, 44100}, window, [&](WaveIn*, WaveHeader* h) { reports.push_back(h); });
    ASSERT_TRUE(in);
    for (int i = 0; i < kCount; ++i) {
        in->Prepare(b[i]);
        in->AddBuffer(b[i]);
    }
    in->Start();
    ASSERT_TRUE(platform::PumpUntil([&] { return reports.size() == kCount; }));
    in->Close();
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(reports[i], &b[i]);
        EXPECT_EQ(b[i].bytesRecorded, kFrames * 4u);
        for (int k = 0; k < kFrames; ++k)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(b.data[i][k * 2 + c], Sample(i * kFrames + k, c)) << i << " " << k;
    }
    EXPECT_EQ(in->FramesLost(), 0);
}

} // namespace
