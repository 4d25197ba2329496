// The setup file and the uninstaller it leaves, run as a user runs them, with every path under
// a temporary registration root: nothing of this machine's menus, desktop or autostart is
// touched.
#include "app/Installer.h"
#include "platform/registration/Registration.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Finds the setup file from the test program's own place in the build tree: a program at
// build/tests/x gives build/station/kelvora-setup.
std::string BuiltSetupFile() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "station" / "kelvora-setup").string();
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// status stays -1 when the program could not be started; otherwise it is the exit code, or 128
// plus the signal number for a program that was killed, so SIGKILL gives 137.
struct Outcome {
    int status = -1;
    std::string err;
};

// Gives each test an empty registration root of its own and points the environment at it, for this
// process and for the programs it starts. Changes made through Set and Unset are saved first and
// undone in TearDown, which also deletes the root.
class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the Xs, so this has to be an array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/kelvora-install-XXXXXX";
        root_ = mkdtemp(pattern);
        // This process sees the same root, so the paths it checks are the installer's.
        Set("KELVORA_REGISTRATION_ROOT", root_.string());
        Set("HOME", "/home/tester");
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            Unset(v);
        Set("KELVORA_SETUP_NO_START", "1");
        Set("QT_QPA_PLATFORM", "offscreen");
        // Asked for only once the variables are set, so that the path lies under the new root.
        folder_ = platform::InstallFolderPath();
    }
    void TearDown() override {
        // Undone from the last change to the first, because a name can be saved twice: the window
        // tests set QT_QPA_PLATFORM to offscreen and then unset it, so its second entry holds
        // "offscreen" and its first the value from before the test, which must be written last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second.has_value())
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        fs::remove_all(root_);
    }

    void Set(const char* name, const std::string& value) {
        Save(name);
        ::setenv(name, value.c_str(), 1);
    }
    void Unset(const char* name) {
        Save(name);
        ::unsetenv(name);
    }
    // Keeps a copy, since a later setenv may invalidate getenv's pointer. nullopt marks a variable
    // that did not exist, which TearDown removes instead of setting it to an empty string.
    void Save(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }

    // Runs the program to its end and returns its exit status with what it wrote to stderr. The
    // answer goes through KELVORA_SETUP_ANSWER, which is set just for this child and removed
    // afterwards, so a process started later does not inherit it.
    Outcome Start(const std::string& program, const char* answer, std::string arg = "") {
        ::setenv("KELVORA_SETUP_ANSWER", answer, 1);
        const fs::path errFile = root_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::string exe = program;
        // An empty arg puts a null in the second place, which already ends the list.
        char* argv[] = {exe.data(), arg.empty() ? nullptr : arg.data(), nullptr};
        pid_t pid = -1;
        Outcome run;
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::unsetenv("KELVORA_SETUP_ANSWER");
        run.err = Read(errFile);
        return run;
    }
    Outcome Install(const std::string& setup = BuiltSetupFile()) { return Start(setup, "yes"); }
    Outcome Uninstall(const char* answer) { return Start(folder_ + "/uninst", answer); }

    // Every registration the installer makes, with whether it is there.
    std::vector<std::pair<std::string, bool>> Registrations() const {
        std::vector<std::pair<std::string, bool>> r;
        for (const std::string& path : {MenuEntryPath(), ManualEntryPath(), DesktopShortcutPath(),
                                        platform::UninstallRecordPath(),
                                        platform::IconThemePath() + "/scalable/apps/kelvora.svg",
                                        platform::IconThemePath() + "/48x48/apps/kelvora.png"})
            r.emplace_back(path, fs::exists(path));
        r.emplace_back("start at log-on", platform::IsRunOnStartup());
        return r;
    }
    void ExpectRegistered(bool there) const {
        for (const auto& [what, exists] : Registrations())
            EXPECT_EQ(exists, there) << what;
    }

    fs::path root_;
    std::string folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstallerTest, InstallCopiesTheStationAndRegistersIt) {
    const Outcome run = Install();
    ASSERT_EQ(run.status, 0) << run.err;
    // The program part is the station itself, byte for byte, and runs.
    const std::string setup = Read(BuiltSetupFile());
    const std::string program = Read(folder_ + "/kelvo");
    EXPECT_EQ(program, Read(fs::path(BuiltSetupFile()).parent_path() / "kelvo"));
    EXPECT_EQ(Read(folder_ + "/uninst"), program);
    // The setup file is as long as the program, the manual archive and 12 further bytes together:
    // parts of 1000 and 500 bytes would make 1512.
    EXPECT_EQ(program.size() + Read(folder_ + "/kelvo-manual.tar").size() + 12, setup.size());
    EXPECT_TRUE(fs::is_directory(folder_ + "/Schedules"));
    EXPECT_TRUE(fs::is_directory(folder_ + "/Recordings"));
    EXPECT_TRUE(fs::exists(folder_ + "/manual/index.html"));
    ExpectRegistered(true);
    EXPECT_NE(Read(MenuEntryPath()).find("Name=Open Kelvora\n"), std::string::npos);
    EXPECT_NE(Read(MenuEntryPath()).find("Exec=\"" + folder_ + "/kelvo\"\n"), std::string::npos);
    EXPECT_NE(Read(ManualEntryPath()).find("Name=View Kelvora Manual\n"), std::string::npos);
    // The newline in the searched text fixes the end of the command: the shortcut passes /open,
    // while the menu entry above has to end right after the program.
    EXPECT_NE(Read(DesktopShortcutPath()).find("Exec=\"" + folder_ + "/kelvo\" /open\n"),
              std::string::npos);
    EXPECT_NE(
        Read(platform::UninstallRecordPath()).find("UninstallString=\"" + folder_ + "/uninst\"\n"),
        std::string::npos);
    // Everything lies inside the root.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        EXPECT_EQ(entry.path().string().rfind(root_.string(), 0), 0u);
}

TEST_F(InstallerTest, ACorruptSetupFileSaysSoAndRegistersNothing) {
    std::string setup = Read(BuiltSetupFile());
    // XOR with a non-zero mask always changes the byte, and the length stays the same, so only a
    // check of the contents can notice it.
    setup[setup.size() / 2] = char(setup[setup.size() / 2] ^ 0x10);
    const fs::path bad = root_ / "kelvora-setup";
    std::ofstream(bad, std::ios::binary) << setup;
    // A file made by ofstream is not executable; without this the spawn would fail and status
    // would be -1 instead of the setup's own 1.
    fs::permissions(bad, fs::perms::owner_all);
    const Outcome run = Install(bad.string());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string(kSetupCorruptTitle) + ": " + kSetupCorruptText),
              std::string::npos)
        << run.err;
    ExpectRegistered(false);
    EXPECT_FALSE(fs::exists(folder_ + "/uninst"));
}

TEST_F(InstallerTest, DecliningTheLicenceInstallsNothing) {
    const Outcome run = Start(BuiltSetupFile(), "no");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(folder_));
    ExpectRegistered(false);
}

TEST_F(InstallerTest, InstallingAgainKeepsTheRecordAndReplacesTheShortcut) {
    ASSERT_EQ(Install().status, 0);
    // The added line survives only if the second install keeps the record. The shortcut and uninst
    // are spoiled below to show that they are written anew, and the recording is there to show
    // that user files stay.
    std::ofstream(platform::UninstallRecordPath(), std::ios::app) << "Kept=first install\n";
    const std::string shortcut = Read(DesktopShortcutPath());
    std::ofstream(DesktopShortcutPath(), std::ios::trunc) << "[Desktop Entry]\nName=Old\n";
    std::ofstream(folder_ + "/uninst", std::ios::trunc) << "old";
    std::ofstream(folder_ + "/Recordings/news.wav") << "RIFF";

    const Outcome again = Install();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(Read(platform::UninstallRecordPath()).find("Kept=first install"), std::string::npos);
    EXPECT_EQ(Read(DesktopShortcutPath()), shortcut);
    EXPECT_EQ(Read(folder_ + "/uninst"), Read(folder_ + "/kelvo"));
    EXPECT_EQ(Read(folder_ + "/Recordings/news.wav"), "RIFF");
}

TEST_F(InstallerTest, TheSetupFileClosesTheStationRunningThereAndReplacesIt) {
    ASSERT_EQ(Install().status, 0);
    // The installed station, running on virtual devices.
    ::setenv("KELVORA_AUDIO", "virtual-fast", 1);
    std::string exe = folder_ + "/kelvo";
    char* argv[] = {exe.data(), nullptr};
    pid_t station = -1;
    ASSERT_EQ(posix_spawn(&station, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    ::unsetenv("KELVORA_AUDIO");
    for (int i = 0; i < 200 && !fs::exists(folder_ + "/kelvo.sock"); ++i)
        ::usleep(50000);
    ASSERT_TRUE(fs::exists(folder_ + "/kelvo.sock"));

    const Outcome again = Install();
    int status = -1;
    // The station is a child of this test, so this waitpid, which does not block, returns its pid
    // only if it has already ended, and 0 if it still runs.
    const pid_t ended = waitpid(station, &status, WNOHANG);
    if (ended != station) {
        ::kill(station, SIGKILL);
        waitpid(station, &status, 0);
    }
    EXPECT_EQ(ended, station) << "the station was still running after the install";
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Read(folder_ + "/kelvo"), Read(fs::path(BuiltSetupFile()).parent_path() / "kelvo"));
}

TEST_F(InstallerTest, UninstallNoRemovesNothing) {
    ASSERT_EQ(Install().status, 0);
    const Outcome run = Uninstall("no");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(kUninstallQuestionText), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kUninstallDoneTitle), std::string::npos) << run.err;
    ExpectRegistered(true);
}

TEST_F(InstallerTest, UninstallYesRemovesTheRegistrationsAndKeepsTheFiles) {
    ASSERT_EQ(Install().status, 0);
    // Where the install is for the machine, the service is added so that the uninstall has one to
    // remove; otherwise the check below only confirms that there is none.
    if (platform::InstallsForMachine()) {
        ASSERT_EQ(platform::InstallService(folder_ + "/kelvo"), platform::RegistrationResult::Done);
    }
    std::ofstream(folder_ + "/Recordings/news.wav") << "RIFF";
    std::ofstream(folder_ + "/Schedules/news.ksf") << "[file]\n";
    std::ofstream(folder_ + "/settings.ini") << "[settings]\n";

    const Outcome run = Uninstall("yes");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(std::string(kUninstallDoneTitle) + ": " + UninstallDoneText(folder_)),
              std::string::npos)
        << run.err;
    ExpectRegistered(false);
    EXPECT_FALSE(platform::IsServiceInstalled());
    for (const char* kept : {"kelvo", "uninst", "kelvo-manual.tar", "manual/index.html",
                             "Recordings/news.wav", "Schedules/news.ksf", "settings.ini"})
        EXPECT_TRUE(fs::exists(folder_ + "/" + kept)) << kept;
    // The station still starts from there, only without the registrations.
    EXPECT_EQ(Start(folder_ + "/kelvo", "no", "--print-schedules").status, 0);
}

// The windows themselves, under a private X server, answered by keys as a person would.
class InstallerWindowTest : public InstallerTest {
protected:
    void SetUp() override {
        // The base comes first: the Unset calls below have to override the offscreen platform it
        // sets.
        InstallerTest::SetUp();
        if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "Xvfb and xdotool are needed";
        // Xvfb picks a free display itself and tells its number, so no other test's server
        // is ever taken for ours.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        std::string exe = "/usr/bin/Xvfb", fd = "-displayfd", three = "3", nl = "-nolisten",
                    tcp = "tcp";
        char* argv[] = {exe.data(), fd.data(), three.data(), nl.data(), tcp.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The child drops its read end before the write end is put on descriptor 3. When the read
        // end is 3 itself, the dup2 replaces it, so no close is needed.
        if (pipeFds[0] != 3) posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
        const int spawned = posix_spawn(&xvfb_, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        std::string number;
        char c = 0;
        // Reads up to the newline, so "5\n" gives display ":5". If Xvfb dies first, the read sees
        // the end of the pipe instead of blocking, because this process has closed its own write
        // end.
        while (spawned == 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeFds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_ = ":" + number;
        ASSERT_GT(xvfb_, 0);
        // Qt has to open real X windows; on the offscreen or Wayland platform xdotool would find
        // none.
        Unset("QT_QPA_PLATFORM");
        Unset("WAYLAND_DISPLAY");
        Set("DISPLAY", display_);
    }
    void TearDown() override {
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
        }
        InstallerTest::TearDown();
    }

    // Starts the program, waits for a window of that title, gives it the keys, and waits for
    // the program's end.
    int AnswerWindow(const std::string& program, const char* title, const char* keys) {
        std::string exe = program;
        char* argv[] = {exe.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
        // One xdotool chain waits for the window to be visible and then for it to have the focus.
        // No window manager is started on this server, so the focus is set explicitly before the
        // keys are sent.
        const bool found = Xdotool({"search", "--sync", "--onlyvisible", "--name", title,
                                    "windowfocus", "--sync"}) == 0;
        EXPECT_TRUE(found) << "no window " << title;
        // The pause of 300 ms gives a following window time to open: in "y Return" the y answers
        // the question and Return closes the message after it.
        std::vector<std::string> press = {"key", "--delay", "300"};
        // The added space flushes the last word, so "y Return" becomes two keys; repeated spaces
        // give no empty key.
        for (std::string k; const char c : std::string(keys) + " ") {
            if (c != ' ') {
                k += c;
            } else if (!k.empty()) {
                press.push_back(k);
                k.clear();
            }
        }
        if (found) Xdotool(press);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            ::usleep(100000);
        // Once the loop has reaped the program this call fails with -1, not 0, and status keeps
        // what the loop stored; 0 means the program still runs after the whole wait of 30 seconds.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int Xdotool(std::vector<std::string> args) {
        // Inserted before argv is filled: the insert can move the strings, and argv holds pointers
        // into them.
        args.insert(args.begin(), "/usr/bin/xdotool");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t xvfb_ = -1;
    std::string display_;
};

TEST_F(InstallerWindowTest, TheLicenceAcceptedInstallsDeclinedDoesNot) {
    // Escape is "I Do Not Accept"; Return the default "I Accept".
    EXPECT_EQ(AnswerWindow(BuiltSetupFile(), "Kelvora Licence Terms", "Escape"), 1);
    // The steps share one root: the refusal has to leave it clean for the install that follows,
    // and the uninstaller run below comes from that install.
    EXPECT_FALSE(fs::exists(folder_ + "/kelvo"));
    ExpectRegistered(false);
    EXPECT_EQ(AnswerWindow(BuiltSetupFile(), "Kelvora Licence Terms", "Return"), 0);
    EXPECT_EQ(Read(folder_ + "/kelvo"), Read(fs::path(BuiltSetupFile()).parent_path() / "kelvo"));
    ExpectRegistered(true);
    // No keeps everything; Yes, then OK on the closing message, removes the registrations.
    EXPECT_EQ(AnswerWindow(folder_ + "/uninst", "Uninstall Kelvora", "n"), 0);
    ExpectRegistered(true);
    EXPECT_EQ(AnswerWindow(folder_ + "/uninst", "Uninstall Kelvora", "y Return"), 0);
    ExpectRegistered(false);
    EXPECT_TRUE(fs::exists(folder_ + "/kelvo"));
}

} // namespace
