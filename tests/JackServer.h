// A JACK server on the dummy driver, of the test's own, for real-time devices without a sound
// card (ALSA's jack plugin connects to the server JACK_DEFAULT_SERVER names).
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

class JackServer {
public:
    // JACK serves only a few servers per machine at once, and tests run side by side under
    // ctest -j: a start that finds no room tries again once another test's server has gone.
    explicit JackServer(std::string name, int period = 1024)
        : name_(std::move(name)), period_(period) {
        Start();
    }
    ~JackServer() { Stop(SIGTERM); }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool Up() const { return pid_ > 0; }
    const std::string& Name() const { return name_; }

    // Kills the server as a crash would. A killed server leaves its entry in JACK's small
    // registry of servers; Restart (or the destructor's) gives it back.
    void Kill() {
        Stop(SIGKILL);
        killed_ = true;
    }
    // A server of the same name again; it takes a killed one's registry entry over.
    void Restart() {
        if (pid_ <= 0) Start();
        if (pid_ > 0) killed_ = false;
    }

private:
    void Start() {
        for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
            if (attempt > 0) usleep(useconds_t(300000 + 20000 * (getpid() % 10)));
            const std::string period = std::to_string(period_);
            pid_t pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execlp("jackd", "jackd", "-r", "-n", name_.c_str(), "-d", "dummy", "-r", "48000",
                       "-p", period.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid < 0) return;
            // A server that found no room has already exited: no need to wait the 10 s out.
            int status = 0;
            usleep(100000);
            if (waitpid(pid, &status, WNOHANG) == pid) {
                if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return; // no jackd at all
                continue;
            }
            const std::string wait = "jack_wait -s '" + name_ + "' -w -t 10 >/dev/null 2>&1";
            if (std::system(wait.c_str()) == 0) {
                pid_ = pid;
            } else {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    void Stop(int sig) {
        if (pid_ > 0) {
            kill(pid_, sig);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (sig == SIGTERM && killed_) { // give the killed server's entry back
            killed_ = false;
            Start();
            Stop(SIGTERM);
        }
    }

    std::string name_;
    int period_;
    pid_t pid_ = -1;
    bool killed_ = false;
};
