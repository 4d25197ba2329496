// Start latency of scheduled plays on a real-time device, measured at the device: from the
// start of each due second to the first frame of the file on the JACK ports the station's
// device feeds. The built station runs in a fresh folder on the system clock with a private
// jackd (dummy driver) behind ALSA's jack plugin, whose playback ports are the inputs of a
// JACK client of this benchmark's own; that client notes the JACK time of every frame where
// sound begins after silence, and JACK's clock is tied to the wall clock here.
//
// Plays come with gaps between them that cycle through --gaps (seconds): gaps up to 5 s find
// the device of the play before still open (parked), longer ones do not. With --window the
// station opens its window on a private desktop (Xvfb, openbox, trayer); without, it runs
// headless.
//
//   bench_station_latency [--plays N] [--gaps 2,7] [--lead SECONDS] [--period FRAMES]
//                         [--kelvo PATH] [--window]
#include "config/DateTimeText.h"
#include "platform/audio/Audio.h"
#include "platform/clock/Clock.h"
#include "sound/WaveFile.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "JackProbe.h"
#include "StationBench.h"

namespace {

constexpr int kRate = 48000;
constexpr int kParkingSeconds = 5; // a parked output closes this long after its play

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

// Notes the JACK time (us) of each frame where sound starts after at least 0.1 s of silence.
class Probe {
public:
    explicit Probe(const std::string& name)
        : client_(name, [this](const float* l, const float* r, jack_nframes_t n, int64_t usecs,
                               int64_t next) {
              for (jack_nframes_t i = 0; i < n; ++i) {
                  if (l[i] == 0.0f && r[i] == 0.0f) {
                      ++quiet_;
                      continue;
                  }
                  if (quiet_ >= kRate / 10 && count_.load() < kMaxOnsets) {
                      const int k = count_.load();
                      onsets_[k] = usecs + int64_t(i) * (next - usecs) / n;
                      count_.store(k + 1);
                  }
                  quiet_ = 0;
              }
          }) {}
    bool Up() const { return client_.Up(); }
    std::vector<int64_t> Onsets() const {
        const int n = count_.load();
        return {onsets_, onsets_ + n};
    }
    int64_t WallMinusJack() const { return JackProbe::WallMinusJack(); }

private:
    static constexpr int kMaxOnsets = 1000;
    int64_t quiet_ = kRate; // silence before the first play
    int64_t onsets_[kMaxOnsets] = {};
    std::atomic<int> count_{0};
    JackProbe client_; // last: its cycles start once the fields above are made
};

double Median(std::vector<int64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? double(v[m]) : (v[m - 1] + v[m]) / 2.0;
}

} // namespace

int main(int argc, char** argv) {
    int plays = 20, lead = 8, period = 1024;
    std::vector<int> gaps = {2, 7};
    std::string kelvo = DefaultKelvo();
    bool window = false, leadGiven = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--window") window = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--window") {
            --i; // a switch, no value
        } else if (key == "--plays") {
            plays = std::max(1, std::atoi(argv[i + 1]));
        } else if (key == "--lead") {
            lead = std::max(1, std::atoi(argv[i + 1]));
            leadGiven = true;
        } else if (key == "--period") {
            period = std::max(16, std::atoi(argv[i + 1]));
        } else if (key == "--kelvo") {
            kelvo = argv[i + 1];
        } else if (key == "--gaps") {
            gaps.clear();
            std::istringstream in(argv[i + 1]);
            for (std::string g; std::getline(in, g, ',');)
                if (std::atoi(g.c_str()) > 0) gaps.push_back(std::atoi(g.c_str()));
            if (gaps.empty()) gaps = {2, 7};
        }
    }

    std::unique_ptr<Desktop> desktop;
    if (window) {
        desktop = StartDesktop();
        if (!desktop) return 0; // skipped: the reason is on stderr
        // The window comes after the splash (7 s): the first plays meet the settled window.
        if (!leadGiven) lead = 15;
    }

    PrivateJack jack(kRate, period);
    if (!jack.Up()) {
        std::fprintf(stderr, "jackd with the dummy driver did not come up\n");
        return 1;
    }
    const std::string probeName = "kelvora-probe-" + std::to_string(getpid());
    Probe probe(probeName);
    if (!probe.Up()) {
        std::fprintf(stderr, "the probe's JACK client did not come up\n");
        return 1;
    }
    BenchStation station(kelvo);
    station.ShowOn(desktop.get());
    station.Write("asound.conf", "pcm.kelvora_rt {\n type plug\n slave.pcm { type jack\n"
                                 " playback_ports { 0 " +
                                     probeName + ":in_1 1 " + probeName +
                                     ":in_2 } }\n}\npcm.!default { type null }\n");
    // This process sees the same device list as the station it starts.
    setenv("ALSA_CONFIG_PATH", station.Path("asound.conf").c_str(), 1);
    const int device = FindOutDevice("kelvora_rt");
    if (device < 0 || device > 3) {
        std::fprintf(stderr, "the jack-backed ALSA device is not among the first four (%d)\n",
                     device);
        return 1;
    }

    // Due seconds on the system clock (the station's own, read the station's way).
    const LDateTime start = LDateTime(platform::LocalNowMs() / 1000) + lead;
    std::vector<int64_t> due; // local wall-clock ms
    std::vector<int> gapBefore;
    LDateTime second = start;
    for (int k = 0; k < plays; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "Play%02d", k);
        if (!WritePlayFile(station.Path(std::string("Recordings/") + name + ".wav"))) return 1;
        due.push_back(int64_t(second) * 1000);
        station.Write(std::string("Schedules/") + name + ".ksf",
                      "[file]\n[sch0]\ntype=1\nchan=-1\ndate=" + FormatStoredDate(second) + "\n");
        const int gap = gaps[size_t(k) % gaps.size()];
        gapBefore.push_back(k == 0 ? 0 : gaps[size_t(k - 1) % gaps.size()]);
        second += gap;
    }
    station.Write("settings.ini", "[settings]\nplaydevice=" + std::to_string(device) + "\n");
    station.SetEnv("JACK_DEFAULT_SERVER", jack.Name());
    // The station's own note of each first write to the device, to tell its part from JACK's.
    station.SetEnv("KELVORA_FIRST_FRAME_LOG", station.Path("first-frames.log"));
    const auto localMinusWallMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return platform::LocalNowMs() - (int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    };
    const int64_t localMinusWall = localMinusWallMs();
    const int64_t wallMinusJackBefore = probe.WallMinusJack();
    if (station.Start() <= 0) return 1;

    const int budgetMs = int(second - start + lead + 10) * 1000;
    const bool all =
        BenchStation::WaitFor([&] { return probe.Onsets().size() >= size_t(plays); }, budgetMs);
    const bool shown = !desktop || !desktop->VisibleStation().empty();
    const int exitCode = station.Stop();
    const int64_t wallMinusJack = probe.WallMinusJack();
    const std::vector<int64_t> onsets = probe.Onsets();
    std::vector<int64_t> written; // local ms of each first write, from the station's note
    {
        std::istringstream in(station.Read("first-frames.log"));
        for (long long ms; in >> ms;)
            written.push_back(ms);
    }

    // Each onset belongs to the due second nearest to it (a play that came early would show).
    std::vector<int64_t> inside, beyond, every;
    std::printf("play  gap before  due second          first frame at the device after (ms)  "
                "(written to ALSA after)\n");
    for (int64_t jackUs : onsets) {
        const double localMs = double(jackUs + wallMinusJack) / 1000.0 + double(localMinusWall);
        size_t k = 0;
        for (size_t i = 1; i < due.size(); ++i)
            if (std::abs(localMs - double(due[i])) < std::abs(localMs - double(due[k]))) k = i;
        const int64_t ms = std::llround(localMs - double(due[k]));
        every.push_back(ms);
        if (k > 0) (gapBefore[k] <= kParkingSeconds ? inside : beyond).push_back(ms);
        long long write = -1;
        for (int64_t w : written)
            if (w >= due[k] - 500 && w < due[k] + 1000) write = w - due[k];
        std::printf("%4zu  %8d s  %s  %6lld  %38lld\n", k + 1, gapBefore[k],
                    FormatStoredDate(LDateTime(due[k] / 1000)).c_str(), (long long)ms, write);
    }
    if (!all || onsets.size() != size_t(plays)) {
        std::fprintf(stderr, "%zu onsets heard for %d plays (station exit %d)\n%s", onsets.size(),
                     plays, exitCode, station.Read("stderr.txt").c_str());
        return 1;
    }
    if (!shown) {
        std::fprintf(stderr, "the station's window was not on the screen\n%s",
                     station.Read("stderr.txt").c_str());
        return 1;
    }
    auto line = [](const char* what, const std::vector<int64_t>& v) {
        if (v.empty()) return;
        std::printf("%-34s %3zu plays  min %4lld  median %6.1f  max %4lld ms\n", what, v.size(),
                    (long long)*std::min_element(v.begin(), v.end()), Median(v),
                    (long long)*std::max_element(v.begin(), v.end()));
    };
    line("gap within the parking (<= 5 s):", inside);
    line("gap beyond the parking (> 5 s):", beyond);
    line("all, the first play included:", every);
    std::printf("%s; JACK period %d frames (%.1f ms), lead %d s; JACK clock against the wall clock "
                "moved %lld us over the run\n",
                window ? "window on Xvfb" : "headless", period, period * 1000.0 / kRate, lead,
                (long long)(wallMinusJack - wallMinusJackBefore));
    const double median = Median(every);
    const int64_t worst = *std::max_element(every.begin(), every.end());
    std::printf("aim: median <= 10 ms, none > 25 ms: %s\n",
                median <= 10 && worst <= 25 ? "met" : "NOT met");
    std::printf("start latency goal, median <= 120 ms: %s\n", median <= 120 ? "met" : "NOT met");
    return 0;
}
