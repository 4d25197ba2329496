// The recorder through PortAudio on an ALSA file device that reads a raw file as fast as it is
// asked. PortAudio reads the ALSA configuration once per process, so the recording runs in a
// child process of this test program with its own ALSA_CONFIG_PATH.
#include "devices/SoundRecorder.h"

#include "../ChildProcess.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kToneStart = kRate;      // 1 s of silence first
constexpr int kToneFrames = 2 * kRate; // then 2 s of tone, then silence
constexpr int kInputFrames = 20 * kRate;
constexpr const char* kDeviceName = "kelvorarec";
constexpr const char* kChildDir = "KELVORA_RECORDER_ALSA_DIR";

int16_t Input(int64_t frame, int channel) {
    if (frame < kToneStart || frame >= kToneStart + kToneFrames) return 0;
    const double phase = 2 * M_PI * 1000.0 * double(frame - kToneStart) / kRate;
    return int16_t(std::lround(8000 * std::sin(phase + channel)));
}

void WriteSetup(const std::filesystem::path& dir) {
    std::vector<int16_t> raw(size_t(kInputFrames) * kChannels);
    for (int64_t f = 0; f < kInputFrames; ++f)
        for (int c = 0; c < kChannels; ++c)
            raw[size_t(f * kChannels + c)] = Input(f, c);
    std::ofstream(dir / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * 2));
    // Without a default device PortAudio aborts while it looks for one.
    std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n"
                                       << "pcm.nullslave { type null }\n"
                                       << "pcm." << kDeviceName << " {\n"
                                       << "  type file\n  slave.pcm \"nullslave\"\n"
                                       << "  file \"/dev/null\"\n"
                                       << "  infile \"" << (dir / "in.raw").string() << "\"\n"
                                       << "  format \"raw\"\n}\n";
}

// In the child: record the device for at most 4 s of sound into rec.wav.
void RecordInChild(const std::filesystem::path& dir) {
    platform::EnsureCoreApplication();
    int device = -2;
    for (int i = 0; i < platform::audio::WaveInCount(); ++i)
        if (LSoundRecorder::GetWaveInDeviceName(i) == kDeviceName) device = i;
    ASSERT_GE(device, 0) << "PortAudio does not list " << kDeviceName;

    LSoundRecorder recorder;
    recorder.device = int8_t(device);
    LSoundSink sink = LSNKCreatePCMFile((dir / "rec.wav").string(), kRate, kChannels, 16, 0);
    ASSERT_FALSE(sink->failed());
    ASSERT_TRUE(recorder.Record(sink, 40000, -21, 216000000));
    sink.reset();
    EXPECT_TRUE(platform::PumpUntil([&] { return recorder.state == 0; }, 60000));
}

TEST(RecorderAlsa, FileDeviceRecordingHoldsTheToneWithTrims) {
    if (const char* childDir = std::getenv(kChildDir)) {
        RecordInChild(childDir);
        return;
    }
    char pattern[] = "/tmp/kelvora-rec-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    WriteSetup(dir);

    ASSERT_EQ(RunTestInChild({{"ALSA_CONFIG_PATH", (dir / "asound.conf").string()},
                              {kChildDir, dir.string()}}),
              0);

    // Half a block of silence before the tone (it began in the first half of a block), the
    // tone whole, and 0.05 s of the silence after it.
    LSoundSource wave = LSRCOpenWaveFile((dir / "rec.wav").string());
    ASSERT_TRUE(wave);
    const int64_t lead = 2205, tail = 2205;
    ASSERT_EQ(wave->GetLength(), lead + kToneFrames + tail);
    std::vector<int32_t> got(size_t(wave->GetLength()) * kChannels);
    for (int64_t at = 0; at < wave->GetLength(); at += 4410)
        wave->Read(got.data() + at * kChannels,
                   int(std::min<int64_t>(4410, wave->GetLength() - at)));
    size_t bad = 0;
    for (int64_t f = 0; f < wave->GetLength(); ++f)
        for (int c = 0; c < kChannels; ++c)
            bad += got[size_t(f * kChannels + c)] != Input(kToneStart - lead + f, c) * 16;
    EXPECT_EQ(bad, 0u);
    wave.reset();
    std::filesystem::remove_all(dir);
}

} // namespace
