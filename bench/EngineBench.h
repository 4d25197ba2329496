// What the CPU benchmarks share: the station's engine in this process, in a station folder of
// its own, driven as the headless station drives it (items in schedule files that its scheduler
// starts at their second, metering on), and outside tools run beside it with their CPU time.
#pragma once

#include "config/DateTimeText.h"
#include "config/Settings.h"
#include "engine/Engine.h"
#include "platform/clock/Clock.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

inline double CpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// This process's CPU time so far, every thread (those that ended too).
inline double ProcessCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return CpuSeconds(r);
}

// Runs argv quietly with this process's environment; its CPU time, or -1 when it failed, and
// in *switches how often it was put off a CPU.
inline double SpawnCpu(std::vector<std::string> argv, long long* switches = nullptr) {
    std::vector<char*> args;
    for (auto& s : argv)
        args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    if (switches) *switches = use.ru_nvcsw + use.ru_nivcsw;
    return CpuSeconds(use);
}

// A station folder under /tmp with the engine of a headless station over it. The ALSA
// configuration must be in place (ALSA_CONFIG_PATH) before the first device call.
class EngineStation : private EngineObserver {
public:
    explicit EngineStation(const std::string& root) : root_(root) {
        std::filesystem::create_directories(root_ + "/Schedules");
        std::filesystem::create_directories(root_ + "/Recordings");
    }
    ~EngineStation() override {
        if (engine_) {
            engine_->RemoveObserver(this);
            engine_->CleanUp();
        }
    }

    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    void Write(const std::string& relative, const std::string& text) const {
        std::ofstream(Path(relative), std::ios::binary | std::ios::trunc) << text;
    }

    // The engine starts as the station's does: channels bound, collection read, timers armed.
    void Start() {
        settings_.InitFromProgramPath(root_ + "/kelvo");
        engine_ = std::make_unique<Engine>(settings_);
        engine_->AddObserver(this);
        engine_->SetUp();
    }
    Engine& engine() { return *engine_; }

    // Gives the file one item (the text of its [sch0] keys) and rebuilds the collection, as a
    // schedule command does.
    void Schedule(const std::string& name, const std::string& item) {
        Write("Schedules/" + name + ".ksf", "[file]\n[sch0]\n" + item);
        engine_->RefreshFiles();
    }

    // Runs the window thread until done() holds after a change of the channels, or ms passed.
    bool RunUntil(std::function<bool()> done, int ms) {
        if (done()) return true;
        QEventLoop loop;
        bool met = false;
        changed_ = [&] {
            if (!met && done()) {
                met = true;
                loop.quit();
            }
        };
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        changed_ = nullptr;
        return met || done();
    }
    // Runs the window thread for ms, the station's timers with it.
    void Idle(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // The start of the next second of the station's clock at least leadMs away.
    static LDateTime SecondAfter(int leadMs) {
        return LDateTime((platform::LocalNowMs() + leadMs + 999) / 1000);
    }

private:
    void ChannelsChanged() override {
        if (changed_) changed_();
    }
    // Watching the channels only, as a headless station has no view at all.
    bool ShowsPlayLevels() const override { return false; }

    std::string root_;
    Settings settings_;
    std::unique_ptr<Engine> engine_;
    std::function<void()> changed_;
};
