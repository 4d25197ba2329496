// Through real PortAudio and ALSA: file devices that run as fast as they are fed, chosen for
// this process with ALSA_CONFIG_PATH.
#include "platform/audio/Audio.h"
#include "../ChildProcess.h"
#include "../JackCounter.h"
#include "../JackMonitor.h"
#include "../JackServer.h"
#include "WaveBuffers.h"
#include "platform/audio/AlsaOut.h"
#include "platform/audio/OutStream.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::audio;
using platform::NotifyWindow;

namespace {

int16_t Sample(int64_t frame, int channel) {
    return static_cast<int16_t>(((frame * 13 + channel * 5000) % 40000) - 20000);
}

// Stereo buffers of Sample, one after the other; returns all of it, in order.
std::vector<int16_t> FillWithSample(WaveBuffers& b) {
    std::vector<int16_t> all;
    int64_t frame = 0;
    for (auto& data : b.data)
        for (size_t k = 0; k + 1 < data.size(); k += 2, ++frame)
            for (int c = 0; c < 2; ++c)
                all.push_back(data[k + c] = Sample(frame, c));
    return all;
}

// Gaps the device fills with silence of its own may come anywhere: the stereo frames heard are
// compared with the silent ones left out (no frame played is silent).
std::vector<int16_t> SoundHeard(const std::vector<int16_t>& rec) {
    std::vector<int16_t> sound;
    for (size_t f = 0; f + 1 < rec.size(); f += 2)
        if (rec[f] != 0 || rec[f + 1] != 0) sound.insert(sound.end(), {rec[f], rec[f + 1]});
    return sound;
}

// What a file device was given; the streams closed before have played out into it.
std::vector<char> ReadFile(const std::string& path) {
    OutStream::AwaitPlayedOut(-1);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AudioPortAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Prepare(true);
#ifdef KELVORA_TEST_JACK
        if (HasJack()) {
            monitor = std::make_unique<JackMonitor>(MonitorName(), 2, 48000 * 20);
            counter = std::make_unique<JackCounter>(CounterName());
        }
#endif
    }
    static std::string MonitorName() {
        return "kelvora-heard-" + std::to_string(getpid());
    }
    static std::string CounterName() {
        return "kelvora-counter-" + std::to_string(getpid());
    }
    // The ALSA configuration and, when asked for, a JACK server.
    static void Prepare(bool withJack) {
        char pattern[] = "/tmp/kelvora-alsa-XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream conf(dir + "/asound.conf");
        conf << "pcm.kelvora_out {\n type file\n slave.pcm { type null }\n file \"" << dir
             << "/out.raw\"\n format \"raw\"\n}\n"
             << "pcm.kelvora_in {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n"
             << " infile \"" << dir
             << "/in.raw\"\n format \"raw\"\n}\n"
             // A real-time device: JACK's dummy driver behind ALSA's jack plugin.
             << "pcm.kelvora_rt_out {\n type plug\n slave.pcm { type jack\n"
             << " playback_ports { 0 system:playback_1 1 system:playback_2 } }\n}\n"
             // The same, heard by the test's own JACK client instead of the server's ports.
             << "pcm.kelvora_rt_heard {\n type plug\n slave.pcm { type jack\n"
             << " playback_ports { 0 " << MonitorName() << ":in_1 1 " << MonitorName()
             << ":in_2 } }\n}\n"
             << "pcm.kelvora_rt_in {\n type plug\n slave.pcm { type jack\n"
             << " capture_ports { 0 system:capture_1 1 system:capture_2 } }\n}\n"
             // Capture from the test's own frame counter.
             << "pcm.kelvora_rt_counted {\n type plug\n slave.pcm { type jack\n"
             << " capture_ports { 0 " << CounterName() << ":out_1 1 " << CounterName()
             << ":out_2 } }\n}\n"
             << "pcm.default kelvora_out\n";
        conf.close();
        std::ofstream(dir + "/in.raw").close();
        // Read by ALSA when PortAudio starts, once per process.
        setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
        if (withJack) StartJack();
    }
    static void TearDownTestSuite() {
#ifdef KELVORA_TEST_JACK
        monitor.reset();
        counter.reset();
#endif
        jack.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // A JACK server of this process's own, up before PortAudio looks for devices.
    static void StartJack() {
        const std::string name = "kelvora-test-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        jack = std::make_unique<JackServer>(name);
    }
    static bool HasJack() {
        return jack && jack->Up();
    }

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
    static std::unique_ptr<JackServer> jack;
#ifdef KELVORA_TEST_JACK
    static std::unique_ptr<JackMonitor> monitor;
    static std::unique_ptr<JackCounter> counter;
#endif
};

std::string AudioPortAudioTest::dir;
std::unique_ptr<JackServer> AudioPortAudioTest::jack;
#ifdef KELVORA_TEST_JACK
std::unique_ptr<JackMonitor> AudioPortAudioTest::monitor;
std::unique_ptr<JackCounter> AudioPortAudioTest::counter;
#endif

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
    WaveBuffers b(kCount, kFrames, 2);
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
    // Every frame in order, then nothing but the silence a stopping device is given.
    auto bytes = ReadFile(dir + "/out.raw");
    ASSERT_GE(bytes.size(), expect.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), expect.data(), expect.size() * 2), 0);
    EXPECT_LE(bytes.size() - expect.size() * 2, 44100u * 4);
    EXPECT_TRUE(
        std::all_of(bytes.begin() + expect.size() * 2, bytes.end(), [](char c) { return c == 0; }));
}

TEST_F(AudioPortAudioTest, ResetReturnsEveryQueuedBufferAtOnce) {
    int d = FindOut("kelvora_out");
    ASSERT_GE(d, 0);
    auto out = WaveOut::Open(d, {1, 8000});
    ASSERT_TRUE(out);
    WaveBuffers b(6, 800, 1);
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
    WaveBuffers b(kCount, kFrames, 2);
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

#ifdef KELVORA_TEST_JACK
// A real-time capture from a frame counter, the owner's buffers queued in two runs with a gap
// between them: the frames captured, in order, with the buffers they came in and the frames
// counted lost.
struct CounterCapture {
    std::vector<int64_t> frames;
    std::vector<int> order;
    int64_t lostBeforeGap = -1, lost = -1;
    // The first frame after the gap, and how many frames the counter moved on in the gap.
    size_t jumpAt = 0;
    int64_t jumpedBy = 0, jumps = 0;
};

CounterCapture CaptureCounter(int device, int before, int gapMs, int after) {
    const int kFrames = 4800; // 0.1 s
    CounterCapture got;
    NotifyWindow window;
    WaveBuffers b(before + after, kFrames, 2);
    auto in = WaveIn::Open(device, {2, 48000}, window,
                           [&](WaveIn*, WaveHeader* h) { got.order.push_back(b.Index(h)); });
    if (!in) return got;
    for (int i = 0; i < before + after; ++i)
        in->Prepare(b[i]);
    for (int i = 0; i < before; ++i)
        in->AddBuffer(b[i]);
    in->Start();
    if (!platform::PumpUntil([&] { return int(got.order.size()) == before; }, 10000)) return got;
    got.lostBeforeGap = in->FramesLost();
    platform::PumpWindowThread(gapMs);
    for (int i = before; i < before + after; ++i)
        in->AddBuffer(b[i]);
    if (!platform::PumpUntil([&] { return int(got.order.size()) == before + after; }, 10000))
        return got;
    got.lost = in->FramesLost();
    in->Close();
    for (int i : got.order)
        for (int k = 0; k < int(b[i].bytesRecorded / 4); ++k)
            got.frames.push_back(JackCounter::FrameOf(&b.data[i][k * 2]));
    for (size_t f = 1; f < got.frames.size(); ++f)
        if (got.frames[f] != got.frames[f - 1] + 1) {
            ++got.jumps;
            got.jumpAt = f;
            got.jumpedBy = got.frames[f] - got.frames[f - 1] - 1;
        }
    return got;
}

TEST_F(AudioPortAudioTest, ARealTimeCaptureHasEveryFrameOnceInOrder) {
    if (!HasJack() || !counter || !counter->Up()) GTEST_SKIP() << "no JACK server";
    const int d = FindIn("kelvora_rt_counted");
    ASSERT_GE(d, 0);
    // The gap is shorter than the device's buffer: nothing may be lost in it either.
    const CounterCapture got = CaptureCounter(d, 10, 150, 10);
    ASSERT_EQ(got.order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(got.order[i], i);
    EXPECT_EQ(got.frames.size(), 20u * 4800);
    EXPECT_EQ(got.jumps, 0) << "at frame " << got.jumpAt << ", by " << got.jumpedBy;
    EXPECT_EQ(got.lost, 0);
}

// The owner keeps its buffers longer than the device holds frames: the overrun is counted as
// the frames the counter moved on meanwhile, and the capture goes on in order after it.
TEST_F(AudioPortAudioTest, AnOverrunIsCountedAsLostFramesAndTheCaptureGoesOn) {
    if (!HasJack() || !counter || !counter->Up()) GTEST_SKIP() << "no JACK server";
    const int d = FindIn("kelvora_rt_counted");
    ASSERT_GE(d, 0);
    const CounterCapture got = CaptureCounter(d, 12, 2000, 4);
    ASSERT_EQ(got.order.size(), 16u);
    EXPECT_EQ(got.lostBeforeGap, 0);
    ASSERT_EQ(got.jumps, 1);
    EXPECT_EQ(got.jumpAt, 12u * 4800);
    // All that came in the gap is lost (the device drops what its buffer held), and the count
    // is the device's clock against what was read: off by no more than a few periods.
    EXPECT_GT(got.jumpedBy, 48000);
    EXPECT_NEAR(double(got.lost), double(got.jumpedBy), 48000 / 10);
}
#endif

TEST_F(AudioPortAudioTest, AStarvedRealTimeDeviceCountsItsLostFramesAPausedOneLosesNone) {
    if (!HasJack()) GTEST_SKIP() << "no JACK server";
    int d = FindOut("kelvora_rt_out");
    ASSERT_GE(d, 0);
    struct Case {
        const char* name;
        bool pauseInTheGap;
        bool expectLoss;
    };
    for (const Case c : {Case{"starved", false, true}, Case{"paused", true, false}}) {
        SCOPED_TRACE(c.name);
        auto out = WaveOut::Open(d, {2, 48000});
        ASSERT_TRUE(out);
        WaveBuffers b(6, 4800, 2);
        for (int i = 0; i < 6; ++i)
            out->Prepare(b[i]);
        for (int i = 0; i < 3; ++i)
            out->Write(b[i]);
        ASSERT_TRUE(platform::PumpUntil([&] { return b[2].Done(); }));
        if (c.pauseInTheGap) out->Pause();
        platform::PumpWindowThread(600); // longer than the device's buffer
        if (c.pauseInTheGap) out->Restart();
        for (int i = 3; i < 6; ++i)
            out->Write(b[i]);
        ASSERT_TRUE(platform::PumpUntil([&] { return b[5].Done(); }));
        out->Close();
        if (c.expectLoss)
            EXPECT_GT(out->FramesLost(), 0);
        else
            EXPECT_EQ(out->FramesLost(), 0);
    }
}

// Every play parks its stream when it closes; the parking must not cost a thread, or time,
// per play (a station plays for months).
TEST_F(AudioPortAudioTest, HundredsOfPlaysKeepTheThreadCountAndTheCostPerPlayFlat) {
    const int d = FindOut("kelvora_out");
    ASSERT_GE(d, 0);
    WaveBuffers b(1, 441, 2);
    auto play = [&] {
        auto out = WaveOut::Open(d, {2, 44100});
        if (!out || out->Prepare(b[0]) != Result::Ok || out->Write(b[0]) != Result::Ok)
            return false;
        const bool done = platform::PumpUntil([&] { return b[0].Done(); });
        out->Close();
        return done;
    };
    auto threads = [] {
        int n = 0;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(dir))
                n += e->d_name[0] != '.';
            closedir(dir);
        }
        return n;
    };
    auto cpuNs = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const int kBatch = 150;
    auto batchCpu = [&] {
        const int64_t t0 = cpuNs();
        for (int i = 0; i < kBatch; ++i)
            if (!play()) return int64_t(-1);
        return cpuNs() - t0;
    };
    ASSERT_TRUE(play());
    const int before = threads();
    const int64_t first = batchCpu();
    ASSERT_GE(first, 0);
    const int64_t again = batchCpu();
    ASSERT_GE(again, 0);
    const int64_t last = batchCpu();
    ASSERT_GE(last, 0);
    EXPECT_LE(threads(), before + 1);
    // Leaked closers all wake at every park: the cost per play grows with the plays before.
    EXPECT_LT(last, first * 2 + 50000000)
        << "first " << first / kBatch << " ns per play, last " << last / kBatch << " ns per play";
}

#ifdef KELVORA_TEST_JACK
// The jack plugin puts its last buffer out again at every cycle while its PCM is open and not
// fed; a device kept open after a play, or paused, must carry silence all the same.
TEST_F(AudioPortAudioTest, NothingButThePlayedFramesReachAJackDeviceAfterAPlayOrAPause) {
    if (!HasJack() || !monitor || !monitor->Up()) GTEST_SKIP() << "no JACK server";
    ASSERT_EQ(monitor->Rate(), 48000);
    const int d = FindOut("kelvora_rt_heard");
    ASSERT_GE(d, 0);
    const int kBuffers = 3, kFrames = 4800;
    WaveBuffers b(kBuffers, kFrames, 2);
    const std::vector<int16_t> played = FillWithSample(b);
    const auto heard = SoundHeard;
    struct Case {
        const char* name;
        bool pause;
        int waitMs; // after the last buffer came back
        bool heard; // the wait counts from the last frame heard instead
        int gapMs;  // fed late: each buffer this long after the one before was heard
    };
    // A player closes once its last frame is heard, or later when its thread is busy: the
    // device is then found on its last period or just run dry, its ring empty.
    for (const Case c :
         {Case{"closed at once", false, 0, false, 0},
          Case{"closed once run dry", false, 700, false, 0},
          Case{"paused, then closed", true, 700, false, 0},
          Case{"closed just after its last frame was heard", false, 20, true, 0},
          Case{"closed past the device's buffer after its last frame", false, 350, true, 0},
          Case{"run dry between its buffers, fed late", false, 20, true, 400}}) {
        SCOPED_TRACE(c.name);
        monitor->Start();
        auto out = WaveOut::Open(d, {2, 48000});
        ASSERT_TRUE(out);
        for (int i = 0; i < kBuffers; ++i) {
            if (c.gapMs > 0 && i > 0) {
                ASSERT_TRUE(platform::PumpUntil(
                    [&] { return out->FramesHeard() >= int64_t(i) * kFrames; }));
                platform::PumpWindowThread(c.gapMs);
            }
            ASSERT_EQ(out->Prepare(b[i]), Result::Ok);
            ASSERT_EQ(out->Write(b[i]), Result::Ok);
        }
        ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
        if (c.heard) {
            ASSERT_TRUE(platform::PumpUntil(
                [&] { return out->FramesHeard() >= int64_t(kBuffers) * kFrames; }));
        }
        if (c.pause) out->Pause();
        if (c.waitMs > 0) platform::PumpWindowThread(c.waitMs);
        out->Close();
        platform::PumpWindowThread(1000); // parked
        const std::vector<int16_t> sound = heard(monitor->Stop());
        EXPECT_EQ(sound.size(), played.size()) << "frames heard beside the silence";
        EXPECT_TRUE(std::equal(played.begin(), played.end(), sound.begin(), sound.end()));
    }
}
#endif

#ifdef KELVORA_TEST_JACK
// The end of a play does not hold its caller (the window thread) while the device plays out
// what it holds and its silent tail: Close returns at once, the device finishing on its own.
// A play opened on the device right after comes once that tail has played: nothing cut, nothing
// over it, the device not refused as busy.
TEST_F(AudioPortAudioTest, ACloseLeavesThePlayOutToTheDeviceAndTheNextPlayComesAfterIt) {
    if (!HasJack() || !monitor || !monitor->Up()) GTEST_SKIP() << "no JACK server";
    ASSERT_EQ(monitor->Rate(), 48000);
    const int d = FindOut("kelvora_rt_heard");
    ASSERT_GE(d, 0);
    const int kBuffers = 3, kFrames = 4800;
    WaveBuffers first(kBuffers, kFrames, 2), second(kBuffers, kFrames, 2);
    std::vector<int16_t> played = FillWithSample(first);
    const std::vector<int16_t> again = FillWithSample(second);
    played.insert(played.end(), again.begin(), again.end());
    monitor->Start();
    for (WaveBuffers* b : {&first, &second}) {
        auto out = WaveOut::Open(d, {2, 48000});
        ASSERT_TRUE(out);
        for (int i = 0; i < kBuffers; ++i) {
            ASSERT_EQ(out->Prepare((*b)[i]), Result::Ok);
            ASSERT_EQ(out->Write((*b)[i]), Result::Ok);
        }
        ASSERT_TRUE(platform::PumpUntil([&] { return b->AllDone(); }));
        const int64_t unheard = int64_t(kBuffers) * kFrames - out->FramesHeard();
        const auto at = std::chrono::steady_clock::now();
        out->Close();
        const auto took = std::chrono::steady_clock::now() - at;
        EXPECT_LT(took, std::chrono::milliseconds(30))
            << "with " << unheard << " frames still to be heard";
        out.reset();
    }
    platform::PumpWindowThread(1000); // played out and parked
    const std::vector<int16_t> sound = SoundHeard(monitor->Stop());
    EXPECT_EQ(sound.size(), played.size()) << "frames heard beside the silence";
    EXPECT_TRUE(std::equal(played.begin(), played.end(), sound.begin(), sound.end()));
}
#endif

#ifdef KELVORA_TEST_JACK
// The operator hears a Pause and a Reset at once, not a device buffer later; what a Pause held
// back plays first after Restart, so that every frame is heard once, in order. The listener's
// place is known too: FramesHeard is what reached the ports.
TEST_F(AudioPortAudioTest, APauseOrAResetIsHeardAtOnceAndARestartGoesOnWithEveryFrameOnce) {
    if (!HasJack() || !monitor || !monitor->Up()) GTEST_SKIP() << "no JACK server";
    ASSERT_EQ(monitor->Rate(), 48000);
    const int d = FindOut("kelvora_rt_heard");
    ASSERT_GE(d, 0);
    const int kBuffers = 25, kFrames = 4800;
    WaveBuffers b(kBuffers, kFrames, 2);
    const std::vector<int16_t> played = FillWithSample(b);
    // 50 ms, and the cycle of the server (1024 frames) a frame count at a call may be behind.
    const int64_t kLimit = 48000 / 20 + 1024;
    auto silent = [](const std::vector<int16_t>& rec, size_t frame) {
        return rec[2 * frame] == 0 && rec[2 * frame + 1] == 0;
    };
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "paused, then restarted");
        monitor->Start();
        auto out = WaveOut::Open(d, {2, 48000});
        ASSERT_TRUE(out);
        for (int i = 0; i < kBuffers; ++i) {
            ASSERT_EQ(out->Prepare(b[i]), Result::Ok);
            ASSERT_EQ(out->Write(b[i]), Result::Ok);
        }
        // While it plays, the listener's place is never ahead of the ports: each look is
        // paired with the ports' count a little later (their cycle done by then), and the
        // sound up to it must reach what the look said. A device that moves its count a
        // JACK cycle at a time must not be taken to play on with the clock in between.
        std::vector<std::pair<int64_t, int64_t>> looks; // heard, the ports' count after it
        for (int i = 0; i < 100; ++i) {
            const int64_t heard = out->FramesHeard();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            looks.emplace_back(heard, monitor->Frames());
            platform::PumpWindowThread(5);
        }
        const int64_t heardBefore = out->FramesHeard();
        const int64_t called = monitor->Frames();
        ASSERT_EQ(reset ? out->Reset() : out->Pause(), Result::Ok);
        const int64_t heardAtCall = out->FramesHeard();
        platform::PumpWindowThread(400);
        const int64_t restarted = monitor->Frames();
        EXPECT_EQ(out->FramesHeard(), heardAtCall) << "the listener's place moved while silent";
        if (!reset) {
            ASSERT_EQ(out->Restart(), Result::Ok);
            ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
            platform::PumpWindowThread(500);
        }
        out->Close();
        platform::PumpWindowThread(300);
        const std::vector<int16_t> rec = monitor->Stop();
        const size_t frames = rec.size() / 2;
        ASSERT_GT(frames, size_t(restarted));
        size_t quietFrom = size_t(called + kLimit);
        for (size_t f = size_t(called); f < size_t(restarted); ++f)
            if (!silent(rec, f)) quietFrom = std::max(quietFrom, f + 1);
        EXPECT_EQ(quietFrom, size_t(called + kLimit))
            << "sound " << (double(quietFrom) - double(called)) / 48.0 << " ms after the call";
        std::vector<int16_t> sound;
        int64_t soundBeforeCall = 0, soundBeforeRestart = 0;
        for (size_t f = 0; f < frames; ++f) {
            if (silent(rec, f)) continue;
            sound.insert(sound.end(), {rec[2 * f], rec[2 * f + 1]});
            soundBeforeCall += f < size_t(called);
            soundBeforeRestart += f < size_t(restarted);
        }
        // Where the listener was, to within the cycle the ports' count may be behind.
        EXPECT_NEAR(double(heardBefore), double(soundBeforeCall), 1024.0 + 48.0);
        int64_t ahead = 0;
        for (const auto& [heard, ports] : looks) {
            int64_t soundThen = 0;
            for (int64_t f = 0; f < ports && size_t(f) < frames; ++f)
                soundThen += !silent(rec, size_t(f));
            ahead = std::max(ahead, heard - soundThen);
        }
        // Through PortAudio's own streams the place is still taken from the last look and
        // the clock, which may run on past the ports by up to their cycle.
        const char* direct = std::getenv("KELVORA_ALSA_DIRECT");
        const int64_t allowed = direct && std::string(direct) == "0" ? 1024 + 48 : 0;
        EXPECT_LE(ahead, allowed) << "the listener's place ahead of the ports by " << ahead
                                  << " frames";
        // Paused, it is exactly what was heard: the rest waits.
        if (!reset) {
            EXPECT_EQ(heardAtCall, soundBeforeRestart);
        }
        if (reset) { // a start of the frames, then nothing
            ASSERT_LT(sound.size(), played.size());
            EXPECT_TRUE(std::equal(sound.begin(), sound.end(), played.begin()));
        } else {
            EXPECT_EQ(sound.size(), played.size()) << "frames heard beside the silence";
            EXPECT_TRUE(std::equal(played.begin(), played.end(), sound.begin(), sound.end()));
        }
    }
}
#endif

#ifdef KELVORA_TEST_JACK
// A start at an instant on a device that takes a JACK period at a time: the device runs
// silence, then every frame is heard once, in order, and nothing after them (a device run dry
// at the end would put its last buffer out again at every cycle). Called off a period or more
// before the instant, with the frames perhaps already in the device, nothing at all is heard.
TEST_F(AudioPortAudioTest, AStartAtAnInstantIsHeardOnceInOrderAndACallOffLeavesSilence) {
    if (!HasJack() || !monitor || !monitor->Up()) GTEST_SKIP() << "no JACK server";
    const int d = FindOut("kelvora_rt_heard");
    ASSERT_GE(d, 0);
    const int kBuffers = 3, kFrames = 4800;
    WaveBuffers b(kBuffers, kFrames, 2);
    const std::vector<int16_t> played = FillWithSample(b);
    for (const int callOffMs : {-1, 70}) { // after the start, 30 ms before its instant
        SCOPED_TRACE(callOffMs < 0 ? "played" : "called off");
        monitor->Start();
        auto out = WaveOut::Open(d, {2, 48000});
        ASSERT_TRUE(out);
        ASSERT_EQ(out->StartAt(platform::LocalNowMs() + 100), Result::Ok);
        EXPECT_EQ(out->TimedStart(), WaveOut::Timed::Waiting);
        for (int i = 0; i < kBuffers; ++i) {
            ASSERT_EQ(out->Prepare(b[i]), Result::Ok);
            ASSERT_EQ(out->Write(b[i]), Result::Ok);
        }
        if (callOffMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(callOffMs));
            ASSERT_EQ(out->Reset(), Result::Ok);
            out->Close();
        } else {
            // Closed as a player closes at the end: once its last frame is heard.
            ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
            EXPECT_EQ(out->TimedStart(), WaveOut::Timed::HandedOver);
            ASSERT_TRUE(platform::PumpUntil(
                [&] { return out->FramesHeard() >= int64_t(kBuffers) * kFrames; }));
            platform::PumpWindowThread(20);
            out->Close();
        }
        platform::PumpWindowThread(700);
        const std::vector<int16_t> rec = monitor->Stop();
        std::vector<int16_t> sound;
        for (size_t f = 0; f + 1 < rec.size(); f += 2)
            if (rec[f] != 0 || rec[f + 1] != 0) sound.insert(sound.end(), {rec[f], rec[f + 1]});
        if (callOffMs >= 0) {
            EXPECT_EQ(sound.size(), size_t(0)) << "frames heard of a start called off";
        } else {
            EXPECT_EQ(sound.size(), played.size()) << "frames heard beside the silence";
            EXPECT_TRUE(std::equal(played.begin(), played.end(), sound.begin(), sound.end()));
        }
    }
}
#endif

#ifdef KELVORA_TEST_JACK
// A start at an instant asked for as long ahead as the device says it needs is heard at the
// instant, on either output path: never before it, and not a JACK cycle's phase after it (a
// stream started when the instant comes is heard at the next cycle, 0 to 21 ms later at
// 1024 frames, walking with the phase). Measured at the ports, in JACK's clock.
TEST_F(AudioPortAudioTest, AStartAtAnInstantIsHeardAtTheInstantNeverBefore) {
    if (!HasJack() || !monitor || !monitor->Up()) GTEST_SKIP() << "no JACK server";
    const int d = FindOut("kelvora_rt_heard");
    ASSERT_GE(d, 0);
    const int kBuffers = 2, kFrames = 4800;
    WaveBuffers b(kBuffers, kFrames, 2);
    FillWithSample(b);
    std::vector<double> late; // ms after the instant
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        monitor->Start();
        auto out = WaveOut::Open(d, {2, 48000});
        ASSERT_TRUE(out);
        const int lead = out->StartLeadMs();
        EXPECT_GE(lead, 60 + 2 * 1024 * 1000 / 48000) << "less than the JACK period asks";
        EXPECT_LE(lead, 400);
        const int64_t at = platform::LocalNowMs() + lead;
        const int64_t atJackUs = monitor->JackNowUs() + (at - platform::LocalNowMs()) * 1000;
        ASSERT_EQ(out->StartAt(at), Result::Ok);
        for (int i = 0; i < kBuffers; ++i) {
            ASSERT_EQ(out->Prepare(b[i]), Result::Ok);
            ASSERT_EQ(out->Write(b[i]), Result::Ok);
        }
        ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
        ASSERT_TRUE(
            platform::PumpUntil([&] { return out->FramesHeard() >= int64_t(kBuffers) * kFrames; }));
        platform::PumpWindowThread(30);
        out->Close();
        const std::vector<int16_t> rec = monitor->Stop();
        size_t first = 0;
        while (first + 1 < rec.size() && rec[first] == 0 && rec[first + 1] == 0)
            first += 2;
        ASSERT_LT(first + 1, rec.size()) << "nothing heard";
        ASSERT_GE(monitor->FirstFrameUs(), 0);
        const double onsetUs = double(monitor->FirstFrameUs()) + double(first / 2) * 1e6 / 48000;
        late.push_back((onsetUs - double(atJackUs)) / 1000.0);
        EXPECT_GE(late.back(), -1.0) << "heard before its instant";
        platform::PumpWindowThread(200);
    }
    std::sort(late.begin(), late.end());
    EXPECT_LE(late[late.size() / 2], 8.0)
        << "median; the earliest " << late.front() << " ms, the latest " << late.back() << " ms";
}
#endif

#ifdef KELVORA_TEST_JACK
// A play's device is opened a second ahead and closed unplayed, for the play to take it from
// the parking. Left unused, it carries nothing but silence and goes after its linger.
TEST_F(AudioPortAudioTest, AnOutputOpenedAheadAndLeftUnusedIsSilentAndClosesAfterItsLinger) {
    if (!HasJack() || !monitor || !monitor->Up()) GTEST_SKIP() << "no JACK server";
    const int d = FindOut("kelvora_rt_heard");
    ASSERT_GE(d, 0);
    monitor->Start();
    ASSERT_TRUE(WaveOut::Open(d, {2, 48000}));
    EXPECT_GT(monitor->Connections(), 0) << "closed at once instead of parked";
    ASSERT_TRUE(platform::PumpUntil([&] { return monitor->Connections() == 0; }, 8000))
        << "still open after its linger";
    const std::vector<int16_t> heard = monitor->Stop();
    ASSERT_GT(heard.size(), size_t(48000 * 2 * 4));
    EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](int16_t x) { return x == 0; }));
}
#endif

TEST(AlsaPcmNameTest, ACardOpensByItsHardwareNameEveryOtherDeviceByItsOwn) {
    struct Case {
        const char* listed;
        const char* plughw; // PA_ALSA_PLUGHW, or null
        const char* pcm;
    };
    const Case cases[] = {
        {"HDA Intel PCH: ALC892 Analog (hw:0,0)", nullptr, "hw:0,0"},
        {"USB Audio CODEC: - (hw:2,0)", nullptr, "hw:2,0"},
        {"USB Audio CODEC: - (hw:2,0)", "1", "plughw:2,0"},
        {"USB Audio CODEC: - (hw:2,0)", "0", "hw:2,0"},
        {"default", nullptr, "default"},
        {"kelvora_out", "1", "kelvora_out"},
        {"odd (hw:1,0) name", nullptr, "odd (hw:1,0) name"}, // not at the end: a PCM's own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        if (c.plughw)
            setenv("PA_ALSA_PLUGHW", c.plughw, 1);
        else
            unsetenv("PA_ALSA_PLUGHW");
        EXPECT_EQ(AlsaPcmName(c.listed), c.pcm);
    }
    unsetenv("PA_ALSA_PLUGHW");
}

// The jack plugin never reports a server that died: its device just stops moving frames, and
// PortAudio's blocking calls, and a drain, wait for ever. The layer takes such a device for
// one that went away, and a close never waits on it. The suite's own server is the one that
// dies (JACK's client library cannot serve two servers in one process); a new one takes its
// place for whatever runs next. Each case runs in a process of its own: the client library
// does not always live through a second server death in one process.
class AudioServerDiesTest : public AudioPortAudioTest {
protected:
    static constexpr int kNoServer = 77; // a child's exit status: no JACK server to kill

    // Only the child, where the case runs, needs a server.
    static void SetUpTestSuite() { Prepare(std::getenv("KELVORA_SERVER_DIES_CHILD") != nullptr); }

    // In the test's own process: runs the case again in a child and checks that it passed;
    // its exit status, or -1 in the child itself.
    static int RunInChild() {
        if (std::getenv("KELVORA_SERVER_DIES_CHILD")) {
            if (!HasJack()) std::exit(kNoServer);
            return -1;
        }
        const int code = RunTestInChild({{"KELVORA_SERVER_DIES_CHILD", "1"}});
        EXPECT_TRUE(code == 0 || code == kNoServer) << "child exit status " << code;
        return code;
    }
    void KillServer() {
        jack->Kill();
        killed_ = true;
    }
    // A stereo recording from JACK's capture ports into 40 buffers, running once two came back.
    std::unique_ptr<WaveIn> StartRecording(NotifyWindow& window, WaveBuffers& b,
                                           WaveIn::GoneHandler onGone = {}) {
        reports_ = 0;
        auto in = WaveIn::Open(
            FindIn("kelvora_rt_in"), {2, 48000}, window,
            [this](WaveIn*, WaveHeader*) { ++reports_; }, std::move(onGone));
        if (!in) return in;
        for (int i = 0; i < 40; ++i) {
            in->Prepare(b[i]);
            in->AddBuffer(b[i]);
        }
        in->Start();
        if (!platform::PumpUntil([&] { return reports_ >= 2; })) in.reset();
        return in;
    }
    int reports_ = 0;
    void TearDown() override {
        if (killed_) jack->Restart();
    }
    bool killed_ = false;
    template <class Close> static int64_t MillisOf(Close close) {
        const auto t0 = std::chrono::steady_clock::now();
        close();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    }
};

TEST_F(AudioServerDiesTest, AnOutputEndsAsGoneAndKeepsWhatWasQueuedUntilAReset) {
    if (const int child = RunInChild(); child >= 0) {
        if (child == kNoServer) GTEST_SKIP() << "no JACK server";
        return;
    }
    auto out = WaveOut::Open(FindOut("kelvora_rt_out"), {1, 48000});
    ASSERT_TRUE(out);
    WaveBuffers b(40, 4800, 1); // 4 s
    for (int i = 0; i < 40; ++i) {
        out->Prepare(b[i]);
        out->Write(b[i]);
    }
    ASSERT_TRUE(platform::PumpUntil([&] { return b[2].Done(); }));
    EXPECT_FALSE(out->Gone());
    KillServer();
    EXPECT_TRUE(platform::PumpUntil([&] { return out->Gone(); }, 15000));
    EXPECT_FALSE(b[39].Done());
    EXPECT_EQ(out->Reset(), Result::Ok);
    EXPECT_TRUE(b.AllDone());
    EXPECT_EQ(out->Write(b[0]), Result::Gone);
    EXPECT_LT(MillisOf([&] { out->Close(); }), 3000);
}

// Everything was handed over, then the server died with the device's buffer still full: the
// play-out at the close gives up on a queue that does not shrink.
TEST_F(AudioServerDiesTest, ACloseDoesNotWaitToPlayOutADeadDevice) {
    if (const int child = RunInChild(); child >= 0) {
        if (child == kNoServer) GTEST_SKIP() << "no JACK server";
        return;
    }
    auto out = WaveOut::Open(FindOut("kelvora_rt_out"), {1, 48000});
    ASSERT_TRUE(out);
    WaveBuffers b(2, 4800, 1);
    for (int i = 0; i < 2; ++i) {
        out->Prepare(b[i]);
        out->Write(b[i]);
    }
    ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
    KillServer();
    EXPECT_LT(MillisOf([&] { out->Close(); }), 3500);
}

TEST_F(AudioServerDiesTest, AnInputEndsAsGoneAndAStopDoesNotWaitForIt) {
    if (const int child = RunInChild(); child >= 0) {
        if (child == kNoServer) GTEST_SKIP() << "no JACK server";
        return;
    }
    NotifyWindow window;
    WaveBuffers b(40, 4800, 2);
    bool told = false;
    auto in = StartRecording(window, b, [&](WaveIn*) { told = true; });
    ASSERT_TRUE(in);
    KillServer();
    EXPECT_TRUE(platform::PumpUntil([&] { return told; }, 15000));
    EXPECT_TRUE(in->Gone());
    EXPECT_LT(MillisOf([&] { in->Close(); }), 3000);
}

// A recording whose device stops giving frames is stopped by its owner: the stop hands the
// buffers back at once instead of waiting for a read that would never end.
TEST_F(AudioServerDiesTest, AStopRightAfterTheServerDiedReturnsAtOnce) {
    if (const int child = RunInChild(); child >= 0) {
        if (child == kNoServer) GTEST_SKIP() << "no JACK server";
        return;
    }
    NotifyWindow window;
    WaveBuffers b(40, 4800, 2);
    auto in = StartRecording(window, b);
    ASSERT_TRUE(in);
    KillServer();
    platform::PumpWindowThread(300);
    EXPECT_LT(MillisOf([&] { in->Stop(); }), 1000);
    EXPECT_LT(MillisOf([&] { in->Reset(); }), 1000);
    EXPECT_TRUE(b.AllDone());
    EXPECT_LT(MillisOf([&] { in->Close(); }), 3000);
}

} // namespace
