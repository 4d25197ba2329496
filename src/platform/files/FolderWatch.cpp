#include "platform/files/FolderWatch.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

struct FolderWatch::Impl {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> quiet;
    std::function<bool(std::string_view)> wanted;
    std::function<void()> onChange;

    ~Impl() {
        notifier.reset();
        quiet.reset();
        if (fd >= 0) ::close(fd);
    }

    // Events queued now, each for a change made before this call.
    void Forget() {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        quiet->stop();
    }

    void Drain() {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        bool seen = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string_view name = e->len ? std::string_view(e->name) : "";
                // A full queue lost events: whatever changed, a look at the folder finds it.
                if ((e->mask & IN_Q_OVERFLOW) || !wanted || name.empty() || wanted(name))
                    seen = true;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        // Armed once per burst and not pushed back by later changes, so that a folder written
        // to without pause is still looked at every quiet period.
        if (seen && !quiet->isActive()) quiet->start();
    }
};

FolderWatch::FolderWatch() = default;
FolderWatch::~FolderWatch() = default;

bool FolderWatch::Watch(const std::string& folder, int quietMs,
                        std::function<bool(std::string_view)> wanted,
                        std::function<void()> onChange) {
    Stop();
    auto impl = std::make_unique<Impl>();
    impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->fd < 0) return false;
    // Writers that replace a file (write beside, rename over) show as a move into the folder.
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_ATTRIB | IN_ONLYDIR;
    if (::inotify_add_watch(impl->fd, folder.c_str(), mask) < 0) return false;
    impl->wanted = std::move(wanted);
    impl->onChange = std::move(onChange);
    impl->quiet = std::make_unique<QTimer>();
    impl->quiet->setSingleShot(true);
    impl->quiet->setInterval(quietMs);
    Impl* raw = impl.get();
    QObject::connect(impl->quiet.get(), &QTimer::timeout, [raw] {
        if (raw->onChange) raw->onChange();
    });
    impl->notifier = std::make_unique<QSocketNotifier>(impl->fd, QSocketNotifier::Read);
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, [raw] { raw->Drain(); });
    impl_ = std::move(impl);
    return true;
}

void FolderWatch::Seen() {
    if (impl_) impl_->Forget();
}

void FolderWatch::Stop() {
    impl_.reset();
}

} // namespace platform
