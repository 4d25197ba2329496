// Start latency of scheduled plays on a real-time device: from the start of each due second to
// the moment the output stream hands its first frames to the device. The built station runs in
// a fresh folder with a private jackd (dummy driver) behind ALSA's jack plugin; the station's
// audio layer logs its own clock at each stream's first write (KELVORA_FIRST_FRAME_LOG), so the
// figures are in the station's clock and need no guess at when the process started.
//
// The scheduler's timer settles into the first tenth of each second only some ten seconds after
// a rebuild of the files list (it starts 980 ms after one and walks back 100 ms a second), so
// the first play is due --lead seconds after start; a short lead shows the settling itself.
//
//   bench_station_latency [--plays N] [--lead SECONDS] [--period FRAMES] [--kelvo PATH]
#include "config/DateTimeText.h"
#include "platform/audio/Audio.h"
#include "sound/WaveFile.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "StationBench.h"

namespace {

constexpr const char* kStart = "18/12/26-10:00:00";
constexpr int kGapSeconds = 2; // between plays; each play lasts 0.4 s
constexpr int kRate = 48000;

// 0.4 s of a stereo ramp with no zero sample, so that its first frame is plainly sound.
bool WritePlayFile(const std::string& path) {
    LSoundSink sink = LSNKCreatePCMFile(path, kRate, 2, 16, 0);
    if (!sink) return false;
    std::vector<int32_t> block(2 * 4800);
    for (int part = 0; part < 4; ++part) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = int32_t(1000 + (i * 7) % 8000) * 16;
        sink->Write(block.data(), 4800);
    }
    return !sink->failed();
}

int FindOutDevice(const std::string& name) {
    for (int i = 0; i < platform::audio::WaveOutCount(); ++i)
        if (platform::audio::WaveOutName(i) == name) return i;
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    int plays = 20, lead = 15, period = 1024;
    std::string kelvo = DefaultKelvo();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--plays")
            plays = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--lead")
            lead = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--period")
            period = std::max(16, std::atoi(argv[i + 1]));
        else if (key == "--kelvo")
            kelvo = argv[i + 1];
    }

    PrivateJack jack(kRate, period);
    if (!jack.Up()) {
        std::fprintf(stderr, "jackd with the dummy driver did not come up\n");
        return 1;
    }
    BenchStation station(kelvo);
    station.Write("asound.conf", "pcm.kelvora_rt {\n type plug\n slave.pcm { type jack\n"
                                 " playback_ports { 0 system:playback_1 1 system:playback_2 } }\n"
                                 "}\npcm.!default { type null }\n");
    // This process sees the same device list as the station it starts.
    setenv("ALSA_CONFIG_PATH", station.Path("asound.conf").c_str(), 1);
    const int device = FindOutDevice("kelvora_rt");
    if (device < 0 || device > 3) {
        std::fprintf(stderr, "the jack-backed ALSA device is not among the first four (%d)\n",
                     device);
        return 1;
    }

    LDateTime start = 0;
    ParseStoredDate(kStart, start);
    std::vector<int64_t> due;
    for (int k = 0; k < plays; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "Play%02d", k);
        if (!WritePlayFile(station.Path(std::string("Recordings/") + name + ".wav"))) return 1;
        const LDateTime second = start + lead + k * kGapSeconds;
        due.push_back(int64_t(second) * 1000);
        station.Write(std::string("Schedules/") + name + ".ksf",
                      "[file]\n[sch0]\ntype=1\nchan=-1\ndate=" + FormatStoredDate(second) + "\n");
    }
    station.Write("settings.ini", "[settings]\nplaydevice=" + std::to_string(device) + "\n");
    station.SetEnv("KELVORA_CLOCK", kStart);
    station.SetEnv("KELVORA_FIRST_FRAME_LOG", station.Path("first-frames.log"));
    station.SetEnv("JACK_DEFAULT_SERVER", jack.Name());
    if (station.Start() <= 0) return 1;

    auto logged = [&] {
        std::vector<int64_t> v;
        std::istringstream in(station.Read("first-frames.log"));
        for (long long ms; in >> ms;)
            v.push_back(ms);
        return v;
    };
    const int budgetMs = (lead + plays * kGapSeconds + 10) * 1000;
    const bool all =
        BenchStation::WaitFor([&] { return logged().size() >= size_t(plays); }, budgetMs);
    const int exitCode = station.Stop();
    const std::vector<int64_t> firsts = logged();

    // Each first write belongs to the latest due second at or before it.
    std::vector<int64_t> latency;
    std::printf("play  due second          first frame after (ms)\n");
    for (int64_t t : firsts) {
        auto at = std::upper_bound(due.begin(), due.end(), t);
        if (at == due.begin()) continue;
        const int64_t ms = t - *(at - 1);
        latency.push_back(ms);
        std::printf("%4zu  %s  %6lld\n", latency.size(),
                    FormatStoredDate(LDateTime(*(at - 1) / 1000)).c_str(), (long long)ms);
    }
    if (!all || latency.size() != size_t(plays)) {
        std::fprintf(stderr, "only %zu of %d plays reached the device (station exit %d)\n%s",
                     latency.size(), plays, exitCode, station.Read("stderr.txt").c_str());
        return 1;
    }
    std::vector<int64_t> sorted = latency;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.size() % 2
                              ? double(sorted[sorted.size() / 2])
                              : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2.0;
    const int64_t worst = sorted.back();
    std::printf("plays %d  min %lld ms  median %.1f ms  max %lld ms  (lead %d s, JACK period %d "
                "frames)\n",
                plays, (long long)sorted.front(), median, (long long)worst, lead, period);
    std::printf("aim: median < 120 ms, none > 200 ms: %s\n",
                median < 120 && worst <= 200 ? "met" : "NOT met");
    return 0;
}
