// What a level meter costs the window thread: the main window's record meter (55 x 9 dialog
// units of 10-point Verdana, border bit) shown offscreen and fed two-channel levels that move
// as speech does, ten times a second for a few seconds of real time, as the recorder's level
// reports arrive. The event loop paints each change as it would in the station. Beside it: the
// same loop with a timer and no meter change (what the loop costs anyway), and the meter
// repainted whole on every update (what the stripe repaints save).
//
// Goal: well under 1 % of one core. core_percent is the process's CPU time over the run's wall
// time; paints counts the meter's paint events, so a run that painted nothing shows.
#include "ui/DBDisplay.h"
#include "ui/DialogUnits.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPaintEvent>
#include <QTimer>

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

class CountingMeter : public ui::LDBDisplay {
public:
    using LDBDisplay::LDBDisplay;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        ++paints;
        LDBDisplay::paintEvent(event);
    }
};

enum class Mode { Idle, Stripes, Whole };

void RunMeter(benchmark::State& state, Mode mode) {
    App();
    const ui::DialogUnits du(ui::MapDialogFont("Verdana", 10));
    CountingMeter meter(nullptr, ui::LDBDisplay::borderBit);
    meter.resize(du.X(55), du.Y(9));
    meter.show();
    QApplication::processEvents();
    LDBMC levels(2);
    const int seconds = int(state.range(0));
    for (auto _ : state) {
        meter.paints = 0;
        int64_t step = 0;
        QTimer updates;
        QObject::connect(&updates, &QTimer::timeout, [&] {
            ++step;
            if (mode == Mode::Idle) return;
            levels.values[0] = Level(step, 0);
            levels.values[1] = Level(step, 1);
            meter.SetLevels(levels);
            if (mode == Mode::Whole) meter.update();
        });
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = CpuSeconds();
        updates.start(100);
        loop.exec();
        const double cpu = CpuSeconds() - cpu0;
        state.counters["core_percent"] = 100.0 * cpu / (double(wall.nsecsElapsed()) / 1e9);
        state.counters["updates"] = double(step);
        state.counters["paints"] = meter.paints;
        state.counters["cpu_us_per_update"] = step ? cpu * 1e6 / double(step) : 0;
    }
}

void BM_LoopOnly(benchmark::State& state) {
    RunMeter(state, Mode::Idle);
}
void BM_MeterStripes(benchmark::State& state) {
    RunMeter(state, Mode::Stripes);
}
void BM_MeterWholeRepaint(benchmark::State& state) {
    RunMeter(state, Mode::Whole);
}

} // namespace

BENCHMARK(BM_LoopOnly)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeterStripes)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeterWholeRepaint)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
