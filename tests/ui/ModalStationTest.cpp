// A modal dialog runs a nested loop of the window thread: the scheduler goes on meanwhile and
// a scheduled play starts while the dialog is up.
#include "config/Settings.h"
#include "engine/Engine.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"
#include "ui/PopupDialogBox.h"
#include "ui/TextEditDlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

using namespace ui;
using platform::audio::Pace;
using platform::audio::VirtualDevices;

namespace {

// Plays a scheduled item while a modal dialog keeps the test's own call blocked, once with a
// QMessageBox (parameter true) and once with the program's popup dialog (false). SetUp writes a
// schedule due two seconds after the clock's start. The timers then do their work inside the
// dialog's nested loop: one moves the clock, one closes the dialog when player 0 starts, and one
// ends the wait if it never does.
class ModalStation : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvora-ui-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directories(root_ + "/Schedules");
        std::filesystem::create_directories(root_ + "/Recordings");
        devices_ = &VirtualDevices::Install();
        for (int i = 0; i < 4; ++i) {
            devices_->AddOutput("out" + std::to_string(i), Pace::RealTime);
            devices_->AddInput("in" + std::to_string(i));
        }
        std::tm start{};
        start.tm_year = 126; // 18/12/26 10:00:00
        start.tm_mon = 11;
        start.tm_mday = 18;
        start.tm_hour = 10;
        platform::UseVirtualClock(timegm(&start), /*frozen=*/true);
        LSoundSink sink = LSNKCreatePCMFile(root_ + "/Recordings/News.wav", 44100, 1, 16, 0);
        std::vector<int32_t> block(44100, 1000 << 4);
        sink->Write(block.data(), int(block.size()));
        // Lets go of the handle here, before the engine is set up, and not at the end of SetUp.
        sink = LSoundSink();
        std::ofstream(root_ + "/Schedules/News.ksf")
            << "[file]\n[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:02\n";
        settings_.InitFromProgramPath(root_ + "/kelvo");
    }
    void TearDown() override {
        // The engine is local to the test and already gone by now, so it does not outlive its
        // devices.
        VirtualDevices::Uninstall();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string root_;
    VirtualDevices* devices_ = nullptr;
    Settings settings_;
};

TEST_P(ModalStation, AScheduledPlayStartsWhileADialogIsUp) {
    const bool messageBox = GetParam();
    Engine engine(settings_);
    engine.SetUp();
    bool playedWhileOpen = false;
    // The clock moves a second every 100 ms while the dialog is up; the check closes the
    // dialog once the play has started.
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [] { platform::AdvanceVirtualClockMs(1000); });
    QTimer check;
    std::string text = "unchanged";
    LTextEditDlg dlg(text, "Rename File");
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (engine.player(0).StateFlags() == 0) return;
        playedWhileOpen = true;
        // The message box is closed as a window; the popup dialog gets the cancel command through
        // its own procedure, and only while it has a window.
        if (QWidget* modal = QApplication::activeModalWidget(); modal && messageBox)
            modal->close();
        else if (dlg.window())
            DialogProc(dlg.window(), msg::command, CommandParam(idCancel, 0), 0);
    });
    // Fires once a loop runs, so the clock does not move before the dialog's loop is entered.
    QTimer::singleShot(0, [&] {
        clock.start(100);
        check.start(20);
    });
    // Gives up after 20 s of the dialog being up.
    QTimer::singleShot(20000, [&] {
        // Closing the dialog here leaves playedWhileOpen false, so the test fails instead of
        // hanging.
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    if (messageBox)
        QMessageBox::question(nullptr, "Confirm Stop",
                              "Do you want Kelvora to continue running in the background?");
    else
        EXPECT_EQ(dlg.Run(), idCancel);
    clock.stop();
    check.stop();
    EXPECT_TRUE(playedWhileOpen);
    // Cancelled, the dialog must leave the caller's string alone.
    EXPECT_EQ(text, "unchanged");
    engine.CleanUp();
}

INSTANTIATE_TEST_SUITE_P(Both, ModalStation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The returned name ends the test's full name, as in
                             // Both/ModalStation.AScheduledPlayStartsWhileADialogIsUp/PopupDialog.
                             return info.param ? "MessageBox" : "PopupDialog";
                         });

} // namespace
