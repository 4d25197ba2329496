// Resident memory of the idle headless station: the built program in a fresh folder with a
// collection of schedule files, read from /proc once it has loaded them and settled.
//
//   bench_station_memory [--files N] [--idle SECONDS] [--alsa default|null] [--kelvo PATH]
//
// --alsa default (the default) gives the station the ALSA configuration the packages install
// (/usr/share/alsa/alsa.conf with its plugins), as a station runs on a fresh system; null
// gives it a configuration of one null device only.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "StationBench.h"

namespace {

constexpr const char* kStart = "18/12/26-10:00:00";

// The items of one schedule file, by shape.
struct Shape {
    const char* name;
    const char* what;
    std::string (*items)(int file);
};

// What a station holds after a while: 19 once items of the past (listed, not loaded) and one
// weekday Record Regular (loaded).
std::string Settled(int file) {
    std::string text = "[file]\n";
    for (int n = 0; n < 19; ++n)
        text += "[sch" + std::to_string(n) + "]\ntype=" + std::to_string(n % 2 ? 1 : 3) +
                "\nchan=-1\ndate=0" + std::to_string(1 + n % 9) + "/0" + std::to_string(1 + n % 9) +
                "/25-0" + std::to_string(n % 10) + ":15:00\nduration= 0:10:00.000\n";
    text += "[sch19]\ntype=4\nchan=1\ntime=0" + std::to_string(file % 10) +
            ":30:00\ndays=62\ncommence=01/01/24-00:00:00\nexpire=NEVER\n"
            "duration= 0:30:00.000\n";
    return text;
}

// Twenty regular items, all loaded into the due-item table; none due while measured. With
// expired, the same files whose items all ended: read the same way, none in the table, so
// that the difference is the table's own cost.
std::string Regular(int file, bool expired) {
    std::string text = "[file]\n";
    for (int n = 0; n < 20; ++n) {
        char time[16];
        // Hours 0-9 and 12-21: nothing falls near the start at 10:00.
        std::snprintf(time, sizeof time, "%02d:%02d:00", n < 10 ? n : n + 2, file % 60);
        text += "[sch" + std::to_string(n) + "]\ntype=" + std::to_string(n % 2 ? 2 : 4) +
                "\nchan=-1\ntime=" + time + "\ndays=" + std::to_string(1 + (file + n) % 127) +
                "\ncommence=IMMEDIATE\nexpire=" + (expired ? "01/01/25-00:00:00" : "NEVER") + "\n" +
                (n % 2 ? "" : "duration= 0:05:00.000\n");
    }
    return text;
}

std::string AllLoaded(int file) {
    return Regular(file, false);
}

std::string AllExpired(int file) {
    return Regular(file, true);
}

std::string NoItems(int) {
    return "[file]\n";
}

// kB values of the named /proc/<pid>/status fields.
long StatusKb(const std::string& status, const std::string& field) {
    const size_t at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

std::string ReadProc(pid_t pid, const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char** argv) {
    int files = 1000, idle = 6;
    std::string kelvo = DefaultKelvo();
    std::string alsa = "default";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--files")
            files = std::max(0, std::atoi(argv[i + 1]));
        else if (key == "--idle")
            idle = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--kelvo")
            kelvo = argv[i + 1];
        else if (key == "--alsa")
            alsa = argv[i + 1];
    }
    const Shape shapes[] = {
        {"empty", "no schedule files", nullptr},
        {"files only", "no items", NoItems},
        {"settled", "19 past once items + 1 regular each", Settled},
        {"all loaded", "20 regular items each, all in the table", AllLoaded},
        {"expired", "same items expired, none in the table", AllExpired},
    };
    std::printf("ALSA configuration: %s\n",
                alsa == "default" ? "as installed" : "null device only");
    std::printf("%-11s %-52s %9s %9s %9s %9s\n", "collection", "", "VmRSS kB", "VmHWM kB",
                "anon kB", "file kB");
    bool ok = true;
    for (const Shape& shape : shapes) {
        BenchStation station(kelvo);
        const int count = shape.items ? files : 0;
        for (int f = 0; f < count; ++f)
            station.Write("Schedules/file " + std::to_string(f) + ".ksf", shape.items(f));
        station.Write("settings.ini", "[settings]\n");
        station.SetEnv("KELVORA_CLOCK", kStart);
        // alsa.conf reads /etc/asound.conf and ~/.asoundrc itself, as without the variable.
        if (alsa == "default") station.SetEnv("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf");
        const pid_t pid = station.Start();
        if (pid <= 0) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(idle));
        const std::string status = ReadProc(pid, "status");
        const int code = station.Stop();
        if (code != 0 || status.empty()) {
            std::fprintf(stderr, "%s: station exit %d\n%s", shape.name, code,
                         station.Read("stderr.txt").c_str());
            ok = false;
            continue;
        }
        const std::string what = std::to_string(count) + " files, " + shape.what;
        std::printf("%-11s %-52s %9ld %9ld %9ld %9ld\n", shape.name,
                    shape.items ? what.c_str() : shape.what, StatusKb(status, "VmRSS"),
                    StatusKb(status, "VmHWM"), StatusKb(status, "RssAnon"),
                    StatusKb(status, "RssFile"));
    }
    std::printf("aim: under 30 MB resident with 1000 files loaded, flat in the number of files\n");
    return ok ? 0 : 1;
}
