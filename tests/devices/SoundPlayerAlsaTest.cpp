// The player through PortAudio on an ALSA file device that takes frames as fast as they come
// and keeps them in a raw file. PortAudio reads the ALSA configuration once per process, so
// each play runs in a child process of this test program with its own ALSA_CONFIG_PATH.
#include "devices/SoundPlayer.h"

#include "../ChildProcess.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* kDeviceName = "kelvoraplay";
constexpr const char* kChildDir = "KELVORA_PLAYER_ALSA_DIR";
constexpr const char* kChildFile = "KELVORA_PLAYER_ALSA_FILE";
constexpr const char* kChildTimed = "KELVORA_PLAYER_ALSA_TIMED";

void WriteConfig(const std::filesystem::path& dir) {
    // Without a default device PortAudio aborts while it looks for one.
    std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n"
                                       << "pcm.nullslave { type null }\n"
                                       << "pcm." << kDeviceName << " {\n"
                                       << "  type file\n  slave.pcm \"nullslave\"\n"
                                       << "  file \"" << (dir / "out.raw").string() << "\"\n"
                                       << "  format \"raw\"\n}\n";
}

void PlayInChild(const std::string& file) {
    platform::EnsureCoreApplication();
    int device = -2;
    for (int i = 0; i < WaveOutDeviceCount(); ++i)
        if (GetWaveOutDeviceName(i) == kDeviceName) device = i;
    ASSERT_GE(device, 0) << "PortAudio does not list " << kDeviceName;
    LSoundPlayer player;
    player.device = int8_t(device);
    // Timed: as the scheduler starts a play due at a second, a little ahead of it.
    if (std::getenv(kChildTimed))
        ASSERT_TRUE(player.PlayAt(LSRCOpenWaveFile(file), platform::LocalNowMs() + 60));
    else
        ASSERT_TRUE(player.Play(LSRCOpenWaveFile(file)));
    EXPECT_TRUE(platform::PumpUntil([&] { return player.StateFlags() == 0; }, 60000));
}

// Everything the source reads from 0 to its end, in 16 bits.
std::vector<int16_t> SourceFrames(const std::string& file, int* channels) {
    LSoundSource s = LSRCOpenWaveFile(file);
    EXPECT_TRUE(s && !s->failed());
    if (!s || s->failed()) return {};
    *channels = s->channels;
    std::vector<int32_t> block(size_t(4410) * s->channels);
    std::vector<int16_t> all;
    while (s->GetPosition() < s->GetLength()) {
        const int n = int(std::min<int64_t>(4410, s->GetLength() - s->GetPosition()));
        s->Read(block.data(), n);
        for (size_t i = 0; i < size_t(n) * s->channels; ++i)
            all.push_back(int16_t((block[i] + 8) >> 4));
    }
    return all;
}

void WriteRampWave(const std::string& path) {
    LSoundSink sink = LSNKCreatePCMFile(path, 44100, 2, 16, 0);
    std::vector<int32_t> block(4410 * 2);
    for (int b = 0; b < 25; ++b) { // 2.5 s
        for (int i = 0; i < 4410; ++i)
            for (int c = 0; c < 2; ++c)
                block[size_t(i * 2 + c)] = (((b * 4410 + i) * 11 + c * 3000) % 30000 - 14999) * 16;
        sink->Write(block.data(), 4410);
    }
}

// The raw file has every frame the source reads, in order, and only silence beside them.
void ExpectSourceInFile(const std::string& file, const std::filesystem::path& raw) {
    int channels = 1;
    const std::vector<int16_t> want = SourceFrames(file, &channels);
    ASSERT_FALSE(want.empty());
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::vector<int16_t> got(bytes.size() / 2);
    std::memcpy(got.data(), bytes.data(), got.size() * 2);

    // The device may prime itself with silence: line the first sound up with the source's.
    const auto firstSound = [](const std::vector<int16_t>& v) {
        return size_t(std::find_if(v.begin(), v.end(), [](int16_t x) { return x != 0; }) -
                      v.begin());
    };
    const size_t wantAt = firstSound(want) / channels * channels;
    const size_t gotAt = firstSound(got) / channels * channels;
    ASSERT_LT(wantAt, want.size());
    ASSERT_GE(gotAt, wantAt);
    const size_t lead = gotAt - wantAt;
    ASSERT_GE(got.size(), lead + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + ptrdiff_t(lead)));
    // After the source: only the silence that pads the last block (and the device's own).
    EXPECT_TRUE(std::all_of(got.begin() + ptrdiff_t(lead + want.size()), got.end(),
                            [](int16_t x) { return x == 0; }));
}

class SoundPlayerAlsa : public ::testing::TestWithParam<const char*> {};

TEST_P(SoundPlayerAlsa, DeviceGetsWhatTheSourceReads) {
    if (std::getenv(kChildDir)) {
        if (const char* file = std::getenv(kChildFile)) PlayInChild(file);
        return;
    }
    char pattern[] = "/tmp/kelvora-play-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    WriteConfig(dir);
    std::string file = GetParam();
    if (file == "ramp") {
        file = (dir / "ramp.wav").string();
        WriteRampWave(file);
    } else {
        file = std::string(KELVORA_FIXTURES) + "/" + file;
    }

    // A device that takes frames at once has no delay to place the first frame by: a timed
    // start must play it all the same.
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "started at an instant" : "started at once");
        std::filesystem::remove(dir / "out.raw");
        ChildEnvironment env = {{"ALSA_CONFIG_PATH", (dir / "asound.conf").string()},
                                {kChildDir, dir.string()},
                                {kChildFile, file}};
        if (timed) env.push_back({kChildTimed, "1"});
        ASSERT_EQ(RunTestInChild(env), 0);
        ExpectSourceInFile(file, dir / "out.raw");
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, SoundPlayerAlsa,
                         ::testing::Values("ramp", "compressed/ima_22k_stereo.wav"));

} // namespace
