#include "platform/audio/DeviceThread.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <thread>

namespace platform::audio {

namespace {

struct Job {
    std::function<void()> call, late;
    bool waited = false; // a caller waits for it (Run)
    bool started = false, done = false, abandoned = false;
};

class Worker {
public:
    // Never destroyed: a call may still be under way when the process ends.
    static Worker& Get() {
        static Worker* worker = new Worker;
        return *worker;
    }

    bool Run(std::function<void()> call, std::function<void()> late,
             std::chrono::milliseconds deadline) {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        job->late = std::move(late);
        job->waited = true;
        std::unique_lock<std::mutex> lk(lock_);
        // A call that outlived its deadline still holds the thread: what would queue behind it
        // fails at once rather than after a deadline of its own.
        if (stuck_) return false;
        Queue(job);
        if (ended_.wait_for(lk, deadline, [&] { return job->done; })) return true;
        job->abandoned = true;
        if (job->started) stuck_ = true;
        return false;
    }

    void Post(std::function<void()> call) {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        std::lock_guard<std::mutex> hold(lock_);
        Queue(job);
    }

private:
    void Queue(const std::shared_ptr<Job>& job) {
        jobs_.push_back(job);
        if (!running_) {
            running_ = true;
            std::thread([this] { Loop(); }).detach();
        }
        wake_.notify_one();
    }

    void Loop() {
        prctl(PR_SET_NAME, "kv-device");
        std::unique_lock<std::mutex> lk(lock_);
        for (;;) {
            wake_.wait(lk, [this] { return !jobs_.empty(); });
            std::shared_ptr<Job> job = std::move(jobs_.front());
            jobs_.pop_front();
            if (job->abandoned) continue; // its caller gave up before it started
            job->started = true;
            lk.unlock();
            job->call();
            lk.lock();
            job->done = true;
            stuck_ = false;
            if (job->abandoned && job->late) {
                lk.unlock();
                job->late();
                lk.lock();
            }
            if (job->waited) ended_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, ended_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool running_ = false;
    bool stuck_ = false; // the call under way outlived its deadline
};

} // namespace

bool DeviceThread::Run(std::function<void()> call, std::function<void()> late,
                       std::chrono::milliseconds deadline) {
    return Worker::Get().Run(std::move(call), std::move(late), deadline);
}

void DeviceThread::Post(std::function<void()> call) {
    Worker::Get().Post(std::move(call));
}

} // namespace platform::audio
