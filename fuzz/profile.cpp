// Arbitrary bytes as a profile file: every section and key it seems to name reads the same
// through the cache and through a fresh parse, a written key reads back, and no other key
// changes.
#include "platform/profile/Profile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Kept for the life of the process (never destroyed), so the exit handler can still use it.
const std::string& Folder() {
    static const std::string* folder = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        auto* f = new std::string(std::string(base) + "/kelvora-fuzz-profile-" +
                                  std::to_string(getpid()));
        mkdir(f->c_str(), 0700);
        std::atexit([] {
            unlink((Folder() + "/p.ini").c_str());
            rmdir(Folder().c_str());
        });
        return f;
    }();
    return *folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && std::fwrite(data, 1, size, f) != size) abort();
    std::fclose(f);
}

// Names as a reader of the text would guess them, with no care for the exact rules.
std::vector<std::pair<std::string, std::string>> Probes(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> probes;
    std::string section = "s";
    size_t pos = 0;
    while (pos < text.size() && probes.size() < 24) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t open = line.find('['), close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open) {
            section = line.substr(open + 1, close - open - 1);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos) probes.emplace_back(section, line.substr(0, eq));
    }
    probes.emplace_back("s", "k");
    probes.emplace_back(section, "k");
    return probes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string path = Folder() + "/p.ini";
    const std::string samePath = Folder() + "//p.ini"; // another cache entry, a fresh parse
    Put(path, data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto probes = Probes(text);

    std::vector<std::string> before;
    for (const auto& [section, key] : probes) {
        before.push_back(platform::GetProfileString(path, section, key, "\x01"));
        if (before.back().size() > platform::kProfileValueMax) abort();
        if (platform::GetProfileString(samePath, section, key, "\x01") != before.back()) abort();
    }

    const auto& [section, key] = probes[size % probes.size()];
    const std::string value = "fuzz" + std::to_string(size);
    if (platform::WriteProfileString(path, section, key, value)) {
        if (platform::GetProfileString(path, section, key, "") != value) abort();
        if (platform::GetProfileString(samePath, section, key, "") != value) abort();
        const std::string written = platform::GetProfileString(path, section, key, "");
        for (size_t i = 0; i < probes.size(); ++i) {
            const std::string now =
                platform::GetProfileString(samePath, probes[i].first, probes[i].second, "\x01");
            // Names that trim or fold to the written pair are the written key itself.
            if (now != before[i] && now != written) abort();
        }
    }
    return 0;
}
