#include "platform/files/FolderWatch.h"

#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A change is told once the folder has been quiet; one made before Seen (the caller reads
// the folder then) is not told, one made after it is. Names the watch does not want never are.
TEST(FolderWatch, TellsChangesOnceQuietExceptThoseSeen) {
    platform::EnsureCoreApplication();
    char pattern[] = "/tmp/kelvora-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    platform::FolderWatch watch;
    int told = 0;
    ASSERT_TRUE(watch.Watch(
        folder, 50, [](std::string_view name) { return name.ends_with(".ksf"); }, [&] { ++told; }));
    auto write = [&](const char* name) { std::ofstream(folder + "/" + name) << "[file]\n"; };
    const struct {
        const char* what;
        const char* name;
        bool seen;
        int told;
    } cases[] = {
        {"a wanted name", "a.ksf", false, 1},
        {"seen before quiet", "b.ksf", true, 0},
        {"after a seen one", "c.ksf", false, 1},
        {"a name not wanted", "d.txt", false, 0},
    };
    for (const auto& c : cases) {
        told = 0;
        write(c.name);
        platform::PumpWindowThread(10); // the events have come in
        if (c.seen) watch.Seen();
        platform::PumpWindowThread(300);
        EXPECT_EQ(told, c.told) << c.what;
    }
    watch.Stop();
    std::filesystem::remove_all(folder);
}

} // namespace
