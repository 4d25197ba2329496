// The wave-in stream on its own thread with a device the test controls: buffers filled in
// place by the device, Reset while a read is under way, news from a device that is faster
// than real time.
#include "platform/audio/Streams.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::audio;

namespace {

constexpr int kFrames = 100; // per buffer, mono

// Frames count up from 1. With holdReads, each read waits for Release before it writes.
class FakeIn : public InDevice {
public:
    struct Shared {
        std::mutex lock;
        std::condition_variable cv;
        bool holdReads = false;
        int released = 0, entered = 0;
        int available = 0;
        int largest = 0; // frames of the largest read
        int16_t next = 1;
    };
    explicit FakeIn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    bool Start() override { return true; }
    void Stop() override {}
    DeviceStatus Read(int16_t* frames, int count) override {
        std::unique_lock<std::mutex> lk(s_->lock);
        const int me = s_->entered++;
        s_->largest = std::max(s_->largest, count);
        s_->cv.notify_all();
        if (s_->holdReads) s_->cv.wait(lk, [&] { return s_->released > me; });
        for (int i = 0; i < count; ++i)
            frames[i] = s_->next++;
        DeviceStatus st;
        st.frames = count;
        return st;
    }
    int Available() override {
        std::lock_guard<std::mutex> hold(s_->lock);
        return s_->available;
    }

private:
    std::shared_ptr<Shared> s_;
};

class WaveInStream : public ::testing::Test {
protected:
    void SetUp() override {
        platform::EnsureCoreApplication();
        window = std::make_unique<platform::NotifyWindow>();
        dev = std::make_shared<FakeIn::Shared>();
        Lay(kFrames + 8);
    }
    // Buffers side by side (stride kFrames) or apart.
    void Lay(int stride) {
        memory.assign(size_t(count) * stride, 0);
        for (int i = 0; i < count; ++i) {
            h[i].data = reinterpret_cast<char*>(memory.data() + size_t(i) * stride);
            h[i].length = kFrames * 2;
            h[i].bytesRecorded = 0;
            h[i].flags.store(0);
        }
    }
    const int16_t* Data(int i) const { return reinterpret_cast<const int16_t*>(h[i].data); }
    void Open(int buffers) {
        stream = std::make_shared<InStream>(std::make_unique<FakeIn>(dev), PcmFormat{1, 48000},
                                            48000, Drive::Thread);
        ASSERT_TRUE(stream->Begin(
            *window, [this](WaveIn*, WaveHeader* p) { reports.push_back(int(p - h)); }, {}));
        for (int i = 0; i < buffers; ++i) {
            stream->Prepare(h[i]);
            stream->AddBuffer(h[i]);
        }
        stream->Start();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> hold(dev->lock);
            dev->holdReads = false;
            dev->released = 1 << 30;
        }
        dev->cv.notify_all();
        if (stream) stream->Close();
    }

    static constexpr int count = 12;
    std::unique_ptr<platform::NotifyWindow> window;
    std::shared_ptr<FakeIn::Shared> dev;
    std::vector<int16_t> memory;
    WaveHeader h[count];
    std::shared_ptr<InStream> stream;
    std::vector<int> reports;
};

// However many buffers are ready at once, each one's news arrives, in order, with its own
// frames: also when fewer buffers are queued than the device would gather news for, and when
// buffers side by side are filled by one read.
TEST_F(WaveInStream, ADeviceFasterThanRealTimeReportsEveryBufferInOrder) {
    struct Case {
        int available, queued, stride;
    };
    const Case cases[] = {{0, count, kFrames},
                          {1 << 20, 3, kFrames + 8},
                          {1 << 20, count, kFrames + 8},
                          {1 << 20, count, kFrames},
                          {2 * kFrames + 50, count, kFrames}};
    for (const Case& c : cases) {
        {
            const int available = c.available, queued = c.queued;
            SCOPED_TRACE(std::to_string(available) + " " + std::to_string(queued) + " " +
                         std::to_string(c.stride));
            Lay(c.stride);
            dev->available = available;
            dev->largest = 0;
            dev->next = 1;
            reports.clear();
            Open(queued);
            ASSERT_TRUE(platform::PumpUntil([&] { return int(reports.size()) == queued; }));
            for (int i = 0; i < queued; ++i) {
                EXPECT_EQ(reports[i], i);
                EXPECT_TRUE(h[i].Done());
                EXPECT_EQ(h[i].bytesRecorded, uint32_t(kFrames * 2));
                for (int k = 0; k < kFrames; ++k)
                    ASSERT_EQ(Data(i)[k], int16_t(i * kFrames + k + 1)) << i << " " << k;
            }
            // Side by side with enough ready, one read fills several.
            if (c.stride == kFrames && available > 2 * kFrames) {
                EXPECT_GT(dev->largest, kFrames);
            }
            stream->Close();
            stream.reset();
        }
    }
}

// A buffer that Reset hands back is the owner's at once: the device never writes it later.
TEST_F(WaveInStream, ResetWaitsForTheReadUnderWayThenReturnsEveryBuffer) {
    dev->holdReads = true;
    Open(3);
    {
        std::unique_lock<std::mutex> lk(dev->lock);
        ASSERT_TRUE(
            dev->cv.wait_for(lk, std::chrono::seconds(10), [&] { return dev->entered > 0; }));
    }
    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> hold(dev->lock);
        dev->released = 1;
        dev->cv.notify_all();
    });
    EXPECT_EQ(stream->Reset(), Result::Ok);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(h[i].Done()) << i;
        EXPECT_EQ(h[i].bytesRecorded, 0u) << "what was read for a reset stream is dropped";
        std::fill_n(reinterpret_cast<int16_t*>(h[i].data), kFrames, int16_t(-7));
    }
    releaser.join();
    ASSERT_TRUE(platform::PumpUntil([&] { return reports.size() == 3; }));
    EXPECT_EQ(reports, (std::vector<int>{0, 1, 2}));
    stream->Close();
    stream.reset();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<int16_t>(Data(i), Data(i) + kFrames),
                  std::vector<int16_t>(kFrames, -7))
            << i;
}

} // namespace
