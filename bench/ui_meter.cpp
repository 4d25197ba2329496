// What a level meter costs the window thread: the main window's record meter (55 x 9 dialog
// units of 10-point Verdana) shown offscreen, fed two-channel levels that move as speech does,
// each update painted through the backing store as the event loop would. Beside it, the same
// meter repainted whole on every update, the cost the stripe repaints save.
//
// The goal: 10 updates a second on two bars well under 1 % of one core, that is well under
// 1 ms of CPU per update. The counter core_percent_at_10Hz is CPU per update x 10 per second.
#include "ui/DBDisplay.h"
#include "ui/DialogUnits.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>

namespace {

QApplication* App() {
    static int argc = 1;
    static char name[] = "bench_ui_meter";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return app;
}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Levels of a voice: a slow swell with a faster flutter, a few dB between the channels.
int8_t Level(int64_t step, int channel) {
    const double t = double(step) / 10.0;
    return int8_t(-14 + 10 * std::sin(t * 0.7 + channel) + 5 * std::sin(t * 5.3 + 2 * channel));
}

void RunMeter(benchmark::State& state, bool wholeRepaint) {
    App();
    const ui::DialogUnits du(ui::MapDialogFont("Verdana", 10));
    ui::LDBDisplay meter(nullptr, ui::LDBDisplay::borderBit);
    meter.resize(du.X(55), du.Y(9));
    meter.show();
    QApplication::processEvents();
    LDBMC levels(2);
    int64_t step = 0;
    const double cpuStart = CpuSeconds();
    for (auto _ : state) {
        levels.values[0] = Level(step, 0);
        levels.values[1] = Level(step, 1);
        ++step;
        meter.SetLevels(levels);
        if (wholeRepaint) meter.update();
        QApplication::processEvents();
    }
    const double perUpdate = (CpuSeconds() - cpuStart) / double(state.iterations());
    state.counters["core_percent_at_10Hz"] = perUpdate * 10.0 * 100.0;
    state.counters["meter_px"] = meter.width() * meter.height();
}

void BM_MeterStripes(benchmark::State& state) {
    RunMeter(state, false);
}
void BM_MeterWholeRepaint(benchmark::State& state) {
    RunMeter(state, true);
}

} // namespace

BENCHMARK(BM_MeterStripes)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MeterWholeRepaint)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

BENCHMARK_MAIN();
