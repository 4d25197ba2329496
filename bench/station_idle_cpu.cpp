// CPU time of the idle station over a stretch of real time, headless and with its window on a
// private desktop (Xvfb, openbox, trayer), one after the other in the same run, each with two
// meters moving: a recording on the default record channel from an input with sound and a
// play on the default play channel, on the virtual devices at real-time pace. CPU time is
// utime + stime of the station's process from /proc/<pid>/stat, counted from the moment both
// have started.
//
//   bench_station_idle_cpu [--seconds 60] [--kelvo PATH]
#include "config/DateTimeText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/e2e/MonoWave.h"
#include "StationBench.h"

namespace {

constexpr int kRate = 44100;

// utime + stime of a process in clock ticks, or -1.
int64_t CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')'); // the name may hold spaces
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    int64_t utime = -1, stime = -1;
    for (int k = 3; fields >> field; ++k) {
        if (k == 14) utime = std::stoll(field);
        if (k == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

struct Run {
    bool ok = false;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double serverSeconds = 0; // the X server's, over the same stretch
};

Run Measure(const std::string& kelvo, const Desktop* desktop, int seconds) {
    Run run;
    BenchStation station(kelvo);
    station.ShowOn(desktop);
    // A tone long enough for the start, the splash and the measured stretch.
    const int length = seconds + 40;
    std::vector<int16_t> tone(size_t(kRate) * size_t(length));
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440.0 * double(i) / kRate)));
    WriteWave(station.Path("tone.wav"), tone, kRate);
    WriteWave(station.Path("Recordings/Music.wav"), tone, kRate);
    station.SetEnv("KELVORA_AUDIO", "virtual");
    station.SetEnv("KELVORA_AUDIO_INPUT", station.Path("tone.wav"));
    station.SetEnv("KELVORA_CLOCK", "18/12/26-10:00:00");
    station.Write("settings.ini", "[settings]\nplaydevice=0\nrecorddevice=0\nsamplerate=44100\n"
                                  "stereo=false\n");
    // Both start once the window (after its 7 s splash) is up.
    const std::string due = "date=18/12/26-10:00:10\n";
    station.Write("Schedules/Music.ksf", "[file]\n[sch0]\ntype=1\nchan=-1\n" + due);
    char duration[32];
    std::snprintf(duration, sizeof duration, "duration= 0:%02d:%02d.000\n", length / 60,
                  length % 60);
    station.Write("Schedules/Take.ksf",
                  "[file]\n[sch0]\ntype=3\nchan=-1\n" + due + std::string(duration));
    if (station.Start() <= 0) return run;
    const bool both = BenchStation::WaitFor(
        [&] {
            const std::string journal = station.Read("journal.log");
            return journal.find("record-started") != std::string::npos &&
                   journal.find("play-started") != std::string::npos;
        },
        30000);
    if (!both) {
        std::fprintf(stderr, "the recording and the play did not both start\n%s\n%s",
                     station.Read("journal.log").c_str(), station.Read("stderr.txt").c_str());
        station.Stop();
        return run;
    }
    if (desktop && desktop->VisibleStation().empty()) {
        std::fprintf(stderr, "the station's window is not on the screen\n%s",
                     station.Read("stderr.txt").c_str());
        station.Stop();
        return run;
    }
    const auto wall0 = std::chrono::steady_clock::now();
    const int64_t ticks0 = CpuTicks(station.pid());
    const int64_t server0 = desktop ? CpuTicks(desktop->server()) : 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int64_t ticks1 = CpuTicks(station.pid());
    const int64_t server1 = desktop ? CpuTicks(desktop->server()) : 0;
    const auto wall1 = std::chrono::steady_clock::now();
    const std::string journal = station.Read("journal.log");
    const bool still = journal.find("play-ended") == std::string::npos &&
                       journal.find("record-ended") == std::string::npos;
    const int exitCode = station.Stop();
    if (ticks0 < 0 || ticks1 < 0 || !still) {
        std::fprintf(stderr, "the station or a meter stopped during the run (exit %d)\n%s",
                     exitCode, journal.c_str());
        return run;
    }
    run.ok = true;
    run.cpuSeconds = double(ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK));
    run.serverSeconds = double(server1 - server0) / double(sysconf(_SC_CLK_TCK));
    run.wallSeconds = std::chrono::duration<double>(wall1 - wall0).count();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    std::string kelvo = DefaultKelvo();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        if (key == "--kelvo") kelvo = argv[i + 1];
    }

    const Run headless = Measure(kelvo, nullptr, seconds);
    if (!headless.ok) return 1;
    std::printf("headless:        %6.2f s CPU over %5.1f s (%.2f %%)\n", headless.cpuSeconds,
                headless.wallSeconds, 100 * headless.cpuSeconds / headless.wallSeconds);
    std::fflush(stdout);
    const std::unique_ptr<Desktop> desktop = StartDesktop();
    if (!desktop) return 0; // the window run skipped: the reason is on stderr
    const Run window = Measure(kelvo, desktop.get(), seconds);
    if (!window.ok) return 1;
    std::printf("window on Xvfb:  %6.2f s CPU over %5.1f s (%.2f %%)\n", window.cpuSeconds,
                window.wallSeconds, 100 * window.cpuSeconds / window.wallSeconds);
    std::printf("  (Xvfb drawing it: %.2f s CPU over the same stretch)\n", window.serverSeconds);
    const double ratio = headless.cpuSeconds > 0 ? window.cpuSeconds / headless.cpuSeconds : 0;
    std::printf("window / headless: %.2f; aim at most 2: %s\n", ratio,
                headless.cpuSeconds > 0 && ratio <= 2 ? "met" : "NOT met");
    return 0;
}
