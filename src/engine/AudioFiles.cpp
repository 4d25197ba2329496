#include "engine/AudioFiles.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Any lock on the file conflicts with a write lock over the whole file. Open file description
// locks see locks of other descriptions in this process too, so a writer of our own counts.
bool HasLock(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

// The access mode from /proc/<pid>/fdinfo/<fd>: its "flags:" line, in octal; its "ino:" line,
// when there is one, must name the same inode.
bool OpenForWriting(int fdinfoDir, const char* fd, ino_t ino) {
    const int info = openat(fdinfoDir, fd, O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    char buf[512];
    const ssize_t n = read(info, buf, sizeof buf - 1);
    close(info);
    if (n <= 0) return false;
    buf[n] = '\0';
    if (const char* inode = strstr(buf, "\nino:"))
        if (strtoull(inode + 5, nullptr, 10) != uint64_t(ino)) return false;
    const char* flags = strstr(buf, "flags:");
    if (!flags) return false;
    const long mode = strtol(flags + 6, nullptr, 8) & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

// Walks every process we may look into, calling visit(pid, fd, link) for each descriptor with
// the path it links to, until visit returns true. The descriptors are matched by that path, so
// that no other process's file (on a mount that may hang) is ever touched.
template <class Visit> void WalkDescriptors(Visit&& visit) {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    bool done = false;
    char link[PATH_MAX + 1];
    while (!done) {
        const dirent* p = readdir(proc);
        if (!p) break;
        if (!IsNumber(p->d_name)) continue;
        DIR* fds = opendir((std::string("/proc/") + p->d_name + "/fd").c_str());
        if (!fds) continue;
        const int fdDir = dirfd(fds);
        while (!done) {
            const dirent* f = readdir(fds);
            if (!f) break;
            if (!IsNumber(f->d_name)) continue;
            const ssize_t n = readlinkat(fdDir, f->d_name, link, sizeof link - 1);
            if (n > 0) done = visit(p->d_name, f->d_name, std::string_view(link, size_t(n)));
        }
        closedir(fds);
    }
    closedir(proc);
}

// The inode in fdinfo, where the kernel gives it, makes sure a match is this very file.
bool DescriptorWrites(const std::string& pid, const std::string& fd, ino_t ino) {
    const int infoDir =
        open(("/proc/" + pid + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (infoDir < 0) return false;
    const bool writes = OpenForWriting(infoDir, fd.c_str(), ino);
    close(infoDir);
    return writes;
}

struct DescriptorMap {
    bool walked = false;
    std::unordered_multimap<std::string, std::pair<std::string, std::string>> byPath;
};
thread_local DescriptorMap* scanGroup = nullptr;

// Any process with a descriptor of this file open for writing.
bool HeldOpenForWriting(const std::string& realPath, ino_t ino) {
    if (DescriptorMap* group = scanGroup) {
        if (!group->walked) {
            WalkDescriptors([&](const char* pid, const char* fd, std::string_view link) {
                group->byPath.emplace(std::string(link), std::make_pair(pid, fd));
                return false;
            });
            group->walked = true;
        }
        const auto [first, last] = group->byPath.equal_range(realPath);
        for (auto it = first; it != last; ++it)
            if (DescriptorWrites(it->second.first, it->second.second, ino)) return true;
        return false;
    }
    bool found = false;
    WalkDescriptors([&](const char* pid, const char* fd, std::string_view link) {
        found = link == realPath && DescriptorWrites(pid, fd, ino);
        return found;
    });
    return found;
}

} // namespace

bool SameFileName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

int CompareFileNames(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

bool FileNameLess(std::string_view a, std::string_view b) {
    const int c = CompareFileNames(a, b);
    return c != 0 ? c < 0 : a < b;
}

bool IsAcceptableFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFileNameLength) return false;
    if (name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

std::string AppendPath(std::string_view path, std::string_view name) {
    std::string out(path);
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += name;
    return out;
}

std::string ScheduleFilePath(std::string_view schedulesFolder, std::string_view name) {
    return AppendPath(schedulesFolder, std::string(name) + ".ksf");
}

std::string WaveFilePath(std::string_view recordingsFolder, std::string_view name) {
    return AppendPath(recordingsFolder, std::string(name) + ".wav");
}

std::string TempWaveFilePath(std::string_view recordingsFolder, std::string_view name) {
    return AppendPath(recordingsFolder, "TEMP_" + std::string(name) + ".wav");
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PathKind PathKindOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::Absent : PathKind::Other;
    return S_ISREG(st.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

FileUseScan::FileUseScan() : outer_(scanGroup == nullptr) {
    if (outer_) scanGroup = new DescriptorMap;
}

FileUseScan::~FileUseScan() {
    if (!outer_) return;
    delete scanGroup;
    scanGroup = nullptr;
}

bool FileInUse(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A file we may not write is one we cannot open for writing: in use, as far as a
    // recording into it goes.
    if (access(path.c_str(), W_OK) != 0) return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    const bool locked = HasLock(fd);
    close(fd);
    if (locked) return true;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return false;
    const std::string realPath(real);
    free(real);
    return HeldOpenForWriting(realPath, st.st_ino);
}

bool HasScheduleExtension(std::string_view file) {
    constexpr std::string_view extension = ".ksf";
    return file.size() > extension.size() &&
           SameFileName(file.substr(file.size() - extension.size()), extension);
}
