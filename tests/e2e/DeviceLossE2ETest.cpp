// The station when the sound server under a channel's device dies in the middle of a
// recording: the recording keeps what it took and ends, and the station carries on.
#include "../JackServer.h"
#include "StationRunner.h"

#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A capture device whose open blocks (ALSA's file plugin opening a FIFO nobody writes): the
// recording fails after a few seconds instead of holding the window thread, and the station
// still ends at once on SIGTERM, leaving nothing behind.
TEST(DeviceLossE2E, ARecordingOnADeviceWhoseOpenBlocksFailsAndSigtermStillEnds) {
    StationRunner station;
    const std::string fifo = station.Path("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    station.Write("asound.conf",
                  "pcm.kelvora0 { type file slave.pcm { type null } file \"/dev/null\" "
                  "format \"raw\" }\n"
                  "pcm.kelvora1 { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
                      fifo +
                      "\" format \"raw\" }\n"
                      "pcm.!default { type null }\n");
    station.Write("settings.ini", "[settings]\nrecorddevice=1\n");
    station.Write("Schedules/Live.ksf", "[file]\nautotrim=false\n[sch0]\ntype=3\nchan=1\n"
                                        "date=18/12/26-10:00:06\nduration= 0:10:00.000\n");
    station.SetEnv("KELVORA_CLOCK", "18/12/26-10:00:00");
    // Both ends of the FIFO are open while the station lists its devices at start.
    const int hold = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    ASSERT_GT(station.Start(), 0);
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return station.Read("journal.log").find("station-started") != std::string::npos;
    })) << station.Read("stderr.txt");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    close(hold);
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return station.Read("journal.log").find("record-failed") != std::string::npos;
    })) << station.Read("journal.log");
    EXPECT_TRUE(station.Alive());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_FALSE(std::filesystem::exists(station.Path("Recordings/Live.wav.part")));
    EXPECT_FALSE(std::filesystem::exists(station.Path("Recordings/Live.wav")));
    // The open that waited ends once the FIFO has a writer again; the station is gone by then.
    const int unblock = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (unblock >= 0) close(unblock);
}
