// The player's cost and start-up time on real devices.
//  - CPU: the station's engine plays as the station does (a Play Once item its scheduler
//    starts, metering on) on both output paths (libasound directly, and PortAudio with
//    KELVORA_ALSA_DIRECT=0), with aplay playing the same file to the same device in the same
//    run; goal: the station's CPU per play at most aplay's. The device is a paced one
//    (bench/paced: a sound card without sound, at real time) for a play of realistic length and
//    a short one, and ALSA's file plugin over null (as fast as it comes) for the cost per frame.
//  - Start latency: Play to the first frame the device takes, on JACK's dummy driver (real
//    time) behind ALSA's jack plugin, median of 20 starts.
// PortAudio reads the ALSA configuration once per process, so each measurement runs in a
// child process (this program again, told what to do through the environment).
#include "EngineBench.h"
#include "engine/Journal.h"

#include "devices/SoundPlayer.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <QCoreApplication>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kDevice = "kelvorabench";
constexpr const char* kMode = "KELVORA_PLAYER_BENCH";
constexpr int kRate = 48000;
constexpr int kSeconds = 60;

std::filesystem::path MakeDir() {
    char pattern[] = "/tmp/kelvora-playbench-XXXXXX";
    return mkdtemp(pattern) ? std::filesystem::path(pattern) : std::filesystem::path();
}

// blocks tenths of a second of a loud sawtooth.
void WriteWave(const std::string& path, int blocks) {
    LSoundSink sink = LSNKCreatePCMFile(path, kRate, 2, 16, 0);
    std::vector<int32_t> block(4800 * 2);
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < 4800; ++i)
            for (int c = 0; c < 2; ++c)
                block[size_t(i * 2 + c)] = (((b * 4800 + i) * 17 + c * 999) % 40000 - 20000) * 16;
        sink->Write(block.data(), 4800);
    }
}

// Runs argv with the environment plus extra; its CPU time in *cpu. Exit status, or -1.
int Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra, double* cpu,
          bool quiet) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ALSA_CONFIG_PATH=", 17)) env.push_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp, args;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv)
        args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid) return -1;
    if (cpu) *cpu = CpuSeconds(use);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Self() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

int FindDevice() {
    for (int i = 0; i < WaveOutDeviceCount(); ++i)
        if (GetWaveOutDeviceName(i) == kDevice) return i;
    return -1;
}

// Child: 20 starts; microseconds from Play to the device's first frame, one a line.
int ChildLatency(const std::string& file, const std::string& result) {
    platform::EnsureCoreApplication();
    const int device = FindDevice();
    if (device < 0) return 2;
    std::ofstream out(result);
    LSoundPlayer player;
    player.device = int8_t(device);
    for (int i = 0; i < 20; ++i) {
        LSoundSource source = LSRCOpenWaveFile(file);
        const auto t0 = std::chrono::steady_clock::now();
        if (!player.Play(source)) return 3;
        const auto played = std::chrono::steady_clock::now();
        while (player.DeviceFramesPlayed() == 0 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const auto t1 = std::chrono::steady_clock::now();
        out << std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count() << " "
            << std::chrono::duration_cast<std::chrono::microseconds>(played - t0).count() << "\n";
        platform::PumpWindowThread(50);
        player.Stop();
        platform::PumpWindowThread(50);
    }
    return 0;
}

std::vector<double> ReadNumbers(const std::filesystem::path& path) {
    std::vector<double> v;
    std::ifstream in(path);
    for (double x; in >> x;)
        v.push_back(x);
    return v;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Every thread of this process now: CPU time and the times it was put on a CPU (its wake-ups,
// near enough), from the scheduler's own counts.
struct ThreadUse {
    std::string name;
    double seconds = 0;
    long long runs = 0;
};

std::map<int, ThreadUse> Threads() {
    std::map<int, ThreadUse> all;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ThreadUse t;
        long long ns = 0, waited = 0;
        std::ifstream(task.path() / "schedstat") >> ns >> waited >> t.runs;
        std::getline(std::ifstream(task.path() / "comm"), t.name);
        t.seconds = double(ns) / 1e9;
        all[std::atoi(task.path().filename().c_str())] = t;
    }
    return all;
}

// By thread name, what each did from one snapshot to the next (threads that came meanwhile
// count from nothing).
std::map<std::string, ThreadUse> Used(const std::map<int, ThreadUse>& from,
                                      const std::map<int, ThreadUse>& to) {
    std::map<std::string, ThreadUse> by;
    for (const auto& [tid, t] : to) {
        const auto was = from.find(tid);
        ThreadUse& u = by[tid == getpid() ? "window thread" : t.name];
        u.seconds += t.seconds - (was == from.end() ? 0 : was->second.seconds);
        u.runs += t.runs - (was == from.end() ? 0 : was->second.runs);
    }
    return by;
}

// One play of a file by the station's engine: scheduled as a Play Once item of its schedule
// file, started by the scheduler at its second, metered, and played out; then the station idles
// until the parked device has been closed. CPU of every thread, the station's idle cost over
// the same time taken off. total: from the schedule to the close; play: to the play's end.
struct PlayCost {
    double total = -1, play = -1;
    std::map<std::string, ThreadUse> threads; // while it played, by thread (to its last 0.2 s)
};

PlayCost PlayOnce(EngineStation& station, const std::string& name, int channel,
                  double idlePerSecond, bool untilClosed = true) {
    using Clock = std::chrono::steady_clock;
    const LDateTime due = EngineStation::SecondAfter(1200);
    station.Schedule(name, "type=1\nchan=" + std::to_string(channel) +
                               "\ndate=" + FormatStoredDate(due) + "\n");
    const auto t0 = Clock::now();
    const double c0 = ProcessCpu();
    const PlayerChan& player = station.engine().player(channel);
    const uint64_t before = TheJournal().LatestEvent().number;
    // A play that has not ended after twice its length and half a minute counts as failed.
    const auto bytes = std::filesystem::file_size(station.Path("Recordings/" + name + ".wav"));
    const int limitMs = int(30000 + 2000 * (bytes / (kRate * 4)));
    bool started = false;
    std::map<int, ThreadUse> first, last;
    // Profiling aid (KELVORA_BENCH_THREADS=1): the threads while the play runs, the feeder's
    // ending with it. The sampling wakes the window thread and costs what it finds.
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (started && !player.name.empty()) (first.empty() ? first : last) = Threads();
    });
    // KELVORA_BENCH_THREADS=schedule counts from the schedule on: the device's readiness and
    // the start's lead ahead of the second too.
    if (const char* t = std::getenv("KELVORA_BENCH_THREADS")) {
        sample.start(200);
        if (std::strcmp(t, "schedule") == 0) first = Threads();
    }
    // Ended as the journal tells it: a device faster than real time may take the whole play
    // before the step of its second, which then notes it started and ended at once.
    if (!station.RunUntil(
            [&] {
                started = started || !player.name.empty();
                const Journal::Latest latest = TheJournal().LatestEvent();
                return latest.number != before &&
                       latest.text.find(" play-ended " + name + ":") != std::string::npos;
            },
            limitMs))
        return {};
    sample.stop();
    const auto t1 = Clock::now();
    const double c1 = ProcessCpu();
    // A parked output closes 5 s after it has played out, which takes up to its device buffer
    // and silent tail after the play's end (PortAudio's: 0.75 s and 0.2 s).
    if (untilClosed) station.Idle(6600);
    const auto t2 = Clock::now();
    const double c2 = ProcessCpu();
    auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    PlayCost cost{
        c2 - c0 - idlePerSecond * secs(t2 - t0), c1 - c0 - idlePerSecond * secs(t1 - t0), {}};
    if (!last.empty()) cost.threads = Used(first, last);
    return cost;
}

// Child: rounds of (idle; then for each play: direct, through PortAudio, aplay; aplay of 0.1 s).
// One line a round to the result file, in milliseconds: idle per second, aplay of 0.1 s, then
// for each play direct, PortAudio, aplay, and direct and PortAudio to the play's end. The first
// round's threads go to the result file's ".threads".
int ChildStation(const std::string& root, const std::string& result, int rounds,
                 const std::vector<std::string>& plays) {
    platform::EnsureCoreApplication();
    const int device = FindDevice();
    if (device < 0 || device > 3) return 2; // a station channel is its device's number
    EngineStation station(root);
    TheJournal().Open(station.Path("journal.log"), false); // as the headless station journals
    station.Write("settings.ini", "[settings]\nplaydevice=" + std::to_string(device) + "\n");
    station.Start();
    const std::string tiny = station.Path("tiny.wav");
    WriteWave(tiny, 1);
    std::ofstream out(result);
    // Profiling aid: KELVORA_BENCH_ONLY=1 (direct) or 0 (PortAudio) plays only the first file,
    // only that way, back to back, the device kept open between plays.
    if (const char* only = std::getenv("KELVORA_BENCH_ONLY")) {
        setenv("KELVORA_ALSA_DIRECT", only, 1);
        for (int round = 0; round < rounds; ++round)
            out << PlayOnce(station, plays[0], device, 0, false).play * 1e3 << std::endl;
        return 0;
    }
    std::ofstream threads(result + ".threads");
    for (int round = 0; round < rounds; ++round) {
        const double i0 = ProcessCpu();
        station.Idle(7000);
        const double idle = (ProcessCpu() - i0) / 7;
        const double fixed = SpawnCpu({"aplay", "-q", "-D", kDevice, tiny});
        out << idle * 1e3 << " " << fixed * 1e3;
        for (const std::string& name : plays) {
            setenv("KELVORA_ALSA_DIRECT", "1", 1);
            const PlayCost direct = PlayOnce(station, name, device, idle);
            setenv("KELVORA_ALSA_DIRECT", "0", 1);
            const PlayCost pa = PlayOnce(station, name, device, idle);
            unsetenv("KELVORA_ALSA_DIRECT");
            long long switches = 0;
            const double aplay = SpawnCpu(
                {"aplay", "-q", "-D", kDevice, station.Path("Recordings/" + name + ".wav")},
                &switches);
            if (direct.total < 0 || pa.total < 0 || aplay < 0 || fixed < 0) {
                std::fprintf(stderr, "round %d, %s failed: direct %g, PortAudio %g, aplay %g, %g\n",
                             round + 1, name.c_str(), direct.total, pa.total, aplay, fixed);
                return 3;
            }
            out << " " << direct.total * 1e3 << " " << pa.total * 1e3 << " " << aplay * 1e3 << " "
                << direct.play * 1e3 << " " << pa.play * 1e3;
            if (round == 0) {
                for (const auto& [path, cost] : {std::pair{"direct", &direct}, {"portaudio", &pa}})
                    for (const auto& [thread, use] : cost->threads)
                        if (use.runs > 0)
                            threads << name << " " << path << " " << thread << " "
                                    << use.seconds * 1e3 << " " << use.runs << "\n";
                threads << name << " aplay aplay " << aplay * 1e3 << " " << switches << "\n";
            }
        }
        out << std::endl;
    }
    return 0;
}

// The station's CPU per play against aplay's, both paths, in one child. paced: the device
// takes frames at the real rate (bench/paced), plays of seconds (each) long; otherwise ALSA's
// file plugin over null, which takes them as fast as they come.
void RunStationBench(benchmark::State& state, bool paced, const std::vector<int>& seconds) {
    const auto dir = MakeDir();
    const auto root = dir / "station";
    std::filesystem::create_directories(root / "Recordings");
    std::vector<std::string> plays;
    for (int s : seconds) {
        plays.push_back("Play" + std::to_string(s) + "s");
        WriteWave((root / "Recordings" / (plays.back() + ".wav")).string(), s * 10);
    }
    std::ofstream conf(dir / "asound.conf");
    conf << "pcm.!default { type null }\n";
    if (paced) {
#ifdef KELVORA_PACED_PCM
        conf << "pcm_type.paced { lib \"" << KELVORA_PACED_PCM << "\" }\n"
             << "pcm." << kDevice << " { type paced }\n";
#else
        state.SkipWithError("no paced ALSA device in this build");
        return;
#endif
    } else {
        conf << "pcm.nullslave { type null }\n"
             << "pcm." << kDevice << " {\n  type file\n  slave.pcm \"nullslave\"\n"
             << "  file \"/dev/null\"\n  format \"raw\"\n}\n";
    }
    conf.close();
    const auto result = dir / "cpu.txt";
    const char* roundsText = std::getenv("KELVORA_BENCH_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : (paced ? 3 : 5);
    std::string playList;
    for (const auto& p : plays)
        playList += (playList.empty() ? "" : ",") + p;
    for (auto _ : state) {
        if (Spawn({Self()},
                  {"ALSA_CONFIG_PATH=" + (dir / "asound.conf").string(),
                   std::string(kMode) + "=station", "KELVORA_BENCH_FILE=" + root.string(),
                   "KELVORA_BENCH_RESULT=" + result.string(),
                   "KELVORA_BENCH_ROUNDS=" + std::to_string(rounds),
                   "KELVORA_BENCH_PLAYS=" + playList},
                  nullptr, false) != 0) {
            state.SkipWithError("the station's child failed");
            break;
        }
    }
    const auto v = ReadNumbers(result);
    if (std::getenv("KELVORA_BENCH_ONLY")) {
        std::printf("plays kept open, ms CPU each (median %.2f):", Median(v));
        for (double x : v)
            std::printf(" %.2f", x);
        std::printf("\n");
        std::filesystem::remove_all(dir);
        return;
    }
    const size_t columns = 2 + 5 * plays.size();
    std::printf("%s device; ms CPU per play from its schedule to the parked device's close "
                "(play window: to the play's end), idle station taken off\n",
                paced ? "paced (real-time)" : "fast (file over null)");
    std::vector<std::vector<double>> col(columns);
    for (size_t i = 0; i + columns <= v.size(); i += columns) {
        for (size_t c = 0; c < columns; ++c)
            col[c].push_back(v[i + c]);
        std::printf("round %zu: idle station %.3f ms/s, aplay of 0.1 s %.2f\n", i / columns + 1,
                    v[i], v[i + 1]);
        for (size_t p = 0; p < plays.size(); ++p) {
            const double* x = &v[i + 2 + 5 * p];
            std::printf("  %3d s: direct %6.2f  portaudio %6.2f  aplay %6.2f   (play window "
                        "%.2f / %.2f)\n",
                        seconds[p], x[0], x[1], x[2], x[3], x[4]);
        }
    }
    if (!col[0].empty()) {
        std::printf("medians of %zu rounds (goal 1.0 x aplay), aplay of 0.1 s %.2f ms:\n",
                    col[0].size(), Median(col[1]));
        for (size_t p = 0; p < plays.size(); ++p) {
            const double d = Median(col[2 + 5 * p]), pa = Median(col[3 + 5 * p]),
                         a = Median(col[4 + 5 * p]);
            std::printf("  %3d s: station direct %.2f ms (%.2f x aplay), through PortAudio %.2f "
                        "ms (%.2f x aplay), aplay %.2f ms\n",
                        seconds[p], d, d / a, pa, pa / a, a);
            const std::string tag = std::to_string(seconds[p]) + "s_";
            state.counters[tag + "direct_ratio"] = d / a;
            state.counters[tag + "portaudio_ratio"] = pa / a;
        }
    }
    std::ifstream threads(result.string() + ".threads");
    if (std::getenv("KELVORA_BENCH_THREADS")) {
        std::printf("first round, by thread while playing (to 0.2 s before the end; the "
                    "sampling is in the window thread's): ms CPU, times run\n");
        for (std::string line; std::getline(threads, line);)
            std::printf("  %s\n", line.c_str());
    }
    std::filesystem::remove_all(dir);
}

int Seconds(const char* env, int otherwise) {
    const char* text = std::getenv(env);
    return text && std::atoi(text) > 0 ? std::atoi(text) : otherwise;
}

// The station's case: a play of realistic length (KELVORA_BENCH_SECONDS, 30 s unless told) and a
// short one (2 s) at real time.
void BM_StationPlayCpuVsAplay(benchmark::State& state) {
    RunStationBench(state, true, {Seconds("KELVORA_BENCH_SECONDS", 30), 2});
}
BENCHMARK(BM_StationPlayCpuVsAplay)->Iterations(1)->Unit(benchmark::kMillisecond);

// The cost per frame without the real-time wake-ups: 60 s to a device that takes frames as fast
// as they come.
void BM_StationPlayCpuFastDevice(benchmark::State& state) {
    RunStationBench(state, false, {60});
}
BENCHMARK(BM_StationPlayCpuFastDevice)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlayerStartLatencyJack(benchmark::State& state) {
    const auto dir = MakeDir();
    const std::string wave = (dir / "60s.wav").string();
    WriteWave(wave, kSeconds * 10);
    std::ofstream(dir / "asound.conf")
        << "pcm.!default { type null }\n"
        << "pcm." << kDevice << " {\n type plug\n slave.pcm { type jack\n"
        << " playback_ports { 0 system:playback_1 1 system:playback_2 } }\n}\n";
    const std::string server = "kelvora-bench-" + std::to_string(getpid());
    pid_t jack = fork();
    if (jack == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("jackd", "jackd", "-r", "-n", server.c_str(), "-d", "dummy", "-r", "48000", "-p",
               "256", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::vector<std::string> env = {"ALSA_CONFIG_PATH=" + (dir / "asound.conf").string(),
                                          "JACK_DEFAULT_SERVER=" + server,
                                          "JACK_NO_START_SERVER=1"};
    std::vector<double> micros, inPlay;
    for (auto _ : state) {
        if (jack < 0 ||
            Spawn({"jack_wait", "-s", server, "-w", "-t", "10"}, env, nullptr, true) != 0) {
            state.SkipWithError("no JACK dummy server");
            break;
        }
        const auto result = dir / "latency.txt";
        std::vector<std::string> childEnv = env;
        childEnv.push_back(std::string(kMode) + "=latency");
        childEnv.push_back("KELVORA_BENCH_FILE=" + wave);
        childEnv.push_back("KELVORA_BENCH_RESULT=" + result.string());
        if (Spawn({Self()}, childEnv, nullptr, true) != 0) {
            state.SkipWithError("the player's child failed");
            break;
        }
        const auto both = ReadNumbers(result); // pairs: to the first frame, in Play itself
        micros.clear();
        inPlay.clear();
        for (size_t i = 0; i + 1 < both.size(); i += 2) {
            micros.push_back(both[i]);
            inPlay.push_back(both[i + 1]);
        }
    }
    if (jack > 0) {
        kill(jack, SIGTERM);
        waitpid(jack, nullptr, 0);
    }
    if (!micros.empty()) {
        const double median = Median(micros);
        state.counters["median_ms"] = median / 1000;
        state.counters["max_ms"] = *std::max_element(micros.begin(), micros.end()) / 1000;
        state.counters["in_play_ms"] = Median(inPlay) / 1000;
        std::printf("Play to first frame on JACK dummy: median %.2f ms of %zu starts, max %.2f "
                    "ms (limit 20 ms); of it inside Play (device open): median %.2f ms\n",
                    median / 1000, micros.size(),
                    *std::max_element(micros.begin(), micros.end()) / 1000, Median(inPlay) / 1000);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlayerStartLatencyJack)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (const char* mode = std::getenv(kMode)) {
        const char* file = std::getenv("KELVORA_BENCH_FILE");
        const char* result = std::getenv("KELVORA_BENCH_RESULT");
        if (!file || !result) return 1;
        if (std::strcmp(mode, "station") == 0) {
            const char* rounds = std::getenv("KELVORA_BENCH_ROUNDS");
            std::vector<std::string> plays;
            std::stringstream list(
                std::getenv("KELVORA_BENCH_PLAYS") ? std::getenv("KELVORA_BENCH_PLAYS") : "");
            for (std::string p; std::getline(list, p, ',');)
                plays.push_back(p);
            if (plays.empty()) return 1;
            return ChildStation(file, result, rounds ? std::max(1, std::atoi(rounds)) : 5, plays);
        }
        return ChildLatency(file, result);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
