// The automation line as a peer drives it: frames written into a pseudo-terminal that the
// station reads as its serial port.
#include "MonoWave.h"
#include "StationRunner.h"

#include "config/DateTimeText.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

namespace {

constexpr const char* kClock = "18/12/26-10:00:00";

// The far end of the station's serial line. The slave stays open here too, raw, so bytes sent
// before the station opens it wait in the line unchanged.
class Line {
public:
    Line() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFD, FD_CLOEXEC); // the station must not inherit our end
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        name_ = name;
    }
    ~Line() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    const std::string& name() const { return name_; }
    // From here on Send gives up (false) when the line is full instead of waiting.
    void DoNotWait() const { fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK); }
    bool Send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = write(master_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(size_t(n));
        }
        return true;
    }
    // Whether the station has read every byte sent so far.
    bool Drained() const {
        int waiting = 0;
        return ioctl(slave_, FIONREAD, &waiting) == 0 && waiting == 0;
    }

private:
    int master_ = -1, slave_ = -1;
    std::string name_;
};

std::string AutoSection(const std::string& port, const std::string& extra = "") {
    return "[auto]\nmode=1\ncomport=" + port + "\n" + extra;
}

size_t CountRuns(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle) {
    size_t count = 0;
    for (auto at = haystack.begin();
         (at = std::search(at, haystack.end(), needle.begin(), needle.end())) != haystack.end();
         at += long(needle.size()))
        ++count;
    return count;
}

// Output device 0 made a pipe that collects every play, one after another; the device's file
// would keep only the last one.
class OutputTap {
public:
    explicit OutputTap(const std::string& path) {
        std::filesystem::remove(path);
        if (mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); // never sees an end
        if (fd_ >= 0) reader_ = std::thread([this] { Drain(); });
    }
    ~OutputTap() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::vector<int16_t> Samples() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<int16_t> samples(bytes_.size() / 2);
        std::memcpy(samples.data(), bytes_.data(), samples.size() * 2);
        return samples;
    }

private:
    void Drain() {
        char buffer[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            bytes_.append(buffer, size_t(n));
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string bytes_;
    std::thread reader_;
};

bool Recording(const std::string& path) {
    return std::filesystem::exists(path) && LSNKFileIsLockedByWriter(path);
}
bool Finished(const std::string& path) {
    return std::filesystem::exists(path) && !LSNKFileIsLockedByWriter(path);
}

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::vector<int16_t> Ramp(size_t frames, int first, int span) {
    std::vector<int16_t> v(frames);
    for (size_t f = 0; f < frames; ++f)
        v[f] = int16_t(first + int(f * 13) % span);
    return v;
}

} // namespace

TEST(SerialE2E, PlayStartPlaysOnlyFilesThatAllowIt) {
    StationRunner station;
    Line line;
    ASSERT_FALSE(line.name().empty());
    OutputTap tap(station.Path("out0.raw"));
    ASSERT_TRUE(tap.ok());
    const std::vector<int16_t> song = Ramp(22050 / 2, 1, 9000);
    WriteWave(station.Path("Recordings/Song.wav"), song, 22050);
    WriteWave(station.Path("Recordings/Other.wav"), std::vector<int16_t>(22050, -7777), 22050);
    WriteWave(station.Path("Recordings/Denied.wav"), std::vector<int16_t>(22050, -6666), 22050);
    station.Write("Schedules/Song.ksf", "[file]\nautomatedplay=1\n");
    station.Write("Schedules/Other.ksf", "[file]\n");
    station.Write("Schedules/Denied.ksf", "[file]\nautomatedplay=0\nautomatedrecord=1\n");
    station.Write("settings.ini", "[settings]\nplaydevice=0\n" + AutoSection(line.name()));
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);

    // Refused starts first, each given time to play, then one that may play, named in
    // another letter case.
    ASSERT_TRUE(line.Send("[KelvoraPlayStart-Other]"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(line.Send("[KelvoraPlayStart-Denied]"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(line.Send("[KelvoraPlayStart-sONG]"));
    ASSERT_TRUE(StationRunner::WaitFor([&] { return CountRuns(tap.Samples(), song) == 1; }))
        << station.Read("stderr.txt");
    const std::vector<int16_t> out = tap.Samples();
    EXPECT_EQ(std::count(out.begin(), out.end(), int16_t(-7777)), 0) << "no automatedplay key";
    EXPECT_EQ(std::count(out.begin(), out.end(), int16_t(-6666)), 0) << "automatedplay=0";
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

TEST(SerialE2E, RecordStartRecordsAtMostTheAutomationLimit) {
    StationRunner station;
    Line line;
    ASSERT_FALSE(line.name().empty());
    constexpr int32_t rate = 22050;
    std::vector<int16_t> tone(size_t(rate) * 6); // far longer than the limit
    for (size_t f = 0; f < tone.size(); ++f)
        tone[f] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440.0 * double(f) / rate)));
    station.WriteBytes("in1.raw", tone.data(), tone.size() * 2);
    station.Write("Schedules/Take.ksf", "[file]\nautomatedrecord=1\nautotrim=false\n");
    station.Write("Schedules/Kept.ksf", "[file]\nautomatedplay=1\nautotrim=false\n");
    station.Write("settings.ini", "[settings]\nrecorddevice=1\nsamplerate=22050\nstereo=false\n" +
                                      AutoSection(line.name(), "maxrec= 0:00:01.000\n"));
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);

    ASSERT_TRUE(line.Send("[KelvoraRecordStart-Kept]"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(line.Send("[KelvoraRecordStart-take]"));
    const std::string take = station.Path("Recordings/Take.wav");
    ASSERT_TRUE(StationRunner::WaitFor([&] { return Finished(take); }))
        << station.Read("stderr.txt");
    EXPECT_TRUE(station.Alive());
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);

    EXPECT_FALSE(std::filesystem::exists(station.Path("Recordings/Kept.wav")))
        << "automatedplay does not allow recording";
    LSoundSource wave = LSRCOpenWaveFile(take);
    ASSERT_TRUE(wave);
    EXPECT_NEAR(double(wave->GetLength()), double(rate), rate * 0.15) << "about 1 s of 6 s";
}

TEST(SerialE2E, PlayStopStopsEveryChannelPlayingTheName) {
    StationRunner station;
    Line line;
    ASSERT_FALSE(line.name().empty());
    station.SetEnv("KELVORA_AUDIO", "virtual"); // real time: the plays last two minutes
    WriteWave(station.Path("Recordings/Loop.wav"), std::vector<int16_t>(8000 * 120, 900), 8000);
    // Two channels play Loop; a short recording of it then waits in TEMP_Loop.wav until
    // nothing plays Loop any more.
    station.Write("Schedules/Loop.ksf",
                  "[file]\nautotrim=false\n"
                  "[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:02\n"
                  "[sch1]\ntype=1\nchan=2\ndate=18/12/26-10:00:02\n"
                  "[sch2]\ntype=3\nchan=1\ndate=18/12/26-10:00:03\nduration= 0:00:01.000\n");
    station.Write("settings.ini", AutoSection(line.name()));
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    const std::string temp = station.Path("Recordings/TEMP_Loop.wav");
    ASSERT_TRUE(StationRunner::WaitFor([&] { return Finished(temp); }))
        << station.Read("stderr.txt");
    ASSERT_TRUE(line.Send("[KelvoraPlayStop-LOOP]"));
    EXPECT_TRUE(StationRunner::WaitFor([&] { return !std::filesystem::exists(temp); }))
        << "a channel still plays Loop";
    EXPECT_LT(std::filesystem::file_size(station.Path("Recordings/Loop.wav")), 8000u * 2 * 60)
        << "the recording took Loop's place";
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

TEST(SerialE2E, RecordStopStopsTheNamedRecordingOnly) {
    StationRunner station;
    Line line;
    ASSERT_FALSE(line.name().empty());
    station.SetEnv("KELVORA_AUDIO", "virtual");
    for (const char* name : {"Take", "Keep"})
        station.Write(std::string("Schedules/") + name + ".ksf",
                      std::string("[file]\nautotrim=false\n[sch0]\ntype=3\nchan=") +
                          (name[1] == 'a' ? "1" : "0") +
                          "\ndate=18/12/26-10:00:02\nduration= 1:00:00.000\n");
    station.Write("settings.ini", AutoSection(line.name()));
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    const std::string take = station.Path("Recordings/Take.wav");
    const std::string keep = station.Path("Recordings/Keep.wav");
    ASSERT_TRUE(StationRunner::WaitFor([&] { return Recording(take) && Recording(keep); }))
        << station.Read("stderr.txt");
    ASSERT_TRUE(line.Send("[KelvoraRecordStop-take]"));
    EXPECT_TRUE(StationRunner::WaitFor([&] { return Finished(take); }));
    EXPECT_TRUE(Recording(keep)) << "another file's recording goes on";
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

TEST(SerialE2E, AgreeingTimeSetFramesMoveTheClock) {
    StationRunner station;
    Line line;
    ASSERT_FALSE(line.name().empty());
    // An item due an hour after the station's start; only a clock set forward reaches it.
    station.Write("Schedules/Late.ksf", "[file]\n[sch0]\ntype=5\ndate=18/12/26-11:00:12\n");
    station.Write("settings.ini", AutoSection(line.name()));
    station.SetEnv("KELVORA_CLOCK", kClock);
    LDateTime start = 0;
    ParseStoredDate(kClock, start);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_GT(station.Start(), 0);
    const auto sendHourAhead = [&] {
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - began)
                             .count();
        return line.Send("[KelvoraTimeSet-" + FormatStoredDate(start + 3600 + LDateTime(ran)) +
                         "]");
    };
    ASSERT_TRUE(sendHourAhead()); // sets the reference only
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(sendHourAhead()); // agrees with it: the clock moves
    EXPECT_TRUE(StationRunner::WaitFor([&] {
        return !std::filesystem::exists(station.Path("Schedules/Late.ksf"));
    })) << station.Read("stderr.txt");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

TEST(SerialE2E, MissingPortLeavesTheStationRunning) {
    StationRunner station;
    station.Write("Schedules/Old.ksf", "[file]\n[sch0]\ntype=5\ndate=18/12/26-10:00:02\n");
    station.Write("settings.ini", AutoSection("/dev/kelvora-no-such-port"));
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    EXPECT_TRUE(StationRunner::WaitFor([&] {
        return !std::filesystem::exists(station.Path("Schedules/Old.ksf"));
    })) << "the scheduler runs on";
    EXPECT_TRUE(station.Alive());
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

// A minute's worth of line noise at 115200 baud (8N1: 11520 bytes a second) with well-formed
// frames and near misses mixed in: only the well-formed ones act, and memory stays flat. The
// bytes go as fast as the station takes them, with two waits only: each well-formed frame
// until the beep of the one before has played (a play start for a file that still plays is
// ignored, rightly), and each near miss for as long as a wrongly started decoy would need to
// be heard.
TEST(SerialE2E, AMinuteOfRandomBytesActsOnlyOnWellFormedFrames) {
    StationRunner station;
    Line line;
    ASSERT_FALSE(line.name().empty());
    OutputTap tap(station.Path("out0.raw"));
    ASSERT_TRUE(tap.ok());
    const std::vector<int16_t> beep = Ramp(2205, 1, 5000);
    WriteWave(station.Path("Recordings/Beep.wav"), beep, 22050);
    WriteWave(station.Path("Recordings/Decoy.wav"), std::vector<int16_t>(2205, -7777), 22050);
    const auto decoySize = std::filesystem::file_size(station.Path("Recordings/Decoy.wav"));
    station.Write("Schedules/Beep.ksf", "[file]\nautomatedplay=1\n");
    station.Write("Schedules/Decoy.ksf", "[file]\nautomatedplay=1\nautomatedrecord=1\n");
    station.Write("settings.ini", "[settings]\nplaydevice=0\nrecorddevice=1\n" +
                                      AutoSection(line.name(), "maxrec= 0:00:01.000\n"));
    station.SetEnv("KELVORA_CLOCK", kClock);
    const pid_t pid = station.Start();
    ASSERT_GT(pid, 0);

    using namespace std::string_literals;
    const std::string nearMisses[] = {
        "[kelvoraplaystart-Decoy]",
        "[KelvoraPlayStart-Decoy[",                          // abandoned by the next "["
        "[ KelvoraPlayStart-Decoy]",                         // the prefix must come first
        "[KelvoraPlayStart-./Decoy]",                        // no folders
        "[KelvoraPlayStart-Decoy\0]"s,                       // no hidden end of the name
        "[KelvoraRecordStart-Decoy.wav]",                    // names carry no extension
        "[KelvoraPlayStart-" + std::string(239, 'D') + "]]", // 256 characters: dropped
    };
    constexpr int kSeconds = 60, kChunkMs = 20, kBytesPerChunk = 11520 * kChunkMs / 1000;
    constexpr int kDecoyMs = 250;
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto fill = [&](std::string bytes) {
        while (bytes.size() < size_t(kBytesPerChunk))
            bytes += char(byte(random));
        return bytes;
    };
    // The station has opened the line and reads it.
    ASSERT_TRUE(line.Send(fill("")));
    ASSERT_TRUE(StationRunner::WaitFor([&] { return line.Drained(); }));
    int wellFormed = 0;
    long rssWarm = -1;
    for (int chunk = 0; chunk < kSeconds * 1000 / kChunkMs; ++chunk) {
        std::string bytes;
        const int ms = chunk * kChunkMs; // where the chunk lies on the line's own time
        if (ms % 5000 == 2000) {
            ASSERT_TRUE(StationRunner::WaitFor([&] {
                return CountRuns(tap.Samples(), beep) == size_t(wellFormed);
            })) << CountRuns(tap.Samples(), beep)
                << " of " << wellFormed;
            bytes += "[KelvoraPlayStart-Beep]";
            ++wellFormed;
        }
        const bool nearMiss = ms % 5000 == 3000;
        if (nearMiss) bytes += nearMisses[size_t(ms / 5000) % std::size(nearMisses)];
        ASSERT_TRUE(line.Send(fill(bytes)));
        if (nearMiss) {
            // Long enough for a wrongly started decoy (0.1 s on a device as fast as it is fed)
            // to reach the tap before the next play start could cut it short.
            ASSERT_TRUE(StationRunner::WaitFor([&] { return line.Drained(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(kDecoyMs));
            const std::vector<int16_t> out = tap.Samples();
            ASSERT_EQ(std::count(out.begin(), out.end(), int16_t(-7777)), 0)
                << "acted on " << nearMisses[size_t(ms / 5000) % std::size(nearMisses)];
        }
        if (ms == 10000) rssWarm = RssKb(pid);
    }
    ASSERT_TRUE(StationRunner::WaitFor([&] { return line.Drained(); }));
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return CountRuns(tap.Samples(), beep) == size_t(wellFormed);
    })) << CountRuns(tap.Samples(), beep)
        << " of " << wellFormed;
    const long rssEnd = RssKb(pid);
    EXPECT_TRUE(station.Alive());
    const std::vector<int16_t> out = tap.Samples();
    EXPECT_EQ(std::count(out.begin(), out.end(), int16_t(-7777)), 0);
    EXPECT_EQ(std::filesystem::file_size(station.Path("Recordings/Decoy.wav")), decoySize)
        << "never recorded over";
    EXPECT_GT(rssWarm, 0);
    EXPECT_LT(rssEnd - rssWarm, 512)
        << "VmRSS " << rssWarm << " kB after 10 s of bytes, " << rssEnd << " kB at the end";
    std::printf("VmRSS %ld kB after 10 s of bytes, %ld kB after %d s of bytes\n", rssWarm, rssEnd,
                kSeconds);
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

// A peer gone wild: commands as fast as the line takes them. The station acts on what it can,
// drops the rest, keeps its memory and stops at once when told to.
TEST(SerialE2E, AFloodOfCommandsNeitherFillsTheMemoryNorHoldsUpAStop) {
    StationRunner station;
    Line line;
    ASSERT_FALSE(line.name().empty());
    line.DoNotWait();
    // A large collection, and commands in another letter case than the file's, that may not
    // play it: each costs the window thread a search and a look into the file.
    for (int i = 0; i < 2000; ++i)
        station.Write("Schedules/File" + std::to_string(i) + ".ksf", "[file]\n");
    station.Write("Schedules/Busy.ksf", "[file]\nautomatedplay=0\n");
    station.Write("settings.ini", AutoSection(line.name()));
    const pid_t pid = station.Start();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssStart = RssKb(pid);

    std::atomic<bool> flooding{true};
    std::atomic<int64_t> sent{0};
    std::thread peer([&] {
        std::string burst;
        for (int i = 0; i < 200; ++i)
            burst += "[KelvoraPlayStart-busy]";
        while (flooding) {
            if (line.Send(burst))
                sent += 200;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    constexpr long kMostKb = 8 * 1024; // far above what the commands can hold, far below a flood
    long rssPeak = rssStart;
    for (int i = 0; i < 60 && rssPeak < 100 * kMostKb; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rssPeak = std::max(rssPeak, RssKb(pid));
    }
    const int code = station.SignalAndWaitFor(SIGTERM, 10000);
    flooding = false;
    peer.join();
    EXPECT_GT(sent.load(), 10000) << "a flood it was";
    EXPECT_LT(rssPeak - rssStart, kMostKb)
        << "VmRSS " << rssStart << " kB before, " << rssPeak << " kB at most";
    EXPECT_EQ(code, 0) << "stopped while the flood went on";
    std::printf("%lld commands sent; VmRSS %ld kB before, %ld kB at most\n",
                static_cast<long long>(sent.load()), rssStart, rssPeak);
}
