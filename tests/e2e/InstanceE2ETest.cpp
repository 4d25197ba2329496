// One station per folder, as users and other users start it: environments that differ, a
// second user, and what someone else plants in a shared writable folder.
#include "StationRunner.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace {

constexpr const char* kNobody = "65534";

std::vector<std::string> AsNobody() {
    return {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
            std::string("--regid=") + kNobody, "--clear-groups"};
}

bool CanRunAsNobody() {
    return getuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// The exit code of a start, or -4 when it still ran after maxMs (it is killed then).
int ExitOrKill(pid_t pid, int maxMs) {
    const int code = StationRunner::WaitExit(pid, maxMs);
    if (code == -4) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return code;
}

// A folder every user may write, as /tmp is, that the test removes again.
class SharedFolder {
public:
    SharedFolder() {
        char pattern[] = "/tmp/kelvora-shared-XXXXXX";
        path_ = mkdtemp(pattern);
        chmod(path_.c_str(), 01777);
    }
    ~SharedFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    std::string path_;
};

// A process of another user that runs until the test ends it.
class OtherUsersProcess {
public:
    explicit OtherUsersProcess(const std::string& shellCommand) {
        std::vector<std::string> args = AsNobody();
        args.insert(args.end(), {"/bin/sh", "-c", shellCommand});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~OtherUsersProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

} // namespace

TEST(InstanceE2E, OneStationPerFolderWhateverTheEnvironment) {
    StationRunner station;
    std::filesystem::create_directory(station.Path("run-a"));
    std::filesystem::create_directory(station.Path("run-b"));
    station.SetEnv("XDG_RUNTIME_DIR", station.Path("run-a"));
    station.SetEnv("KELVORA_INSTANCE", "a");
    ASSERT_GT(station.Start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A service, cron and an ssh session start the same folder's station with what they have.
    struct Start {
        const char* name;
        std::function<void(StationRunner&)> environment;
    } starts[] = {
        {"another runtime folder and instance name",
         [](StationRunner& s) {
             s.SetEnv("XDG_RUNTIME_DIR", s.Path("run-b"));
             s.SetEnv("KELVORA_INSTANCE", "b");
         }},
        {"no runtime folder", [](StationRunner& s) { s.UnsetEnv("XDG_RUNTIME_DIR"); }},
    };
    for (const Start& start : starts) {
        start.environment(station);
        EXPECT_EQ(StationRunner::WaitExit(station.StartAnother(), 5000), 0)
            << start.name << ": handed over\n"
            << station.Read("stderr.txt");
        EXPECT_TRUE(station.Alive()) << start.name;
    }

    // The same environment in another folder is another station.
    StationRunner other;
    other.SetEnv("XDG_RUNTIME_DIR", station.Path("run-a"));
    other.SetEnv("KELVORA_INSTANCE", "a");
    ASSERT_GT(other.Start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(other.Alive()) << other.Read("stderr.txt");
    EXPECT_TRUE(station.Alive());
    EXPECT_EQ(other.SignalAndWait(SIGTERM), 0);
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

TEST(InstanceE2E, WhatAnotherUserPlantsInASharedFolderNeitherStopsNorSteersAStart) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv for a second user";
    // The names a station once used for its lock and socket in the temporary folder.
    const std::string lock = "kelvora-" + std::to_string(getuid()) + "-planted.lock";
    const std::string socket = "kelvora-" + std::to_string(getuid()) + "-planted.sock";
    struct Planting {
        const char* name;
        std::string shellCommand; // run as the other user, in the shared folder
    } plantings[] = {
        {"a lock file held by the other user",
         "exec 9>" + lock + " && flock -n 9 && exec sleep 60"},
        {"links to where the other user wants files",
         "ln -s victim-lock " + lock + " && ln -s victim-socket " + socket + " && exec sleep 60"},
    };
    for (const Planting& planting : plantings) {
        SharedFolder shared;
        OtherUsersProcess other("cd " + shared.path() + " && " + planting.shellCommand);
        ASSERT_TRUE(other.started());
        ASSERT_TRUE(StationRunner::WaitFor([&] { return shared.Names().size() >= 1; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::set<std::string> planted = shared.Names();

        StationRunner station;
        station.UnsetEnv("XDG_RUNTIME_DIR");
        station.SetEnv("TMPDIR", shared.path());
        station.SetEnv("KELVORA_INSTANCE", "planted");
        ASSERT_GT(station.Start(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(station.Alive()) << planting.name << "\n" << station.Read("stderr.txt");
        EXPECT_EQ(StationRunner::WaitExit(station.StartAnother(), 5000), 0)
            << planting.name << ": a later start still hands over";
        EXPECT_TRUE(station.Alive()) << planting.name;
        EXPECT_EQ(station.SignalAndWait(SIGTERM), 0) << planting.name;
        EXPECT_EQ(shared.Names(), planted)
            << planting.name << ": nothing made in the shared folder";
    }
}

TEST(InstanceE2E, AStartByAnotherUserInTheSameFolderRunsNoSecondStation) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv for a second user";
    SharedFolder shared;
    StationRunner station;
    chmod(station.root().c_str(), 0755); // the other user may run the folder's program
    station.UnsetEnv("XDG_RUNTIME_DIR");
    station.SetEnv("TMPDIR", shared.path());
    ASSERT_GT(station.Start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const pid_t second = station.StartAnotherThrough(AsNobody());
    ASSERT_GT(second, 0);
    const int code = ExitOrKill(second, 5000);
    EXPECT_EQ(code, 1) << "the station of another user runs there\n" << station.Read("stderr.txt");
    EXPECT_NE(station.Read("stderr.txt").find("another user"), std::string::npos);
    EXPECT_TRUE(station.Alive());
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

TEST(InstanceE2E, ALockThatCannotBeTakenEndsTheStartWithAReason) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv for a second user";
    StationRunner station;
    // The other user may run the program but not read the folder, nor write the runtime folder.
    chmod(station.root().c_str(), 0711);
    station.SetEnv("XDG_RUNTIME_DIR", station.root().string());
    const pid_t start = station.StartAnotherThrough(AsNobody());
    ASSERT_GT(start, 0);
    const int code = ExitOrKill(start, 10000);
    EXPECT_EQ(code, 1);
    const std::string err = station.Read("stderr.txt");
    EXPECT_NE(err.find("station folder"), std::string::npos) << err;
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
}
