// What the station benchmarks share: the built program in a fresh station folder of its own
// (own instance name, own ALSA configuration, virtual clock), and a private JACK server on the
// dummy driver.
#pragma once

#include "../tests/e2e/Desktop.h"
#include "../tests/e2e/StationRunner.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

inline std::string DefaultKelvo() {
    return BuiltStationProgram();
}

inline int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The end-to-end tests' station folder, with nothing but a null default sound device.
class BenchStation : public StationRunner {
public:
    explicit BenchStation(const std::string& kelvo) : StationRunner(kelvo) {
        SetEnv("JACK_NO_START_SERVER", "1");
        Write("asound.conf", "pcm.!default { type null }\n");
    }
    // SIGTERM and the exit code.
    int Stop() { return SignalAndWait(SIGTERM); }
    // The window opens on the desktop; without one the station runs headless, whatever display
    // the benchmark itself was started on.
    void ShowOn(const Desktop* desktop) {
        UnsetEnv("WAYLAND_DISPLAY");
        if (desktop) {
            SetEnv("DISPLAY", desktop->display());
            SetEnv("QT_QPA_PLATFORM", "xcb");
        } else {
            UnsetEnv("DISPLAY");
            UnsetEnv("QT_QPA_PLATFORM");
        }
    }
};

// A private desktop for --window, or null with the reason on stderr.
inline std::unique_ptr<Desktop> StartDesktop() {
    if (const char* missing = MissingDesktopProgram()) {
        std::fprintf(stderr, "no window run: %s is missing\n", missing);
        return nullptr;
    }
    auto desktop = std::make_unique<Desktop>();
    if (desktop->ok()) return desktop;
    std::fprintf(stderr, "no window run: Xvfb did not start\n");
    return nullptr;
}

// jackd on the dummy driver under a name of this process's own; the name goes into this
// process's environment, so PortAudio here and the station (through SetEnv) both find it.
class PrivateJack {
public:
    PrivateJack(int rate, int period) : name_("kelvora-bench-" + std::to_string(getpid())) {
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        const std::string r = std::to_string(rate), p = std::to_string(period);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("jackd", "jackd", "-r", "-n", name_.c_str(), "-d", "dummy", "-r", r.c_str(),
                   "-p", p.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string wait = "jack_wait -s '" + name_ + "' -w -t 10 >/dev/null 2>&1";
        if (pid_ > 0 && std::system(wait.c_str()) != 0) Down();
    }
    ~PrivateJack() { Down(); }
    bool Up() const { return pid_ > 0; }
    const std::string& Name() const { return name_; }

private:
    void Down() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string name_;
    pid_t pid_ = -1;
};
