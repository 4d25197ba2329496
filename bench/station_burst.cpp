// A burst of scheduled starts: N items due in one second (plays and records spread over the
// four channels of each kind), then a marker play due two seconds later. The built station
// runs in a fresh folder on ALSA file devices, as a user would run it; the audio layer logs
// each output stream's first write in the station's own clock (KELVORA_FIRST_FRAME_LOG), so
// the marker's lateness is how long the burst held the window thread past its second. A second
// run sends SIGTERM just after the burst's second and times the exit.
//
// The same folder is also run in this process, through the engine on the same ALSA devices
// with a frozen virtual clock, to time the one scheduler step that carries the burst.
//
//   bench_station_burst [--items N] [--deletes N] [--files N] [--kelvo PATH] [--step-only 1]
//
// --files adds that many files with nothing due (a daily item at another time), so the
// collection is as large as a station's.
#include "config/DateTimeText.h"
#include "config/Settings.h"
#include "engine/Engine.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "StationBench.h"

namespace {

constexpr const char* kStart = "18/12/26-10:00:00";
constexpr int kLead = 4; // seconds from start to the burst: the collection is read by then
constexpr int kRate = 22050;

bool WritePlayFile(const std::string& path, int frames) {
    LSoundSink sink = LSNKCreatePCMFile(path, kRate, 1, 16, 0);
    if (!sink) return false;
    std::vector<int32_t> block(size_t(frames), 1000 * 16);
    sink->Write(block.data(), frames);
    return !sink->failed();
}

struct Figures {
    int64_t markerLateMs = -1; // first frame of the marker after its due second
    double markerSeenMs = -1;  // the same, seen from outside: marker.raw has its first bytes
    double exitMs = -1;        // SIGTERM to exit
    int exitCode = -9;
    int burstPlays = 0; // output streams started in the burst's second
    int recordings = 0; // burst recordings on disk at the end
};

// Fills a station folder with the burst; returns the burst's second.
int idleFiles = 0;

LDateTime Prepare(StationRunner& station, int items, int deletes) {
    // Four file devices, each a wave-out and a wave-in, all running as fast as they are fed.
    std::string conf = "pcm.!default { type null }\n";
    // Device 0 is the marker's alone: what reaches it lands in marker.raw.
    for (int d = 0; d < 4; ++d)
        conf += "pcm.kelvora" + std::to_string(d) + " { type file slave.pcm { type null } file \"" +
                (d == 0 ? station.Path("marker.raw") : std::string("/dev/null")) + "\" infile \"" +
                station.Path("in.raw") + "\" format \"raw\" }\n";
    station.Write("asound.conf", conf);
    std::vector<int16_t> input(size_t(kRate) * 4, 3000);
    station.WriteBytes("in.raw", input.data(), input.size() * 2);

    LDateTime start = 0;
    ParseStoredDate(kStart, start);
    const LDateTime due = start + kLead;
    for (int k = 0; k < items; ++k) {
        const std::string name = "Burst" + std::to_string(k);
        const int chan = 1 + (k / 2) % 3;
        std::string item;
        if (k % 2 == 0) {
            WritePlayFile(station.Path("Recordings/" + name + ".wav"), kRate / 10);
            item = "type=1\nchan=" + std::to_string(chan) + "\ndate=" + FormatStoredDate(due);
        } else {
            // An earlier take, as a station that has run for a while holds one.
            WritePlayFile(station.Path("Recordings/" + name + ".wav"), kRate / 10);
            item = "type=3\nchan=" + std::to_string(chan) + "\ndate=" + FormatStoredDate(due) +
                   "\nduration= 0:00:01.000";
        }
        station.Write("Schedules/" + name + ".ksf",
                      "[file]\nautotrim=false\n[sch0]\n" + item + "\n");
    }
    for (int k = 0; k < idleFiles; ++k)
        station.Write("Schedules/Idle" + std::to_string(k) + ".ksf",
                      "[file]\n[sch0]\ntype=2\nchan=1\ntime=23:00:00\n");
    for (int k = 0; k < deletes; ++k)
        station.Write("Schedules/Gone" + std::to_string(k) + ".ksf",
                      "[file]\n[sch0]\ntype=5\ndate=" + FormatStoredDate(due) + "\n");
    WritePlayFile(station.Path("Recordings/Marker.wav"), kRate / 2);
    station.Write("Schedules/Marker.ksf",
                  "[file]\n[sch0]\ntype=1\nchan=0\ndate=" + FormatStoredDate(due + 2) + "\n");
    station.Write("settings.ini", "[settings]\nplaydevice=0\nrecorddevice=0\n");
    return due;
}

// The burst's step inside this process: the engine on the folder's devices, the clock frozen
// at the burst's second. Returns the step's wall time in ms.
double StepInProcess(int items, int deletes) {
    StationRunner station(DefaultKelvo());
    const LDateTime due = Prepare(station, items, deletes);
    setenv("ALSA_CONFIG_PATH", station.Path("asound.conf").c_str(), 1);
    platform::EnsureCoreApplication();
    Settings settings;
    settings.InitFromProgramPath(station.Path("kelvo"));
    platform::UseVirtualClock(due - 1, /*frozen=*/true);
    double ms = -1;
    {
        Engine engine(settings);
        engine.SetUp();
        engine.SchedulerTick();
        platform::AdvanceVirtualClockMs(1000);
        const auto t0 = std::chrono::steady_clock::now();
        engine.SchedulerTick();
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                 .count();
        engine.CleanUp();
    }
    return ms;
}

Figures Run(const std::string& kelvo, int items, int deletes, bool quitDuringBurst) {
    Figures f;
    BenchStation station(kelvo);
    const LDateTime due = Prepare(station, items, deletes);
    station.SetEnv("KELVORA_CLOCK", kStart);
    station.SetEnv("KELVORA_FIRST_FRAME_LOG", station.Path("first-frames.log"));
    const auto started = std::chrono::steady_clock::now();
    if (station.Start() <= 0) return f;

    auto logged = [&] {
        std::vector<int64_t> v;
        std::istringstream in(station.Read("first-frames.log"));
        for (long long ms; in >> ms;)
            v.push_back(ms);
        return v;
    };
    if (quitDuringBurst) {
        // The virtual clock started with the process: 300 ms into the burst's second.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(kLead * 1000 + 300));
        const auto sent = std::chrono::steady_clock::now();
        f.exitCode = station.SignalAndWait(SIGTERM);
        f.exitMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count();
        return f;
    }
    const int64_t markerDue = int64_t(due + 2) * 1000;
    const auto markerDueHere = started + std::chrono::seconds(kLead + 2);
    while (std::chrono::steady_clock::now() < started + std::chrono::seconds(120)) {
        std::error_code ec;
        if (std::filesystem::file_size(station.Path("marker.raw"), ec) > 0 && !ec) {
            f.markerSeenMs = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - markerDueHere)
                                 .count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    f.exitCode = station.Stop();
    for (int64_t t : logged()) {
        if (t >= markerDue) {
            f.markerLateMs = t - markerDue;
            break;
        }
        f.burstPlays += t >= int64_t(due) * 1000;
    }
    for (int k = 1; k < items; k += 2)
        f.recordings += std::filesystem::file_size(station.Path(
                            "Recordings/Burst" + std::to_string(k) + ".wav")) != 46 + kRate / 5;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int items = 1000, deletes = 0;
    bool stepOnly = false; // --step-only 1: the in-process step alone (for a profiler)
    std::string kelvo = DefaultKelvo();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--items")
            items = std::max(0, std::atoi(argv[i + 1]));
        else if (key == "--deletes")
            deletes = std::max(0, std::atoi(argv[i + 1]));
        else if (key == "--step-only")
            stepOnly = std::atoi(argv[i + 1]) != 0;
        else if (key == "--files")
            idleFiles = std::max(0, std::atoi(argv[i + 1]));
        else if (key == "--kelvo")
            kelvo = argv[i + 1];
    }
    std::vector<double> steps;
    for (int r = 0; r < 3; ++r)
        steps.push_back(StepInProcess(items, deletes));
    std::sort(steps.begin(), steps.end());
    if (stepOnly) {
        std::printf("the burst's scheduler step: median %.0f ms\n", steps[1]);
        return 0;
    }
    const Figures late = Run(kelvo, items, deletes, false);
    const Figures quit = Run(kelvo, items, deletes, true);
    std::printf("burst of %d starts and %d deletes due in one second, %d files more\n", items,
                deletes, idleFiles);
    std::printf("the burst's scheduler step in this process (engine, same devices): median %.0f "
                "ms of %.0f, %.0f, %.0f\n",
                steps[1], steps[0], steps[1], steps[2]);
    std::printf("marker play due 2 s after the burst: first frame %lld ms after its second "
                "(station exit %d)\n",
                (long long)late.markerLateMs, late.exitCode);
    std::printf("the same seen from outside (marker.raw's first bytes, against the start of "
                "the process): %.0f ms\n",
                late.markerSeenMs);
    std::printf("streams started in the burst %d, burst files holding a new take %d\n",
                late.burstPlays, late.recordings);
    std::printf("SIGTERM 300 ms into the burst's second: exit after %.0f ms (code %d)\n",
                quit.exitMs, quit.exitCode);
    return late.markerLateMs < 0 ? 1 : 0;
}
