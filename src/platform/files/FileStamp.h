// What names one version of a file, so that a later stat can tell that it is the file as it was:
// its device, inode, size, and modification and change times to the nanosecond. A file replaced
// (a rename over it) or written to since has another stamp.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace platform {

struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1; // -1: no stamp (no file)
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool valid() const { return size >= 0; }
    bool operator==(const FileStamp&) const = default;
};

inline FileStamp FileStampOf(const struct stat& st) {
    FileStamp s;
    s.dev = uint64_t(st.st_dev);
    s.ino = uint64_t(st.st_ino);
    s.size = int64_t(st.st_size);
    s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return s;
}

// Of the file the path leads to; not valid when there is none.
inline FileStamp FileStampOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? FileStampOf(st) : FileStamp{};
}

} // namespace platform
