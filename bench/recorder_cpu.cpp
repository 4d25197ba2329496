// CPU time of recording 60 s of 48 kHz stereo from an ALSA file device that runs as fast as it
// is read: the station's recorder (PortAudio, window-thread block handling, wave file sink)
// against arecord writing the same device to a wave file, side by side in one run.
#include "devices/SoundRecorder.h"
#include "platform/audio/Audio.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kSeconds = 60;
constexpr const char* kDevice = "kelvorabench";
constexpr double kLimit = 1.5;

std::filesystem::path dir;
double bestRecorder = 1e9, bestArecord = 1e9, bestWindow = 1e9;

double Seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}
double CpuOf(const rusage& u) {
    return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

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

struct StopLoop : LSoundRecorderNotify {
    QEventLoop* loop = nullptr;
    void RecordStopped(int32_t) override { loop->quit(); }
};

struct Usage {
    double process = -1; // every thread: window thread, device thread, PortAudio
    double window = -1;  // the window thread alone: block handling and the wave file
};

Usage RecordOnce(int device) {
    LSoundRecorder recorder;
    StopLoop stop;
    QEventLoop loop;
    stop.loop = &loop;
    recorder.device = int8_t(device);
    recorder.notify = &stop;
    rusage processBefore{}, processAfter{}, threadBefore{}, threadAfter{};
    getrusage(RUSAGE_SELF, &processBefore);
    getrusage(RUSAGE_THREAD, &threadBefore);
    {
        LSoundSink sink = LSNKCreatePCMFile((dir / "rec.wav").string(), kRate, kChannels, 16, 0);
        if (sink->failed() || !recorder.Record(sink, kSeconds * 10000, -21, 216000000)) return {};
    }
    loop.exec();
    getrusage(RUSAGE_SELF, &processAfter);
    getrusage(RUSAGE_THREAD, &threadAfter);
    return {CpuOf(processAfter) - CpuOf(processBefore), CpuOf(threadAfter) - CpuOf(threadBefore)};
}

double ArecordOnce() {
    const std::string out = (dir / "arecord.wav").string();
    const std::string rate = std::to_string(kRate), secs = std::to_string(kSeconds);
    std::vector<std::string> args = {"arecord", "-q", "-D", kDevice, "-f", "S16_LE", "-c",
                                     "2",       "-r", rate, "-d",    secs, out};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "arecord", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
        return -1;
    return CpuOf(usage);
}

int FindDevice() {
    for (int i = 0; i < platform::audio::WaveInCount(); ++i)
        if (LSoundRecorder::GetWaveInDeviceName(i) == kDevice) return i;
    return -1;
}

void BM_RecorderVsArecord(benchmark::State& state) {
    const int device = FindDevice();
    if (device < 0) {
        state.SkipWithError("the ALSA file device is not listed");
        return;
    }
    for (auto _ : state) {
        // Truncating the last run's file would be counted against whoever opens it.
        std::filesystem::remove(dir / "arecord.wav");
        std::filesystem::remove(dir / "rec.wav");
        const double a = ArecordOnce();
        const Usage r = RecordOnce(device);
        if (a < 0 || r.process < 0) {
            state.SkipWithError("a recording failed");
            return;
        }
        bestArecord = std::min(bestArecord, a);
        bestRecorder = std::min(bestRecorder, r.process);
        bestWindow = std::min(bestWindow, r.window);
        state.SetIterationTime(r.process);
    }
    state.counters["recorder_cpu_s"] = bestRecorder;
    state.counters["arecord_cpu_s"] = bestArecord;
    state.counters["window_thread_cpu_s"] = bestWindow;
    state.counters["ratio"] = bestRecorder / std::max(bestArecord, 1e-6);
}

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/kelvora-bench-rec-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
    WriteSetup();
    // Before PortAudio reads the ALSA configuration, which it does once.
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    QCoreApplication app(argc, argv);

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("RecorderVsArecord/60s_48k_stereo", BM_RecorderVsArecord)
        ->Iterations(9)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double ratio = bestRecorder / std::max(bestArecord, 1e-6);
    std::printf("best of runs: recorder %.3f s CPU (window thread %.3f s), arecord %.3f s CPU, "
                "ratio %.2f (limit %.1f): %s\n",
                bestRecorder, bestWindow, bestArecord, ratio, kLimit,
                ratio <= kLimit ? "ok" : "OVER");
    std::filesystem::remove_all(dir);
    return 0;
}
