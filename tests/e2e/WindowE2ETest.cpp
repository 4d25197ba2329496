// The station with its window on a desktop, worked from outside as an operator would: an X
// server (Xvfb) with a window manager (openbox) and a notification area (trayer), keys sent
// with xdotool. A play started by F9 reaches the sound device; closing with Yes hides the
// window into the notification area while the station goes on; a later start brings it back;
// No ends the station. Skipped where those programs are missing.
#include "Desktop.h"
#include "MonoWave.h"
#include "StationRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/wait.h>

namespace {

bool HasSound(const std::string& raw) {
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        if (raw[i] != 0 || raw[i + 1] != 0) return true;
    return false;
}

class WindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* missing = MissingDesktopProgram()) GTEST_SKIP() << missing << " is missing";
        desktop_ = std::make_unique<Desktop>();
        if (!desktop_->ok()) GTEST_SKIP() << "Xvfb did not start";
        station_.SetEnv("DISPLAY", desktop_->display());
        station_.SetEnv("QT_QPA_PLATFORM", "xcb");
        station_.SetEnv("KELVORA_CLOCK", "18/12/26-10:00:00");
        station_.Write("settings.ini", "[settings]\nplaydevice=0\nrecorddevice=1\n");
        station_.Write("Schedules/News.ksf", "[file]\n");
        std::vector<int16_t> tone(44100 * 3);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440.0 * double(i) / 44100)));
        WriteWave(station_.Path("Recordings/News.wav"), tone, 44100);
    }
    std::string WaitVisible(bool visible) {
        std::string id;
        StationRunner::WaitFor(
            [&] {
                id = desktop_->VisibleStation();
                return id.empty() != visible;
            },
            15000);
        return id;
    }

    StationRunner station_;
    std::unique_ptr<Desktop> desktop_;
};

TEST_F(WindowE2E, PlayByKeyHideToTheNotificationAreaComeBackAndExit) {
    ASSERT_GT(station_.Start(), 0);
    // The splash window comes first, for 7 s.
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return !desktop_->X("xdotool search --name '^Kelvora splash$'").empty();
    })) << station_.Read("stderr.txt");
    std::string window = WaitVisible(true);
    ASSERT_FALSE(window.empty()) << station_.Read("stderr.txt");

    // F9 plays the selected file (the first) on the default play device, then opens Play
    // Control; Esc closes the panel again.
    desktop_->Keys(window, "F9");
    ASSERT_TRUE(StationRunner::WaitFor([&] { return HasSound(station_.Read("out0.raw")); }))
        << station_.Read("stderr.txt");
    StationRunner::WaitFor([&] { return desktop_->VisibleStation() != window; }, 3000);
    desktop_->X("xdotool key --clearmodifiers Escape");

    // Closing asks; Yes hides the window into the notification area and the station goes on.
    ASSERT_TRUE(StationRunner::WaitFor([&] { return desktop_->VisibleStation() == window; }));
    desktop_->Keys(window, "alt+F4");
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return !desktop_->X("xdotool search --onlyvisible --name '^Confirm Stop$'").empty();
    })) << "no close question";
    desktop_->X("xdotool key --clearmodifiers y");
    EXPECT_TRUE(WaitVisible(false).empty());
    // Hidden, not minimised: the notification area is there to bring it back.
    EXPECT_EQ(desktop_->X("xprop -id " + window + " WM_STATE").find("Iconic"), std::string::npos);
    EXPECT_TRUE(station_.Alive());

    // A later start brings it forward and ends by itself.
    const pid_t later = station_.StartAnother();
    EXPECT_EQ(StationRunner::WaitExit(later, 15000), 0);
    window = WaitVisible(true);
    ASSERT_FALSE(window.empty()) << "a later start did not bring the window back";

    // No ends the station.
    desktop_->Keys(window, "alt+F4");
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return !desktop_->X("xdotool search --onlyvisible --name '^Confirm Stop$'").empty();
    }));
    desktop_->X("xdotool key --clearmodifiers n");
    EXPECT_EQ(StationRunner::WaitExit(station_.pid(), 15000), 0) << station_.Read("stderr.txt");
    EXPECT_NE(station_.Read("journal.log").find("closed by the operator"), std::string::npos)
        << station_.Read("journal.log");
}

TEST_F(WindowE2E, StartedAtLogOnItStaysHiddenAndATermSignalClosesWithoutAsking) {
    ASSERT_GT(station_.Start({"/logon"}), 0);
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return station_.Read("journal.log").find("schedules-loaded") != std::string::npos;
    })) << station_.Read("stderr.txt");
    // Its icon is in the notification area, its window nowhere on the screen.
    ASSERT_TRUE(StationRunner::WaitFor(
        [&] { return !desktop_->X("xdotool search --name '^Kelvora$'").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(desktop_->VisibleStation().empty());
    EXPECT_EQ(station_.SignalAndWaitFor(SIGTERM, 15000), 0);
}

TEST_F(WindowE2E, WhenTheDisplayGoesAwayTheRecordingIsFinishedWithAnExactHeader) {
    std::vector<int16_t> tone(44100 * 30);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440.0 * double(i) / 44100)));
    WriteWave(station_.Path("tone.wav"), tone, 44100);
    station_.SetEnv("KELVORA_AUDIO", "virtual");
    station_.SetEnv("KELVORA_AUDIO_INPUT", station_.Path("tone.wav"));
    station_.Write("settings.ini", "[settings]\nrecorddevice=0\nsamplerate=44100\nstereo=false\n");
    station_.Write("Schedules/Take.ksf", "[file]\n[sch0]\ntype=3\nchan=0\n"
                                         "date=18/12/26-10:00:01\nduration= 0:01:00.000\n");
    ASSERT_GT(station_.Start(), 0);
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return station_.Read("journal.log").find("record-started") != std::string::npos;
    })) << station_.Read("stderr.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    desktop_->EndServer();
    EXPECT_NE(StationRunner::WaitExit(station_.pid(), 15000), -4);
    const std::string journal = station_.Read("journal.log");
    EXPECT_NE(journal.find("record-ended file=\"Take\""), std::string::npos) << journal;
    EXPECT_NE(journal.find("the display went away"), std::string::npos) << journal;
    const std::string wave = station_.Read("Recordings/Take.wav");
    ASSERT_GE(wave.size(), 46u + 44100);
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, wave.data() + 4, 4);
    std::memcpy(&data, wave.data() + 42, 4);
    EXPECT_EQ(data, wave.size() - 46);
    EXPECT_EQ(riff, data + 38);
}

} // namespace
