// The engine's channels on virtual devices: formats, temporary recordings and their move into
// place, the side file that protects an earlier recording, planted links in its way, status
// texts, automation commands.
#include "engine/Engine.h"

#include "StationFolder.h"
#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "engine/ScheduleFile.h"
#include "engine/SerialAutomation.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

using platform::audio::InputFeed;
using platform::audio::Pace;
using platform::audio::VirtualDevices;

namespace {

using Names = std::vector<std::string>;

struct Observer : EngineObserver {
    std::string record, play;
    int recordLevelReports = 0;
    void StatusChanged(const std::string& r, const std::string& p) override {
        record = r;
        play = p;
    }
    void RecordLevels(const LDBMC&) override { ++recordLevelReports; }
};

InputFeed Tone() {
    return InputFeed::Function([](int64_t frame, int) {
        return int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(frame) / 44100.0));
    });
}

// A PCM wave file of n frames of a tone, written through the station's own sink.
void WriteWave(const std::string& path, int frames, int32_t rate = 44100) {
    LSoundSink sink = LSNKCreatePCMFile(path, rate, 1, 16, 0);
    std::vector<int32_t> block(4410);
    for (int done = 0; done < frames; done += 4410) {
        const int n = std::min(4410, frames - done);
        for (int i = 0; i < n; ++i)
            block[size_t(i)] = (8000 * ((done + i) % 100 < 50 ? 1 : -1)) << 4;
        sink->Write(block.data(), n);
    }
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::EnsureCoreApplication();
        devices = &VirtualDevices::Install();
        for (int i = 0; i < 4; ++i) {
            devices->AddOutput("out" + std::to_string(i), Pace::Stepped);
            devices->AddInput("in" + std::to_string(i), Tone(), Pace::Fast);
        }
        settings.InitFromProgramPath(folder.root() + "/kelvo");
        engine = std::make_unique<Engine>(settings);
        engine->AddObserver(&observer);
        engine->SetUp();
    }
    void TearDown() override {
        engine.reset();
        VirtualDevices::Uninstall();
    }
    void NewFile(const std::string& name, const std::string& fileSection = "") {
        StationFolder::Write(folder.schedule(name), "[file]\n" + fileSection);
    }
    bool WaitRecorderClosed(int c) {
        return platform::PumpUntil(
            [&] { return engine->recorder(c).state == LSoundRecorder::stateClosed; });
    }
    std::string Ini() const { return settings.settingsFile.path(); }

    StationFolder folder;
    Settings settings;
    VirtualDevices* devices = nullptr;
    Observer observer;
    std::unique_ptr<Engine> engine;
};

} // namespace

TEST_F(EngineTest, RecordingFormatComesFromTheFileOrTheDefaults) {
    struct Case {
        std::string fileSection;
        std::string settingsText;
        int rate, channels;
    } cases[] = {
        {"", "", 44100, 2},
        {"", "[settings]\nsamplerate=48000 Hz\nstereo=false\n", 48000, 1},
        {"", "[settings]\nsamplerate=fast\n", 44100, 2},
        {"defaultformat=false\nsamplerate=22050\nstereo=false\n", "[settings]\nsamplerate=48000\n",
         22050, 1},
        {"defaultformat=false\nsamplerate=5000\n", "", 44100, 2},
        {"defaultformat=false\nsamplerate=100000\n", "", 44100, 2},
    };
    for (const Case& c : cases) {
        StationFolder::Write(Ini(), c.settingsText);
        NewFile("Take", "autotrim=false\n" + c.fileSection);
        engine->StartRecord("Take", 0, 2000); // 0.2 s
        ASSERT_TRUE(WaitRecorderClosed(0)) << c.fileSection;
        LSoundSource wave = LSRCOpenWaveFile(folder.wave("Take"));
        ASSERT_TRUE(wave) << c.fileSection;
        EXPECT_EQ(wave->sampleRate, c.rate) << c.fileSection << c.settingsText;
        EXPECT_EQ(wave->channels, c.channels) << c.fileSection << c.settingsText;
        EXPECT_GE(wave->GetLength(), c.rate / 5) << "the whole duration was recorded";
    }
}

TEST_F(EngineTest, RecordingAFileThatPlaysGoesToItsTemporaryFileAndReplacesItAfterwards) {
    NewFile("News", "autotrim=false\n");
    WriteWave(folder.wave("News"), 44100);
    engine->StartPlay("News", 0);
    ASSERT_EQ(engine->player(0).name, "News");
    engine->StartRecord("News", 1, 3000);
    EXPECT_TRUE(engine->recorder(1).temporary);
    ASSERT_TRUE(WaitRecorderClosed(1));
    EXPECT_EQ(engine->pendingRecordings(), Names{"News"}) << "waits for the player";
    EXPECT_TRUE(std::filesystem::exists(folder.recordings() + "TEMP_News.wav"));
    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("News"))->GetLength(), 44100) << "old file kept";

    engine->player(0).Stop();
    EXPECT_EQ(engine->pendingRecordings(), Names{});
    EXPECT_FALSE(std::filesystem::exists(folder.recordings() + "TEMP_News.wav"));
    LSoundSource moved = LSRCOpenWaveFile(folder.wave("News"));
    ASSERT_TRUE(moved);
    EXPECT_NEAR(double(moved->GetLength()), 13230.0, 4410.0) << "the new recording";
}

TEST_F(EngineTest, AFailedStartLeavesTheEarlierRecordingIntact) {
    NewFile("Morning", "autotrim=false\n");
    WriteWave(folder.wave("Morning"), 22050);
    devices->Unplug(/*isInput=*/true, 2);
    engine->StartRecord("Morning", 2, 10000);
    EXPECT_EQ(engine->recorder(2).name, "");
    LSoundSource kept = LSRCOpenWaveFile(folder.wave("Morning"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GetLength(), 22050);
    for (const auto& entry : std::filesystem::directory_iterator(folder.recordings()))
        EXPECT_EQ(entry.path().filename(), "Morning.wav") << "no side file left behind";
}

TEST_F(EngineTest, ChannelRulesAndStatusLines) {
    NewFile("a");
    NewFile("b");
    engine->StartRecord("a", 0, 36000000);
    engine->StartRecord("b", 2, 36000000);
    engine->StartRecord("a", 1, 36000000); // one channel records a file at a time
    EXPECT_EQ(engine->recorder(1).name, "");
    EXPECT_EQ(observer.record, "[rec] ab");
    EXPECT_EQ(observer.play, "");
    engine->StartRecord("c", 0, 0); // a duration of 0 does nothing
    EXPECT_EQ(engine->recorder(0).name, "a");

    engine->StopFileChannels("B");
    EXPECT_EQ(observer.record, "[rec] a");
    // A start on a busy channel stops what it recorded first.
    NewFile("m");
    engine->StartRecord("m", 0, 36000000);
    EXPECT_EQ(observer.record, "[rec] m");
    engine->CleanUp();
    EXPECT_EQ(observer.record, "");
}

TEST_F(EngineTest, PendingNameWhoseTemporaryFileWentAwayIsDropped) {
    NewFile("x", "autotrim=false\n");
    WriteWave(folder.wave("x"), 4410);
    engine->StartPlay("x", 0);
    engine->StartRecord("x", 0, 2000);
    ASSERT_TRUE(WaitRecorderClosed(0));
    ASSERT_EQ(engine->pendingRecordings(), Names{"x"});
    std::filesystem::remove(folder.recordings() + "TEMP_x.wav");
    engine->player(0).Stop();
    EXPECT_EQ(engine->pendingRecordings(), Names{});
    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("x"))->GetLength(), 4410);
}

TEST_F(EngineTest, AutomationCommandsRespectTheFilesRights) {
    NewFile("Allowed", "automatedplay=1\nautomatedrecord=1\n");
    NewFile("Denied");
    WriteWave(folder.wave("Allowed"), 44100);
    WriteWave(folder.wave("Denied"), 44100);
    StationFolder::Write(Ini(), "[settings]\nplaydevice=1\nrecorddevice=3\n");
    engine->ReadDefaultChannels();

    engine->OnAutomationCommand(kPlayStart, "Denied");
    engine->OnAutomationCommand(kPlayStart, "../Schedules/Allowed");
    engine->OnAutomationCommand(kPlayStart, "Missing");
    EXPECT_EQ(observer.play, "");
    engine->RefreshFiles("", 0);
    engine->OnAutomationCommand(kPlayStart, "allowed");
    EXPECT_EQ(engine->player(1).name, "Allowed") << "the collection's own spelling";
    engine->OnAutomationCommand(kPlayStart, "Allowed"); // already playing: nothing
    EXPECT_EQ(engine->player(0).name, "");

    engine->OnAutomationCommand(kRecordStart, "Allowed");
    EXPECT_EQ(engine->recorder(3).name, "Allowed");
    EXPECT_EQ(engine->recorder(3).maxLength, 144000000) << "[auto] maxrec's default";
    engine->StartRecord("Denied", 0, 36000000);
    engine->OnAutomationCommand(kRecordStop, "DENIED"); // stops need no rights
    EXPECT_EQ(engine->recorder(0).name, "");
    engine->OnAutomationCommand(kRecordStop, "Allowed");
    engine->OnAutomationCommand(kPlayStop, "Allowed");
    EXPECT_EQ(observer.record, "");
    EXPECT_EQ(observer.play, "");
}

TEST_F(EngineTest, OnlyTheDefaultRecordChannelIsMetered) {
    NewFile("a", "autotrim=false\n");
    NewFile("b", "autotrim=false\n");
    StationFolder::Write(Ini(), "[settings]\nrecorddevice=2\n");
    engine->ReadDefaultChannels();
    engine->StartRecord("a", 0, 2000);
    ASSERT_TRUE(WaitRecorderClosed(0));
    EXPECT_EQ(observer.recordLevelReports, 0);
    engine->StartRecord("b", 2, 2000);
    ASSERT_TRUE(WaitRecorderClosed(2));
    EXPECT_GT(observer.recordLevelReports, 0);
}

TEST_F(EngineTest, PlayersWakeTheWindowThreadWithLevelsOnlyWhileAViewShowsThem) {
    struct Headless : EngineObserver {
        bool ShowsPlayLevels() const override { return false; }
    } watcher;
    auto told = [&] {
        for (int c = 0; c < kChannelCount; ++c)
            if (engine->player(c).progressNews != engine->player(0).progressNews) return -1;
        return int(engine->player(0).progressNews.load());
    };
    EXPECT_EQ(told(), 1); // the fixture's view
    engine->RemoveObserver(&observer);
    EXPECT_EQ(told(), 0);
    engine->AddObserver(&watcher);
    EXPECT_EQ(told(), 0);
    engine->AddObserver(&observer);
    EXPECT_EQ(told(), 1);
    engine->RemoveObserver(&observer);
    engine->RemoveObserver(&watcher);
    EXPECT_EQ(told(), 0);
    // A station set up without a view (headless) starts so.
    Settings again;
    again.InitFromProgramPath(folder.root() + "/kelvo");
    auto headless = std::make_unique<Engine>(again);
    engine.reset();
    headless->SetUp();
    EXPECT_FALSE(headless->player(0).progressNews);
    headless->CleanUp();
}

TEST_F(EngineTest, ATemporaryRecordingLeftByAnEarlierRunGoesIntoPlaceWhenNewer) {
    engine.reset();
    NewFile("Left");
    NewFile("Stale");
    WriteWave(folder.wave("Left"), 4410);
    WriteWave(folder.recordings() + "TEMP_Stale.wav", 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteWave(folder.recordings() + "TEMP_Left.wav", 8820); // the later take
    WriteWave(folder.wave("Stale"), 2205);                  // newer than its temporary file
    engine = std::make_unique<Engine>(settings);
    engine->SetUp();
    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("Left"))->GetLength(), 8820);
    EXPECT_FALSE(std::filesystem::exists(folder.recordings() + "TEMP_Left.wav"));
    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("Stale"))->GetLength(), 2205) << "kept";
    EXPECT_TRUE(std::filesystem::exists(folder.recordings() + "TEMP_Stale.wav"));
}

TEST_F(EngineTest, ARecordingCutOffByACrashGetsAWholeHeaderAtStart) {
    engine.reset();
    NewFile("Cut");
    WriteWave(folder.wave("Cut"), 4410); // mono 16-bit: 2 bytes a frame
    std::ofstream(folder.wave("Cut"), std::ios::binary | std::ios::app)
        << std::string(2 * 1000, '\x01'); // written after the header's last refresh
    engine = std::make_unique<Engine>(settings);
    engine->SetUp();
    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("Cut"))->GetLength(), 5410);
}

namespace {

// The fixture's engine on a frozen virtual clock, with its scheduler driven step by step.
class EngineScheduleTest : public EngineTest {
protected:
    static LDateTime Clock(int h, int m, int s) {
        LDateTime v = 0;
        DateTimeFromFields(2026, 12, 18, h, m, s, v);
        return v;
    }
    void SetUp() override {
        platform::UseVirtualClock(Clock(10, 0, 0), /*frozen=*/true);
        EngineTest::SetUp();
    }
    // A new run of the station, as after a stop or a crash, with the clock at `at`.
    void Restart(LDateTime at) {
        engine.reset();
        platform::AdvanceVirtualClockMs((at - platform::LocalNow()) * 1000);
        engine = std::make_unique<Engine>(settings);
        engine->SetUp();
    }
    // Lets time pass second by second, stepping the scheduler at every one.
    void RunTo(LDateTime until) {
        while (platform::LocalNow() < until) {
            platform::AdvanceVirtualClockMs(1000);
            engine->SchedulerTick();
        }
    }
    static int64_t FramesOf(const std::string& path) {
        LSoundSource wave = LSRCOpenWaveFile(path);
        return wave ? wave->GetLength() : -1;
    }
};

} // namespace

// The last second the station acted on is kept beside the settings; a start soon after does
// not start its items again over the take they made, whether the run ended cleanly or not.
TEST_F(EngineScheduleTest, ARestartWithinTheMinuteDoesNotRecordTheTakeAgain) {
    NewFile("Take", "autotrim=false\n[sch0]\ntype=3\nchan=0\ndate=18/12/26-10:00:02\n"
                    "duration=0:00:00.300\n"
                    "[sch1]\ntype=3\nchan=1\ndate=18/12/26-10:00:40\nduration=0:00:00.300\n");
    NewFile("Late", "autotrim=false\n[sch0]\ntype=3\nchan=2\ndate=18/12/26-10:00:20\n"
                    "duration=0:00:00.300\n");
    engine->RefreshFiles("", 0);
    RunTo(Clock(10, 0, 3));
    ASSERT_EQ(engine->recorder(0).name, "Take");
    ASSERT_TRUE(WaitRecorderClosed(0));
    const int64_t take = FramesOf(folder.wave("Take"));
    ASSERT_GT(take, 0);
    EXPECT_EQ(StationFolder::Read(settings.LastSecondPath()),
              std::to_string(Clock(10, 0, 2)) + " 18/12/26-10:00:02 virtual\n");

    struct Case {
        LDateTime restart;
        bool lateRecords; // the item due while the station was down, within the minute
    };
    for (const Case& c : {Case{Clock(10, 0, 14), false}, Case{Clock(10, 0, 27), true}}) {
        SCOPED_TRACE(c.restart - Clock(10, 0, 0));
        Restart(c.restart);
        engine->SchedulerTick();
        EXPECT_EQ(engine->recorder(0).name, "") << "started again";
        EXPECT_EQ(engine->recorder(2).name, c.lateRecords ? "Late" : "");
        ASSERT_TRUE(WaitRecorderClosed(2));
        EXPECT_EQ(FramesOf(folder.wave("Take")), take);
    }
    // What the run after acts on moves the kept second on.
    RunTo(Clock(10, 0, 41));
    EXPECT_EQ(engine->recorder(1).name, "Take");
    EXPECT_EQ(StationFolder::Read(settings.LastSecondPath()),
              std::to_string(Clock(10, 0, 40)) + " 18/12/26-10:00:40 virtual\n");
}

// A recording that ends before any frame reached it never replaces the file's earlier take:
// when a later start in the same second takes its channel, and when a trimmed recording of a
// silent input is stopped.
TEST_F(EngineTest, ATakeWithoutFramesLeavesTheEarlierOneInPlace) {
    devices->SetInputFeed(3, InputFeed::Function([](int64_t, int) { return int16_t(0); }));
    for (const char* name : {"First", "Second", "Quiet", "Temp"}) {
        NewFile(name, std::string(name) == "Quiet" ? "" : "autotrim=false\n");
        WriteWave(folder.wave(name), 22050);
    }
    engine->StartRecord("First", 0, 100000);
    engine->StartRecord("Second", 0, 3000); // takes the channel before a frame came
    EXPECT_EQ(engine->recorder(0).name, "Second");
    engine->StartRecord("Quiet", 3, 100000);
    // A temporary recording with no frames leaves nothing to move into place either.
    engine->StartPlay("Temp", 1);
    engine->StartRecord("Temp", 2, 100000);
    ASSERT_TRUE(engine->recorder(2).temporary);
    engine->StopFileChannels("Temp");
    platform::PumpWindowThread(300);
    engine->StopFileChannels("Quiet");
    ASSERT_TRUE(WaitRecorderClosed(0));

    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("First"))->GetLength(), 22050);
    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("Quiet"))->GetLength(), 22050);
    EXPECT_EQ(LSRCOpenWaveFile(folder.wave("Temp"))->GetLength(), 22050);
    EXPECT_EQ(engine->pendingRecordings(), Names{});
    LSoundSource second = LSRCOpenWaveFile(folder.wave("Second"));
    ASSERT_TRUE(second);
    EXPECT_NEAR(double(second->GetLength()), 13230.0, 4410.0) << "a take with frames replaces";
    for (const auto& entry : std::filesystem::directory_iterator(folder.recordings()))
        EXPECT_EQ(entry.path().extension(), ".wav") << entry.path() << ": no side file left";
    EXPECT_FALSE(std::filesystem::exists(folder.recordings() + "TEMP_Temp.wav"));
}

// Every temporary recording that waits is moved into place once its file stops playing, not
// only the latest one.
TEST_F(EngineTest, EveryWaitingTemporaryRecordingGoesIntoPlace) {
    const Names names = {"Alpha", "Beta", "Gamma"};
    for (size_t i = 0; i < names.size(); ++i) {
        NewFile(names[i], "autotrim=false\n");
        WriteWave(folder.wave(names[i]), 44100);
        engine->StartPlay(names[i], int(i));
        engine->StartRecord(names[i], int(i), 2000);
        ASSERT_TRUE(engine->recorder(int(i)).temporary);
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(WaitRecorderClosed(i));
    EXPECT_EQ(engine->pendingRecordings(), names);
    engine->player(1).Stop();
    EXPECT_EQ(engine->pendingRecordings(), (Names{"Alpha", "Gamma"}));
    engine->player(2).Stop();
    engine->player(0).Stop();
    EXPECT_EQ(engine->pendingRecordings(), Names{});
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(std::filesystem::exists(folder.recordings() + "TEMP_" + name + ".wav"));
        EXPECT_NEAR(double(LSRCOpenWaveFile(folder.wave(name))->GetLength()), 8820.0, 4410.0)
            << "the new take";
    }
}

TEST_F(EngineTest, NothingPlantedWhereARecordingGoesIsWrittenThrough) {
    // Outside the station folder: what a planted link points at.
    StationFolder outside;
    const std::string victim = outside.root() + "/victim";
    const std::string nowhere = outside.root() + "/created";
    const std::string wave = folder.wave("Take");
    const std::string side = wave + ".part";
    const std::string temp = folder.recordings() + "TEMP_Take.wav";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool playing; // Take plays meanwhile, so the take goes to its temporary file
        bool records; // the recording still goes ahead (into a file of its own)
        const char* says;
    } cases[] = {
        {"a link as the side file, to a file",
         [&] { std::filesystem::create_symlink(victim, side); }, false, true, "symbolic link"},
        {"a link as the side file, to nothing",
         [&] { std::filesystem::create_symlink(nowhere, side); }, false, true, "symbolic link"},
        {"a link as the wave file", [&] { std::filesystem::create_symlink(victim, wave); }, false,
         false, "symbolic link"},
        {"a pipe as the wave file", [&] { mkfifo(wave.c_str(), 0600); }, false, false,
         "not a regular file"},
        {"a folder as the wave file", [&] { std::filesystem::create_directory(wave); }, false,
         false, "a folder"},
        {"a link as the temporary file", [&] { std::filesystem::create_symlink(victim, temp); },
         true, false, "symbolic link"},
    };
    for (const Case& c : cases) {
        StationFolder::Write(victim, "precious");
        NewFile("Take", "autotrim=false\n");
        if (c.playing) {
            WriteWave(wave, 441000);
            engine->StartPlay("Take", 0);
            ASSERT_EQ(engine->player(0).name, "Take") << c.name;
        }
        c.plant();
        testing::internal::CaptureStderr();
        engine->StartRecord("Take", 1, 2000);
        const bool started = engine->recorder(1).name == "Take";
        ASSERT_TRUE(WaitRecorderClosed(1)) << c.name;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, c.records) << c.name;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        EXPECT_TRUE(StationFolder::Read(victim) == "precious") << c.name << ": written through";
        EXPECT_FALSE(std::filesystem::exists(nowhere)) << c.name;
        if (c.records) {
            LSoundSource take = LSRCOpenWaveFile(wave);
            ASSERT_TRUE(take) << c.name;
            EXPECT_GT(take->GetLength(), 0) << c.name;
            EXPECT_FALSE(std::filesystem::is_symlink(side)) << c.name;
        }
        engine->StopFileChannels("Take");
        std::error_code ignored;
        for (const std::string& path : {wave, side, temp})
            std::filesystem::remove_all(path, ignored);
    }

    // Nor is a link by a recording's name repaired at start: its target is not the station's.
    engine.reset();
    WriteWave(victim, 4410);
    std::ofstream(victim, std::ios::binary | std::ios::app) << std::string(2 * 1000, '\x01');
    const std::string before = StationFolder::Read(victim);
    std::filesystem::create_symlink(victim, wave);
    std::filesystem::create_symlink(victim, temp);
    engine = std::make_unique<Engine>(settings);
    engine->SetUp();
    EXPECT_TRUE(StationFolder::Read(victim) == before) << "the link's target was rewritten";
    EXPECT_TRUE(std::filesystem::is_symlink(wave));
    EXPECT_TRUE(std::filesystem::is_symlink(temp));
}

// A burst: forty starts due in one second on the four channels of each kind. Each channel
// ends with the last start made on it (in table order), and the takes of the recordings
// replaced at once survive.
TEST_F(EngineScheduleTest, ABurstOfStartsEndsWithTheLastOnEachChannel) {
    for (int k = 0; k < 40; ++k) {
        const std::string name = "Burst" + std::to_string(k);
        const int chan = (k / 2) % 4;
        const bool play = k % 2 == 0;
        WriteWave(folder.wave(name), 22050);
        NewFile(name, std::string("autotrim=false\n[sch0]\n") +
                          (play ? "type=1\n" : "type=3\nduration=0:00:00.300\n") +
                          "chan=" + std::to_string(chan) + "\ndate=18/12/26-10:00:02\n");
    }
    engine->RefreshFiles("", 0);
    std::string last[2][4];
    const DueItemTable& table = engine->dueItems();
    ASSERT_EQ(table.count(), 40);
    for (int i = 0; i < table.count(); ++i)
        last[table[i].type == kPlayOnce ? 0 : 1][table[i].channel] = table[i].name;
    RunTo(Clock(10, 0, 2));
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(engine->player(c).name, last[0][c]) << c;
        EXPECT_EQ(engine->recorder(c).name, last[1][c]) << c;
    }
    for (int c = 0; c < 4; ++c)
        ASSERT_TRUE(WaitRecorderClosed(c));
    for (int k = 1; k < 40; k += 2) {
        const std::string name = "Burst" + std::to_string(k);
        const bool lastOne = name == last[1][(k / 2) % 4];
        EXPECT_EQ(FramesOf(folder.wave(name)) == 22050, !lastOne) << name;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.recordings()))
        EXPECT_EQ(entry.path().extension(), ".wav") << entry.path();
}

// The clock stepped an hour ahead: the skipped seconds run at once, and a delete among them,
// which rebuilds the table, leaves the later skipped items in it.
TEST_F(EngineScheduleTest, AStepAheadRunsTheSkippedItemsAcrossADelete) {
    WriteWave(folder.wave("Gone"), 4410);
    WriteWave(folder.wave("Jingle"), 441000);
    NewFile("Gone", "[sch0]\ntype=5\ndate=18/12/26-10:30:00\n");
    NewFile("Jingle", "[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:40:00\n"
                      "[sch1]\ntype=1\nchan=1\ndate=18/12/26-11:00:00\n");
    engine->RefreshFiles("", 0);
    RunTo(Clock(10, 20, 1));
    platform::StepVirtualClockMs(3600 * 1000);
    engine->SchedulerTick();
    EXPECT_FALSE(std::filesystem::exists(folder.schedule("Gone")));
    EXPECT_EQ(engine->player(0).name, "Jingle");
    EXPECT_EQ(engine->player(1).name, "Jingle");
    EXPECT_EQ(engine->schedulerState().lastSecond, Clock(11, 20, 1));
}

// The step of the second before a play opens the play's device for the file's format and
// keeps it unplayed, and the play starts on that device: one open for both. Nothing but the
// file reaches the device, a busy channel keeps its own device, and a device readied for an
// item that went away is closed by the next step.
TEST_F(EngineScheduleTest, ThePlaysOfTheNextSecondFindTheirDevicesReadied) {
    constexpr int kFrames = 8820; // two of the player's blocks
    WriteWave(folder.wave("Song"), kFrames);
    WriteWave(folder.wave("Gone"), kFrames);
    WriteWave(folder.wave("Long"), 10 * kFrames);
    NewFile("Song", "[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:05\n");
    NewFile("Gone", "[sch0]\ntype=1\nchan=1\ndate=18/12/26-10:00:08\n");
    NewFile("Long", "[sch0]\ntype=1\nchan=2\ndate=18/12/26-10:00:02\n"
                    "[sch1]\ntype=1\nchan=2\ndate=18/12/26-10:00:03\n");
    engine->RefreshFiles("", 0);

    RunTo(Clock(10, 0, 3));
    EXPECT_EQ(devices->OutputOpens(0), 0) << "readied more than a second ahead";
    EXPECT_EQ(engine->player(2).name, "Long");
    // Readied before the first play, which took that device, not before the second (the
    // first one still played): the second opens its own.
    EXPECT_EQ(devices->OutputOpens(2), 2);
    RunTo(Clock(10, 0, 4));
    EXPECT_EQ(devices->OutputOpens(0), 1);
    EXPECT_TRUE(devices->OutputOpen(0));
    EXPECT_EQ(devices->LastFormat(0).rate, 44100);
    EXPECT_EQ(devices->PlayedFrames(0), 0);

    RunTo(Clock(10, 0, 5));
    ASSERT_EQ(engine->player(0).name, "Song");
    EXPECT_EQ(devices->OutputOpens(0), 1) << "the play opened the device again";
    ASSERT_TRUE(platform::PumpUntil([&] {
        devices->StepOutput(0, 1);
        return engine->player(0).name.empty();
    }));
    const std::vector<int16_t> played = devices->Played(0);
    ASSERT_EQ(played.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(played[size_t(i)], 8000 * (i % 100 < 50 ? 1 : -1)) << "frame " << i;

    RunTo(Clock(10, 0, 7));
    EXPECT_EQ(devices->OutputOpens(1), 1);
    NewFile("Gone", "[sch0]\ntype=-1\n"); // retired before its second
    engine->RefreshFiles("", 0);
    RunTo(Clock(10, 0, 9));
    EXPECT_EQ(engine->player(1).name, "");
    EXPECT_EQ(devices->OutputOpens(1), 1);
    EXPECT_FALSE(devices->OutputOpen(1));
    EXPECT_EQ(devices->PlayedFrames(1), 0);
}

// The file a play's readiness opened a second ahead is played only while it is still the file
// its name leads to: one rewritten or replaced in between plays as it is at the start.
TEST_F(EngineScheduleTest, AFileChangedAfterItsPlayWasReadiedPlaysAsItIsAtTheStart) {
    constexpr int kFrames = 8820;
    const std::string wave = folder.wave("Song");
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"unchanged", [] {}},
        {"rewritten in place", [&] { WriteWave(wave, kFrames / 2); }},
        {"replaced by a rename",
         [&] {
             WriteWave(wave + ".new", kFrames / 2);
             ASSERT_EQ(std::rename((wave + ".new").c_str(), wave.c_str()), 0);
         }},
    };
    int second = 1;
    for (const auto& [what, change] : changes) {
        WriteWave(wave, kFrames);
        second += 2;
        NewFile("Song",
                "[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:0" + std::to_string(second) + "\n");
        engine->RefreshFiles("", 0);
        RunTo(Clock(10, 0, second - 1));
        ASSERT_TRUE(devices->OutputOpen(0)) << what << ": readied";
        devices->ClearPlayed(0);
        change();
        RunTo(Clock(10, 0, second));
        ASSERT_EQ(engine->player(0).name, "Song") << what;
        ASSERT_TRUE(platform::PumpUntil([&] {
            devices->StepOutput(0, 1);
            return engine->player(0).name.empty();
        })) << what;
        EXPECT_EQ(devices->Played(0).size(), size_t(*what == 'u' ? kFrames : kFrames / 2)) << what;
    }
}

// A little before a second, a play due then starts with its first frame placed at the second:
// ahead of the file the device gets as many silent frames as the time left less the delay it
// says it has, and the step of the second takes the start as its own. A change before the
// second (here a rebuild without the item) calls the start off with nothing but silence at
// the device, and the step then does what it would have done.
TEST_F(EngineScheduleTest, APlayStartedAheadOfItsSecondIsHeardFromTheSecondOn) {
    constexpr int kFrames = 8820;
    constexpr int kAheadMs = 40;
    constexpr int kDelay = 441; // frames the first device says a written frame waits
    WriteWave(folder.wave("Song"), kFrames);
    WriteWave(folder.wave("Gone"), kFrames);
    NewFile("Song", "[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:05\n");
    NewFile("Gone", "[sch0]\ntype=1\nchan=1\ndate=18/12/26-10:00:05\n");
    engine->RefreshFiles("", 0);
    devices->SetOutputDelay(0, kDelay);
    RunTo(Clock(10, 0, 4));
    engine->TimedStartTick();
    EXPECT_EQ(engine->player(0).StateFlags(), 0) << "started a second ahead";

    platform::AdvanceVirtualClockMs(1000 - kAheadMs);
    engine->TimedStartTick();
    for (int c : {0, 1}) {
        EXPECT_NE(engine->player(c).StateFlags(), 0) << c;
        EXPECT_EQ(engine->player(c).name, "") << c << ": the step's to take";
        ASSERT_EQ(devices->StepOutput(c, 1), 1) << c << ": the silence ahead";
    }
    NewFile("Gone", "[sch0]\ntype=-1\n"); // retired before its second
    engine->RefreshFiles("", 0);
    EXPECT_EQ(engine->player(1).StateFlags(), 0);

    platform::AdvanceVirtualClockMs(kAheadMs + 1);
    engine->SchedulerTick();
    ASSERT_EQ(engine->player(0).name, "Song");
    EXPECT_EQ(engine->player(1).name, "");
    EXPECT_EQ(devices->OutputOpens(0), 1) << "readied, then started ahead on it; not again";
    ASSERT_TRUE(platform::PumpUntil([&] {
        devices->StepOutput(0, 1);
        return engine->player(0).name.empty();
    }));
    const size_t silent = size_t(kAheadMs * 44100 / 1000 - kDelay);
    const std::vector<int16_t> played = devices->Played(0);
    ASSERT_EQ(played.size(), silent + kFrames);
    for (size_t i = 0; i < played.size(); ++i) {
        const int16_t want = i < silent ? 0 : int16_t(8000 * ((i - silent) % 100 < 50 ? 1 : -1));
        ASSERT_EQ(played[i], want) << "frame " << i;
    }
    EXPECT_EQ(devices->StepOutput(1, 10), 0);
    const std::vector<int16_t> calledOff = devices->Played(1);
    EXPECT_EQ(calledOff.size(), size_t(kAheadMs * 44100 / 1000));
    EXPECT_TRUE(std::all_of(calledOff.begin(), calledOff.end(), [](int16_t v) { return v == 0; }));
}

// The start ahead of a second comes as long before it as the play's device asks: a device
// that takes a long period at a time (ALSA's jack plugin at a long JACK period) needs silence
// ahead beyond that period and a period more to tell where it stands, one that takes a few
// frames at a time the least lead. Of two plays in the second the slower device sets it; a
// device that asks for more than the bound gets the bound. A tick before the lead starts
// nothing; one at the lead starts the play at the second.
TEST_F(EngineScheduleTest, APlayStartsAheadOfItsSecondAsLongAsItsDeviceAsks) {
    constexpr int kFrames = 8820;
    WriteWave(folder.wave("Song"), kFrames);
    WriteWave(folder.wave("Other"), kFrames);
    struct Case {
        int period0, period1; // frames the devices of channels 0 and 1 take at once (44.1 kHz)
        int leastMs, mostMs;  // the lead chosen
    };
    const Case cases[] = {
        {0, -1, Engine::kTimedLeadMs, Engine::kTimedLeadMs + 2}, // a frame at a time
        {1024, -1, 60 + 2 * 1024 * 1000 / 44100, 60 + 2 * 1024 * 1000 / 44100 + 3},
        {2048, -1, 60 + 2 * 2048 * 1000 / 44100, 60 + 2 * 2048 * 1000 / 44100 + 3},
        {256, 2048, 60 + 2 * 2048 * 1000 / 44100, 60 + 2 * 2048 * 1000 / 44100 + 3},
        {44100, -1, Engine::kTimedMostLeadMs, Engine::kTimedMostLeadMs}, // a second: bounded
    };
    int second = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE("periods " + std::to_string(c.period0) + " " + std::to_string(c.period1));
        devices->SetOutputPeriod(0, c.period0);
        devices->SetOutputPeriod(1, std::max(0, c.period1));
        const std::string at = "date=18/12/26-10:00:" + std::to_string(second) + "\n";
        NewFile("Song", "[sch0]\ntype=1\nchan=0\n" + at);
        NewFile("Other", c.period1 < 0 ? "[sch0]\ntype=-1\n" : "[sch0]\ntype=1\nchan=1\n" + at);
        engine->RefreshFiles("", 0);
        RunTo(Clock(10, 0, second - 1));
        const int lead = engine->TimedLeadMs();
        EXPECT_GE(lead, c.leastMs);
        EXPECT_LE(lead, c.mostMs);

        platform::AdvanceVirtualClockMs(1000 - lead - 5);
        engine->TimedStartTick();
        EXPECT_EQ(engine->player(0).StateFlags(), 0) << "started before its lead";
        platform::AdvanceVirtualClockMs(5);
        engine->TimedStartTick();
        EXPECT_NE(engine->player(0).StateFlags(), 0) << "not started at its lead";
        EXPECT_EQ(engine->player(0).TimedStartAt(), Clock(10, 0, second) * 1000);
        if (c.period1 >= 0) {
            EXPECT_NE(engine->player(1).StateFlags(), 0);
        }

        platform::AdvanceVirtualClockMs(lead + 1);
        engine->SchedulerTick();
        ASSERT_EQ(engine->player(0).name, "Song");
        for (int ch : {0, 1})
            ASSERT_TRUE(platform::PumpUntil([&] {
                devices->StepOutput(ch, 1);
                return engine->player(ch).name.empty();
            }));
        second += 3;
    }
}
