// Start at log-on and at boot, written into a temporary root: the entries must be what the
// desktop's and systemd's own checkers accept, with the program's path kept whole.
#include "platform/registration/Registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::RegistrationResult;

namespace {

// Gives each test an empty directory of its own and names it in KELVORA_REGISTRATION_ROOT, so that
// entries land under root and not in the machine's real /etc. The variable belongs to the whole
// process, which is why TearDown clears it before the directory goes.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvora-reg-XXXXXX";
        root = mkdtemp(pattern);
        setenv("KELVORA_REGISTRATION_ROOT", root.c_str(), 1);
        setenv("HOME", "/home/operator", 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        unsetenv("KELVORA_REGISTRATION_ROOT");
        fs::remove_all(root);
    }
    // An executable at a path a user might well have: blanks, a percent and a dollar (and for
    // the desktop, quotes).
    std::string Program(bool quotes = true) const {
        // Without quotes the blanks, percent and dollar stay, so both forms still exercise
        // escaping.
        const std::string folder = root + (quotes ? "/opt/Kelvora Station \"2\" 100% $HOME"
                                                  : "/opt/Kelvora Station 100% $HOME");
        fs::create_directories(folder);
        const std::string program = folder + "/kelvo";
        // A copy of a real executable, because systemd-analyze verify also checks that the program
        // can be run. Overwriting lets a test ask for the same path twice.
        fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
        return program;
    }
    static std::string Read(const std::string& path) {
        // A file that can't be opened reads as an empty string, so a missing entry shows up as a
        // failed text comparison.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static int Run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str());
    }
    std::string root;
};

// A command-line tool that checks the entry, if it is on this machine.
bool Have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Walks the entry through its whole life: absent, added, added again without change, removed,
// removed again. The repeated calls must answer AlreadyDone and not Done.
TEST_F(RegistrationTest, RunOnStartupWritesOneAutostartEntryThatDesktopsAccept) {
    const std::string program = Program();
    EXPECT_FALSE(platform::IsRunOnStartup());
    EXPECT_EQ(platform::AddRunOnStartup(program), RegistrationResult::Done);
    EXPECT_EQ(platform::AddRunOnStartup(program), RegistrationResult::AlreadyDone);
    EXPECT_TRUE(platform::IsRunOnStartup());
    // Running as root here: the machine-wide place.
    const std::string entry = platform::SystemAutostartPath();
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = Read(entry);
    EXPECT_NE(text.find("Exec=\"" + root +
                        "/opt/Kelvora Station \\\\\"2\\\\\" 100%% \\\\$HOME/kelvo\" /logon\n"),
              std::string::npos)
        << text;
    // Where the tool isn't installed, the text comparison above has to suffice.
    if (Have("desktop-file-validate")) {
        EXPECT_EQ(Run("desktop-file-validate '" + entry + "'"), 0) << text;
    }

    EXPECT_EQ(platform::RemoveRunOnStartup(), RegistrationResult::Done);
    EXPECT_FALSE(platform::IsRunOnStartup());
    EXPECT_EQ(platform::RemoveRunOnStartup(), RegistrationResult::AlreadyDone);
}

TEST_F(RegistrationTest, ServiceIsEnabledForTheNextBootAndSystemdAcceptsIt) {
    // systemd runs no program whose path holds a quote.
    EXPECT_EQ(platform::InstallService(Program(true)), RegistrationResult::Failed);
    const std::string program = Program(false);
    // Also shows that the refused install above left nothing registered.
    EXPECT_FALSE(platform::IsServiceInstalled());
    EXPECT_EQ(platform::InstallService(program), RegistrationResult::Done);
    EXPECT_EQ(platform::InstallService(program), RegistrationResult::AlreadyDone);
    const std::string unit = platform::ServiceUnitPath();
    const std::string text = Read(unit);
    // systemd expands % specifiers, hence the doubled percent, but it takes no variable in the
    // program's path, so the dollar is written as it is.
    EXPECT_NE(
        text.find("ExecStart=\"" + root + "/opt/Kelvora Station 100%% $HOME/kelvo\" /service\n"),
        std::string::npos)
        << text;
    for (const char* line :
         {"Restart=on-failure\n", "KillSignal=SIGTERM\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The link's text leaves out the temporary root: it names the unit where the booted system
    // will find it.
    EXPECT_EQ(fs::read_symlink(platform::ServiceWantsLinkPath()),
              "/etc/systemd/system/kelvora.service");
    if (Have("systemd-analyze")) {
        EXPECT_EQ(Run("systemd-analyze verify '" + unit + "'"), 0) << text;
    }

    EXPECT_EQ(platform::RemoveService(), RegistrationResult::Done);
    EXPECT_FALSE(fs::exists(unit));
    // Asks about the link itself. Its target lies outside the temporary root, so fs::exists, which
    // follows links, could say false while the link is still there.
    EXPECT_FALSE(fs::is_symlink(platform::ServiceWantsLinkPath()));
    EXPECT_EQ(platform::RemoveService(), RegistrationResult::AlreadyDone);
}

TEST_F(RegistrationTest, ALinkPlantedWhereAnEntryGoesIsReplacedNotWrittenThrough) {
    const std::string victim = root + "/victim";
    std::ofstream(victim) << "keep";
    for (const std::string& path : {platform::SystemAutostartPath(), platform::ServiceUnitPath()}) {
        // The root starts out empty, so the folders that would hold the entries must be made
        // first.
        fs::create_directories(fs::path(path).parent_path());
        fs::create_symlink(victim, path);
    }
    // Both places count as registered while something is there; remove, then register afresh.
    EXPECT_EQ(platform::RemoveRunOnStartup(), RegistrationResult::Done);
    EXPECT_EQ(platform::RemoveService(), RegistrationResult::Done);
    fs::create_symlink(victim, platform::SystemAutostartPath());
    fs::remove(platform::SystemAutostartPath());
    fs::create_symlink(victim, platform::ServiceUnitPath());
    fs::remove(platform::ServiceUnitPath());
    EXPECT_EQ(platform::AddRunOnStartup(Program()), RegistrationResult::Done);
    // Would be empty if a remove had deleted the link's target and not the link.
    EXPECT_EQ(Read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(platform::SystemAutostartPath()));
}

// Both formats go line by line, so a break in the path would end the Exec value and let the rest
// count as a key of its own, here a second command. The refusal must also leave no entry behind.
TEST_F(RegistrationTest, APathWithALineBreakIsRefused) {
    EXPECT_EQ(platform::AddRunOnStartup("/opt/a\nExec=/bin/evil"), RegistrationResult::Failed);
    EXPECT_EQ(platform::InstallService("/opt/a\nExecStartPre=/bin/evil"),
              RegistrationResult::Failed);
    EXPECT_FALSE(platform::IsRunOnStartup());
    EXPECT_FALSE(platform::IsServiceInstalled());
}

} // namespace
