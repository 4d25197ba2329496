/*
 * Moves work onto the application's thread through Qt's event queue and, where a lock or an
 * allocation is unwelcome, through an eventfd. A window's QObject receives the posts, and a
 * reference-counted record guarded by a mutex says whether that object still exists, so a
 * PostTarget can outlast its window. Messages are ordinary posts that look up the handler on
 * arrival. Timers and doorbell notifiers are children of the same QObject and end with it. An
 * application object has to exist before a window is constructed, or the window stays invalid for
 * good.
 */
#include "platform/dispatch/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <map>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {
// Relaxed order is enough because the flag stands alone: no other data is published through it.
// The assertion below keeps the store usable in a signal handler, where a hidden lock could
// deadlock.
std::atomic<bool> quitRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
} // namespace

void RequestQuit() {
    quitRequested.store(true, std::memory_order_relaxed);
}

bool QuitRequested() {
    return quitRequested.load(std::memory_order_relaxed);
}

bool OnWindowThread() {
    auto* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

bool PostToWindowThread(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app || !fn) return false;
    return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void EnsureCoreApplication() {
    if (QCoreApplication::instance()) return;
    // Static because QCoreApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "kelvora";
    static char* argv[] = {name, nullptr};
    // Lives for the rest of the process, as an application object would.
    new QCoreApplication(argc, argv);
}

void PumpWindowThread(int ms) {
    if (!QCoreApplication::instance()) return;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ms <= 0) return;
    // The nested loop sleeps between events and runs for the full ms, even when nothing arrives.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool PumpUntil(const std::function<bool()>& done, int maxMs) {
    if (!QCoreApplication::instance()) return done();
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    while (!done()) {
        // Tested after done(), so a condition met late still counts as success. With maxMs 0,
        // events are processed once and done() is asked once.
        if (clock.elapsed() >= maxMs) return false;
        QEventLoop loop;
        // The short timer wakes the loop even without events, since done() may depend on something
        // another thread changes silently.
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// What outlives the window: the object to post to, cleared under the lock when the window
// goes, so that a late post from another thread never reaches a dead object.
struct PostTarget::Shared {
    std::mutex lock;
    QObject* object = nullptr;
    NotifyWindow::MessageHandler* messages = nullptr; // read on the window thread only
};

namespace {

bool PostTo(const std::shared_ptr<PostTarget::Shared>& shared, std::function<void()> fn) {
    if (!shared || !fn) return false;
    // Held through the queuing, so the destructor cannot delete the object between the check and
    // the call. fn itself runs later, outside the lock.
    std::lock_guard<std::mutex> hold(shared->lock);
    if (!shared->object) return false;
    // Queued calls to a context object are discarded by Qt when the object is deleted.
    return QMetaObject::invokeMethod(shared->object, std::move(fn), Qt::QueuedConnection);
}

bool PostMessageTo(const std::shared_ptr<PostTarget::Shared>& shared, unsigned msg,
                   uintptr_t wParam, intptr_t lParam) {
    // The handler is looked up on delivery, so one set after the post still gets the message. True
    // from here means queued only: with no handler by then, the message is dropped.
    std::weak_ptr<PostTarget::Shared> weak = shared;
    return PostTo(shared, [weak, msg, wParam, lParam] {
        auto s = weak.lock();
        if (!s || !s->messages || !*s->messages) return;
        auto handler = *s->messages; // may be replaced or destroyed by the call
        handler(msg, wParam, lParam);
    });
}

} // namespace

bool PostTarget::Post(std::function<void()> fn) const {
    return PostTo(shared_, std::move(fn));
}

bool PostTarget::PostMessage(unsigned msg, uintptr_t wParam, intptr_t lParam) const {
    return PostMessageTo(shared_, msg, wParam, lParam);
}

bool PostTarget::Alive() const {
    // A default-made target has no record. For other threads the answer may be outdated once the
    // lock is released; Post makes its own check.
    if (!shared_) return false;
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->object != nullptr;
}

struct NotifyWindow::Impl {
    QObject* object = nullptr;
    std::shared_ptr<PostTarget::Shared> shared = std::make_shared<PostTarget::Shared>();
    MessageHandler messages;
    TimerHandler timerHandler;
    struct Timer {
        QTimer* timer = nullptr;
        std::function<void()> fn;
    };
    std::map<unsigned, Timer> timers;
};

NotifyWindow::NotifyWindow() : impl_(std::make_unique<Impl>()) {
    if (!QCoreApplication::instance()) return;
    impl_->object = new QObject();
    impl_->shared->object = impl_->object;
    impl_->shared->messages = &impl_->messages;
}

NotifyWindow::~NotifyWindow() {
    {
        std::lock_guard<std::mutex> hold(impl_->shared->lock);
        impl_->shared->object = nullptr;
        impl_->shared->messages = nullptr;
    }
    // Outside the lock, because destroying pending calls destroys what they captured, and a
    // captured object that posts from its destructor would lock the same mutex again. The timers
    // go here too, while the Impl they point to still exists.
    delete impl_->object; // drops its pending posts and its timers
}

bool NotifyWindow::Valid() const {
    return impl_->object != nullptr;
}

bool NotifyWindow::Post(std::function<void()> fn) {
    return PostTo(impl_->shared, std::move(fn));
}

bool NotifyWindow::PostMessage(unsigned msg, uintptr_t wParam, intptr_t lParam) {
    return PostMessageTo(impl_->shared, msg, wParam, lParam);
}

void NotifyWindow::SetMessageHandler(MessageHandler handler) {
    impl_->messages = std::move(handler);
}

PostTarget NotifyWindow::Target() const {
    PostTarget t;
    t.shared_ = impl_->shared;
    return t;
}

void NotifyWindow::SetTimer(unsigned id, int ms, std::function<void()> fn) {
    if (!impl_->object) return;
    auto& slot = impl_->timers[id];
    // One QTimer per id, connected once and reused. A second connection would run the handler
    // twice per timeout.
    if (!slot.timer) {
        slot.timer = new QTimer(impl_->object);
        slot.timer->setSingleShot(true);
        slot.timer->setTimerType(Qt::PreciseTimer);
        Impl* impl = impl_.get();
        QObject::connect(slot.timer, &QTimer::timeout, impl->object, [impl, id] {
            auto it = impl->timers.find(id);
            if (it == impl->timers.end()) return;
            // Copies: the handler may re-arm or kill this very timer.
            auto fn = it->second.fn;
            auto handler = impl->timerHandler;
            if (fn)
                fn();
            else if (handler)
                handler(id);
        });
    }
    // An empty fn also replaces the earlier one, handing the id back to the window's timer
    // handler. Starting an active timer restarts it: 500 ms, then 200 ms set 100 ms later, fires
    // once, at 300 ms.
    slot.fn = std::move(fn);
    slot.timer->start(ms < 0 ? 0 : ms);
}

void NotifyWindow::KillTimer(unsigned id) {
    auto it = impl_->timers.find(id);
    // The entry and its fn stay in the map, so whatever fn captured lives until the next SetTimer
    // for this id or the window's end.
    if (it != impl_->timers.end() && it->second.timer) it->second.timer->stop();
}

bool NotifyWindow::TimerArmed(unsigned id) const {
    auto it = impl_->timers.find(id);
    return it != impl_->timers.end() && it->second.timer && it->second.timer->isActive();
}

void NotifyWindow::SetTimerHandler(TimerHandler handler) {
    impl_->timerHandler = std::move(handler);
}

QObject* NotifyWindow::Object() const {
    return impl_->object;
}

struct Doorbell::Impl {
    int fd = -1;
    // Owned by the window's object; the QPointer turns null if the window goes first.
    QPointer<QSocketNotifier> notifier;
    std::function<void()> handler;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

Doorbell::Doorbell(NotifyWindow& window, std::function<void()> handler)
    : impl_(std::make_unique<Impl>()) {
    if (!window.Valid()) return;
    impl_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->fd < 0) return;
    impl_->handler = std::move(handler);
    auto* notifier = new QSocketNotifier(impl_->fd, QSocketNotifier::Read, window.Object());
    impl_->notifier = notifier;
    Impl* impl = impl_.get();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [impl] {
        uint64_t count = 0;
        // Reading returns the count and resets it to zero: three rings read as 3 and give one
        // call. As this precedes the handler, a ring during the handler brings another call.
        // Non-blocking, so an empty counter cannot stall the event loop.
        if (::read(impl->fd, &count, sizeof count) != sizeof count) return;
        // A copy: the handler may destroy this doorbell.
        auto handler = impl->handler;
        if (handler) handler();
    });
}

Doorbell::~Doorbell() {
    if (impl_->notifier) {
        // Must come before the descriptor closes with impl_, as the notifier itself lives on until
        // the event loop deletes it.
        impl_->notifier->setEnabled(false);
        QObject::disconnect(impl_->notifier, nullptr, nullptr, nullptr);
        // Possibly inside its own signal: let the event loop delete it.
        impl_->notifier->deleteLater();
    }
}

bool Doorbell::Valid() const {
    return impl_->fd >= 0 && impl_->notifier;
}

void Doorbell::Ring() {
    if (impl_->fd < 0) return;
    uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means a wake-up is
    // already pending.
    [[maybe_unused]] auto n = ::write(impl_->fd, &one, sizeof one);
}

} // namespace platform
