// CPU time of recording 60 s of 48 kHz stereo from an ALSA file device that runs as fast as it
// is read, the station's way: a Record Once item that the engine's scheduler starts at its
// second, in the settings' format, trimmed at the settings' level, into a side file that takes
// the wave file's place, metered; beside arecord writing the same device to a wave file, in the
// same run. Goal: the station's CPU per recording at most arecord's.
#include "EngineBench.h"

#include "platform/audio/Audio.h"
#include "platform/dispatch/Dispatch.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
const int kSeconds = std::getenv("KELVORA_BENCH_SECONDS")
                         ? std::clamp(std::atoi(std::getenv("KELVORA_BENCH_SECONDS")), 1, 60)
                         : 60;
constexpr const char* kDevice = "kelvorabench";
// A real-time device: JACK's dummy driver behind ALSA's jack plugin, a JACK server of the
// benchmark's own.
constexpr const char* kRealTimeDevice = "kelvorabenchrt";
constexpr int kRealTimeSeconds = 10;
pid_t jackServer = -1;

std::filesystem::path dir;

// Music-like input well above the trim level, so every block is written.
void WriteSetup() {
    const int64_t frames = int64_t(kSeconds + 10) * kRate;
    std::vector<int16_t> raw(size_t(frames) * kChannels);
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < kChannels; ++c) {
            const double t = double(f) / kRate;
            raw[size_t(f * kChannels + c)] = int16_t(6000 * std::sin(2 * M_PI * 440 * t + c) +
                                                     3000 * std::sin(2 * M_PI * 3 * t));
        }
    std::ofstream(dir / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * 2));
    std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n"
                                       << "pcm.nullslave { type null }\n"
                                       << "pcm." << kDevice << " {\n"
                                       << "  type file\n  slave.pcm \"nullslave\"\n"
                                       << "  file \"/dev/null\"\n"
                                       << "  infile \"" << (dir / "in.raw").string() << "\"\n"
                                       << "  format \"raw\"\n}\n"
                                       << "pcm." << kRealTimeDevice << " {\n type plug\n"
                                       << " slave.pcm { type jack\n capture_ports { 0 "
                                       << "system:capture_1 1 system:capture_2 } }\n}\n";
}

// Up before PortAudio lists the devices; false when there is no JACK here.
bool StartJack() {
    const std::string server = "kelvora-bench-rec-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    jackServer = fork();
    if (jackServer == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("jackd", "jackd", "-r", "-n", server.c_str(), "-d", "dummy", "-r", "48000", "-p",
               "1024", static_cast<char*>(nullptr));
        _exit(127);
    }
    return jackServer > 0 &&
           std::system(("jack_wait -s '" + server + "' -w -t 10 >/dev/null 2>&1").c_str()) == 0;
}

// Profiling the recordings alone: with KELVORA_PERF_CTL naming perf's control FIFO (perf
// record -D -1 --control fifo:CTL,ACK), events are on only while the station records through
// libasound (through PortAudio with KELVORA_PERF_PORTAUDIO=1).
void Perf(const char* command) {
    static const char* ctl = std::getenv("KELVORA_PERF_CTL");
    static const char* ack = std::getenv("KELVORA_PERF_ACK");
    if (!ctl) return;
    const char* direct = std::getenv("KELVORA_ALSA_DIRECT");
    const bool portAudio = direct && *direct == '0';
    if (portAudio != (std::getenv("KELVORA_PERF_PORTAUDIO") != nullptr)) return;
    std::ofstream(ctl) << command << "\n";
    if (ack) {
        std::ifstream answer(ack);
        std::string line;
        std::getline(answer, line);
    }
}

// One recording by the station's engine, from its schedule to its end; CPU of every thread,
// the station's idle cost over the same time taken off.
// trim: the file's automatic trim (off for a silent input).
double RecordOnce(EngineStation& station, int channel, double idlePerSecond, int seconds = kSeconds,
                  bool trim = true) {
    using Clock = std::chrono::steady_clock;
    std::filesystem::remove(station.Path("Recordings/Bench.wav"));
    const LDateTime due = EngineStation::SecondAfter(1200);
    station.Write("Schedules/Bench.ksf",
                  std::string("[file]\n") + (trim ? "" : "autotrim=false\n") +
                      "[sch0]\ntype=3\nchan=" + std::to_string(channel) +
                      "\ndate=" + FormatStoredDate(due) +
                      "\nduration=" + FormatDuration(LDuration(seconds) * 10000) + "\n");
    station.engine().RefreshFiles();
    Perf("enable");
    const auto t0 = Clock::now();
    const double c0 = ProcessCpu();
    const RecorderChan& recorder = station.engine().recorder(channel);
    bool started = false;
    if (!station.RunUntil(
            [&] {
                started = started || !recorder.name.empty();
                return started && recorder.name.empty();
            },
            (seconds + 60) * 1000)) {
        Perf("disable");
        return -1;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ProcessCpu() - c0 - idlePerSecond * wall;
    Perf("disable");
    // The whole take, or the figure is not a recording's.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(station.Path("Recordings/Bench.wav"), ec);
    return !ec && bytes >= uintmax_t(seconds) * kRate * kChannels * 2 ? cpu : -1;
}

double ArecordOnce(const char* device = kDevice, int seconds = kSeconds) {
    // Truncating the last run's file would be counted against whoever opens it.
    std::filesystem::remove(dir / "arecord.wav");
    return SpawnCpu({"arecord", "-q", "-D", device, "-f", "S16_LE", "-c", "2", "-r",
                     std::to_string(kRate), "-d", std::to_string(seconds),
                     (dir / "arecord.wav").string()});
}

int FindDevice(const char* name = kDevice) {
    for (int i = 0; i < platform::audio::WaveInCount(); ++i)
        if (LSoundRecorder::GetWaveInDeviceName(i) == name) return i;
    return -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each round: the idle station's cost per second, then the same recording by arecord, by the
// station through libasound and by the station through PortAudio. per: what the printed
// figures are per ("recording", or "second" to divide by the length).
struct Rounds {
    std::vector<double> station, portAudio, arecord;
};

void StationBesideArecord(benchmark::State& state, const char* deviceName, int seconds, bool trim,
                          const char* per, Rounds& rounds) {
    const int device = FindDevice(deviceName);
    if (device < 0 || device > 3) { // a station channel is its device's number
        state.SkipWithError("the device is not among the first four");
        return;
    }
    EngineStation station((dir / ("station-" + std::string(deviceName))).string());
    station.Write("settings.ini", "[settings]\nrecorddevice=" + std::to_string(device) +
                                      "\nsamplerate=" + std::to_string(kRate) +
                                      "\nstereo=true\nautotrim=-21dB\n");
    station.Start();
    const double scale = 1e3 / (std::string(per) == "second" ? seconds : 1);
    for (auto _ : state) {
        const double i0 = ProcessCpu();
        station.Idle(3000);
        const double idle = (ProcessCpu() - i0) / 3;
        const double a = ArecordOnce(deviceName, seconds);
        unsetenv("KELVORA_ALSA_DIRECT");
        const double r = RecordOnce(station, device, idle, seconds, trim);
        setenv("KELVORA_ALSA_DIRECT", "0", 1);
        const double p = r < 0 ? -1 : RecordOnce(station, device, idle, seconds, trim);
        unsetenv("KELVORA_ALSA_DIRECT");
        if (a < 0 || r < 0 || p < 0) {
            state.SkipWithError("a recording failed");
            return;
        }
        std::printf("%s: station %.3f ms, through PortAudio %.3f ms, arecord %.3f ms per %s (idle "
                    "station %.3f ms/s)\n",
                    deviceName, r * scale, p * scale, a * scale, per, idle * 1e3);
        rounds.arecord.push_back(a);
        rounds.station.push_back(r);
        rounds.portAudio.push_back(p);
        state.SetIterationTime(r);
    }
    const double r = Median(rounds.station), p = Median(rounds.portAudio),
                 a = std::max(Median(rounds.arecord), 1e-9);
    std::printf("%s, medians of %zu: station %.3f ms CPU per %s, arecord %.3f ms, ratio %.2f "
                "(goal 1.0); through PortAudio %.3f ms, ratio %.2f\n",
                deviceName, rounds.station.size(), r * scale, per, a * scale, r / a, p * scale,
                p / a);
    state.counters["station_cpu_ms"] = r * scale;
    state.counters["portaudio_cpu_ms"] = p * scale;
    state.counters["arecord_cpu_ms"] = a * scale;
    state.counters["ratio"] = r / a;
    state.counters["portaudio_ratio"] = p / a;
}

void BM_StationRecordVsArecord(benchmark::State& state) {
    Rounds rounds;
    StationBesideArecord(state, kDevice, kSeconds, true, "recording", rounds);
}

// The same in real time, where what counts is the cost per second: wake-ups, reads of a
// period, the window's work per block. JACK's dummy capture is silent, so the file's trim is
// off; the jack plugin's client thread runs inside each process and counts on both sides.
void BM_StationRecordRealTimeVsArecord(benchmark::State& state) {
    if (jackServer <= 0) {
        state.SkipWithError("no JACK dummy server");
        return;
    }
    Rounds rounds;
    StationBesideArecord(state, kRealTimeDevice, kRealTimeSeconds, false, "second", rounds);
}

} // namespace

// The real-time round runs in a child of its own with the JACK server up: PortAudio lists
// the devices once per process, and with a server there it keeps a JACK client of its own
// running, which would blur the file device's figures.
constexpr const char* kRealTimeChild = "KELVORA_BENCH_RT_DIR";

int RunRealTimeChild(const char* self) {
    if (!StartJack()) {
        std::printf("no JACK dummy server: the real-time round is left out\n");
        return 0;
    }
    setenv(kRealTimeChild, dir.c_str(), 1);
    pid_t pid = -1;
    char* args[] = {const_cast<char*>(self), nullptr};
    int status = -1;
    if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) == 0) waitpid(pid, &status, 0);
    unsetenv(kRealTimeChild);
    kill(jackServer, SIGTERM);
    waitpid(jackServer, nullptr, 0);
    return status;
}

int main(int argc, char** argv) {
    const char* childDir = std::getenv(kRealTimeChild);
    char pattern[] = "/tmp/kelvora-bench-rec-XXXXXX";
    if (childDir) {
        dir = childDir;
    } else {
        if (!mkdtemp(pattern)) return 1;
        dir = pattern;
        WriteSetup();
    }
    // Before PortAudio reads the ALSA configuration, which it does once.
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    if (childDir) jackServer = 1; // the parent's, named in the environment
    platform::EnsureCoreApplication();

    benchmark::Initialize(&argc, argv);
    // The rounds an environment variable asks for, or fallback.
    auto rounds = [](const char* variable, int fallback) {
        const char* v = std::getenv(variable);
        return v ? std::max(1, std::atoi(v)) : fallback;
    };
    benchmark::internal::Benchmark* bench =
        childDir
            ? benchmark::RegisterBenchmark("StationRecordRealTimeVsArecord/10s_48k_stereo_jack",
                                           BM_StationRecordRealTimeVsArecord)
                  ->Iterations(rounds("KELVORA_BENCH_RT_ROUNDS", 3))
            : benchmark::RegisterBenchmark("StationRecordVsArecord/60s_48k_stereo",
                                           BM_StationRecordVsArecord)
                  ->Iterations(rounds("KELVORA_BENCH_ROUNDS", 7));
    bench->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (childDir) return 0;

    std::fflush(stdout);
    if (!std::getenv("KELVORA_BENCH_NO_RT")) RunRealTimeChild(argv[0]);
    std::filesystem::remove_all(dir);
    return 0;
}
