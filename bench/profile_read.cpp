// Reading every key of every item of a full 256-item schedule file, as a scan of the schedules
// folder does: with the parsed copy warm (the file unchanged since the last read); after the
// file changed on disk (one parse, then cached reads); and within milliseconds of a change by
// another program, while the copy is still checked against the file's bytes.
#include "platform/profile/Profile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int kItems = 256;
const char* const kKeys[] = {"type",     "chan",   "date",     "time", "days",
                             "commence", "expire", "duration", "note"};
constexpr int kKeysPerItem = int(std::size(kKeys));

std::string ScheduleText() {
    std::string text = "[file]\r\ndefaultformat=true\r\nsamplerate=44100\r\nstereo=true\r\n"
                       "autotrim=true\r\nautomatedrecord=0\r\nautomatedplay=0\r\n";
    for (int n = 0; n < kItems; ++n) {
        char item[512];
        std::snprintf(item, sizeof item,
                      "\r\n[sch%d]\r\ntype=%d\r\nchan=%d\r\ndate=%02d/%02d/26-09:%02d:00\r\n"
                      "time=%02d:%02d:00\r\ndays=%d\r\ncommence=01/01/26-00:00:00\r\n"
                      "expire=NEVER\r\nduration= 0:30:00.000\r\nnote=hand written %d\r\n",
                      n, 1 + n % 5, n % 4 - 1, 1 + n % 28, 1 + n % 12, n % 60, n % 24, n % 60,
                      1 + n % 127, n);
        text += item;
    }
    return text;
}

struct ScheduleFile {
    std::string dir, path, text = ScheduleText();
    ScheduleFile() {
        char tmpl[] = "/tmp/kelvora-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/Full.ksf";
        Rewrite();
    }
    ~ScheduleFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void Rewrite() const { std::ofstream(path, std::ios::binary) << text; }
};

size_t ReadAll(const std::string& path) {
    size_t bytes = 0;
    char section[16];
    for (int n = 0; n < kItems; ++n) {
        std::snprintf(section, sizeof section, "sch%d", n);
        for (const char* key : kKeys)
            bytes += platform::GetProfileString(path, section, key, "").size();
    }
    return bytes;
}

void Report(benchmark::State& state) {
    const double keys = double(kItems) * kKeysPerItem;
    state.SetItemsProcessed(int64_t(state.iterations() * keys));
    state.counters["per_key"] = benchmark::Counter(
        keys, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadScheduleWarm(benchmark::State& state) {
    ScheduleFile file;
    ReadAll(file.path);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadAll(file.path));
    Report(state);
}
BENCHMARK(BM_ReadScheduleWarm)->Unit(benchmark::kMicrosecond);

// The same within a read group, as a scan reads: one check of the file, then the look-ups
// alone, with the copy in the processor's caches (the floor of a key read).
void BM_ReadScheduleInGroup(benchmark::State& state) {
    ScheduleFile file;
    ReadAll(file.path);
    for (auto _ : state) {
        const platform::ProfileReadGroup scan;
        benchmark::DoNotOptimize(ReadAll(file.path));
    }
    Report(state);
}
BENCHMARK(BM_ReadScheduleInGroup)->Unit(benchmark::kMicrosecond);

void ReadAfterChange(benchmark::State& state, bool settled) {
    ScheduleFile file;
    for (auto _ : state) {
        state.PauseTiming();
        file.Rewrite();
        if (settled) usleep(30000);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ReadAll(file.path));
    }
    Report(state);
}
void BM_ReadScheduleAfterChange(benchmark::State& state) {
    ReadAfterChange(state, true);
}
void BM_ReadScheduleJustChanged(benchmark::State& state) {
    ReadAfterChange(state, false);
}
BENCHMARK(BM_ReadScheduleAfterChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadScheduleJustChanged)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
