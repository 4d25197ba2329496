// The player's cost and start-up time on real PortAudio devices.
//  - CPU: 60 s of 48 kHz stereo played to an ALSA file device that takes frames as fast as
//    they come, by the player and by aplay, side by side in one run; the player's CPU time
//    may be at most 1.5 times aplay's.
//  - Start latency: Play to the first frame the device takes, on JACK's dummy driver (real
//    time) behind ALSA's jack plugin, median of 20 starts.
// PortAudio reads the ALSA configuration once per process, so each measurement runs in a
// child process (this program again, told what to do through the environment).
#include "devices/SoundPlayer.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <QCoreApplication>
#include <QEventLoop>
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
#include <signal.h>
#include <spawn.h>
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

double CpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::filesystem::path MakeDir() {
    char pattern[] = "/tmp/kelvora-playbench-XXXXXX";
    return mkdtemp(pattern) ? std::filesystem::path(pattern) : std::filesystem::path();
}

void WriteWave(const std::string& path) {
    LSoundSink sink = LSNKCreatePCMFile(path, kRate, 2, 16, 0);
    std::vector<int32_t> block(4800 * 2);
    for (int b = 0; b < kSeconds * 10; ++b) {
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

// Ends an event loop when the play stops, so the window thread sleeps as the station's does.
struct StopWatcher : LSoundPlayerNotify {
    QEventLoop loop;
    void PlayStopped(int32_t) override { loop.quit(); }
};

// Child: play the file once; CPU of the play alone (PortAudio already up) to the result file.
int ChildCpu(const std::string& file, const std::string& result) {
    platform::EnsureCoreApplication();
    const int device = FindDevice();
    if (device < 0) return 2;
    LSoundPlayer player;
    StopWatcher watcher;
    player.device = int8_t(device);
    player.notify = &watcher;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    if (!player.Play(LSRCOpenWaveFile(file))) return 3;
    QTimer::singleShot(600000, &watcher.loop, &QEventLoop::quit);
    if (player.StateFlags() != 0) watcher.loop.exec();
    getrusage(RUSAGE_SELF, &after);
    std::ofstream(result) << CpuSeconds(after) - CpuSeconds(before) << "\n";
    return 0;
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

void BM_PlayerCpuVsAplay(benchmark::State& state) {
    const auto dir = MakeDir();
    const std::string wave = (dir / "60s.wav").string();
    WriteWave(wave);
    std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n"
                                       << "pcm.nullslave { type null }\n"
                                       << "pcm." << kDevice << " {\n  type file\n"
                                       << "  slave.pcm \"nullslave\"\n"
                                       << "  file \"/dev/null\"\n  format \"raw\"\n}\n";
    const std::string alsa = "ALSA_CONFIG_PATH=" + (dir / "asound.conf").string();
    std::vector<double> player, aplay;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            double cpu = 0;
            const auto result = dir / "cpu.txt";
            if (Spawn({Self()},
                      {alsa, std::string(kMode) + "=cpu", "KELVORA_BENCH_FILE=" + wave,
                       "KELVORA_BENCH_RESULT=" + result.string()},
                      &cpu, true) != 0) {
                state.SkipWithError("the player's child failed");
                break;
            }
            const auto v = ReadNumbers(result);
            player.push_back(v.empty() ? cpu : v[0]);
            if (Spawn({"aplay", "-q", "-D", kDevice, wave}, {alsa}, &cpu, true) != 0) {
                state.SkipWithError("aplay failed");
                break;
            }
            aplay.push_back(cpu);
        }
    }
    const double p = Median(player), a = Median(aplay);
    state.counters["player_cpu_ms"] = p * 1000;
    state.counters["aplay_cpu_ms"] = a * 1000;
    state.counters["ratio"] = a > 0 ? p / a : 0;
    std::printf("player CPU %.1f ms, aplay CPU %.1f ms, ratio %.2f (limit 1.5)\n", p * 1000,
                a * 1000, a > 0 ? p / a : 0.0);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlayerCpuVsAplay)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlayerStartLatencyJack(benchmark::State& state) {
    const auto dir = MakeDir();
    const std::string wave = (dir / "60s.wav").string();
    WriteWave(wave);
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
        return std::strcmp(mode, "cpu") == 0 ? ChildCpu(file, result) : ChildLatency(file, result);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
