// What the station benchmarks share: the built program in a fresh station folder of its own
// (own instance name, own ALSA configuration, virtual clock), and a private JACK server on the
// dummy driver.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// The station program of this build: bench/ and station/ are siblings in the build folder.
inline std::string DefaultKelvo() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "station" / "kelvo").string();
}

inline int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BenchStation {
public:
    explicit BenchStation(const std::string& kelvo) {
        char pattern[] = "/tmp/kelvora-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directory(root_ / "Recordings");
        std::filesystem::create_directory(root_ / "Schedules");
        std::filesystem::copy_file(kelvo, root_ / "kelvo");
        env_["KELVORA_INSTANCE"] = "bench-" + std::to_string(getpid());
        env_["ALSA_CONFIG_PATH"] = Path("asound.conf");
        env_["XDG_RUNTIME_DIR"] = root_.string();
        env_["JACK_NO_START_SERVER"] = "1";
        Write("asound.conf", "pcm.!default { type null }\n");
    }
    ~BenchStation() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    BenchStation(const BenchStation&) = delete;
    BenchStation& operator=(const BenchStation&) = delete;

    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
    void Write(const std::string& relative, const std::string& text) const {
        std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
    }
    std::string Read(const std::string& relative) const {
        std::ifstream in(root_ / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void SetEnv(const std::string& key, const std::string& value) { env_[key] = value; }

    // Starts the station headless; output goes to stdout.txt and stderr.txt in its folder.
    pid_t Start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            if (!env_.count(key) && key != "KELVORA_CLOCK" && key != "KELVORA_AUDIO")
                env.push_back(entry);
        }
        for (const auto& [key, value] : env_)
            env.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStore = {Path("kelvo")};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argStore)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = Path("stdout.txt"), err = Path("stderr.txt");
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid_;
    }
    pid_t pid() const { return pid_; }
    // SIGTERM and the exit code.
    int Stop() {
        if (pid_ <= 0) return -2;
        kill(pid_, SIGTERM);
        const int code = WaitExit(pid_);
        pid_ = -1;
        return code;
    }

    static bool WaitFor(const std::function<bool()>& done, int maxMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
};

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
