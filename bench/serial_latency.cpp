// How soon a frame on the automation line is acted on: from the moment its last byte is in the
// pseudo-terminal to the moment the station creates the recording that a record-start frame
// asks for (inotify on the recordings folder), and to the moment that recording takes its
// place once the input device opened. The built station runs headless in a fresh folder on
// virtual devices. Each frame is sent at a random phase against the reader's poll.
//
//   bench_serial_latency [--frames N] [--kelvo PATH]
#include "sound/WaveFile.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The temporary stream closes at the end of the statement, so the text has left this process
// before the caller goes on; the station is spawned only after its settings and schedule are
// written this way.
void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// write may accept only part of the bytes, so the loop sends the rest from where it stopped. An
// error or a zero count ends it with false.
bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Waits for an inotify event on `name`; false after maxMs.
bool WaitForEvent(int watch, const std::string& name, int maxMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
    // Events are read in place through a cast, so the buffer needs the alignment of inotify_event.
    alignas(inotify_event) char buffer[4096];
    while (Clock::now() < end) {
        pollfd p{watch, POLLIN, 0};
        // Ten-millisecond slices let the deadline be checked again, so a quiet folder overruns
        // maxMs by about one slice at most.
        if (poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // len is zero for an event without a name. Otherwise the name is padded with null
            // bytes, which is why it is compared as a C string and why the step to the next event
            // uses len and not the string's length.
            if (e->len && name == e->name) return true;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

struct Figures {
    double median, max;
};
// Works on its own copy, so the caller's order is kept. The list must not be empty. An even count
// gives the upper of the two middle values: 50 figures give index 25, the 26th smallest.
Figures Summarize(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    int frames = 50;
    std::error_code ec;
    // By default the station is looked for beside this program's own folder:
    // /b/bench/bench_serial_latency leads to /b/station/kelvo.
    std::string kelvo =
        (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() /
         "station" / "kelvo")
            .string();
    // Arguments are taken in pairs, so an unknown key is skipped with its value and a last key
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--frames")
            frames = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--kelvo")
            kelvo = argv[i + 1];
    }

    char pattern[] = "/tmp/kelvora-bench-serial-XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    std::filesystem::create_directory(root / "Recordings");
    std::filesystem::create_directory(root / "Schedules");
    std::filesystem::copy_file(kelvo, root / "kelvo", ec);
    if (ec) {
        std::fprintf(stderr, "cannot copy %s\n", kelvo.c_str());
        return 1;
    }

    int master = -1, slave = -1;
    char port[256] = {};
    if (openpty(&master, &slave, port, nullptr, nullptr) != 0) return 1;
    // Raw mode matters because frames carry no newline: a terminal in line mode would hold them
    // back from the reader, and would echo them to the master.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // The station opens the port by the name in its settings, so it must not inherit either end
    // from here.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);

    Write(root / "settings.ini", std::string("[auto]\nmode=1\ncomport=") + port + "\n");
    Write(root / "Schedules" / "Take.ksf", "[file]\nautomatedrecord=1\nautotrim=false\n");
    Write(root / "asound.conf", "pcm.!default { type null }\n");

    // The watch is in place before the station starts, so the first recording cannot be missed.
    // IN_CREATE reports a newly made file, IN_MOVED_TO one renamed to its final name.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, (root / "Recordings").c_str(), IN_CREATE | IN_MOVED_TO);

    // The caller's own KELVORA_ variables are dropped so that they cannot change what is measured.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KELVORA_", 8) != 0) env.push_back(*e);
    for (const std::string& s :
         {"ALSA_CONFIG_PATH=" + (root / "asound.conf").string(),
          std::string("KELVORA_CLOCK=18/12/26-10:00:00"), std::string("KELVORA_AUDIO=virtual")})
        env.push_back(s);
    // Pointers are taken only once env is complete, since a growing vector moves its strings.
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = (root / "kelvo").string();
    char* args[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only input and output go to /dev/null; the station's error output still shows here.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, envp.data()) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);

    // The reader starts once the station is set up: wait for the first recording to appear.
    std::vector<double> acted, inPlace;
    // The fixed seed gives the same series of phases in every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase(0, 120);
    const std::string part = "Take.wav.part", wave = "Take.wav";
    const std::string wavePath = (root / "Recordings" / wave).string();
    int lost = 0;
    // One round more than asked for: 50 frames mean 51 sends, with round 0 left out of the
    // figures.
    for (int i = 0; i <= frames; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
        if (!SendAll(master, "[KelvoraRecordStart-Take]")) return 1;
        const auto sent = Clock::now();
        if (!WaitForEvent(watch, part, i == 0 ? 20000 : 2000)) {
            ++lost;
            continue;
        }
        // Both figures count from the same send, so the second includes the first: created after
        // 40 ms and in place 25 ms later gives 40 and 65.
        const double a = MsSince(sent);
        const bool placed = WaitForEvent(watch, wave, 2000);
        const double b = MsSince(sent);
        if (i > 0) { // the first one waits for start-up
            acted.push_back(a);
            if (placed) inPlace.push_back(b);
        }
        SendAll(master, "[KelvoraRecordStop-Take]");
        // Waits up to 2 s (200 times 10 ms) for the writer's lock to go, so that the next start
        // frame does not meet a take still being finished.
        for (int w = 0; w < 200 && LSNKFileIsLockedByWriter(wavePath); ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The station must have ended before its folder is removed, or it could still be writing
    // there.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
    close(slave);
    close(watch);
    std::filesystem::remove_all(root, ec);

    if (acted.empty()) {
        std::fprintf(stderr, "no frame was acted on\n");
        return 1;
    }
    const Figures a = Summarize(acted);
    std::printf("frames %zu (lost %d)\n", acted.size(), lost);
    std::printf("acted on (recording created): median %.1f ms, max %.1f ms\n", a.median, a.max);
    if (!inPlace.empty()) {
        const Figures b = Summarize(inPlace);
        std::printf("recording in place (device open): median %.1f ms, max %.1f ms\n", b.median,
                    b.max);
    }
    // The slowest frame decides, not the median: a single one at 101 ms gives 2. Lost frames are
    // printed but do not change the exit code, and 1 means that nothing could be measured.
    return a.max <= 100.0 ? 0 : 2;
}
