/*
 * Runs WaveOut and WaveIn against virtual devices and checks what was played, recorded and
 * reported. The fixture installs a fresh VirtualDevices for a test. Some tests move a stepped
 * device by hand with StepOutput or StepInput, and others let a fast or real-time one run while
 * they pump the window thread. Buffers go through Prepare, then Write or AddBuffer, and their
 * flags tell when they come back. Samples are mostly a ramp whose value gives away its frame, so
 * lost, repeated or reordered data shows up in a plain comparison. Rate conversion is judged by
 * length and zero crossings instead, since converted samples have no exact expected values.
 */
#include "WaveBuffers.h"
#include "platform/audio/Audio.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace platform::audio;
using platform::NotifyWindow;

namespace {

// Gives a sample that depends on frame and channel: frame 100 on channel 1 is 700 + 1000 = 1700.
// Results stay within 0 to 29999 for frames from 0 up, so they fit 16 bits. As 7 and 30000 share
// no factor, a channel repeats only after 30000 frames, and neighbouring frames differ. Output
// tests fill buffers with it, and input tests pass it as the feed and recompute it for the check.
int16_t RampValue(int64_t frame, int channel) {
    return static_cast<int16_t>((frame * 7 + channel * 1000) % 30000);
}

std::vector<int16_t> Sine(int rate, int frames, double hz) {
    std::vector<int16_t> s(frames);
    for (int i = 0; i < frames; ++i)
        s[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * hz * i / rate)));
    return s;
}

// Counts sign changes between neighbours, with 0 taken as positive. A sine gives two per cycle, so
// a second of 1000 Hz gives about 2000, whatever the sample rate. Empty and single-sample input
// gives 0.
int ZeroCrossings(const std::vector<int16_t>& s) {
    int n = 0;
    for (size_t i = 1; i < s.size(); ++i)
        n += (s[i - 1] < 0) != (s[i] < 0);
    return n;
}

// TearDown runs after the test body has returned, so streams and windows that are locals of a test
// are gone before the devices are uninstalled.
class AudioVirtualTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::EnsureCoreApplication();
        dev = &VirtualDevices::Install();
    }
    void TearDown() override { VirtualDevices::Uninstall(); }

    // What a wave-in reports, in order.
    struct Report {
        int index;
        uint32_t bytes;
        // A copy taken inside the handler, because the header's own flags change again when the
        // buffer is reused or reset.
        uint32_t flags;
    };

    // Not owned. A test that calls Install again for a table case must take the new pointer, as
    // the loops below do.
    VirtualDevices* dev = nullptr;
};

TEST_F(AudioVirtualTest, DevicesKeepTheirNumbersAndMinusOneIsTheDefault) {
    dev->AddOutput("Out A");
    dev->AddOutput("Out B");
    dev->AddInput("In C");
    // The default is the second output, so a lookup of -1 that simply took device 0 would be
    // caught.
    dev->SetDefaultOutput(1);
    EXPECT_EQ(WaveOutCount(), 2);
    EXPECT_EQ(WaveInCount(), 1);
    EXPECT_EQ(WaveOutName(0), "Out A");
    EXPECT_EQ(WaveOutName(1), "Out B");
    EXPECT_EQ(WaveOutName(-1), "Out B");
    EXPECT_EQ(WaveOutName(2), "");
    // Only -1 stands for the default; other numbers out of range give an empty name.
    EXPECT_EQ(WaveOutName(-2), "");
    // No default input was set, so -1 falls to the one input there is.
    EXPECT_EQ(WaveInName(-1), "In C");
    EXPECT_EQ(WaveInName(1), "");
}

TEST_F(AudioVirtualTest, OpenGivesAResultInsteadOfFailingHard) {
    struct Case {
        const char* name;
        bool input;
        int device;
        PcmFormat fmt;
        // Rates the device accepts; an empty list accepts the requested one, as the first two
        // cases show.
        std::vector<int> rates;
        unsigned flags;
        Result expect;
        // Stays 0 where the open fails, since there is no stream to ask.
        int deviceRate;
    };
    // With kMapped a refused rate opens at one the device has: 44100 against {48000} runs at
    // 48000. A rate in the list is used as it is, even when another stands before it.
    const Case cases[] = {
        {"out any rate", false, 0, {2, 44100}, {}, 0, Result::Ok, 44100},
        {"out default", false, -1, {1, 8000}, {}, 0, Result::Ok, 8000},
        {"out no such device", false, 3, {2, 44100}, {}, 0, Result::BadDevice, 0},
        {"out no channels", false, 0, {0, 44100}, {}, 0, Result::BadFormat, 0},
        {"out rate refused", false, 0, {2, 44100}, {48000}, 0, Result::BadFormat, 0},
        {"out rate mapped", false, 0, {2, 44100}, {48000}, kMapped, Result::Ok, 48000},
        {"out supported rate not converted",
         false,
         0,
         {2, 44100},
         {48000, 44100},
         kMapped,
         Result::Ok,
         44100},
        {"in rate refused", true, 0, {1, 44100}, {48000}, 0, Result::BadFormat, 0},
        {"in rate mapped", true, 0, {1, 44100}, {48000}, kMapped, Result::Ok, 48000},
        {"in no such device", true, 1, {1, 44100}, {}, 0, Result::BadDevice, 0},
        {"in zero rate", true, 0, {1, 0}, {}, 0, Result::BadFormat, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new install per case makes the case's own output and input number 0, with its own rate
        // list.
        dev = &VirtualDevices::Install();
        dev->AddOutput("out", Pace::Fast, c.rates);
        dev->AddInput("in", {}, Pace::Fast, c.rates);
        NotifyWindow window;
        // Starts as a value no case expects, so an Open that left it unset would fail the check
        // even on success.
        Result why = Result::Failed;
        int rate = 0;
        bool opened = false;
        if (c.input) {
            auto in = WaveIn::Open(c.device, c.fmt, window, {}, {}, c.flags, &why);
            opened = in != nullptr;
            if (in) rate = in->DeviceRate();
        } else {
            auto out = WaveOut::Open(c.device, c.fmt, c.flags, &why);
            opened = out != nullptr;
            if (out) rate = out->DeviceRate();
        }
        EXPECT_EQ(why, c.expect);
        EXPECT_EQ(opened, c.expect == Result::Ok);
        EXPECT_EQ(rate, c.deviceRate);
    }
}

TEST_F(AudioVirtualTest, WaveOutPlaysBuffersInOrderAndMarksEachDoneAfterItPlayed) {
    int d = dev->AddOutput("stepped", Pace::Stepped);
    auto out = WaveOut::Open(d, {2, 8000});
    ASSERT_TRUE(out);
    // Three buffers of 50 stereo frames, so each data vector holds 100 samples.
    WaveBuffers b(3, 50, 2);
    // Sample k of buffer i gets ramp position i * 100 + k, running from 0 to 299 over the three
    // buffers. No two samples are equal, so a swapped or repeated buffer can't go unnoticed.
    for (int i = 0; i < 3; ++i) {
        for (size_t k = 0; k < b.data[i].size(); ++k)
            b.data[i][k] = RampValue(i * 100 + k, 0);
        ASSERT_EQ(out->Write(b[i]), Result::Unprepared);
        ASSERT_EQ(out->Prepare(b[i]), Result::Ok);
        ASSERT_EQ(out->Write(b[i]), Result::Ok);
        // A queued buffer belongs to the stream: it can be neither written again nor unprepared
        // until it is done. The refused write must not queue it twice, which the final comparison
        // with one copy of each buffer confirms.
        EXPECT_EQ(out->Write(b[i]), Result::StillPlaying);
        EXPECT_EQ(out->Unprepare(b[i]), Result::StillPlaying);
    }
    EXPECT_EQ(dev->StepOutput(d, 1), 1);
    EXPECT_TRUE(b[0].Done());
    EXPECT_FALSE(b[1].Done());
    EXPECT_EQ(dev->Played(d), b.data[0]);
    // StepOutput returns how many buffers were really played: five are asked for, two are left.
    EXPECT_EQ(dev->StepOutput(d, 5), 2);
    std::vector<int16_t> all;
    for (int i = 0; i < 3; ++i) {
        // The mask leaves out kPrepared, which is still set here, and checks that kInQueue went
        // when kDone came.
        EXPECT_EQ(b[i].flags.load() & (kDone | kInQueue), kDone);
        all.insert(all.end(), b.data[i].begin(), b.data[i].end());
    }
    EXPECT_EQ(dev->Played(d), all);
    // Frames, not samples: 3 buffers of 50.
    EXPECT_EQ(out->FramesPlayed(), 150);
}

TEST_F(AudioVirtualTest, LoopFlagsRepeatBuffersUntilTheCountOrABreak) {
    struct Case {
        const char* name;
        uint32_t flags[3];
        // The total number of passes, not of extra ones: 3 plays AAA. A count of 0 still plays the
        // buffer once.
        uint32_t loops;       // on the first buffer
        int stepsBeforeBreak; // -1: no BreakLoop
        const char* played;   // one letter per buffer played
        bool firstDoneAtBreak;
    };
    // A buffer with both flags is a whole loop by itself.
    const uint32_t both = kBeginLoop | kEndLoop;
    // BreakLoop lets one more pass finish. After four steps of an endless A, four As have played,
    // the fifth still comes, then B and C: AAAAABC. After three steps of an endless AB the output
    // is ABA; B completes the pass and C follows, giving ABABC.
    const Case cases[] = {
        {"one buffer three times", {both, 0, 0}, 3, -1, "AAABC", false},
        {"two buffers twice", {kBeginLoop, kEndLoop, 0}, 2, -1, "ABABC", false},
        {"a count of 0 plays once", {both, 0, 0}, 0, -1, "ABC", false},
        {"break ends an endless loop after its pass",
         {both, 0, 0},
         0x7FFFFFFF,
         4,
         "AAAAABC",
         false},
        {"break of a two-buffer loop", {kBeginLoop, kEndLoop, 0}, 0x7FFFFFFF, 3, "ABABC", false},
        {"break with no loop changes nothing", {0, 0, 0}, 0, 1, "ABC", true},
        {"break before a queued loop begins: it plays once",
         {0, both, 0},
         0x7FFFFFFF,
         0,
         "ABC",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev = &VirtualDevices::Install();
        int d = dev->AddOutput("stepped", Pace::Stepped);
        auto out = WaveOut::Open(d, {1, 8000});
        ASSERT_TRUE(out);
        WaveBuffers b(3, 10, 1);
        for (int i = 0; i < 3; ++i) {
            // Each buffer holds its own letter as its sample value, so the played samples can be
            // turned back into a string.
            std::fill(b.data[i].begin(), b.data[i].end(), static_cast<int16_t>('A' + i));
            // Replaces the whole flag word, so it has to come before Prepare; afterwards it would
            // wipe kPrepared and Write would refuse the buffer.
            b[i].flags = c.flags[i];
            b[i].loops = (c.flags[i] & kBeginLoop) ? c.loops : 0;
            out->Prepare(b[i]);
            out->Write(b[i]);
        }
        // 0 is a real value here: it breaks before anything has played. Only -1 skips the break.
        if (c.stepsBeforeBreak >= 0) {
            EXPECT_EQ(dev->StepOutput(d, c.stepsBeforeBreak), c.stepsBeforeBreak);
            EXPECT_EQ(b[0].Done(), c.firstDoneAtBreak) << "a looping buffer is not done yet";
            out->BreakLoop();
        }
        // More steps than any case needs. A loop that ignored the break would use them all up on
        // its own buffers and never reach C.
        dev->StepOutput(d, 100);
        std::string played;
        auto s = dev->Played(d);
        // Buffers are 10 mono frames long, so one sample in ten stands for one buffer.
        for (size_t k = 0; k < s.size(); k += 10)
            played += static_cast<char>(s[k]);
        EXPECT_EQ(played, c.played);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(b[i].Done());
    }
}

TEST_F(AudioVirtualTest, PauseHoldsRestartResumesAndResetReturnsEverythingDoneAtOnce) {
    int d = dev->AddOutput("stepped", Pace::Stepped);
    auto out = WaveOut::Open(d, {1, 8000});
    ASSERT_TRUE(out);
    WaveBuffers b(4, 20, 1);
    for (int i = 0; i < 4; ++i) {
        out->Prepare(b[i]);
        out->Write(b[i]);
    }
    out->Pause();
    EXPECT_EQ(dev->StepOutput(d, 1), 0);
    out->Restart();
    EXPECT_EQ(dev->StepOutput(d, 1), 1);
    out->Pause();
    // One buffer has played and three are queued at this point, with the stream paused. Reset must
    // leave all four with the same flags: done, still prepared and out of the queue.
    EXPECT_EQ(out->Reset(), Result::Ok);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(b[i].flags.load(), kDone | kPrepared) << i;
    // Only the first buffer was heard; the three that Reset returned add nothing.
    EXPECT_EQ(dev->PlayedFrames(d), 20);
    // The pause went with the reset: what is written now plays.
    ASSERT_EQ(out->Write(b[2]), Result::Ok);
    EXPECT_EQ(dev->StepOutput(d, 5), 1);
    // The device's count goes on over the reset: 20 frames before it and 20 after.
    EXPECT_EQ(dev->PlayedFrames(d), 40);
    EXPECT_EQ(out->Unprepare(b[2]), Result::Ok);
    EXPECT_EQ(b[2].flags.load(), kDone);
}

// A buffer written while the stream waits goes to the device from the writer's thread, as far
// as the device takes it at once (all of it on a fast device, up to its buffer on a real-time
// one); the rest, and what comes meanwhile, follows through the queue, in order.
TEST_F(AudioVirtualTest, DoneFlagsPolledFromAnotherThreadSeeEveryBufferPlayedInOrder) {
    struct Case {
        const char* name;
        Pace pace;
        int rounds;
    };
    for (const Case c : {Case{"fast", Pace::Fast, 3}, Case{"real time", Pace::RealTime, 2}}) {
        SCOPED_TRACE(c.name);
        int d = dev->AddOutput(c.name, c.pace);
        auto out = WaveOut::Open(d, {2, 44100});
        ASSERT_TRUE(out);
        // One round is 70 * 441 = 30870 frames, 0.7 seconds of sound.
        const int kCount = 70, kFrames = 441;
        WaveBuffers b(kCount, kFrames, 2);
        std::vector<int16_t> all;
        std::thread feeder([&] {
            // Like a player's feeder: refill each buffer as soon as it comes back.
            int64_t frame = 0;
            for (int round = 0; round < c.rounds; ++round) {
                for (int i = 0; i < kCount; ++i) {
                    // In the first round the buffers have never been written, so there is no done
                    // flag to wait for and the loop would spin forever. In later rounds the wait
                    // keeps the feeder from overwriting samples that are still to be played.
                    while (round > 0 && !b[i].Done())
                        std::this_thread::yield();
                    for (int k = 0; k < kFrames; ++k, ++frame)
                        for (int ch = 0; ch < 2; ++ch)
                            b.data[i][k * 2 + ch] = RampValue(frame, ch);
                    all.insert(all.end(), b.data[i].begin(), b.data[i].end());
                    if (round == 0) out->Prepare(b[i]);
                    out->Write(b[i]);
                }
            }
        });
        // The window thread blocks here without pumping, so buffers must come back to the feeder
        // without its help. The join also makes it sound to read the expected samples, which the
        // feeder alone appended to.
        feeder.join();
        ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
        EXPECT_EQ(dev->Played(d), all);
        EXPECT_EQ(out->FramesPlayed(), int64_t(kCount) * kFrames * c.rounds);
        // The buffers are declared after the stream and so are destroyed before it; closing first
        // ends the stream's use of them.
        out->Close();
    }
}

TEST_F(AudioVirtualTest, ABufferLongerThanTheDeviceTakesAtOnceGoesOnWhereItStopped) {
    int d = dev->AddOutput("real time", Pace::RealTime);
    auto out = WaveOut::Open(d, {2, 8000});
    ASSERT_TRUE(out);
    WaveBuffers b(3, 4000, 2); // half a second each; the device holds a fifth ahead
    std::vector<int16_t> all;
    for (int i = 0; i < 3; ++i) {
        // Samples are interleaved, so k / 2 is the frame and k % 2 the channel.
        for (size_t k = 0; k < b.data[i].size(); ++k)
            b.data[i][k] = RampValue(int64_t(i) * 4000 + int64_t(k / 2), int(k % 2));
        all.insert(all.end(), b.data[i].begin(), b.data[i].end());
        out->Prepare(b[i]);
    }
    out->Write(b[0]);
    ASSERT_TRUE(platform::PumpUntil([&] { return b[0].Done(); }));
    platform::PumpWindowThread(20); // the stream waits now, its device running
    out->Write(b[1]);               // a part goes at once, the rest through the queue
    out->Write(b[2]);
    ASSERT_TRUE(platform::PumpUntil([&] { return b.AllDone(); }));
    EXPECT_EQ(dev->Played(d), all);
    EXPECT_EQ(out->FramesPlayed(), 12000);
}

// At one frame a second a device call paces for a minute (a chunk of 64 frames): a stop or a
// close must not wait it out.
TEST_F(AudioVirtualTest, AtOneFrameASecondStopAndCloseReturnAtOnce) {
    auto millisOf = [](auto f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    const PcmFormat slow{1, 1};
    {
        SCOPED_TRACE("output");
        const int d = dev->AddOutput("real time", Pace::RealTime);
        auto out = WaveOut::Open(d, slow);
        ASSERT_TRUE(out);
        // 200 frames last 200 seconds at this rate, so the buffer can't finish by itself during
        // the test. Its done flag has to come from Close.
        WaveBuffers b(1, 200, 1);
        out->Prepare(b[0]);
        out->Write(b[0]);
        ASSERT_TRUE(platform::PumpUntil([&] { return dev->PlayedFrames(d) > 0; }));
        platform::PumpWindowThread(200); // the device call paces now
        EXPECT_LT(millisOf([&] { out->Close(); }), 1000);
        EXPECT_TRUE(b.AllDone());
    }
    {
        SCOPED_TRACE("input");
        const int d = dev->AddInput("real time", InputFeed::Function(RampValue), Pace::RealTime);
        NotifyWindow window;
        auto in = WaveIn::Open(d, slow, window, [](WaveIn*, WaveHeader*) {});
        ASSERT_TRUE(in);
        WaveBuffers b(2, 100, 1);
        for (int i = 0; i < 2; ++i) {
            in->Prepare(b[i]);
            in->AddBuffer(b[i]);
        }
        in->Start();
        platform::PumpWindowThread(300); // the device call paces now
        EXPECT_LT(millisOf([&] { in->Stop(); }), 1000);
        EXPECT_LT(millisOf([&] { in->Reset(); }), 1000);
        // Two buffers of 100 frames can't have filled in this time either; Reset hands them back.
        EXPECT_TRUE(b.AllDone());
        EXPECT_LT(millisOf([&] { in->Close(); }), 1000);
    }
}

TEST_F(AudioVirtualTest, MappedOutputConvertsTheRateKeepingPitchAndLength) {
    int d = dev->AddOutput("48k only", Pace::Fast, {48000});
    auto out = WaveOut::Open(d, {1, 44100}, kMapped);
    ASSERT_TRUE(out);
    auto tone = Sine(44100, 44100, 1000);
    WaveBuffers b(10, 4410, 1);
    // Ten buffers of 4410 frames make exactly one second of tone.
    out->Pause(); // all of it in one go, without an underrun between buffers
    for (int i = 0; i < 10; ++i) {
        std::copy_n(tone.begin() + i * 4410, 4410, b.data[i].begin());
        out->Prepare(b[i]);
        out->Write(b[i]);
    }
    out->Restart();
    // Buffers finish in order, so the last one done means all are.
    ASSERT_TRUE(platform::PumpUntil([&] { return b[9].Done(); }));
    out->Close();
    EXPECT_EQ(dev->LastFormat(d).rate, 48000);
    // One second at 44100 must come out as one second at 48000. The margin of 48 frames is a
    // millisecond; samples passed on unconverted would give 44100.
    EXPECT_NEAR(dev->PlayedFrames(d), 48000, 48);
    EXPECT_NEAR(ZeroCrossings(dev->Played(d)), 2000, 4);
}

TEST_F(AudioVirtualTest, WaveInFillsBuffersInOrderAndReportsThemOnTheWindowThread) {
    int d = dev->AddInput("stepped", InputFeed::Function(RampValue), Pace::Stepped);
    NotifyWindow window;
    WaveBuffers b(3, 100, 2);
    std::vector<Report> reports;
    std::string runs; // each report's buffer, '|' where a run of reports ends
    bool offThread = false;
    auto in = WaveIn::Open(d, {2, 8000}, window, [&](WaveIn*, WaveHeader* h) {
        // Sticky: one report on a wrong thread is enough to fail the check at the end.
        offThread |= !platform::OnWindowThread();
        reports.push_back({b.Index(h), h->bytesRecorded, h->flags.load()});
        runs += char('0' + b.Index(h));
    });
    ASSERT_TRUE(in);
    in->SetBatchHandler([&](WaveIn*) { runs += '|'; });
    for (int i = 0; i < 3; ++i) {
        in->Prepare(b[i]);
        in->AddBuffer(b[i]);
    }
    // Nothing may be taken from the feed either: the first buffer is later expected to begin at
    // ramp frame 0.
    EXPECT_EQ(dev->StepInput(d, 1), 0) << "not started";
    in->Start();
    EXPECT_EQ(dev->StepInput(d, 1), 1);
    EXPECT_TRUE(reports.empty()) << "reports come through the window's queue";
    EXPECT_EQ(dev->StepInput(d, 1), 1);
    platform::PumpWindowThread(10);
    ASSERT_EQ(reports.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i].index, i);
        // 100 frames of two channels at 2 bytes a sample.
        EXPECT_EQ(reports[i].bytes, 400u);
        EXPECT_EQ(reports[i].flags, kDone | kPrepared);
        // Looks at the second channel, and counts frames on from one buffer to the next, so both a
        // channel mix-up and a gap between buffers would show.
        for (int k = 0; k < 100; ++k)
            ASSERT_EQ(b.data[i][k * 2 + 1], RampValue(i * 100 + k, 1)) << i << " " << k;
    }
    EXPECT_EQ(in->Reset(), Result::Ok);
    EXPECT_TRUE(b[2].Done()) << "done before Reset returns";
    platform::PumpWindowThread(10);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].index, 2);
    EXPECT_EQ(reports[2].bytes, 0u);
    // The first pump handled two waiting reports as one run, "01|". The empty buffer from Reset
    // came in a later pump as a run of its own, "2|".
    EXPECT_EQ(runs, "01|2|");
    EXPECT_FALSE(offThread);
}

TEST_F(AudioVirtualTest, WaveInWaitsForABufferInsteadOfDroppingInput) {
    int d = dev->AddInput("fast", InputFeed::Function(RampValue), Pace::Fast);
    NotifyWindow window;
    WaveBuffers b(2, 300, 1);
    std::vector<int> order;
    auto in = WaveIn::Open(d, {1, 8000}, window,
                           [&](WaveIn*, WaveHeader* h) { order.push_back(b.Index(h)); });
    ASSERT_TRUE(in);
    in->Start();
    // A fast device would race far ahead here if it read its feed without a buffer. The first
    // buffer must still begin at ramp frame 0.
    platform::PumpWindowThread(30); // running with nothing queued
    for (int i = 0; i < 2; ++i) {
        in->Prepare(b[i]);
        in->AddBuffer(b[i]);
    }
    ASSERT_TRUE(platform::PumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 300; ++k)
            ASSERT_EQ(b.data[i][k], RampValue(i * 300 + k, 0));
    EXPECT_EQ(in->FramesLost(), 0);
}

TEST_F(AudioVirtualTest, AStalledWindowThreadLosesNothingAndKeepsTheOrder) {
    int d = dev->AddInput("fast", InputFeed::Function(RampValue), Pace::Fast);
    NotifyWindow window;
    const int kBuffers = 40, kFrames = 800, kTotal = 120;
    WaveBuffers b(kBuffers, kFrames, 1);
    // Only the handler changes it, which keeps the expected position independent of which buffer
    // is reported.
    int64_t next = 0; // frame the next report must start with
    int reported = 0;
    bool contiguous = true;
    auto in = WaveIn::Open(d, {1, 8000}, window, [&](WaveIn* w, WaveHeader* h) {
        const int16_t* s = reinterpret_cast<const int16_t*>(h->data);
        for (int k = 0; k < kFrames; ++k)
            contiguous &= s[k] == RampValue(next + k, 0);
        next += kFrames;
        // Requeues on reports 1 to 80 only. With the 40 buffers queued at the start that makes 120
        // fills, so the recording ends exactly at the total.
        if (++reported + kBuffers <= kTotal) w->AddBuffer(*h);
    });
    ASSERT_TRUE(in);
    for (int i = 0; i < kBuffers; ++i) {
        in->Prepare(b[i]);
        in->AddBuffer(b[i]);
    }
    in->Start();
    // Every buffer fills while no report is handled.
    for (int i = 0; i < 1000 && in->FramesRecorded() < kBuffers * kFrames; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above sleeps instead of pumping, so no handler requeues anything. Recording stops
    // at 40 * 800 = 32000 frames with all 40 reports still waiting.
    ASSERT_EQ(in->FramesRecorded(), kBuffers * kFrames);
    ASSERT_TRUE(platform::PumpUntil([&] { return reported == kTotal; }));
    EXPECT_TRUE(contiguous);
    EXPECT_EQ(next, int64_t{kTotal} * kFrames);
}

TEST_F(AudioVirtualTest, AnInputThatGoesAwayReturnsWhatItHadThenSaysSo) {
    // 150 frames fill the first buffer of 100 and half of the second; the third gets nothing.
    int d = dev->AddInput("pulled", InputFeed::Function(RampValue).GoneAfter(150), Pace::Fast);
    NotifyWindow window;
    WaveBuffers b(3, 100, 1);
    std::vector<Report> reports;
    int goneCalls = 0;
    size_t reportsAtGone = 0;
    auto in = WaveIn::Open(
        d, {1, 8000}, window,
        [&](WaveIn*, WaveHeader* h) {
            reports.push_back({b.Index(h), h->bytesRecorded, h->flags.load()});
        },
        [&](WaveIn*) {
            ++goneCalls;
            // Remembers how many reports had come before the news, to check the order of the two.
            reportsAtGone = reports.size();
        });
    ASSERT_TRUE(in);
    for (int i = 0; i < 3; ++i) {
        in->Prepare(b[i]);
        in->AddBuffer(b[i]);
    }
    in->Start();
    ASSERT_TRUE(platform::PumpUntil([&] { return goneCalls > 0; }));
    // Gives a second call of the gone handler the chance to arrive, so that the count of 1 means
    // something.
    platform::PumpWindowThread(10);
    EXPECT_EQ(goneCalls, 1);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reportsAtGone, 2u) << "the data comes before the news";
    EXPECT_EQ(reports[0].bytes, 200u);
    // The part-filled buffer comes back with what it has: 50 frames of 2 bytes.
    EXPECT_EQ(reports[1].bytes, 100u);
    EXPECT_TRUE(in->Gone());
    // The untouched buffer stays with the stream until Reset returns it.
    EXPECT_FALSE(b[2].Done());
    EXPECT_EQ(in->AddBuffer(b[1]), Result::Gone);
    in->Reset();
    EXPECT_TRUE(b[2].Done());
}

TEST_F(AudioVirtualTest, ReportsAfterCloseAreDroppedAndAHandlerMayCloseItsDevice) {
    int d = dev->AddInput("fast", InputFeed::Function(RampValue), Pace::Fast);
    NotifyWindow window;
    WaveBuffers b(3, 100, 1);
    int reports = 0;
    std::unique_ptr<WaveIn> in;
    auto open = [&](bool closeInHandler) {
        reports = 0;
        in = WaveIn::Open(d, {1, 8000}, window, [&, closeInHandler](WaveIn*, WaveHeader*) {
            ++reports;
            // Destroys the stream from within its own handler while further reports are waiting.
            if (closeInHandler) in.reset();
        });
        ASSERT_TRUE(in);
        for (int i = 0; i < 3; ++i) {
            in->Prepare(b[i]);
            in->AddBuffer(b[i]);
        }
        in->Start();
        // Sleeps without pumping until three buffers are full, so on return their reports are
        // queued and none has been handled.
        for (int i = 0; i < 1000 && in->FramesRecorded() < 300; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    open(false);
    in->Close();
    platform::PumpWindowThread(10);
    EXPECT_EQ(reports, 0);
    in.reset();
    EXPECT_FALSE(dev->InputOpen(d));

    open(true);
    platform::PumpWindowThread(10);
    // The first of the three waiting reports closes the device, and the other two are dropped.
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(in);
    EXPECT_FALSE(dev->InputOpen(d));
}

TEST_F(AudioVirtualTest, MappedInputConvertsTheRateKeepingPitchAndLength) {
    // 60000 frames are 1.25 seconds at 48000. The ten buffers need about one second, so the tone
    // doesn't run out into silence before they are full.
    int d = dev->AddInput("48k only", InputFeed::Samples(Sine(48000, 60000, 1000)), Pace::Fast,
                          {48000});
    NotifyWindow window;
    WaveBuffers b(10, 4410, 1);
    int reports = 0;
    auto in = WaveIn::Open(
        d, {1, 44100}, window, [&](WaveIn*, WaveHeader*) { ++reports; }, {}, kMapped);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->DeviceRate(), 48000);
    for (int i = 0; i < 10; ++i) {
        in->Prepare(b[i]);
        in->AddBuffer(b[i]);
    }
    in->Start();
    ASSERT_TRUE(platform::PumpUntil([&] { return reports == 10; }));
    std::vector<int16_t> all;
    for (auto& s : b.data)
        all.insert(all.end(), s.begin(), s.end());
    // The buffers hold one second at 44100, hence about 2000 crossings. Device samples stored
    // unconverted would cover only 44100 / 48000 of a second and give about 1837.
    EXPECT_NEAR(ZeroCrossings(all), 2000, 4);
}

TEST_F(AudioVirtualTest, AnOutputThatGoesAwayKeepsItsBuffersUntilReset) {
    int d = dev->AddOutput("pulled", Pace::Stepped);
    auto out = WaveOut::Open(d, {1, 8000});
    ASSERT_TRUE(out);
    WaveBuffers b(2, 10, 1);
    // Both are prepared while the device is present, so the later refusal of the second one is due
    // to the missing device and not to a missing Prepare.
    out->Prepare(b[0]);
    out->Prepare(b[1]);
    out->Write(b[0]);
    dev->Unplug(false, d);
    EXPECT_TRUE(out->Gone());
    EXPECT_EQ(dev->StepOutput(d, 1), 0);
    EXPECT_EQ(out->Write(b[1]), Result::Gone);
    EXPECT_FALSE(b[0].Done()) << "nothing played";
    // Reset still works on a device that is gone and is what gives the buffer back. The reset on
    // the pointer two lines further down is a different thing: it destroys the stream.
    out->Reset();
    EXPECT_TRUE(b[0].Done());
    out.reset();
    EXPECT_EQ(WaveOut::Open(d, {1, 8000}), nullptr);
}

// Builds a mono wave file at 8000 frames a second. Only the format tag and the bit depth follow
// the arguments; the samples are written as 16-bit whatever they say, so the cases differ in the
// header alone.
std::vector<char> Wave(uint16_t tag, uint16_t bits, const std::vector<int16_t>& samples) {
    std::vector<char> b;
    // Writes the low n bytes of v, lowest first, as RIFF wants: 8000 is 0x1F40 and becomes 40 1F
    // 00 00.
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto tagOf = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    tagOf("RIFF");
    // The overall size is left at 0, so the reader has to find the samples by walking the chunks.
    put(0, 4);
    tagOf("WAVE");
    tagOf("LIST"); // a chunk to step over, of odd size
    // Says 3 bytes but is followed by 4: RIFF pads odd chunks to an even length. A reader that
    // skipped only 3 would miss the next tag by one byte.
    put(3, 4);
    put(0, 4);
    tagOf("fmt ");
    put(16, 4);
    put(tag, 2);
    put(1, 2);
    put(8000, 4);
    put(16000, 4);
    put(2, 2);
    put(bits, 2);
    tagOf("data");
    put(static_cast<uint32_t>(samples.size() * 2), 4);
    for (int16_t v : samples)
        put(static_cast<uint16_t>(v), 2);
    return b;
}

TEST_F(AudioVirtualTest, AnInputFedFromWaveFileBytesGivesItsSamplesThenSilence) {
    const std::vector<int16_t> samples = {1, -2, 300, -400, 5000};
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::vector<int16_t> expect;
    };
    // Five samples go into an 8-frame buffer, so three zeros follow. Bytes that can't be used as
    // 16-bit PCM still give an input that opens, but it records silence.
    const Case cases[] = {
        {"16-bit PCM", Wave(1, 16, samples), {1, -2, 300, -400, 5000, 0, 0, 0}},
        {"not PCM", Wave(2, 16, samples), std::vector<int16_t>(8, 0)},
        {"8-bit", Wave(1, 8, samples), std::vector<int16_t>(8, 0)},
        {"not a wave file", std::vector<char>(40, 'x'), std::vector<int16_t>(8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev = &VirtualDevices::Install();
        int d = dev->AddInput("wave", InputFeed::WaveBytes(c.bytes), Pace::Stepped);
        NotifyWindow window;
        WaveBuffers b(1, 8, 1);
        // A value no case expects, so silence counts only if zeros were really written.
        std::fill(b.data[0].begin(), b.data[0].end(), int16_t{99});
        auto in = WaveIn::Open(d, {1, 8000}, window, {});
        ASSERT_TRUE(in);
        in->Prepare(b[0]);
        in->AddBuffer(b[0]);
        in->Start();
        EXPECT_EQ(dev->StepInput(d, 1), 1);
        EXPECT_EQ(b.data[0], c.expect);
    }
}

// The environment is read once per process, so the check runs in a fresh one.
TEST(AudioEnvironmentTest, KelvoraAudioVirtualGivesFourOutputsAndFourInputs) {
    // In this style the child process runs the test program afresh instead of going on from a
    // fork, so it reads the environment anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the child starts, which inherits it.
    setenv("KELVORA_AUDIO", "virtual-fast", 1);
    // Failed expectations in the child would not reach the parent, so the checks gather in one
    // bool that becomes the exit code. The && chains stop at the first failure, so a missing
    // stream is never used. The wait for the buffer is limited to 2000 sleeps of a millisecond,
    // and _Exit leaves without running destructors.
    EXPECT_EXIT(
        {
            bool ok = WaveOutCount() == 4 && WaveInCount() == 4 &&
                      WaveOutName(0) == "Virtual Output 1" && WaveInName(3) == "Virtual Input 4" &&
                      VirtualDevices::Current() != nullptr;
            // Counted, not kept: such a station may run for days.
            auto out = WaveOut::Open(0, {1, 8000});
            WaveBuffers b(1, 80, 1);
            ok = ok && out && out->Prepare(b[0]) == Result::Ok && out->Write(b[0]) == Result::Ok;
            for (int i = 0; i < 2000 && ok && !b[0].Done(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ok = ok && VirtualDevices::Current()->PlayedFrames(0) == 80 &&
                 VirtualDevices::Current()->Played(0).empty();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("KELVORA_AUDIO");
}

} // namespace
