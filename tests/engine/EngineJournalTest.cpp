// What the engine tells the journal: every start, end, failure and refusal of its channels,
// with the reason an operator needs, on virtual devices.
#include "engine/Engine.h"

#include "StationFolder.h"
#include "config/Settings.h"
#include "engine/Journal.h"
#include "engine/SerialAutomation.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using platform::audio::InputFeed;
using platform::audio::Pace;
using platform::audio::VirtualDevices;

namespace {

// One constant level in mono, so frames and samples are the same number. The sink is released on
// return, which finishes the file before the engine opens it.
void WriteWave(const std::string& path, int frames) {
    LSoundSink sink = LSNKCreatePCMFile(path, 8000, 1, 16, 0);
    std::vector<int32_t> block(size_t(frames), 8000 << 4);
    sink->Write(block.data(), frames);
}

// A square wave: frames 0 to 9 at 9000, 10 to 19 at -9000, and so on. That is about -11 dB of full
// scale, far above the -60 dB under which a take is reported as silent.
InputFeed Loud() {
    return InputFeed::Function(
        [](int64_t frame, int) { return int16_t(frame % 20 < 10 ? 9000 : -9000); });
}

class EngineJournalTest : public ::testing::Test {
protected:
    // The order counts: the devices must be installed and the journal open before the engine is
    // set up, so that it finds two of each kind and can write from its first event on.
    void SetUp() override {
        platform::EnsureCoreApplication();
        devices = &VirtualDevices::Install();
        // Two of each kind: channels 2 and 3 have no device.
        for (int i = 0; i < 2; ++i) {
            devices->AddOutput("out" + std::to_string(i), Pace::RealTime);
            // Input 0 gets an empty feed and is silent, input 1 is loud. Inputs run fast to keep
            // recordings short, while outputs keep real time, so a play lasts as long as its file.
            devices->AddInput("in" + std::to_string(i), i == 0 ? InputFeed() : Loud(), Pace::Fast);
        }
        settings.InitFromProgramPath(folder.root() + "/kelvo");
        ASSERT_TRUE(TheJournal().Open(folder.root() + "/journal.log", false));
        engine = std::make_unique<Engine>(settings);
        engine->SetUp();
    }
    // The engine goes first, while the journal and the devices it works with are still there.
    void TearDown() override {
        engine.reset();
        TheJournal().Close();
        VirtualDevices::Uninstall();
    }
    void NewFile(const std::string& name, const std::string& fileSection = "") {
        StationFolder::Write(folder.schedule(name), "[file]\n" + fileSection);
    }
    // Every line written since the fixture began, parsed.
    std::vector<JournalLine> Lines() {
        // Without the flush, lines just written might not be in the file yet.
        TheJournal().Flush();
        std::vector<JournalLine> out;
        for (const std::string& line : ReadJournalTail(folder.root() + "/journal.log", 10000))
            if (auto parsed = ParseJournalLine(line)) out.push_back(*parsed);
        return out;
    }
    // The outcome of the last line of that kind for that file; "(none)" when there is none.
    std::string Outcome(const std::string& kind, const std::string& file) {
        std::string found = "(none)";
        // The loop runs on after a match, so a later line replaces an earlier one; tests that use
        // the same file twice rely on this.
        for (const JournalLine& l : Lines())
            if (l.event.kind == kind && l.event.file == file) found = l.event.outcome;
        return found;
    }
    // A channel with an empty name is free. Events are pumped while waiting, since plays and
    // recordings need them to come to their end.
    bool WaitIdle() {
        return platform::PumpUntil([&] {
            for (int c = 0; c < kChannelCount; ++c)
                if (!engine->player(c).name.empty() || !engine->recorder(c).name.empty())
                    return false;
            return true;
        });
    }

    StationFolder folder;
    Settings settings;
    VirtualDevices* devices = nullptr;
    std::unique_ptr<Engine> engine;
};

} // namespace

TEST_F(EngineJournalTest, PlaysSayHowTheyStartedAndEnded) {
    NewFile("News");
    NewFile("Gone");
    NewFile("Junk");
    WriteWave(folder.wave("News"), 4000);
    StationFolder::Write(folder.wave("Junk"), "not a wave file at all");
    engine->RefreshFiles();

    // The cases run in order and build on each other: the second waits for the end of the play
    // that the first began.
    struct Case {
        std::function<void()> act;
        const char* kind;
        const char* file;
        const char* outcome; // a part of it
    };
    const Case cases[] = {
        {[&] { engine->StartPlay("News", 0); }, "play-started", "News",
         "rate=8000 channels=1 frames=4000"},
        {[&] { WaitIdle(); }, "play-ended", "News", "frames=4000 end of file"},
        {[&] { engine->StartPlay("Gone", 0); }, "play-failed", "Gone", "no wave file"},
        {[&] { engine->StartPlay("Junk", 1); }, "play-failed", "Junk",
         "is no wave file this station can play"},
        {[&] { engine->StartPlay("News", 3); }, "play-failed", "News",
         "no play device 3 (2 found)"},
        {[&] {
             // Channel 3 above is valid but has no device, so that play failed. 7 is no channel at
             // all, so this one is refused. The -1 asks for the default channel, which has to be
             // read again after the settings file changes.
             StationFolder::Write(settings.settingsFile.path(), "[settings]\nplaydevice=7\n");
             engine->ReadDefaultChannels();
             engine->StartPlay("News", -1);
         },
         "play-refused", "News", "the default play channel 7 is not 0...3"},
    };
    for (const Case& c : cases) {
        c.act();
        EXPECT_NE(Outcome(c.kind, c.file).find(c.outcome), std::string::npos)
            << c.kind << " " << c.file << ": " << Outcome(c.kind, c.file);
    }
}

TEST_F(EngineJournalTest, RecordingsSayWhatTheyKeptAndWarnOfSilenceAndFailures) {
    // Trimming is off, so the silence stays in the take.
    NewFile("Quiet", "autotrim=false\n");
    NewFile("Loud");
    engine->RefreshFiles();

    // Channel 0's input is silent: the take is whole but empty of sound, and the journal says so.
    engine->StartRecord("Quiet", 0, 3000);
    // Read without waiting: the line is written before StartRecord returns.
    EXPECT_NE(Outcome("record-started", "Quiet").find("target=" + folder.wave("Quiet")),
              std::string::npos);
    ASSERT_TRUE(WaitIdle());
    EXPECT_NE(Outcome("record-ended", "Quiet").find("duration reached"), std::string::npos)
        << Outcome("record-ended", "Quiet");
    // The warning is a line of its own; the recording itself still ends in the normal way.
    EXPECT_NE(Outcome("silent", "Quiet").find("never rose above -60dB"), std::string::npos);

    engine->StartRecord("Loud", 1, 3000);
    ASSERT_TRUE(WaitIdle());
    const std::string ended = Outcome("record-ended", "Loud");
    EXPECT_NE(ended.find("duration reached"), std::string::npos) << ended;
    // A take with sound must give a figure for its peak, not the dashes.
    EXPECT_EQ(ended.find("peak=--dB"), std::string::npos) << ended;
    EXPECT_EQ(Outcome("silent", "Loud"), "(none)");

    engine->StartRecord("Loud", 3, 3000);
    EXPECT_NE(Outcome("record-failed", "Loud").find("no record device 3 (2 found)"),
              std::string::npos);
    // Channel 1 has a working device, so the duration is the only ground for refusing.
    engine->StartRecord("Loud", 1, 0);
    EXPECT_NE(Outcome("record-refused", "Loud").find("duration is 0"), std::string::npos);

    // Comes last, as the folder is not made again.
    std::filesystem::remove_all(folder.recordings());
    engine->StartRecord("Loud", 1, 3000);
    EXPECT_NE(Outcome("record-failed", "Loud").find("is missing"), std::string::npos)
        << Outcome("record-failed", "Loud");
}

TEST_F(EngineJournalTest, AutomationCommandsAreAcceptedOrRefusedWithTheReason) {
    NewFile("Open", "automatedplay=1\n");
    NewFile("Closed");
    // 80000 frames at 8000 a second play for ten seconds, so the file is still playing when the
    // second start and the stop arrive.
    WriteWave(folder.wave("Open"), 80000);
    engine->RefreshFiles();
    struct Case {
        int code;
        const char* line;
        const char* kind;
        const char* file;
        const char* outcome;
    };
    // Order matters here too: the first stop is refused because nothing plays yet, and the second
    // start because the one before it was accepted. "open" finds "Open", and the journal uses the
    // collection's spelling. A file without an automatedplay line is closed to automation. A stop
    // that works shows up as the end of the play.
    const Case cases[] = {
        {kPlayStart, "Nowhere", "automation-refused", "Nowhere", "no such file in the collection"},
        {kPlayStart, "Closed", "automation-refused", "Closed", "does not allow automated play"},
        {kPlayStop, "Open", "automation-refused", "Open", "not playing"},
        {kPlayStart, "open", "automation", "Open", "play start accepted"},
        {kPlayStart, "Open", "automation-refused", "Open", "already playing"},
        {kPlayStop, "Open", "play-ended", "Open", "stopped by automation"},
    };
    for (const Case& c : cases) {
        engine->OnAutomationCommand(c.code, c.line);
        EXPECT_NE(Outcome(c.kind, c.file).find(c.outcome), std::string::npos)
            << c.line << ": " << Outcome(c.kind, c.file);
    }
}

TEST_F(EngineJournalTest, TheLatestEventTakesATurnBetweenBannerLines) {
    struct Banner : EngineObserver {
        std::vector<std::string> shown;
        void BannerChanged(const std::string& text) override { shown.push_back(text); }
    } banner;
    engine->AddObserver(&banner);
    // Drops whatever adding the observer may have brought, so that only the four ticks below are
    // counted.
    banner.shown.clear();
    TheJournal().Write("play-failed", "News", 0, 0, "no wave file");
    engine->BannerTick(); // the event
    engine->BannerTick(); // a banner line
    engine->BannerTick(); // nothing new: the next banner line
    TheJournal().Write("play-started", "News", 0, 0, "rate=8000");
    engine->BannerTick();
    // The banner is a local and the engine lives until TearDown, so it must not keep the pointer.
    engine->RemoveObserver(&banner);
    ASSERT_EQ(banner.shown.size(), 4u);
    EXPECT_NE(banner.shown[0].find("play-failed News: no wave file"), std::string::npos)
        << banner.shown[0];
    EXPECT_EQ(banner.shown[1], Engine::BannerLines()[0]);
    EXPECT_EQ(banner.shown[2], Engine::BannerLines()[1]);
    EXPECT_NE(banner.shown[3].find("play-started News: rate=8000"), std::string::npos);
}
