// How soon the operator hears Stop, Pause and a move of the position (the play control's Go to
// Start, Rewind, Fast Forward, and the same while scrubbing): from the call on the window thread
// to the moment the change reaches a JACK port. The player plays into ALSA's jack plugin on a
// private jackd (dummy driver), on both of the station's output paths in turn: libasound
// directly (its default for ALSA devices) and PortAudio's own stream (KELVORA_ALSA_DIRECT=0).
// The plugin's playback ports feed a JACK client of this benchmark's own, which notes the JACK
// time of the last frame of sound (Stop, Pause) and of the first frame of the part of the
// source the move goes to. JACK's clock is tied to the wall clock here. While it plays, the
// position the player last told is compared with the frame at the port: the right channel
// carries the frame number.
//
//   bench_player_operator_latency [--rounds N] [--period FRAMES] [--path both|direct|portaudio]
#include "JackProbe.h"
#include "StationBench.h"
#include "devices/SoundPlayer.h"
#include "platform/audio/Audio.h"
#include "platform/dispatch/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int64_t kSplit = 30 * kRate; // +A before, -A after
constexpr int32_t kA = 8000 * 16;

// The right channel's 16-bit sample at frame f: the frame number modulo 65536.
int32_t FrameCode(int64_t f) {
    return int32_t(f & 0xFFFF) - 32768;
}

// 60 s stereo: on the left a positive constant, then a negative one, so the probe tells the
// two apart; on the right the frame number.
class SplitSource : public LSoundSourceBase {
public:
    SplitSource() : LSoundSourceBase(kRate, 2, 0x7FFF0) {}
    void Read(int32_t* buffer, int frames) override {
        for (int i = 0; i < frames; ++i) {
            const int64_t f = pos_ + i;
            const bool in = f >= 0 && f < 2 * kSplit;
            buffer[2 * i] = !in ? 0 : (f < kSplit ? kA : -kA);
            buffer[2 * i + 1] = in ? FrameCode(f) * 16 : 0;
        }
        pos_ += frames;
    }
    void Seek(int64_t frame) override { pos_ = frame; }
    int64_t GetPosition() override { return pos_; }
    int64_t GetLength() override { return 2 * kSplit; }

private:
    int64_t pos_ = 0;
};

int64_t WallUs() {
    return JackProbe::WallUs();
}

// Notes the last frame of sound and the first negative frame since Arm, and the frame number
// at the port as of the last cycle.
class Probe {
public:
    explicit Probe(const std::string& name)
        : client_(name, [this](const float* l, const float* r, jack_nframes_t n, int64_t usecs,
                               int64_t next) {
              for (jack_nframes_t i = 0; i < n; ++i) {
                  if (l[i] == 0.0f) continue;
                  const int64_t at = usecs + int64_t(i) * (next - usecs) / n;
                  lastSound_.store(at);
                  if (l[i] < 0.0f && firstNegative_.load() == 0) firstNegative_.store(at);
              }
              // The cycle's first frame and its time, in one word: time in us above 16 bits.
              const int64_t code = std::lrint(r[0] * 32768.0f) + 32768;
              frameAt_.store((usecs << 16) | (code & 0xFFFF));
          }) {}
    bool Up() const { return client_.Up(); }
    void Arm() {
        lastSound_.store(0);
        firstNegative_.store(0);
    }
    // Wall-clock microseconds of the last frame of sound and of the first negative frame
    // since Arm, 0 when none.
    int64_t LastSound() const { return ToWall(lastSound_.load()); }
    int64_t FirstNegative() const { return ToWall(firstNegative_.load()); }
    // The frame number (modulo 65536) at the port at wall-clock microsecond `wall`, from the
    // last cycle's first frame.
    int64_t FrameAt(int64_t wall) const {
        const int64_t word = frameAt_.load();
        const int64_t at = ToWall(word >> 16);
        return ((word & 0xFFFF) + (wall - at) * kRate / 1000000) & 0xFFFF;
    }

private:
    static int64_t ToWall(int64_t jackUs) {
        return jackUs == 0 ? 0 : jackUs + JackProbe::WallMinusJack();
    }
    std::atomic<int64_t> lastSound_{0};
    std::atomic<int64_t> firstNegative_{0};
    std::atomic<int64_t> frameAt_{0};
    JackProbe client_; // last: its cycles start once the fields above are made
};

void Pump(int ms) {
    platform::PumpUntil([] { return false; }, ms);
}

// The last position the player told, in frames.
struct Shown : LSoundPlayerNotify {
    std::atomic<int64_t> frames{-1};
    void PlayPosition(int64_t position, int32_t) override {
        frames.store(position * kRate / 10000);
    }
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 10, period = 256;
    std::string paths = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (key == "--period") period = std::max(16, std::atoi(argv[i + 1]));
        if (key == "--path") paths = argv[i + 1];
    }
    PrivateJack jack(kRate, period);
    if (!jack.Up()) {
        std::fprintf(stderr, "jackd with the dummy driver did not come up\n");
        return 1;
    }
    const std::string probeName = "kelvora-oplat-" + std::to_string(getpid());
    Probe probe(probeName);
    if (!probe.Up()) {
        std::fprintf(stderr, "the probe's JACK client did not come up\n");
        return 1;
    }
    const std::string conf = "/tmp/kelvora-oplat-" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "pcm.kelvora_rt {\n type plug\n slave.pcm { type jack\n"
                           " playback_ports { 0 "
                        << probeName << ":in_1 1 " << probeName
                        << ":in_2 } }\n}\npcm.!default { type null }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    platform::EnsureCoreApplication();
    int device = -1;
    for (int i = 0; i < platform::audio::WaveOutCount(); ++i)
        if (platform::audio::WaveOutName(i) == "kelvora_rt") device = i;
    if (device < 0) {
        std::fprintf(stderr, "the jack-backed ALSA device is missing\n");
        return 1;
    }

    struct Row {
        const char* what;
        std::vector<double> ms;
        int missed = 0;
    };
    struct Path {
        const char* name;
        const char* direct; // KELVORA_ALSA_DIRECT
        std::vector<Row> rows;
    };
    auto freshRows = [] {
        return std::vector<Row>{{"Stop: last sound after the call", {}, 0},
                                {"Pause: last sound after the call", {}, 0},
                                {"Move while playing: new place heard after", {}, 0},
                                {"Move while scrubbing: new place heard after", {}, 0},
                                {"Position shown minus frame heard, playing", {}, 0}};
    };
    std::vector<Path> run;
    if (paths == "both" || paths == "direct") run.push_back({"libasound", "1", freshRows()});
    if (paths == "both" || paths == "portaudio") run.push_back({"PortAudio", "0", freshRows()});
    // Rounds alternate between the paths, so that both see the same load.
    for (int r = 0; r < rounds; ++r) {
        for (Path& path : run) {
            setenv("KELVORA_ALSA_DIRECT", path.direct, 1);
            std::vector<Row>& rows = path.rows;
            for (int kind = 0; kind < 4; ++kind) {
                LSoundPlayer player;
                Shown shown;
                player.device = int8_t(device);
                player.notify = &shown;
                if (!player.Play(LSoundSource(new SplitSource))) {
                    std::fprintf(stderr, "the player did not start\n");
                    return 1;
                }
                Pump(300);
                for (int i = 0; kind == 0 && i < 10; ++i) {
                    Pump(37);
                    const int64_t now = WallUs();
                    const int64_t ahead =
                        ((shown.frames.load() - probe.FrameAt(now)) % 65536 + 65536 + 32768) %
                            65536 -
                        32768;
                    rows[4].ms.push_back(double(ahead) * 1000.0 / kRate);
                }
                Pump(kind == 0 ? 30 : 400);
                if (kind == 3) {
                    player.Scrub();
                    Pump(300);
                }
                probe.Arm();
                const int64_t t0 = WallUs();
                if (kind == 0) player.Stop();
                if (kind == 1) player.Pause();
                if (kind >= 2) player.SetPosition(kSplit + kRate);
                Pump(600);
                const int64_t heard = kind < 2 ? probe.LastSound() : probe.FirstNegative();
                if (heard == 0 && kind < 2) {
                    rows[kind].ms.push_back(0); // nothing at all after the call
                } else if (heard == 0) {
                    ++rows[kind].missed;
                } else {
                    rows[kind].ms.push_back(double(heard - t0) / 1000.0);
                }
                player.Stop();
                Pump(100);
            }
        }
    }
    std::printf("JACK dummy %d Hz, period %d frames; %d rounds\n", kRate, period, rounds);
    for (const Path& path : run) {
        std::printf("%s:\n", path.name);
        for (const Row& row : path.rows) {
            if (row.ms.empty()) {
                std::printf("  %-46s never heard (%d)\n", row.what, row.missed);
                continue;
            }
            std::printf("  %-46s min %7.1f  median %7.1f  max %7.1f ms%s\n", row.what,
                        *std::min_element(row.ms.begin(), row.ms.end()), Median(row.ms),
                        *std::max_element(row.ms.begin(), row.ms.end()),
                        row.missed ? " (some never heard)" : "");
        }
    }
    std::remove(conf.c_str());
    return 0;
}
