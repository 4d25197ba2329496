// A private desktop for the station's window: an X server (Xvfb), a window manager (openbox)
// and a notification area (trayer), all ended with the object. For the end-to-end tests and
// the benchmarks that run the station with its window.
#pragma once

#include "StationRunner.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline bool Installed(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The first of the desktop's programs that is not installed, or null when all are.
inline const char* MissingDesktopProgram() {
    for (const char* program : {"Xvfb", "openbox", "trayer", "xdotool"})
        if (!Installed(program)) return program;
    return nullptr;
}

// Output of a shell command, trailing newline removed.
inline std::string Output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline pid_t Spawn(const std::vector<std::string>& args, const std::string& display) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A private desktop: X server, window manager and notification area, ended with the test.
class Desktop {
public:
    Desktop() {
        int fds[2];
        if (pipe(fds) != 0) return;
        xvfb_ = fork();
        if (xvfb_ == 0) {
            close(fds[0]);
            freopen("/dev/null", "w", stderr);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char number[32] = {};
        const ssize_t n = read(fds[0], number, sizeof number - 1);
        close(fds[0]);
        if (n <= 0) return;
        display_ = ":" + std::string(number, size_t(n));
        while (!display_.empty() && display_.back() == '\n')
            display_.pop_back();
        others_.push_back(Spawn({"openbox"}, display_));
        others_.push_back(
            Spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                   "--width", "100", "--heighttype", "pixel", "--height", "24"},
                  display_));
        // The window manager and the notification area have taken their places.
        StationRunner::WaitFor([&] { return !X("xdotool search --class trayer").empty(); }, 10000);
    }
    ~Desktop() {
        for (pid_t p : others_) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
        }
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ok() const { return !display_.empty(); }
    // The X server goes away, as at a log-off.
    void EndServer() {
        if (xvfb_ <= 0) return;
        kill(xvfb_, SIGKILL);
        waitpid(xvfb_, nullptr, 0);
        xvfb_ = -1;
    }
    const std::string& display() const { return display_; }
    pid_t server() const { return xvfb_; }
    // An X client's output, on this desktop.
    std::string X(const std::string& command) const {
        return Output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
    }
    // The station's main window when it is on the screen, else empty.
    std::string VisibleStation() const {
        const std::string ids = X("xdotool search --onlyvisible --name '^Kelvora$'");
        return ids.substr(0, ids.find('\n'));
    }
    void Keys(const std::string& window, const std::string& keys) const {
        X("xdotool windowactivate --sync " + window);
        X("xdotool key --clearmodifiers " + keys);
    }

private:
    pid_t xvfb_ = -1;
    std::vector<pid_t> others_;
    std::string display_;
};
