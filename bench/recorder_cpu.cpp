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
constexpr int kSeconds = 60;
constexpr const char* kDevice = "kelvorabench";

std::filesystem::path dir;
std::vector<double> stationCpu, arecordCpu;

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
                                       << "  format \"raw\"\n}\n";
}

// Profiling the recordings alone: with KELVORA_PERF_CTL naming perf record's control FIFO
// (perf record -D -1 --control fifo:CTL,ACK), events are on only while the station records.
void Perf(const char* command) {
    static const char* ctl = std::getenv("KELVORA_PERF_CTL");
    static const char* ack = std::getenv("KELVORA_PERF_ACK");
    if (!ctl) return;
    std::ofstream(ctl) << command << "\n";
    if (ack) {
        std::ifstream answer(ack);
        std::string line;
        std::getline(answer, line);
    }
}

// One recording by the station's engine, from its schedule to its end; CPU of every thread,
// the station's idle cost over the same time taken off.
double RecordOnce(EngineStation& station, int channel, double idlePerSecond) {
    using Clock = std::chrono::steady_clock;
    std::filesystem::remove(station.Path("Recordings/Bench.wav"));
    const LDateTime due = EngineStation::SecondAfter(1200);
    station.Schedule("Bench",
                     "type=3\nchan=" + std::to_string(channel) + "\ndate=" + FormatStoredDate(due) +
                         "\nduration=" + FormatDuration(LDuration(kSeconds) * 10000) + "\n");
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
            60000)) {
        Perf("disable");
        return -1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ProcessCpu() - c0 - idlePerSecond * seconds;
    Perf("disable");
    // The whole take, or the figure is not a recording's.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(station.Path("Recordings/Bench.wav"), ec);
    return !ec && bytes >= uintmax_t(kSeconds) * kRate * kChannels * 2 ? cpu : -1;
}

double ArecordOnce() {
    return SpawnCpu({"arecord", "-q", "-D", kDevice, "-f", "S16_LE", "-c", "2", "-r",
                     std::to_string(kRate), "-d", std::to_string(kSeconds),
                     (dir / "arecord.wav").string()});
}

int FindDevice() {
    for (int i = 0; i < platform::audio::WaveInCount(); ++i)
        if (LSoundRecorder::GetWaveInDeviceName(i) == kDevice) return i;
    return -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StationRecordVsArecord(benchmark::State& state) {
    const int device = FindDevice();
    if (device < 0 || device > 3) { // a station channel is its device's number
        state.SkipWithError("the ALSA file device is not among the first four");
        return;
    }
    EngineStation station((dir / "station").string());
    station.Write("settings.ini", "[settings]\nrecorddevice=" + std::to_string(device) +
                                      "\nsamplerate=" + std::to_string(kRate) +
                                      "\nstereo=true\nautotrim=-21dB\n");
    station.Start();
    for (auto _ : state) {
        const double i0 = ProcessCpu();
        station.Idle(3000);
        const double idle = (ProcessCpu() - i0) / 3;
        // Truncating the last run's file would be counted against whoever opens it.
        std::filesystem::remove(dir / "arecord.wav");
        const double a = ArecordOnce();
        const double r = RecordOnce(station, device, idle);
        if (a < 0 || r < 0) {
            state.SkipWithError("a recording failed");
            return;
        }
        std::printf("station %.2f ms, arecord %.2f ms (idle station %.3f ms/s)\n", r * 1e3, a * 1e3,
                    idle * 1e3);
        arecordCpu.push_back(a);
        stationCpu.push_back(r);
        state.SetIterationTime(r);
    }
    state.counters["station_cpu_ms"] = Median(stationCpu) * 1e3;
    state.counters["arecord_cpu_ms"] = Median(arecordCpu) * 1e3;
    state.counters["ratio"] = Median(stationCpu) / std::max(Median(arecordCpu), 1e-6);
}

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/kelvora-bench-rec-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
    WriteSetup();
    // Before PortAudio reads the ALSA configuration, which it does once.
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    platform::EnsureCoreApplication();

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("StationRecordVsArecord/60s_48k_stereo", BM_StationRecordVsArecord)
        ->Iterations(std::getenv("KELVORA_BENCH_ROUNDS")
                         ? std::max(1, std::atoi(std::getenv("KELVORA_BENCH_ROUNDS")))
                         : 7)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double r = Median(stationCpu), a = Median(arecordCpu);
    std::printf("medians of %zu: station %.2f ms CPU per 60 s recording, arecord %.2f ms, ratio "
                "%.2f (goal 1.0)\n",
                stationCpu.size(), r * 1e3, a * 1e3, a > 0 ? r / a : 0.0);
    std::filesystem::remove_all(dir);
    return 0;
}
