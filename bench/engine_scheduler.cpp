// The collection scan against just reading the schedule files' bytes, the schedule listing of
// every file, and the cost of one scheduler second over a full due-item table. The scan and
// the listing run over 1000, 4000 and 10 000 files.
#include "config/DateTimeText.h"
#include "engine/AudioCollection.h"
#include "engine/AudioFiles.h"
#include "engine/ScheduleListing.h"
#include "engine/Scheduler.h"
#include "platform/clock/Clock.h"

#include <benchmark/benchmark.h>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kFiles = 1000;
constexpr int kItemsPerFile = 20;

LDateTime Noon() {
    LDateTime v = 0;
    DateTimeFromFields(2024, 3, 8, 12, 0, 0, v);
    return v;
}

// Schedule files of 20 items: 19 once items of the past (read, listed, not loaded) and one
// daily item (loaded in 1000 of the files), as a station that has run for a while holds them.
class Station {
public:
    explicit Station(int files) {
        char pattern[] = "/tmp/kelvora-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        schedules_ = root_ + "/Schedules/";
        std::filesystem::create_directory(schedules_);
        for (int f = 0; f < files; ++f) {
            std::string text = "[file]\ndefaultformat=true\nautotrim=true\n";
            for (int n = 0; n < kItemsPerFile; ++n) {
                text += "[sch" + std::to_string(n) + "]\n";
                if (n == kItemsPerFile - 1) {
                    // 1000 of them loaded however many files there are; the others expired.
                    const bool live = f % (files / kFiles) == 0;
                    text += "type=4\nchan=1\ntime=06:00:00\ndays=62\ncommence=01/01/24-00:00:00"
                            "\nexpire=" +
                            std::string(live ? "NEVER" : "01/02/24-00:00:00") +
                            "\nduration= 0:30:00.000\n";
                } else {
                    text += "type=" + std::to_string(n % 2 ? 1 : 3) + "\nchan=-1\ndate=0" +
                            std::to_string(1 + n % 9) + "/02/24-10:00:00\nduration= 0:10:00.000\n";
                }
            }
            const std::string path = schedules_ + "file " + std::to_string(f) + ".ksf";
            std::ofstream(path) << text;
            paths_.push_back(path);
        }
        // Let the files age past the profile cache's just-written window.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~Station() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& schedules() const { return schedules_; }
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::string root_, schedules_;
    std::vector<std::string> paths_;
};

Station& TheStation(int files = kFiles) {
    static std::map<int, std::unique_ptr<Station>> stations;
    auto& station = stations[files];
    if (!station) station = std::make_unique<Station>(files);
    return *station;
}

// The collection sizes the scan benchmarks run at: 1, 4 and 10 times kFiles, in milliseconds.
void CollectionSizes(benchmark::internal::Benchmark* b) {
    b->Arg(kFiles)->Arg(4 * kFiles)->Arg(10 * kFiles)->Unit(benchmark::kMillisecond);
}

void BM_ReadScheduleBytes(benchmark::State& state) {
    const Station& station = TheStation(int(state.range(0)));
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        size_t total = 0;
        for (const std::string& path : station.paths()) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
                total += size_t(n);
            close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadScheduleBytes)->Apply(CollectionSizes);

void BM_RefreshFiles(benchmark::State& state) {
    const int files = int(state.range(0));
    const Station& station = TheStation(files);
    platform::UseVirtualClock(Noon(), /*frozen=*/true);
    AudioCollection collection(station.schedules(), "/nonexistent/");
    auto table = std::make_unique<DueItemTable>();
    for (auto _ : state)
        collection.RefreshFiles(*table, "file 500", 0);
    if (table->count() != kFiles || collection.files().size() != size_t(files))
        state.SkipWithError("collection not read whole");
}
BENCHMARK(BM_RefreshFiles)->Apply(CollectionSizes);

// The first scan of a collection (the station's start, or a rebuild after the clock went
// back): every file read and its items loaded, none taken over from a scan before.
void BM_RefreshFilesFirst(benchmark::State& state) {
    const int files = int(state.range(0));
    const Station& station = TheStation(files);
    platform::UseVirtualClock(Noon(), /*frozen=*/true);
    auto table = std::make_unique<DueItemTable>();
    size_t listed = 0;
    for (auto _ : state) {
        AudioCollection collection(station.schedules(), "/nonexistent/");
        collection.RefreshFiles(*table, "file 500", 0);
        listed = collection.files().size();
    }
    if (table->count() != kFiles || listed != size_t(files))
        state.SkipWithError("collection not read whole");
}
BENCHMARK(BM_RefreshFilesFirst)->Apply(CollectionSizes);

// What kelvo --print-schedules does after its scan: every file's rows; per_file stays the same
// whatever the number of files.
void BM_ScheduleListing(benchmark::State& state) {
    const int files = int(state.range(0));
    const Station& station = TheStation(files);
    platform::UseVirtualClock(Noon(), /*frozen=*/true);
    AudioCollection collection(station.schedules(), "/nonexistent/");
    auto table = std::make_unique<DueItemTable>();
    collection.RefreshFiles(*table, "", 0);
    size_t bytes = 0;
    for (auto _ : state)
        for (const std::string& block : ScheduleListingBlocks(collection))
            bytes += block.size();
    benchmark::DoNotOptimize(bytes);
    state.counters["per_file"] = benchmark::Counter(
        files, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScheduleListing)->Arg(kFiles)->Arg(4 * kFiles)->Unit(benchmark::kMillisecond);

class NoActions : public SchedulerActions {
public:
    int64_t calls = 0;
    void StartPlay(const std::string&, int) override { ++calls; }
    void StartRecord(const std::string&, int, LDuration) override { ++calls; }
    void DeleteAudioFile(const std::string&) override { ++calls; }
    void RefreshFiles() override {}
};

// A table of range(0) entries: half daily items at times spread over the day, half once items
// in the coming days; a few of them fall within the seconds stepped through. Each iteration is
// one second of the clock, processed by the step as the station's timer runs it.
void BM_SchedulerSecond(benchmark::State& state) {
    auto table = std::make_unique<DueItemTable>();
    const LDateTime noon = Noon();
    for (int i = 0; i < int(state.range(0)); ++i) {
        DueItem e;
        e.name = "file " + std::to_string(i);
        if (i % 2) {
            e.type = 4;
            e.timeOfDay = (i * 8447) % 86400;
            e.days = 62;
            e.commence = 0;
            e.expire = kNever;
            e.duration = 18000000;
        } else {
            e.type = 1;
            e.at = noon + (i * 7919) % (7 * 86400);
        }
        table->Append(e);
    }
    table->FinishLoading();
    NoActions actions;
    platform::UseVirtualClock(noon, /*frozen=*/true);
    SchedulerState step;
    step.lastSecond = noon;
    for (auto _ : state) {
        platform::AdvanceVirtualClockMs(1000);
        benchmark::DoNotOptimize(SchedulerStep(*table, step, actions));
    }
    state.counters["entries"] = double(table->count());
    state.counters["actions"] = double(actions.calls);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchedulerSecond)->Arg(1024)->Arg(100000);

// A step that finds the second unchanged: one clock read.
void BM_SchedulerIdleStep(benchmark::State& state) {
    auto table = std::make_unique<DueItemTable>();
    NoActions actions;
    platform::UseVirtualClock(Noon(), /*frozen=*/true);
    SchedulerState step;
    step.lastSecond = Noon();
    for (auto _ : state)
        benchmark::DoNotOptimize(SchedulerStep(*table, step, actions));
}
BENCHMARK(BM_SchedulerIdleStep);

// The query a recording start makes: a lock test and a scan of every process's descriptors.
void BM_FileInUse(benchmark::State& state) {
    const std::string& path = TheStation().paths().front();
    for (auto _ : state)
        benchmark::DoNotOptimize(FileInUse(path));
    int processes = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc"))
        processes += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]));
    state.counters["processes"] = processes;
}
BENCHMARK(BM_FileInUse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
