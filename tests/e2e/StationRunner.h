// Runs the built program as a user would: a copy of kelvo in a fresh station folder with its
// own settings, schedule files and ALSA devices and a virtual clock. One station runs per
// folder, so it never meets another station on this machine.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// The station program of this build: tests/, bench/ and station/ are siblings in the build.
inline std::string BuiltStationProgram() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "station" / "kelvo").string();
}

class StationRunner {
public:
    explicit StationRunner(const std::string& program = BuiltStationProgram()) {
        char pattern[] = "/tmp/kelvora-e2e-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directory(root_ / "Recordings");
        std::filesystem::create_directory(root_ / "Schedules");
        std::filesystem::copy_file(program, root_ / "kelvo");
        env_["ALSA_CONFIG_PATH"] = (root_ / "asound.conf").string();
        // Two ALSA file devices: 0 plays into out0.raw, 1 records from in1.raw. Both run as fast
        // as they are fed. Every named device is listed, so the slaves stay unnamed.
        Write("asound.conf", "pcm.kelvora0 { type file slave.pcm { type null } file \"" +
                                 Path("out0.raw") + "\" format \"raw\" }\n" +
                                 "pcm.kelvora1 { type file slave.pcm { type null } file "
                                 "\"/dev/null\" infile \"" +
                                 Path("in1.raw") + "\" format \"raw\" }\n" +
                                 "pcm.!default { type null }\n");
        Write("in1.raw", "");
    }
    StationRunner(const StationRunner&) = delete;
    StationRunner& operator=(const StationRunner&) = delete;
    ~StationRunner() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
    void Write(const std::string& relative, const std::string& text) const {
        std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
    }
    void WriteBytes(const std::string& relative, const void* data, size_t size) const {
        std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc)
            .write(static_cast<const char*>(data), std::streamsize(size));
    }
    std::string Read(const std::string& relative) const {
        std::ifstream in(root_ / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void SetEnv(const std::string& key, const std::string& value) {
        env_[key] = value;
        unset_.erase(key);
    }
    // The program starts without this variable, whatever the test's own environment holds.
    void UnsetEnv(const std::string& key) {
        env_.erase(key);
        unset_.insert(key);
    }
    const std::filesystem::path& root() const { return root_; }

    // Starts the program with the arguments; its output goes to stdout.txt and stderr.txt.
    pid_t Start(std::vector<std::string> args = {}) { return Spawn(args, &pid_); }
    // Runs the program to its end; returns the exit code (-1 for a signal).
    int Run(std::vector<std::string> args = {}) {
        pid_t pid = -1;
        Spawn(args, &pid);
        return Wait(pid);
    }
    int SignalAndWait(int sig) {
        if (pid_ <= 0) return -2;
        kill(pid_, sig);
        const int code = Wait(pid_);
        pid_ = -1;
        return code;
    }
    // As SignalAndWait, but gives up after maxMs with -4 (the station is then killed at the
    // end of the test).
    int SignalAndWaitFor(int sig, int maxMs) {
        if (pid_ <= 0) return -2;
        kill(pid_, sig);
        const int code = WaitExit(pid_, maxMs);
        if (code != -4) pid_ = -1;
        return code;
    }
    bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && !Exited(); }
    pid_t pid() const { return pid_; }

    // A further start of the same station whose process the caller waits for.
    pid_t StartAnother(std::vector<std::string> args = {}) {
        pid_t pid = -1;
        return Spawn(args, &pid);
    }
    // As StartAnother, through a wrapper that runs its trailing arguments (setpriv as another
    // user, for instance).
    pid_t StartAnotherThrough(const std::vector<std::string>& wrapper,
                              std::vector<std::string> args = {}) {
        pid_t pid = -1;
        return Spawn(args, &pid, wrapper);
    }
    // Exit code of a process started here, or -4 while it still runs after maxMs.
    static int WaitExit(pid_t pid, int maxMs) {
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, maxMs);
        if (!ended) return -4;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Polls until done() holds; a guard against a hang, not a measure of speed.
    static bool WaitFor(const std::function<bool()>& done, int maxMs = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    bool Exited() const {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == pid_;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -3;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Spawn(const std::vector<std::string>& args, pid_t* pid,
                const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            if (!env_.count(key) && !unset_.count(key) && key != "KELVORA_CLOCK" &&
                key != "KELVORA_AUDIO")
                env.push_back(entry);
        }
        for (const auto& [key, value] : env_)
            env.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = wrapper.empty() ? Path("kelvo") : wrapper.front();
        std::vector<std::string> argStore = wrapper;
        argStore.push_back(Path("kelvo"));
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argStore)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = Path("stdout.txt"), err = Path("stderr.txt");
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) *pid = -1;
        return *pid;
    }

    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
    std::set<std::string> unset_;
    pid_t pid_ = -1;
};
