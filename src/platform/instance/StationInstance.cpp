#include "platform/instance/StationInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {

QString RuntimeFolder() {
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir(QString::fromLocal8Bit(xdg)).exists())
        return QString::fromLocal8Bit(xdg);
    return QDir::tempPath();
}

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

QString SocketPath() {
    return RuntimeFolder() + QLatin1Char('/') + StationInstance::InstanceName() +
           QStringLiteral(".sock");
}

} // namespace

StationInstance::StationInstance() = default;

StationInstance::~StationInstance() {
    if (server_) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

QString StationInstance::InstanceName() {
    QString name = QString::fromLocal8Bit(qgetenv("KELVORA_INSTANCE"));
    name.remove(QLatin1Char('/'));
    if (name.isEmpty()) name = QStringLiteral("station");
    return QStringLiteral("kelvora-%1-%2").arg(::getuid()).arg(name);
}

QString StationInstance::LockPath() {
    return RuntimeFolder() + QLatin1Char('/') + InstanceName() + QStringLiteral(".lock");
}

bool StationInstance::Acquire() {
    if (lockFd_ >= 0) return true;
    const QByteArray path = QFile::encodeName(LockPath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool StationInstance::Listen(Handler handler) {
    if (lockFd_ < 0) return false;
    handler_ = std::move(handler);
    const QString socketPath = SocketPath();
    // We hold the lock, so a socket file left here belongs to a station that died.
    QLocalServer::removeServer(socketPath);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath)) return false;
    connect(server_, &QLocalServer::newConnection, this, &StationInstance::OnConnection);
    return true;
}

void StationInstance::OnConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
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

bool StationInstance::SendToRunning(Request request, int timeoutMs) {
    const QString socketPath = SocketPath();
    QElapsedTimer clock;
    clock.start();
    do {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(500)) {
            socket.write(RequestText(request));
            const bool written = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
            return written;
        }
        QThread::msleep(100);
    } while (clock.elapsed() < timeoutMs);
    return false;
}

} // namespace platform
