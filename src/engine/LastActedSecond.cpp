#include "engine/LastActedSecond.h"

#include "platform/clock/Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The file holds the count of seconds and, for people, the same second as a stored date text:
// "1797588002 18/12/26-10:00:02", followed by " virtual" for a second of the virtual clock.

namespace {
constexpr const char* kVirtualMark = " virtual";
}

LDateTime LastActedSecond::Read() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(buf, &end, 10);
    // The number must end cleanly: "12x" is refused, as are zero, negative and overflowing values.
    if (end == buf || errno != 0 || v < 1 || (*end != ' ' && *end != '\n' && *end != '\0'))
        return 0;
    const bool virtualSecond = std::strstr(end, kVirtualMark) != nullptr;
    return virtualSecond == platform::ClockIsVirtual() ? LDateTime(v) : 0;
}

LastActedSecond::~LastActedSecond() {
    if (fd_ >= 0) ::close(fd_);
}

bool LastActedSecond::Write(LDateTime second) const {
    if (path_.empty()) return false;
    const std::string text = std::to_string(second) + " " + FormatStoredDate(second) +
                             (platform::ClockIsVirtual() ? kVirtualMark : "") + "\n";
    if (fd_ >= 0) {
        // Still the file of the name, as the last write left it, and the text as long (it
        // is, unless the clock changes kind, or in 2286)?
        struct stat held {
        }, named{};
        if (text.size() == size_ && ::fstat(fd_, &held) == 0 &&
            ::lstat(path_.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
            size_t(held.st_size) == size_ &&
            ::pwrite(fd_, text.data(), text.size(), 0) == ssize_t(text.size())) {
#ifdef __linux__
            // Starts the page's way to the disk now, without waiting for it: left to the
            // system's writeback it could sit 30 s, and after a power cut the station would
            // act again on the seconds since. The rename had the file system flush at its next
            // commit, a few seconds.
            ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
            return true;
        }
        ::close(fd_);
        fd_ = -1;
    }
    if (!Replace(text)) return false;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    size_ = text.size();
    return true;
}

bool LastActedSecond::Replace(const std::string& text) const {
    const std::string fresh = path_ + ".new";
    const int fd =
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(fresh.c_str(), path_.c_str()) != 0) {
        const int why = errno; // the caller tells it
        ::unlink(fresh.c_str());
        errno = why;
        return false;
    }
    return true;
}
