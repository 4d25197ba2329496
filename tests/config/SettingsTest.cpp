/*
 * Checks that the settings file and the data folders are found beside the program file, wherever
 * that file lies. The first test feeds program paths in directly; the second copies this test
 * binary to a temporary folder, runs the copy and reads the folder it reports from its output.
 */
#include "config/Settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

TEST(Settings, PathsFollowTheProgramFile) {
    const struct {
        const char* program;
        const char* folder;
        const char* dcb;
    } cases[] = {
        {"/opt/station/kelvo", "/opt/station/", "/opt/station/settings.dcb"},
        {"/kelvo", "/", "/settings.dcb"},
        {"copy.d/kelvo", "copy.d/", "copy.d/settings.dcb"},
        {"kelvo", "./", "./settings.dcb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Settings s;
        // The settings file has no path until InitFromProgramPath sets one.
        EXPECT_TRUE(s.settingsFile.empty());
        s.InitFromProgramPath(c.program);
        EXPECT_EQ(s.programFolder, c.folder);
        EXPECT_EQ(s.settingsFile.path(), std::string(c.folder) + "settings.ini");
        EXPECT_EQ(s.recordingsFolder, std::string(c.folder) + "Recordings/");
        EXPECT_EQ(s.schedulesFolder, std::string(c.folder) + "Schedules/");
        EXPECT_EQ(s.DcbPath(), c.dcb);
    }
}

// A copy of the program in another folder uses that folder's files. The test runs a copy of
// this test program, which only reports the folder it found.
TEST(Settings, ACopyOfTheProgramUsesItsOwnFolder) {
    // Only the copy started below has this variable set. Without this early return the copy would
    // make and run a copy of itself in turn.
    if (std::getenv("KELVORA_REPORT_PROGRAM_FOLDER")) {
        TheSettings().InitFromRunningProgram();
        std::printf("folder=[%s]\n", TheSettings().programFolder.c_str());
        return;
    }
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/kelvora-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string copy = dir + "/kelvo";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    fs::permissions(copy, fs::perms::owner_all);

    std::string out;
    // popen runs the line through the shell, so the variable is set for the copy alone, and the
    // filter keeps the copy to this one test. If popen fails, out stays empty and the check below
    // fails.
    if (FILE* p = popen(("KELVORA_REPORT_PROGRAM_FOLDER=1 " + copy +
                         " --gtest_filter=Settings.ACopyOfTheProgramUsesItsOwnFolder")
                            .c_str(),
                        "r")) {
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        // Waits for the copy to exit, so its folder is removed only after it has finished.
        pclose(p);
    }
    fs::remove_all(dir);
    // The copy's output also holds the test framework's own lines, hence a search; the brackets
    // fix both ends of the folder name.
    EXPECT_NE(out.find("folder=[" + dir + "/]"), std::string::npos) << out;

    Settings self;
    self.InitFromRunningProgram();
    EXPECT_EQ(self.programFolder, fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
}

} // namespace
