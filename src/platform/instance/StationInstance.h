// One running station per user (or per instance name, which tests set through
// KELVORA_INSTANCE). The running station holds a lock file for its whole life, so a crash
// leaves nothing stale; later starts talk to it over a local socket in the user's runtime
// folder.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace platform {

class StationInstance : public QObject {
    Q_OBJECT
public:
    enum class Request { BringForward, SendToBackground, Close };
    using Handler = std::function<void(Request)>;

    StationInstance();
    ~StationInstance() override;

    // Takes the station's lock. False when another station holds it.
    bool Acquire();
    // After Acquire: listen for later starts; each request reaches the handler on this
    // object's thread.
    bool Listen(Handler handler);

    // From a later start: hand the request to the running station, trying for up to timeoutMs
    // (the running one may still be starting). False when no station answered.
    static bool SendToRunning(Request request, int timeoutMs = 3000);

    static QString InstanceName();
    static QString LockPath();

private:
    void OnConnection();

    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
    Handler handler_;
};

} // namespace platform
