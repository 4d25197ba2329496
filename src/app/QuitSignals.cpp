/*
 * Turns SIGTERM and SIGINT into a call of onQuit from the Qt event loop. The handler writes the
 * signal number as one byte into a socket pair, and a notifier on the other end reads it back.
 */
#include "app/QuitSignals.h"

#include "platform/dispatch/Dispatch.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int signalNumber) {
    platform::RequestQuit(); // a long scheduler step ends early
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

} // namespace

void InstallQuitSignals(std::function<void(int)> onQuit) {
    if (signalPipe[0] < 0) {
        // Non-blocking on both ends: the handler cannot hang on a full buffer, and the read loop
        // below ends once the bytes are used up.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
            return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onQuit] {
        unsigned char byte = 0;
        while (::read(signalPipe[0], &byte, 1) == 1)
            onQuit(byte);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
