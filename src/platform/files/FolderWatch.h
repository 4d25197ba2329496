// Notice of changes to the files of one folder (added, written, removed, renamed), on the
// window thread, coalesced: a burst of changes gives one call once it has been quiet, and a
// stream of changes one call per quiet period at most. Create and use it on the window thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class FolderWatch {
public:
    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the folder for changes to names that `wanted` accepts (all when it is empty).
    // False when the folder cannot be watched (missing, or the system's watches used up).
    bool Watch(const std::string& folder, int quietMs, std::function<bool(std::string_view)> wanted,
               std::function<void()> onChange);
    // The caller is about to read the folder whole: the changes noticed so far (and one call
    // waiting for quiet after them) are forgotten, since that read sees them. Changes from now
    // on are noticed as ever.
    void Seen();
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
