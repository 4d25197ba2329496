// PCM wave reading and writing against libsndfile, and the level functions against memcpy,
// measured side by side; the ratios are printed after the table.
#include "sound/WaveFile.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A tenth of a second at 44.1 kHz. The file lengths must stay multiples of it, as the loops write
// whole blocks: 2646000 frames are 600 blocks, and the 882000 of a write pass are 200.
constexpr int blockFrames = 4410;
constexpr int channels = 2;
constexpr int64_t fileFrames = 44100 * 60; // one minute of 44.1 kHz stereo

// The process id keeps two runs at the same time from sharing files.
std::string TempPath(const char* name) {
    return std::string(P_tmpdir) + "/kelvora-bench-" + std::to_string(getpid()) + "-" + name;
}

// Built once and shared by the benchmarks, so both sides of a comparison work on the same samples.
// They are interleaved, never negative, and 16-bit values times 16, up to 32767 * 16 = 524272.
const std::vector<int32_t>& Block() {
    static const std::vector<int32_t> block = [] {
        std::vector<int32_t> b(size_t(blockFrames) * channels);
        uint32_t seed = 1;
        for (auto& x : b) {
            // Unsigned arithmetic wraps by definition, so the series is the same in every run. The
            // first seed is 1103527590; shifted it is 269415, its remainder 7271, and the sample
            // 116336.
            seed = seed * 1103515245u + 12345u;
            x = (int32_t(seed >> 12) % 32768) * 16;
        }
        return b;
    }();
    return block;
}

// The first call writes the file and later calls only return its path. The sink is destroyed
// before the path is handed out, so no reader opens the file while it is still being written.
const std::string& ReadFile() {
    static const std::string path = [] {
        std::string p = TempPath("read.wav");
        LSoundSink sink = LSNKCreatePCMFile(p, 44100, channels, 16, 0);
        for (int64_t f = 0; f < fileFrames; f += blockFrames)
            sink->Write(Block().data(), blockFrames);
        return p;
    }();
    return path;
}

void BM_Read_LSRCPCMFile(benchmark::State& state) {
    LSoundSource s = LSRCOpenWaveFile(ReadFile());
    std::vector<int32_t> buf(size_t(blockFrames) * channels);
    // Opening is left out of the time; each pass goes back to the start and reads the whole
    // minute.
    for (auto _ : state) {
        s->Seek(0);
        while (s->GetPosition() < s->GetLength())
            s->Read(buf.data(), blockFrames);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * fileFrames);
}

void BM_Read_sf_readf_int(benchmark::State& state) {
    SF_INFO info{};
    SNDFILE* f = sf_open(ReadFile().c_str(), SFM_READ, &info);
    if (!f) return state.SkipWithError("sf_open");
    std::vector<int> buf(size_t(blockFrames) * channels);
    for (auto _ : state) {
        sf_seek(f, 0, SEEK_SET);
        // The count is in frames and is zero at the end, so a pass makes 600 full reads and one
        // empty one.
        while (sf_readf_int(f, buf.data(), blockFrames) > 0) {
        }
        benchmark::DoNotOptimize(buf.data());
    }
    sf_close(f);
    state.SetItemsProcessed(state.iterations() * fileFrames);
}

constexpr int64_t writeFrames = 44100 * 20;

// Each pass writes a new file, as a recording does: writing over the last pass's file would
// let one side reuse its blocks while the other (libsndfile opens with O_TRUNC) frees and
// allocates them again, which on ext4 costs more than the writing itself.
void FreshFile(benchmark::State& state, const std::string& path) {
    // Freeing the old file's blocks is kept out of the time, for both writers alike.
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
}

void BM_Write_LSNKPCMFile(benchmark::State& state) {
    std::string p = TempPath("write-k.wav");
    for (auto _ : state) {
        FreshFile(state, p);
        // The sink lives for one pass, so its destruction is timed too, as sf_close is on the
        // other side.
        LSoundSink sink = LSNKCreatePCMFile(p, 44100, channels, 16, 0);
        for (int64_t f = 0; f < writeFrames; f += blockFrames)
            sink->Write(Block().data(), blockFrames);
    }
    unlink(p.c_str());
    state.SetItemsProcessed(state.iterations() * writeFrames);
}

void BM_Write_sf_writef_int(benchmark::State& state) {
    std::string p = TempPath("write-s.wav");
    std::vector<int> buf(Block().begin(), Block().end());
    // 524272 becomes 2147418112, which is 32767 * 65536 and still fits an int. Scaling once before
    // the loop keeps its cost out of libsndfile's time.
    for (int& x : buf)
        x <<= 12; // full 32-bit scale, as libsndfile expects
    for (auto _ : state) {
        FreshFile(state, p);
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        if (!f) return state.SkipWithError("sf_open");
        for (int64_t fr = 0; fr < writeFrames; fr += blockFrames)
            sf_writef_int(f, buf.data(), blockFrames);
        sf_close(f);
    }
    unlink(p.c_str());
    state.SetItemsProcessed(state.iterations() * writeFrames);
}

// One call over a 4410-frame stereo block; the player and recorder make one per channel.
void BM_Level_LSPeakOfChannel(benchmark::State& state) {
    const auto& b = Block();
    for (auto _ : state)
        benchmark::DoNotOptimize(LSPeakOfChannel(1, b.data(), blockFrames, channels));
    // Counts the whole block, 35280 bytes, though one channel is measured, so that the rate
    // compares directly with memcpy's over the same block.
    state.SetBytesProcessed(state.iterations() * int64_t(b.size() * sizeof(int32_t)));
}

void BM_Level_LSMeanSquareOfChannel(benchmark::State& state) {
    const auto& b = Block();
    for (auto _ : state)
        benchmark::DoNotOptimize(LSMeanSquareOfChannel(1, b.data(), blockFrames, channels));
    state.SetBytesProcessed(state.iterations() * int64_t(b.size() * sizeof(int32_t)));
}

// Both channels' levels of the block, as one buffer of a stereo recording costs.
void BM_Level_BothChannels(benchmark::State& state) {
    const auto& b = Block();
    for (auto _ : state)
        for (int c = 0; c < channels; ++c) {
            benchmark::DoNotOptimize(LSPeakOfChannel(c, b.data(), blockFrames, channels));
            benchmark::DoNotOptimize(LSMeanSquareOfChannel(c, b.data(), blockFrames, channels));
        }
    state.SetBytesProcessed(state.iterations() * int64_t(b.size() * sizeof(int32_t)));
}

void BM_Level_memcpy(benchmark::State& state) {
    const auto& b = Block();
    // Allocated and zeroed before timing, so the first touch of its pages is not charged to the
    // copy.
    std::vector<int32_t> to(b.size());
    for (auto _ : state) {
        std::memcpy(to.data(), b.data(), b.size() * sizeof(int32_t));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(b.size() * sizeof(int32_t)));
}

// The registered names are the function names, and main looks the results up by them as strings: a
// renamed function must be renamed there too. Both sides of a pair need the same unit, since the
// stored times are in it.
BENCHMARK(BM_Read_LSRCPCMFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_sf_readf_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_LSNKPCMFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_sf_writef_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Level_LSPeakOfChannel);
BENCHMARK(BM_Level_LSMeanSquareOfChannel);
BENCHMARK(BM_Level_BothChannels);
BENCHMARK(BM_Level_memcpy);

// Keeps each run's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates such as means are passed over, and with repetitions the last run stays. A
        // failed run stores nothing, so its ratio is not printed.
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.error_occurred == false) {
                seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
                cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // Times per iteration keyed by function name, in the benchmark's own unit: milliseconds for
    // the file benchmarks, nanoseconds for the levels.
    std::map<std::string, double> seconds, cpu;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Speed of ours over speed of theirs, by elapsed time and by CPU time.
    auto ratio = [&](const char* what, const char* ours, const char* theirs, double needed) {
        auto a = reporter.seconds.find(ours), b = reporter.seconds.find(theirs);
        // A benchmark left out by a filter has no entry, and its line is skipped.
        if (a == reporter.seconds.end() || b == reporter.seconds.end()) return;
        // Speed is the inverse of time, so theirs is divided by ours: 30 ms against our 20 ms
        // gives 1.5.
        const double r = b->second / a->second;
        const double rc = reporter.cpu[theirs] / reporter.cpu[ours];
        // Both ratios must reach the goal: 1.6 by elapsed time but 1.4 by CPU is SHORT of 1.5. The
        // verdict is only printed; the exit code stays 0.
        std::printf("%-48s %6.2f x  by CPU %6.2f x  (needed >= %.2f) %s\n", what, r, rc, needed,
                    std::min(r, rc) >= needed ? "ok" : "SHORT");
    };
    std::printf("\nSpeed ratios (ours / reference):\n");
    ratio("read 16-bit stereo, 4410-frame blocks", "BM_Read_LSRCPCMFile", "BM_Read_sf_readf_int",
          1.5);
    ratio("write 16-bit stereo, 4410-frame blocks", "BM_Write_LSNKPCMFile",
          "BM_Write_sf_writef_int", 1.0);
    // A goal of 0.5 lets a level function take up to twice the time of copying the block.
    ratio("LSPeakOfChannel over the block vs memcpy", "BM_Level_LSPeakOfChannel", "BM_Level_memcpy",
          0.5);
    ratio("LSMeanSquareOfChannel over the block vs memcpy", "BM_Level_LSMeanSquareOfChannel",
          "BM_Level_memcpy", 0.5);
    // A goal of zero makes this line informative only. It covers four calls, two for each channel,
    // against one copy.
    ratio("(both levels of both channels, for reference)", "BM_Level_BothChannels",
          "BM_Level_memcpy", 0.0);
    unlink(ReadFile().c_str());
    benchmark::Shutdown();
    return 0;
}
