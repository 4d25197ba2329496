#include "platform/instance/StationInstance.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

QByteArray RequestText(StationInstance::Request r) {
    switch (r) {
    case StationInstance::Request::BringForward:
        return "forward 1\n";
    case StationInstance::Request::SendToBackground:
        return "forward 0\n";
    case StationInstance::Request::Close:
        return "close\n";
    }
    return {};
}

// A path that reaches a name inside an open folder (or the open object itself) whatever the
// folder's own path is: short enough for a socket address, and no symbolic link on the way.
bool FdAddress(sockaddr_un& address, int fd, const char* name) {
    address = {};
    address.sun_family = AF_UNIX;
    const int n =
        name ? std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", fd,
                             name)
             : std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", fd);
    return n > 0 && size_t(n) < sizeof address.sun_path;
}

// Only the station's own user, or root, may hand it requests (and be handed them).
bool TrustedPeer(int socketFd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::geteuid() || peer.uid == 0;
}

} // namespace

StationInstance::StationInstance(std::string folder) : folder_(std::move(folder)) {}

StationInstance::~StationInstance() {
    if (server_) {
        delete server_;
        server_ = nullptr;
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        // Still ours: nobody else can have taken the folder while we hold its lock.
        struct stat st {};
        if (::fstatat(folderFd_, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(st.st_mode))
            ::unlinkat(folderFd_, kSocketName, 0);
    }
    if (folderFd_ >= 0) ::close(folderFd_);
}

void StationInstance::Fail(const std::string& what, int errorNumber) {
    error_ = what + " " + folder_ + ": " + std::strerror(errorNumber);
}

StationInstance::Claim StationInstance::Acquire() {
    if (locked_) return Claim::Taken;
    if (folderFd_ < 0) {
        // The folder's path is the program's resolved one, so it has no link to follow.
        folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd_ < 0) {
            Fail("cannot open the station folder", errno);
            return Claim::Failed;
        }
    }
    int r;
    do {
        r = ::flock(folderFd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        locked_ = true;
        return Claim::Taken;
    }
    if (errno == EWOULDBLOCK) return Claim::Running;
    Fail("cannot lock the station folder", errno);
    return Claim::Failed;
}

bool StationInstance::Listen(Handler handler) {
    if (!locked_) return false;
    handler_ = std::move(handler);
    // We hold the lock, so a socket left here belongs to a station that died. Anything else by
    // that name is left alone (a link is only removed, never followed).
    struct stat st {};
    if (::fstatat(folderFd_, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode)))
        ::unlinkat(folderFd_, kSocketName, 0);
    sockaddr_un address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || !FdAddress(address, folderFd_, kSocketName)) {
        Fail("cannot make the hand-over socket in", errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // The socket file is made with the socket's own mode: no one else's start may connect.
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        Fail("cannot make the hand-over socket in", errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    server_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(server_, &QSocketNotifier::activated, this, &StationInstance::OnConnection);
    return true;
}

void StationInstance::OnConnection() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (!TrustedPeer(fd)) {
            ::close(fd);
            continue;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadOnly)) {
            ::close(fd);
            delete socket;
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine(64).trimmed();
                if (!handler_) continue;
                if (line == "forward 1")
                    handler_(Request::BringForward);
                else if (line == "forward 0")
                    handler_(Request::SendToBackground);
                else if (line == "close")
                    handler_(Request::Close);
            }
            if (socket->bytesAvailable() > 256) socket->abort(); // not one of ours
        });
    }
}

StationInstance::Handover StationInstance::SendToRunning(Request request, int timeoutMs) {
    const QByteArray text = RequestText(request);
    QElapsedTimer clock;
    clock.start();
    do {
        // The socket itself, opened without following a link, is what we connect to: nothing
        // planted by that name can redirect the request.
        const int target = ::openat(folderFd_, kSocketName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (target >= 0 && ::fstat(target, &st) == 0 && S_ISSOCK(st.st_mode)) {
            sockaddr_un address;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int failure = 0;
            if (fd >= 0 && FdAddress(address, target, nullptr) &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const bool trusted = TrustedPeer(fd);
                bool written = false;
                if (trusted) {
                    const timeval limit{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                    written = ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) ==
                              ssize_t(text.size());
                }
                ::close(fd);
                ::close(target);
                if (!trusted) return Handover::OtherUser;
                if (written) return Handover::Delivered;
                QThread::msleep(100);
                continue;
            }
            failure = errno;
            if (fd >= 0) ::close(fd);
            if (failure == EACCES || failure == EPERM) {
                ::close(target);
                return Handover::OtherUser;
            }
        }
        if (target >= 0) ::close(target);
        QThread::msleep(100);
    } while (clock.elapsed() < timeoutMs);
    return Handover::NoAnswer;
}

} // namespace platform
