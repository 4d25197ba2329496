// The operator's actions as a listener hears them: the player on a real-time device (JACK's
// dummy driver behind ALSA's jack plugin), its ports heard by a JACK client of the test's own.
// Each case runs in a child process with its own ALSA configuration and JACK server
// (PortAudio reads the configuration once per process).
#include "devices/SoundPlayer.h"

#include "../ChildProcess.h"
#include "../JackMonitor.h"
#include "../JackServer.h"
#include "platform/audio/OutStream.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef KELVORA_TEST_JACK
namespace {

constexpr const char* kChild = "KELVORA_PLAYER_JACK_CHILD";
constexpr int kRate = 48000;
constexpr int kBlock = kRate / 10; // the player's block
constexpr int64_t kLength = 3 * kRate;
// 50 ms, and the server's cycle (1024 frames) that a frame count taken at a call may be behind.
constexpr int64_t kLimit = kRate / 20 + 1024;

// Frame f of the source, both samples never 0: the pair tells the frame's number.
int16_t Left(int64_t f) {
    return int16_t(f % 20000 + 1);
}
int16_t Right(int64_t f) {
    return int16_t(f / 20000 % 20000 + 1);
}
int64_t FrameOf(int16_t left, int16_t right) {
    return int64_t(right - 1) * 20000 + (left - 1);
}

class CountingSource : public LSoundSourceBase {
public:
    CountingSource() : LSoundSourceBase(kRate, 2, 0x7FFF0) {}
    void Read(int32_t* buffer, int frames) override {
        for (int i = 0; i < frames; ++i) {
            const int64_t f = pos_ + i;
            const bool in = f >= 0 && f < kLength;
            buffer[2 * i] = in ? Left(f) * 16 : 0;
            buffer[2 * i + 1] = in ? Right(f) * 16 : 0;
        }
        pos_ += frames;
    }
    void Seek(int64_t frame) override { pos_ = frame; }
    int64_t GetPosition() override { return pos_; }
    int64_t GetLength() override { return kLength; }

private:
    int64_t pos_ = 0;
};

// What reached the ports: for each frame of sound, its index in the recording and the source
// frame it is.
struct Heard {
    std::vector<int64_t> at, frame;
};
Heard Listen(const std::vector<int16_t>& rec) {
    Heard h;
    for (size_t i = 0; i + 1 < rec.size(); i += 2) {
        if (rec[i] == 0 && rec[i + 1] == 0) continue;
        h.at.push_back(int64_t(i / 2));
        h.frame.push_back(FrameOf(rec[i], rec[i + 1]));
    }
    return h;
}

enum class Action { Stop, Pause, Move, MoveWhileScrubbing };

std::string Name(Action a) {
    switch (a) {
    case Action::Stop:
        return "Stop";
    case Action::Pause:
        return "PauseThenResume";
    case Action::Move:
        return "SetPositionWhilePlaying";
    case Action::MoveWhileScrubbing:
        return "SetPositionWhileScrubbing";
    }
    return "";
}
void PrintTo(Action a, std::ostream* os) {
    *os << Name(a);
}

class SoundPlayerJack : public ::testing::TestWithParam<Action> {
protected:
    // In the child: a server of its own and the monitor, up before PortAudio looks. False
    // when there is no room for them; the server is stopped before the child exits.
    bool Child() {
        const std::string server = "kelvora-pjack-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        JackServer jack(server);
        if (!jack.Up()) return false;
        const std::string name = "kelvora-pheard-" + std::to_string(getpid());
        JackMonitor monitor(name, 2, int64_t(kRate) * 12);
        if (!monitor.Up()) return false;
        const std::filesystem::path conf =
            std::filesystem::path(std::getenv(kChild)) / "asound.conf";
        std::ofstream(conf) << "pcm.!default { type null }\n"
                            << "pcm.kelvora_heard {\n type plug\n slave.pcm { type jack\n"
                            << " playback_ports { 0 " << name << ":in_1 1 " << name
                            << ":in_2 } }\n}\n";
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        platform::EnsureCoreApplication();
        Run(monitor);
        return true;
    }

    void Run(JackMonitor& monitor) {
        ASSERT_EQ(monitor.Rate(), kRate);
        int device = -2;
        for (int i = 0; i < WaveOutDeviceCount(); ++i)
            if (GetWaveOutDeviceName(i) == "kelvora_heard") device = i;
        ASSERT_GE(device, 0);
        const Action action = GetParam();
        LSoundPlayer player;
        player.device = int8_t(device);
        monitor.Start();
        ASSERT_TRUE(player.Play(LSoundSource(new CountingSource)));
        platform::PumpWindowThread(800);
        const bool scrub = action == Action::MoveWhileScrubbing;
        const bool move = action == Action::Move || scrub;
        if (scrub) {
            player.Scrub();
            platform::PumpWindowThread(300);
        }
        const int64_t called = monitor.Frames();
        const int64_t moveTo = 2 * kRate;
        if (action == Action::Stop) player.Stop();
        if (action == Action::Pause) player.Pause();
        if (move) player.SetPosition(moveTo);
        platform::PumpWindowThread(400);
        const int64_t shownWhilePaused = player.Position();
        const int64_t resumed = monitor.Frames();
        if (action == Action::Pause) player.Resume();
        if (scrub) player.Stop();
        if (action != Action::Stop && !scrub) {
            ASSERT_TRUE(platform::PumpUntil([&] { return player.StateFlags() == 0; }, 10000));
        }
        // The device plays out what it holds after the player closed it.
        platform::audio::OutStream::AwaitPlayedOut(-1);
        platform::PumpWindowThread(300);
        const Heard h = Listen(monitor.Stop());
        ASSERT_FALSE(h.at.empty());

        // Where the frames heard go on from: the source's start, or the new place.
        size_t split = h.frame.size();
        for (size_t i = 0; i < h.frame.size(); ++i)
            if (h.at[i] >= called && (!move || h.frame[i] >= moveTo)) {
                split = i;
                break;
            }
        if (move) {
            ASSERT_LT(split, h.frame.size()) << "the new place was never heard";
            EXPECT_LE(h.at[split] - called, kLimit)
                << "new place heard " << (h.at[split] - called) * 1000 / kRate << " ms after";
            EXPECT_EQ(h.frame[split], moveTo);
        } else {
            for (size_t i = split; i < h.at.size() && h.at[i] < resumed; ++i) {
                ASSERT_LT(h.at[i] - called, kLimit)
                    << "sound " << (h.at[i] - called) * 1000 / kRate << " ms after the call";
            }
        }
        // Scrubbing, the new place's snippet loops, and nothing of the old one comes back.
        if (scrub) {
            const int64_t snippet = (kBlock + 3) / 4;
            for (size_t i = split; i < h.frame.size(); ++i)
                ASSERT_TRUE(h.frame[i] >= moveTo && h.frame[i] < moveTo + snippet)
                    << "frame " << h.frame[i] << " heard after the move";
            return;
        }
        // Every frame once, in order: up to the call from the start, after it from where it
        // goes on; a paused play, and a moved one, to the source's very end.
        int64_t want = 0;
        for (size_t i = 0; i < h.frame.size(); ++i) {
            if (action == Action::Move && i == split) want = moveTo;
            ASSERT_EQ(h.frame[i], want) << "frame heard " << i << " at " << h.at[i];
            ++want;
        }
        if (action != Action::Stop) {
            EXPECT_EQ(want, kLength) << "the end of the source cut";
        }
        // Paused, the position shown is the end of the last block heard.
        if (action == Action::Pause) {
            const int64_t heard =
                std::count_if(h.at.begin(), h.at.end(), [&](int64_t at) { return at < resumed; });
            EXPECT_EQ(shownWhilePaused, heard / kBlock * kBlock) << heard << " frames heard";
        }
    }

    static constexpr int kNoServer = 77; // a child's exit status: no room for a JACK server
};

TEST_P(SoundPlayerJack, TheActionIsHeardAtOnceAndNoFrameIsLostOrRepeated) {
    if (std::getenv(kChild)) {
        if (!Child()) std::exit(kNoServer);
        return;
    }
    char pattern[] = "/tmp/kelvora-pjack-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const int code = RunTestInChild({{kChild, pattern}});
    std::filesystem::remove_all(pattern);
    if (code == kNoServer) GTEST_SKIP() << "no JACK server";
    EXPECT_EQ(code, 0) << "child exit status";
}

INSTANTIATE_TEST_SUITE_P(Actions, SoundPlayerJack,
                         ::testing::Values(Action::Stop, Action::Pause, Action::Move,
                                           Action::MoveWhileScrubbing),
                         [](const auto& info) { return Name(info.param); });

} // namespace
#endif
