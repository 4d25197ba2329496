/*
 * Repeats write on the unsent rest until nothing remains or a call fails; an empty buffer succeeds
 * without any call.
 */
#include "platform/files/FileWrite.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace platform
