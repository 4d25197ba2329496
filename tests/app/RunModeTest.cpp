/*
 * Tables of inputs pin how a process picks its role: the name part of the program path selects the
 * mode, and the first argument selects the switches. The two lookups are tested apart and share no
 * state.
 */
#include "app/RunMode.h"

#include <gtest/gtest.h>

// Letter case is ignored here, unlike in the switches: "Setup2" installs and "unInstaller"
// uninstalls.
TEST(RunMode, ProgramFileNameChoosesTheMode) {
    struct Case {
        const char* file;
        RunMode mode;
    } cases[] = {
        {"/opt/kelvora/kelvo", RunMode::Station},
        {"kelvo", RunMode::Station},
        {"/tmp/mysetup", RunMode::Install},
        {"/tmp/Setup2", RunMode::Install},
        {"./uninstall", RunMode::Uninstall},
        {"/x/setup_uninst", RunMode::Install}, // both: the installer wins
        {"/SETUP/kelvo", RunMode::Station},    // only the name part counts
        {"/tmp/unInstaller", RunMode::Uninstall},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunModeFromProgramFile(c.file), c.mode) << c.file;
}

TEST(RunMode, SwitchesAreCaseSensitiveSubstringsOfTheFirstArgument) {
    struct Case {
        const char* arg;
        bool service, logon;
    } cases[] = {
        {"", false, false},
        {"/service", true, false},
        {"/logon", false, true},
        {"xx/logonyy", false, true},
        {"/LOGON", false, false},
        {"/Service", false, false},
        {"/service/logon", true, true},
    };
    for (const Case& c : cases) {
        // The two switches are looked for independently, so "/service/logon" sets both, and either
        // one is enough for StartHidden.
        const StartSwitches s = SwitchesFromFirstArgument(c.arg);
        EXPECT_EQ(s.service, c.service) << c.arg;
        EXPECT_EQ(s.logon, c.logon) << c.arg;
        EXPECT_EQ(s.StartHidden(), c.service || c.logon) << c.arg;
    }
}
