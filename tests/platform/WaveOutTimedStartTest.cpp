// A start at an instant on devices whose delay cannot be trusted: one that takes frames as
// fast as they come (ALSA's file plugin over null tells 0), one that never tells it, one stuck
// on a second, one that fails once as after an under-run. Each starts no later than its instant,
// with little silence ahead, and plays every frame.
// And on devices that play with the clock, taking frames as they go or a period at a time: the
// first frame is heard at the instant, and the device is not looked at every millisecond of the
// lead (each look is a wake-up of the stream's thread).
#include "platform/audio/Streams.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"

#include "WaveBuffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace platform::audio;

namespace {

constexpr int kRate = 48000;

enum class Tells { Zero, Never, StuckOnASecond, FailsOnce };

const char* Name(Tells t) {
    switch (t) {
    case Tells::Zero:
        return "DelayZero";
    case Tells::Never:
        return "DelayNeverTold";
    case Tells::StuckOnASecond:
        return "DelayStuckOnASecond";
    case Tells::FailsOnce:
        return "DelayFailsOnce";
    }
    return "Unknown";
}

void PrintTo(Tells t, std::ostream* os) {
    *os << Name(t);
}

struct Took {
    std::mutex lock;
    int64_t silence = 0; // frames of silence before the first frame of the buffers
    int64_t firstAtMs = -1;
    std::vector<int16_t> frames;
};

class FastOut : public OutDevice {
public:
    FastOut(Tells tells, std::shared_ptr<Took> took) : tells_(tells), took_(std::move(took)) {}
    bool Start() override { return true; }
    void Stop() override {}
    DeviceStatus Write(const int16_t* frames, int count) override {
        std::lock_guard<std::mutex> hold(took_->lock);
        if (took_->firstAtMs < 0) took_->firstAtMs = platform::LocalNowMs();
        took_->frames.insert(took_->frames.end(), frames, frames + count);
        DeviceStatus st;
        st.frames = count;
        return st;
    }
    DeviceStatus WriteSilence(const int16_t*, int count) override {
        std::lock_guard<std::mutex> hold(took_->lock);
        took_->silence += count;
        DeviceStatus st;
        st.frames = count;
        return st;
    }
    bool TellsDelay() const override { return true; }
    bool Delay(int64_t* frames) override {
        switch (tells_) {
        case Tells::Zero:
            *frames = 0;
            return true;
        case Tells::Never:
            return false;
        case Tells::StuckOnASecond:
            *frames = kRate;
            return true;
        case Tells::FailsOnce:
            *frames = 0;
            return std::exchange(failed_, true);
        }
        return false;
    }

private:
    const Tells tells_;
    std::shared_ptr<Took> took_;
    bool failed_ = false;
};

class WaveOutTimedStart : public ::testing::TestWithParam<Tells> {
protected:
    void SetUp() override { platform::EnsureCoreApplication(); }
};

TEST_P(WaveOutTimedStart, StartsNoLaterThanItsInstantAndPlaysEveryFrame) {
    auto took = std::make_shared<Took>();
    OutStream out(std::make_unique<FastOut>(GetParam(), took), {1, kRate}, kRate, Drive::Thread);
    ASSERT_TRUE(out.Begin());
    const int kBuffers = 3, kFrames = 4800;
    WaveBuffers b(kBuffers, kFrames, 1);
    std::vector<int16_t> sent;
    for (int i = 0; i < kBuffers; ++i)
        for (int k = 0; k < kFrames; ++k)
            sent.push_back(b.data[i][k] = int16_t(1 + (i * kFrames + k) % 30000));
    const int64_t at = platform::LocalNowMs() + 100;
    ASSERT_EQ(out.StartAt(at), Result::Ok);
    for (int i = 0; i < kBuffers; ++i) {
        ASSERT_EQ(out.Prepare(b[i]), Result::Ok);
        ASSERT_EQ(out.Write(b[i]), Result::Ok);
    }
    ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }, 3000)) << "never started";
    EXPECT_EQ(out.TimedStart(), WaveOut::Timed::HandedOver);
    out.Close();
    std::lock_guard<std::mutex> hold(took->lock);
    EXPECT_EQ(took->frames, sent);
    // A loaded machine may be late by a scheduling slice; a wait for the device is no slice.
    EXPECT_LE(took->firstAtMs, at + 50) << "started after its instant";
    // The instant is 100 ms away and the silence kept ahead 30 ms.
    EXPECT_LE(took->silence, kRate * 160 / 1000) << "silence piled up ahead of the frames";
}

INSTANTIATE_TEST_SUITE_P(Delays, WaveOutTimedStart,
                         ::testing::Values(Tells::Zero, Tells::Never, Tells::StuckOnASecond,
                                           Tells::FailsOnce),
                         [](const ::testing::TestParamInfo<Tells>& info) {
                             return std::string(Name(info.param));
                         });

// Plays with the steady clock from its first write: frame i is heard at the first take plus
// i frames. period 0: it takes frames as they go; otherwise a period at a time, the first one
// a period after the first write (ALSA's jack plugin at a JACK cycle).
class ClockedOut : public OutDevice {
public:
    using Clock = std::chrono::steady_clock;
    explicit ClockedOut(int period, std::shared_ptr<Took> took)
        : period_(period), took_(std::move(took)) {}
    bool Start() override { return true; }
    void Stop() override {}
    DeviceStatus Write(const int16_t* frames, int count) override {
        std::lock_guard<std::mutex> hold(took_->lock);
        Begin();
        took_->frames.insert(took_->frames.end(), frames, frames + count);
        written_ += count;
        DeviceStatus st;
        st.frames = count;
        return st;
    }
    DeviceStatus WriteSilence(const int16_t*, int count) override {
        std::lock_guard<std::mutex> hold(took_->lock);
        Begin();
        if (took_->frames.empty()) took_->silence += count;
        written_ += count;
        DeviceStatus st;
        st.frames = count;
        return st;
    }
    bool TellsDelay() const override { return true; }
    int64_t Granule() const override { return period_; }
    bool Delay(int64_t* frames) override {
        std::lock_guard<std::mutex> hold(took_->lock);
        ++looks;
        int64_t taken = 0;
        if (written_ > 0) {
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0_).count();
            taken = us * kRate / 1000000;
            if (period_ > 0) taken -= taken % period_;
        }
        *frames = written_ - std::min(taken, written_);
        return true;
    }
    // When the first frame after the silence is heard, in microseconds from the first write.
    double FirstHeardUs() const { return (double(period_) + double(took_->silence)) * 1e6 / kRate; }
    Clock::time_point t0_{};
    std::atomic<int> looks{0};

private:
    void Begin() {
        if (written_ == 0) t0_ = Clock::now();
    }
    const int period_;
    std::shared_ptr<Took> took_;
    int64_t written_ = 0;
};

class WaveOutTimedStartClocked : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { platform::EnsureCoreApplication(); }
};

TEST_P(WaveOutTimedStartClocked, IsHeardAtTheInstantWithFewLooks) {
    const int period = GetParam();
    auto took = std::make_shared<Took>();
    auto device = std::make_unique<ClockedOut>(period, took);
    ClockedOut* dev = device.get();
    OutStream out(std::move(device), {1, kRate}, kRate, Drive::Thread);
    ASSERT_TRUE(out.Begin());
    // The buffers come while it waits, as a player's feeder fills its ring.
    const int kBuffers = 100, kFrames = 480;
    WaveBuffers b(kBuffers, kFrames, 1);
    std::vector<int16_t> sent;
    for (int i = 0; i < kBuffers; ++i)
        for (int k = 0; k < kFrames; ++k)
            sent.push_back(b.data[i][k] = int16_t(1 + i * kFrames + k));
    const auto asked = ClockedOut::Clock::now();
    const int leadMs = 800;
    ASSERT_EQ(out.StartAt(platform::LocalNowMs() + leadMs), Result::Ok);
    for (int i = 0; i < kBuffers; ++i) {
        ASSERT_EQ(out.Prepare(b[i]), Result::Ok);
        ASSERT_EQ(out.Write(b[i]), Result::Ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }, 3000)) << "never started";
    EXPECT_EQ(out.TimedStart(), WaveOut::Timed::HandedOver);
    const int looks = dev->looks.load();
    out.Close();
    std::lock_guard<std::mutex> hold(took->lock);
    EXPECT_EQ(took->frames, sent);
    const double heardMs = (std::chrono::duration<double, std::micro>(dev->t0_ - asked).count() +
                            dev->FirstHeardUs()) /
                           1000;
    // Never before the instant (a frame's rounding aside); late only by what the looks miss,
    // or by a scheduling slice on a loaded machine.
    EXPECT_GE(heardMs, leadMs - 1.0) << "heard before the instant";
    EXPECT_LE(heardMs, leadMs + 50.0) << "heard late";
    // Looked at every millisecond or at each buffer, it would be some 700 looks: here the looks
    // until the device is seen to take frames (a period), and one for each top-up of the
    // silence kept ahead.
    EXPECT_LE(looks, 40 + 2 * period * 1000 / kRate) << "looked at too often";
}

// Frames as they go, a JACK period of 1024, a period of 0.1 s (PortAudio's stream takes its
// period first).
INSTANTIATE_TEST_SUITE_P(Periods, WaveOutTimedStartClocked, ::testing::Values(0, 1024, 4800),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Period" + std::to_string(info.param);
                         });

} // namespace
