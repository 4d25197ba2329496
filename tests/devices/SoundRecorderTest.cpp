// The recorder's decisions on exact sample data, driven by a stepped virtual input: each step
// fills one buffer, and the report reaches the recorder when the window thread is pumped.
#include "devices/SoundRecorder.h"

#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

using platform::audio::InputFeed;
using platform::audio::Pace;
using platform::audio::VirtualDevices;

namespace {

// Keeps every frame in memory; can be made to refuse frames past a limit, as a full disk or
// the RIFF size limit would.
class MemorySink : public LSoundSinkBase {
public:
    MemorySink(int32_t rate, int channels, int64_t limit = -1, uint8_t stopFlag = 0)
        : LSoundSinkBase(rate, channels, 0x7FFF0), limit(limit), stopFlag(stopFlag) {}

    void Write(const int32_t* buffer, int frames) override {
        if (stopped()) return;
        if (limit >= 0 && length + frames > limit) {
            flags |= stopFlag;
            return;
        }
        data.insert(data.end(), buffer, buffer + size_t(frames) * channels);
        length += frames;
    }
    void SetLength(int64_t frames) override {
        frames = std::max<int64_t>(frames, 0);
        if (frames > length) return;
        length = frames;
        data.resize(size_t(frames) * channels);
    }

    std::vector<int32_t> data;
    int64_t limit;
    uint8_t stopFlag;
};

struct Events : LSoundRecorderNotify {
    void RecordStarted(int32_t id) override { Note('S', id); }
    void RecordWaiting(int32_t id) override { Note('W', id); }
    void RecordStopped(int32_t id) override { Note('X', id); }
    void RecordLength(int64_t elapsed, int32_t id) override {
        lastLength = elapsed;
        Note(0, id);
    }
    void RecordLevels(const LDBMC* levels, int32_t id) override {
        lastLevels.assign(levels->values, levels->values + levels->count);
        Note(0, id);
    }
    void Note(char kind, int32_t id) {
        if (kind) states += kind;
        if (id != 7) wrongId = true;
    }

    std::string states;
    int64_t lastLength = -1;
    std::vector<int8_t> lastLevels;
    bool wrongId = false;
};

// One character per half block of 50 frames (at 1000 Hz a block is 100 frames): 'L' -12 dB,
// 'M' -21 dB, 'q' -38 dB, '.' digital silence. Samples alternate in sign and vary a little
// so that order and position are visible; the peak of a half is exactly its amplitude.
constexpr int kHalf = 50;

int16_t Amplitude(char c) {
    switch (c) {
    case 'L':
        return 2048;
    case 'M':
        return 700;
    case 'q':
        return 100;
    default:
        return 0;
    }
}

int16_t ScriptSample(const std::string& script, int64_t frame) {
    if (frame < 0 || frame / kHalf >= int64_t(script.size())) return 0;
    const int a = Amplitude(script[size_t(frame / kHalf)]);
    if (a == 0) return 0;
    const int v = a - int(frame % 5);
    return int16_t(frame % 2 ? -v : v);
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::EnsureCoreApplication();
        devices = &VirtualDevices::Install();
    }
    void TearDown() override {
        recorder.reset();
        VirtualDevices::Uninstall();
    }

    // A stepped input at the next device number; value(frame, channel) in 16-bit units.
    void MakeInput(std::function<int16_t(int64_t, int)> value, int64_t goneAfter = -1) {
        InputFeed feed = InputFeed::Function(std::move(value));
        if (goneAfter >= 0) feed.GoneAfter(goneAfter);
        input = devices->AddInput("Stepped input", std::move(feed), Pace::Stepped);
        recorder = std::make_unique<LSoundRecorder>();
        recorder->device = int8_t(input);
        recorder->notify = &events;
        recorder->notifyId = 7;
    }

    LSoundSink MakeSink(int32_t rate, int channels, int64_t limit = -1, uint8_t stopFlag = 0) {
        memory = new MemorySink(rate, channels, limit, stopFlag);
        return LSoundSink(memory);
    }

    // Fills n buffers, handing each report to the recorder before the next is filled.
    void Step(int n) {
        for (int i = 0; i < n; ++i) {
            devices->StepInput(input, 1);
            platform::PumpWindowThread();
        }
    }

    VirtualDevices* devices = nullptr;
    int input = -1;
    Events events;
    std::unique_ptr<LSoundRecorder> recorder;
    MemorySink* memory = nullptr; // owned by the handle the test keeps
};

// ---- set-up figures ----------------------------------------------------------------------

struct BlockCase {
    int32_t rate;
    int channels;
    int32_t frames;
};

TEST_F(RecorderTest, BlockIsATenthOfASecondWithinLimits) {
    const BlockCase cases[] = {{44100, 2, 4410}, {8000, 1, 800}, {100, 1, 20}, {96000, 1, 8192}};
    MakeInput([](int64_t, int) { return int16_t(1000); });
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.rate);
        LSoundSink sink = MakeSink(c.rate, c.channels);
        ASSERT_TRUE(recorder->Record(sink, 0, -127, 216000000));
        EXPECT_EQ(recorder->blockFrames, c.frames);
        EXPECT_EQ(recorder->blockSamples, c.frames * c.channels);
        // Trimming off: the first block starts at once, half a block of pre-roll before it.
        Step(1);
        EXPECT_EQ(memory->length, c.frames + (c.frames - c.frames / 2));
        recorder->Stop();
    }
}

TEST_F(RecorderTest, StartAndHoldLevelsFollowTheTrimLevel) {
    const struct {
        int8_t trim, start, hold;
    } cases[] = {{-21, -19, -24}, {126, 127, 123}, {-127, -125, -127}, {127, 127, 124}};
    MakeInput([](int64_t, int) { return int16_t(0); });
    for (const auto& c : cases) {
        LSoundSink sink = MakeSink(1000, 1);
        ASSERT_TRUE(recorder->Record(sink, 0, c.trim, 216000000));
        EXPECT_EQ(recorder->startLevel, c.start) << int(c.trim);
        EXPECT_EQ(recorder->holdLevel, c.hold) << int(c.trim);
    }
}

TEST_F(RecorderTest, PeakLevelsOfABlock) {
    const struct {
        int16_t left, right;
        int8_t levelLeft, levelRight;
    } cases[] = {{8192, 4096, 0, -6}, {0, 32767, -127, 12}, {16384, 0, 6, -127}, {1, 2, -78, -72}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "/" << c.right);
        MakeInput([&c](int64_t f, int ch) {
            const int16_t a = ch ? c.right : c.left;
            return int16_t(f % 3 ? 0 : (f % 2 ? -a : a));
        });
        // A trim level of 127 never starts: every block only reports its levels.
        ASSERT_TRUE(recorder->Record(MakeSink(1000, 2), 0, 127, 216000000));
        EXPECT_EQ(events.lastLevels.size(), 0u); // empty at Record
        Step(1);
        EXPECT_EQ(events.lastLevels, (std::vector<int8_t>{c.levelLeft, c.levelRight}));
        EXPECT_EQ(memory->length, 0);
        recorder.reset();
        EXPECT_EQ(events.lastLevels.size(), 0u); // empty at Stop
    }
}

// ---- trimming decisions --------------------------------------------------------------------

struct Range {
    int64_t from, to; // source frames; before 0 is the silence the pre-roll starts with
};

struct TrimCase {
    const char* name;
    std::string script; // half blocks, see ScriptSample
    int8_t trim;
    int32_t maxSilence;
    int32_t maxLength;
    int channels;  // the script plays on the last channel; the others are silent
    int stopAfter; // blocks stepped before Stop; -1: the whole script
    std::vector<Range> file;
    const char* states;
};

std::ostream& operator<<(std::ostream& os, const TrimCase& c) {
    return os << c.name;
}

const TrimCase kTrimCases[] = {
    {"SoundInSecondHalfWritesOnlyTheBlock",
     "...."
     ".L"
     "LLLL"
     "......",
     -21,
     216000000,
     0,
     1,
     -1,
     {{200, 550}},
     "WSX"},
    {"SoundInFirstHalfAddsHalfABlockOfPreRoll",
     "...."
     "LL"
     "LL"
     "....",
     -21,
     216000000,
     0,
     1,
     -1,
     {{150, 450}},
     "WSX"},
    {"PreRollKeepsQuietSound",
     "qqqq"
     "LL"
     "qq",
     -21,
     216000000,
     0,
     1,
     -1,
     {{150, 350}},
     "WSX"},
    {"BelowStartLevelNeverStarts", "MMMMMM", -21, 216000000, 0, 1, -1, {}, "WX"},
    {"AboveHoldLevelIsKept",
     "LL"
     "MMMMMM",
     -21,
     216000000,
     0,
     1,
     -1,
     {{-50, 400}},
     "WSX"},
    {"TrailingQuietCutTo50ms",
     "LL"
     "qqqqqq",
     -21,
     216000000,
     0,
     1,
     -1,
     {{-50, 150}},
     "WSX"},
    {"LongSilenceKeeps700msAndContinuesTheFile",
     "LLLL" + std::string(24, '.') +
         "LL"
         "..",
     -21,
     10000,
     0,
     1,
     -1,
     {{-50, 900}, {1350, 1550}},
     "WSWSX"},
    // After the fall back to waiting, the pre-roll of the next start is the quiet audio just
    // before it, not what came before the first start.
    {"PreRollAfterAFallBackIsTheAudioJustBefore",
     "MM"
     "LL" +
         std::string(22, 'q') + "LL",
     -21,
     10000,
     0,
     1,
     -1,
     {{50, 900}, {1250, 1400}},
     "WSWSX"},
    {"StopsAtMaxLength", std::string(20, 'L'), -127, 216000000, 5000, 1, -1, {{-50, 500}}, "WSX"},
    // Trimming off keeps everything: digital silence starts the file and is never cut.
    {"TrimOffKeepsEverythingFromTheFirstBlock",
     "...."
     ".q"
     "....",
     -127,
     216000000,
     0,
     1,
     -1,
     {{0, 500}},
     "WSX"},
    {"TrimOffRecordsDigitalSilence", "........", -127, 216000000, 0, 1, -1, {{0, 400}}, "WSX"},
    {"StopWhileWaitingCutsNothing", "LLLL", -21, 216000000, 0, 1, 0, {}, "WX"},
    {"StereoLouderChannelCounts",
     ".."
     "LL"
     "..",
     -21,
     216000000,
     0,
     2,
     -1,
     {{50, 250}},
     "WSX"},
    {"ThirdChannelDoesNotCount", "LLLL", -21, 216000000, 0, 3, -1, {}, "WX"},
};

// How the reports reach the recorder, and where its frames go. A device faster than real time
// hands over several buffers at once: the recorder keeps them until the run ends and writes
// them together, so every decision and every stop (inside a run, or right after one) must
// give the same file as a buffer at a time. A 16-bit wave file takes the captured frames as
// they are, a run of adjacent buffers in one write; other sinks a block at a time.
struct TrimRun {
    int batch; // buffers filled before the window thread hears of them
    bool waveFile;
};

std::ostream& operator<<(std::ostream& os, const TrimRun& r) {
    return os << (r.waveFile ? "wave file" : "memory") << ", runs of " << r.batch;
}

const TrimRun kTrimRuns[] = {{1, false}, {3, false}, {16, false}, {1, true}, {3, true}, {16, true}};

class RecorderTrimTest : public RecorderTest,
                         public ::testing::WithParamInterface<std::tuple<TrimCase, TrimRun>> {};

TEST_P(RecorderTrimTest, FileHoldsTheExpectedFrames) {
    const auto& [c, run] = GetParam();
    MakeInput([&c](int64_t f, int ch) {
        return ch == c.channels - 1 ? ScriptSample(c.script, f) : int16_t(0);
    });
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kelvora-trim-" + std::to_string(getpid()) + ".wav"))
                                 .string();
    LSoundSink sink = run.waveFile ? LSNKCreatePCMFile(path, 1000, c.channels, 16, 0)
                                   : MakeSink(1000, c.channels);
    ASSERT_TRUE(recorder->Record(sink, c.maxLength, c.trim, c.maxSilence));
    const int blocks = int(c.script.size() + 1) / 2;
    for (int left = c.stopAfter >= 0 ? c.stopAfter : blocks; left > 0; left -= run.batch) {
        devices->StepInput(input, std::min(left, run.batch));
        platform::PumpWindowThread();
    }
    recorder->Stop();
    EXPECT_EQ(sink->useCount.load(), 1u); // the recorder let go of it

    std::vector<int32_t> data;
    if (run.waveFile) {
        sink.reset();
        LSoundSource wave = LSRCOpenWaveFile(path);
        ASSERT_TRUE(wave);
        data.resize(size_t(wave->GetLength()) * c.channels);
        wave->Read(data.data(), int(wave->GetLength()));
        wave.reset();
        std::filesystem::remove(path);
    } else {
        data = memory->data;
        EXPECT_EQ(memory->length, int64_t(data.size()) / c.channels);
    }
    std::vector<int32_t> expected;
    for (const Range& r : c.file)
        for (int64_t f = r.from; f < r.to; ++f)
            for (int ch = 0; ch < c.channels; ++ch)
                expected.push_back(ch == c.channels - 1 ? ScriptSample(c.script, f) * 16 : 0);
    EXPECT_EQ(data.size(), expected.size());
    EXPECT_TRUE(data == expected);
    EXPECT_EQ(events.states, c.states);
    EXPECT_EQ(events.lastLength, 0);
    EXPECT_FALSE(events.wrongId);
    EXPECT_EQ(recorder->state, LSoundRecorder::stateClosed);
}

INSTANTIATE_TEST_SUITE_P(Recorder, RecorderTrimTest,
                         ::testing::Combine(::testing::ValuesIn(kTrimCases),
                                            ::testing::ValuesIn(kTrimRuns)),
                         [](const auto& info) {
                             const TrimRun& run = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (run.waveFile ? "_WaveFile" : "_Memory") + "_InRunsOf" +
                                    std::to_string(run.batch);
                         });

// ---- robustness ----------------------------------------------------------------------------

// The window thread stalls for 3.5 s: 35 buffers fill before any report is handled. Every
// sample arrives once, in order.
TEST_F(RecorderTest, StalledWindowThreadLosesNothing) {
    auto value = [](int64_t f, int ch) { return int16_t((f * 7 + ch * 3) % 30000 + 1); };
    MakeInput(value);
    LSoundSink sink = MakeSink(44100, 2);
    ASSERT_TRUE(recorder->Record(sink, 0, -127, 216000000));
    ASSERT_EQ(devices->StepInput(input, 35), 35);
    platform::PumpWindowThread();
    Step(20);
    recorder->Stop();

    const int64_t preRoll = 4410 - 2205;
    ASSERT_EQ(memory->length, preRoll + 55 * 4410);
    size_t bad = 0;
    for (int64_t f = 0; f < 55 * 4410; ++f)
        for (int ch = 0; ch < 2; ++ch)
            bad += memory->data[size_t((preRoll + f) * 2 + ch)] != value(f, ch) * 16;
    EXPECT_EQ(bad, 0u);
}

// Reports of buffers filled before a Stop come too late: they must not reach the next sink.
TEST_F(RecorderTest, LateReportsAreIgnored) {
    MakeInput([](int64_t, int) { return int16_t(3000); });
    LSoundSink first = MakeSink(1000, 1);
    ASSERT_TRUE(recorder->Record(first, 0, -127, 216000000));
    devices->StepInput(input, 3);
    recorder->Stop();
    platform::PumpWindowThread();
    EXPECT_EQ(memory->length, 0);

    LSoundSink second = MakeSink(1000, 1);
    ASSERT_TRUE(recorder->Record(second, 0, -127, 216000000));
    platform::PumpWindowThread();
    EXPECT_EQ(memory->length, 0);
    Step(1);
    EXPECT_EQ(memory->length, 150);
}

// A sink that takes no more frames ends the recording as maxLength would, keeping what it
// holds; so does a device that goes away.
TEST_F(RecorderTest, StopsWhenTheSinkOrDeviceGivesUp) {
    const struct {
        const char* name;
        uint8_t stopFlag;
        int64_t goneAfter;
    } cases[] = {{"write failed", LSoundSinkBase::flagWriteFailed, -1},
                 {"full", LSoundSinkBase::flagFull, -1},
                 {"device gone", 0, 550}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events = Events();
        MakeInput([](int64_t f, int) { return ScriptSample(std::string(100, 'L'), f); },
                  c.goneAfter);
        LSoundSink sink = MakeSink(1000, 1, c.stopFlag ? 450 : -1, c.stopFlag);
        ASSERT_TRUE(recorder->Record(sink, 0, -21, 216000000));
        Step(10);
        EXPECT_EQ(recorder->state, LSoundRecorder::stateClosed);
        EXPECT_EQ(events.states, "WSX");
        EXPECT_EQ(sink->useCount.load(), 1u);
        // 50 frames of pre-roll, then whole blocks up to what the sink or device gave.
        EXPECT_EQ(memory->length, c.stopFlag ? 450 : 600);
        for (int64_t f = 0; f < memory->length - 50; ++f)
            ASSERT_EQ(memory->data[size_t(50 + f)], ScriptSample(std::string(100, 'L'), f) * 16);
        recorder.reset();
    }
}

TEST_F(RecorderTest, RecordRefusesWhatCannotWork) {
    MakeInput([](int64_t, int) { return int16_t(0); });
    LSoundSink failed = LSoundSink(new MemorySink(1000, 0)); // no channels: failed
    LSoundSink full = MakeSink(1000, 1);
    full->flags |= LSoundSinkBase::flagFull;
    EXPECT_FALSE(recorder->Record(LSoundSink(), 0, -21, 1000));
    EXPECT_FALSE(recorder->Record(failed, 0, -21, 1000));
    EXPECT_FALSE(recorder->Record(full, 0, -21, 1000));
    recorder->device = 99;
    EXPECT_FALSE(recorder->Record(MakeSink(1000, 1), 0, -21, 1000));
    EXPECT_EQ(recorder->state, LSoundRecorder::stateClosed);
    EXPECT_EQ(events.states, "");
    EXPECT_EQ(failed->useCount.load(), 1u);
}

TEST_F(RecorderTest, RecordStopsARunningRecordingFirst) {
    MakeInput([](int64_t, int) { return int16_t(3000); });
    LSoundSink first = MakeSink(1000, 1);
    ASSERT_TRUE(recorder->Record(first, 0, -127, 216000000));
    Step(2);
    ASSERT_TRUE(recorder->Record(MakeSink(1000, 1), 0, -127, 216000000));
    EXPECT_EQ(first->length, 250);
    EXPECT_EQ(first->useCount.load(), 1u);
    EXPECT_EQ(events.states, "WSXW");
}

TEST_F(RecorderTest, DeviceNames) {
    const int shortName = devices->AddInput("Line In");
    const int longName = devices->AddInput(std::string(40, 'x'));
    char text[32] = "junk";
    int8_t number = int8_t(shortName);
    LSoundRecorder::GetWaveInDeviceName(&number, text);
    EXPECT_STREQ(text, "Line In");
    number = int8_t(longName);
    LSoundRecorder::GetWaveInDeviceName(&number, text);
    EXPECT_EQ(std::string(text), std::string(31, 'x'));
    number = 120;
    LSoundRecorder::GetWaveInDeviceName(&number, text);
    EXPECT_STREQ(text, "");
}

} // namespace
