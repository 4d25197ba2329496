// The window thread: the thread that runs the application's event loop (QCoreApplication or
// QApplication alike). Everything the station's objects learn from other threads reaches them
// here, through a NotifyWindow they own: posted calls, rung doorbells and one-shot timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace platform {

// True on the thread of the application object (false when there is none).
bool OnWindowThread();

// Queues fn to run on the window thread, after the current handler returns, even when called
// there. Any thread. False (fn dropped) when there is no application object.
bool PostToWindowThread(std::function<void()> fn);

// Creates a QCoreApplication when no application object exists yet (tests, tools). Call it on
// the thread that is to be the window thread.
void EnsureCoreApplication();

// Runs the window thread's pending events once, and those that arrive within ms. Tests use it
// instead of exec(). Window thread only.
void PumpWindowThread(int ms = 0);

// Runs the window thread's events until done() holds or maxMs have passed; returns done().
// A guard against a test hanging, not a measure of speed. Window thread only.
bool PumpUntil(const std::function<bool()>& done, int maxMs = 10000);

// A close of the program was asked for (a signal). Long work on the window thread looks at it
// and ends early, since the close itself waits for the event loop. Any thread;
// async-signal-safe.
void RequestQuit();
bool QuitRequested();

class NotifyWindow;

// A handle on a NotifyWindow that other threads may keep: posts through it are dropped once
// the window is gone, however late they come. Copyable, thread-safe.
class PostTarget {
public:
    PostTarget() = default;
    // Queues fn for the window's thread. False when the window is gone (fn dropped).
    bool Post(std::function<void()> fn) const;
    // As NotifyWindow::PostMessage.
    bool PostMessage(unsigned msg, uintptr_t wParam = 0, intptr_t lParam = 0) const;
    bool Alive() const;

    struct Shared; // the layer's

private:
    friend class NotifyWindow;
    std::shared_ptr<Shared> shared_;
};

// The hidden window of a player, recorder or dialog: an object on the window thread that
// receives its owner's device and feeder news. Create and destroy it on the window thread.
// Whatever was posted to it and not yet run is dropped when it is destroyed.
class NotifyWindow {
public:
    using MessageHandler = std::function<void(unsigned msg, uintptr_t wParam, intptr_t lParam)>;
    using TimerHandler = std::function<void(unsigned id)>;

    NotifyWindow();
    ~NotifyWindow();
    NotifyWindow(const NotifyWindow&) = delete;
    NotifyWindow& operator=(const NotifyWindow&) = delete;

    // False when it could not be made (no application object): the owner's "no window".
    bool Valid() const;

    // Queues fn to run on the window thread. Any thread; false when the window is gone.
    bool Post(std::function<void()> fn);
    // Queues a message for the message handler (posted, never run inside the call).
    bool PostMessage(unsigned msg, uintptr_t wParam = 0, intptr_t lParam = 0);
    void SetMessageHandler(MessageHandler handler);
    // For threads that may outlive the window.
    PostTarget Target() const;

    // One-shot timers by id: SetTimer arms (or re-arms, replacing the pending one) timer id to
    // fire once after ms; the handler (fn, or the window's timer handler when fn is empty)
    // runs on the window thread with the timer already disarmed, so it may re-arm itself.
    void SetTimer(unsigned id, int ms, std::function<void()> fn = {});
    void KillTimer(unsigned id);
    bool TimerArmed(unsigned id) const;
    void SetTimerHandler(TimerHandler handler);

    // Context object for Qt connections that must die with the window.
    QObject* Object() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wakes its owner on the window thread from any thread without allocating or locking (an
// eventfd watched by the event loop), for device threads. Rings that come before the handler
// runs are merged into one call. Create and destroy it on the window thread; whoever rings it
// must have stopped doing so before it is destroyed.
class Doorbell {
public:
    // The handler runs on the window thread; dropped with the window.
    Doorbell(NotifyWindow& window, std::function<void()> handler);
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    bool Valid() const;
    // Any thread; async-signal-safe.
    void Ring();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
