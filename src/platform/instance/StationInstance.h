// One running station per station folder, whoever starts it and from whatever environment.
// The running station holds a lock on the folder itself for its whole life, so a crash leaves
// nothing stale and nothing is created anywhere else; later starts reach it through the
// hand-over socket in the folder (kelvo.sock), which only its own user and root may use.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace platform {

class StationInstance : public QObject {
    Q_OBJECT
public:
    enum class Request { BringForward, SendToBackground, Close };
    using Handler = std::function<void(Request)>;

    enum class Claim {
        Taken,   // this process is the folder's station now
        Running, // another process is
        Failed   // neither can be told: error() says what failed
    };
    enum class Handover {
        Delivered,
        NoAnswer,  // a station holds the folder but took nothing within the time
        OtherUser, // the station there belongs to another user
    };

    static constexpr const char* kSocketName = "kelvo.sock";

    explicit StationInstance(std::string folder);
    ~StationInstance() override;

    // Takes the lock on the station folder.
    Claim Acquire();
    // After Taken: listen for later starts; each request reaches the handler on this object's
    // thread. False, with error(), when the hand-over socket cannot be made.
    bool Listen(Handler handler);
    // After Running: hand the request to the station, trying for up to timeoutMs (it may still
    // be starting).
    Handover SendToRunning(Request request, int timeoutMs = 3000);

    const std::string& error() const { return error_; }

private:
    void OnConnection();
    void Fail(const std::string& what, int errorNumber);

    std::string folder_;
    std::string error_;
    int folderFd_ = -1;
    bool locked_ = false;
    int listenFd_ = -1;
    QSocketNotifier* server_ = nullptr;
    Handler handler_;
};

} // namespace platform
