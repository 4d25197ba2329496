// What a password check costs and what it does to the window thread. The key derivation of the
// stored form (PBKDF2-HMAC-SHA-256, 600 000 iterations) on the station's own path, beside
// OpenSSL's command-line tool deriving the same in the same run; then a whole check of the exit
// password through the dialog, with a 1 ms timer on the window thread whose longest gap says how
// long the thread was held. Beside it: the same derivation made on the window thread, which
// would hold the scheduler for all of it.
//
// Goal: the window thread is never held for more than a few milliseconds by a check, so a
// scheduled start in the same second keeps its latency.
#include "config/Settings.h"
#include "ui/DialogBuilder.h"
#include "ui/PasswordCheck.h"
#include "ui/PasswordHash.h"
#include "ui/PopupDialogBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

QApplication* App() {
    static int argc = 1;
    static char name[] = "bench_ui_password";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return app;
}

const std::string& Stored() {
    static const std::string stored = ui::HashPassword("Secret");
    return stored;
}

void BM_DeriveStationPath(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ui::StoredPasswordMatches(Stored(), "Secret"));
}
BENCHMARK(BM_DeriveStationPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeriveOpensslTool(benchmark::State& state) {
    const char* command = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:Secret "
                          "-kdfopt hexsalt:00112233445566778899aabbccddeeff -kdfopt iter:600000 "
                          "PBKDF2 >/dev/null";
    for (auto _ : state)
        if (std::system(command) != 0) state.SkipWithError("openssl kdf failed");
}
BENCHMARK(BM_DeriveOpensslTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// Longest gap between the ticks of a 1 ms timer while work runs inside the window thread's loop.
template <class Work> double LongestGapMs(Work work) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last) longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(1);
    QEventLoop settle;
    QTimer::singleShot(20, &settle, &QEventLoop::quit);
    settle.exec();
    work();
    return double(longest) / 1e6;
}

void BM_CheckHoldsWindowThread(benchmark::State& state) {
    App();
    const auto root = std::filesystem::temp_directory_path() / "kelvora-bench-password";
    std::filesystem::create_directories(root);
    Settings settings;
    settings.InitFromProgramPath((root / "kelvo").string());
    std::ofstream(settings.settingsFile.path())
        << "[security]\npassword=" << Stored() << "\nflags=64\n";
    double worst = 0;
    for (auto _ : state) {
        // The operator types the password as soon as the dialog is up.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* d = qobject_cast<ui::DialogWindow*>(QApplication::activeModalWidget());
            if (!d || !d->isEnabled()) return;
            answer.stop();
            QMetaObject::invokeMethod(
                qApp,
                [d] {
                    ui::DialogControlAs<QLineEdit>(d, 101)->setText("Secret");
                    ui::DialogControlAs<QPushButton>(d, ui::idOk)->click();
                },
                Qt::QueuedConnection);
        });
        answer.start(1);
        bool opened = false;
        worst = std::max(worst, LongestGapMs([&] {
                             opened = ui::CheckPassword(nullptr, ui::area::exit, settings);
                         }));
        if (!opened) state.SkipWithError("the check did not open");
    }
    state.counters["longest_gap_ms"] = worst;
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_CheckHoldsWindowThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DeriveOnWindowThread(benchmark::State& state) {
    App();
    double worst = 0;
    for (auto _ : state) {
        worst = std::max(worst, LongestGapMs([] {
                             QTimer::singleShot(5, [] {
                                 benchmark::DoNotOptimize(
                                     ui::StoredPasswordMatches(Stored(), "Secret"));
                             });
                             QEventLoop loop;
                             QTimer::singleShot(30, &loop, &QEventLoop::quit);
                             loop.exec();
                         }));
    }
    state.counters["longest_gap_ms"] = worst;
}
BENCHMARK(BM_DeriveOnWindowThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
