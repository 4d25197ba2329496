// The station when the sound server under a channel's device dies in the middle of a
// recording: the recording keeps what it took and ends, and the station carries on.
#include "../JackServer.h"
#include "StationRunner.h"

#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

TEST(DeviceLossE2E, ARecordingWhoseSoundServerDiesKeepsWhatItTookAndTheStationGoesOn) {
    JackServer jack("kelvora-e2e-" + std::to_string(getpid()));
    if (!jack.Up()) GTEST_SKIP() << "no JACK server";
    StationRunner station;
    station.SetEnv("JACK_DEFAULT_SERVER", jack.Name());
    station.SetEnv("JACK_NO_START_SERVER", "1");
    // Record channel 2 is input device 2: JACK's capture ports behind ALSA's jack plugin.
    station.Write("asound.conf",
                  "pcm.kelvora0 { type file slave.pcm { type null } file \"/dev/null\" "
                  "format \"raw\" }\n"
                  "pcm.kelvora1 { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
                      station.Path("in1.raw") +
                      "\" format \"raw\" }\n"
                      "pcm.kelvora2 { type plug slave.pcm { type jack capture_ports { 0 "
                      "system:capture_1 1 system:capture_2 } } }\n"
                      "pcm.!default { type null }\n");
    station.Write("settings.ini", "[settings]\nsamplerate=48000\nstereo=true\n");
    station.Write("Schedules/Live.ksf", "[file]\nautotrim=false\n[sch0]\ntype=3\nchan=2\n"
                                        "date=18/12/26-10:00:01\nduration= 1:00:00.000\n");
    station.SetEnv("KELVORA_CLOCK", "18/12/26-10:00:00");
    ASSERT_GT(station.Start(), 0);
    const std::string wave = station.Path("Recordings/Live.wav");
    const std::string part = station.Path("Recordings/Live.wav.part");
    constexpr uintmax_t kTwoSeconds = 46 + 2 * 48000 * 4;
    // The recording runs in its part file until it ends, then takes the file's name.
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        for (const auto& p : {wave, part})
            if (std::filesystem::exists(p) && std::filesystem::file_size(p) > kTwoSeconds)
                return true;
        return false;
    })) << station.Read("stderr.txt");

    jack.Kill();
    // The input counts as gone once it has given nothing for a few seconds; the recording then
    // ends as on a pulled device, with an exact header over what it took.
    ASSERT_TRUE(StationRunner::WaitFor(
        [&] { return std::filesystem::exists(wave) && !LSNKFileIsLockedByWriter(wave); }, 20000))
        << station.Read("stderr.txt");
    EXPECT_TRUE(station.Alive());
    const std::string bytes = station.Read("Recordings/Live.wav");
    ASSERT_GE(bytes.size(), kTwoSeconds);
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&data, bytes.data() + 42, 4);
    EXPECT_EQ(data, bytes.size() - 46);
    EXPECT_EQ(riff, data + 38);
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}
