// Runs the current test again in a child process of the same test program. For what a process
// can do only once (PortAudio reads the ALSA configuration once per process, a JACK client
// does not always live through a second server death) or must not carry into the next test.
// The child sees the parent's environment with the given variables set on top; one of them
// tells the test that it is the child.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// The child's exit status (0 when every check in it held), 128 + the signal that ended it, or
// -1 when it could not be started.
inline int RunTestInChild(const ChildEnvironment& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& [name, value] : set)
            replaced = replaced || (std::strncmp(*e, name.c_str(), name.size()) == 0 &&
                                    (*e)[name.size()] == '=');
        if (!replaced) env.push_back(*e);
    }
    for (const auto& [name, value] : set)
        env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter =
        "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name();
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
