#include "app/StationSignals.h"

#include "platform/dispatch/Dispatch.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int signalNumber) {
    const int savedErrno = errno;
    if (signalNumber != SIGHUP) platform::RequestQuit(); // a long scheduler step ends early
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

} // namespace

void InstallStationSignals(std::function<void(StationSignal, int signalNumber)> onSignal) {
    // Ignored rather than caught: a write to a closed pipe or socket then fails with EPIPE
    // where it happens, and the two user signals mean nothing to the station.
    for (const int ignored : {SIGPIPE, SIGUSR1, SIGUSR2})
        ::signal(ignored, SIG_IGN);
    if (signalPipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
            return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onSignal] {
        unsigned char byte = 0;
        while (::read(signalPipe[0], &byte, 1) == 1)
            onSignal(byte == SIGHUP ? StationSignal::Reload : StationSignal::Quit, byte);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int caught : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
        ::sigaction(caught, &action, nullptr);
}
