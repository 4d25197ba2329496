// The main frame's life in the background: the close question and its three answers, quit
// requests that close without it, the icon's menu, later starts bringing the frame forward or
// sending it back, and the menu bar's enabling rule.
#include "app/MainFrame.h"

#include "config/Settings.h"
#include "engine/Engine.h"
#include "platform/audio/VirtualDevices.h"
#include "ui/LogoWin.h"
#include "ui/MainDialog.h"
#include "ui/MainMenus.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

using platform::audio::Pace;
using platform::audio::VirtualDevices;

namespace {

// The close question's answers, and what became of the frame after each.
struct CloseCase {
    const char* name;
    QMessageBox::StandardButton answer;
    bool finished;
    bool shown; // still on the screen (neither hidden nor minimised)
};
// Lets googletest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const CloseCase& c) {
    return out << c.name;
}

// Gives each test a folder of its own under /tmp, virtual devices and settings that point into
// that folder. Open then builds the engine and the frame; a test that needs another start builds
// them itself.
class MainFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt reads the platform when the application object is made, so this must come first. A
        // platform already chosen in the environment is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they have to outlive this function.
        static int argc = 1;
        static char name[] = "tests_app";
        static char* argv[] = {name, nullptr};
        // A process can hold only one application object. It is shared by the suites here and not
        // deleted between them.
        if (!qApp) new QApplication(argc, argv);
    }
    void SetUp() override {
        char pattern[] = "/tmp/kelvora-frame-XXXXXX";
        // mkdtemp replaces the X's in pattern, which is why pattern is a writable array.
        root_ = mkdtemp(pattern);
        std::filesystem::create_directory(root_ + "/Recordings");
        std::filesystem::create_directory(root_ + "/Schedules");
        devices_ = &VirtualDevices::Install();
        devices_->AddOutput("out0", Pace::RealTime);
        devices_->AddInput("in0", {}, Pace::RealTime);
        settings_.InitFromProgramPath(root_ + "/kelvo");
    }
    void TearDown() override {
        // Taken down in the reverse of the order of building: the frame refers to the engine, and
        // the engine goes before the virtual devices are uninstalled.
        frame_.reset();
        engine_.reset();
        VirtualDevices::Uninstall();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    MainFrame& Open() {
        engine_ = std::make_unique<Engine>(settings_);
        engine_->SetUp();
        frame_ = std::make_unique<MainFrame>(*engine_);
        frame_->Start(false);
        return *frame_;
    }
    // Answers the next message box with answer, remembering its title and text.
    void Answer(QMessageBox::StandardButton answer) {
        asked_.clear();
        // Call Answer before the step that raises the box: a modal box runs an event loop of its
        // own, and the timer goes on firing inside it.
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [this, poll, answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            asked_ = box->windowTitle() + "|" + box->text();
            box->button(answer)->click();
            // The timer is deleted later because this code runs inside its own timeout signal.
            poll->deleteLater();
        });
        poll->start(10);
    }
    // Runs the loop until done holds or the time is up.
    static bool Pump(const std::function<bool()>& done, int ms = 5000) {
        // The condition is tested before the first round, so one that already holds returns at
        // once. The time limit makes a condition that never comes true a failed check instead of a
        // hung test.
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
    // Qt counts a minimised window as visible, so both states have to be asked for.
    bool Shown() const { return frame_->isVisible() && !frame_->isMinimized(); }

    std::string root_;
    VirtualDevices* devices_ = nullptr;
    Settings settings_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<MainFrame> frame_;
    QString asked_;
};

class CloseQuestion : public MainFrameTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseQuestion, ClosingAsksWhetherToGoOnInTheBackground) {
    const CloseCase& c = GetParam();
    MainFrame& frame = Open();
    int finished = 0;
    // Counts the signal, so that a frame that finished twice would fail as well.
    QObject::connect(&frame, &MainFrame::Finished, [&finished] { ++finished; });
    Answer(c.answer);
    frame.FrameCommand(ui::cmd::exit);
    ASSERT_TRUE(Pump([&] { return !asked_.isEmpty(); }));
    EXPECT_EQ(asked_.toStdString(),
              std::string(MainFrame::kQuestionTitle) + "|" + MainFrame::kQuestion);
    // asked_ is filled before the button is clicked, so one more round of events lets the answer
    // take effect before the checks.
    QApplication::processEvents();
    EXPECT_EQ(frame.finished(), c.finished);
    EXPECT_EQ(finished, c.finished ? 1 : 0);
    EXPECT_EQ(Shown(), c.shown);
    if (c.answer == QMessageBox::Yes) {
        // Where no notification area could bring it back, the frame is minimised instead.
        EXPECT_EQ(frame.isVisible(), !MainFrame::CanHideToTray());
        // Going to the background once does not switch the question off for the next close.
        EXPECT_TRUE(frame.askOnClose());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseQuestion,
                         ::testing::Values(CloseCase{"Yes", QMessageBox::Yes, false, false},
                                           CloseCase{"No", QMessageBox::No, true, false},
                                           CloseCase{"Cancel", QMessageBox::Cancel, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainFrameTest, ExitFromTheIconMenuWhileHiddenStillAsks) {
    MainFrame& frame = Open();
    frame.FrameCommand(ui::cmd::close); // File > Close: hidden without a question
    EXPECT_FALSE(Shown());
    EXPECT_FALSE(frame.finished());
    QAction* exit = nullptr;
    // The text is compared with its mnemonic mark, so a change of the shortcut letter also has to
    // be made here.
    for (QAction* a : frame.trayMenu()->actions())
        if (a->text() == "E&xit") exit = a;
    ASSERT_NE(exit, nullptr);
    Answer(QMessageBox::No);
    exit->trigger();
    ASSERT_TRUE(Pump([&] { return frame.finished(); }));
    EXPECT_FALSE(asked_.isEmpty());
}

TEST_F(MainFrameTest, QuitRequestsCloseWithoutTheQuestion) {
    // Even with the Exit area locked: nobody may be there to type the password.
    std::ofstream(settings_.settingsFile.path())
        << "[security]\nflags=64\npassword=pbkdf2-sha256$1000$00$00\n";
    MainFrame& frame = Open();
    // A modal box would show up as the active modal widget: none may.
    bool asked = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget()) {
            asked = true;
            // Closing the box lets the test go on to fail at the check below instead of waiting on
            // the box.
            QApplication::activeModalWidget()->close();
        }
    });
    watch.start(5);
    frame.RequestQuit();
    ASSERT_TRUE(Pump([&] { return frame.finished(); }));
    EXPECT_FALSE(asked);
}

TEST_F(MainFrameTest, AQuitRequestWhileTheQuestionIsOpenClosesTheStation) {
    MainFrame& frame = Open();
    // A signal, or the session ending, while the operator hesitates.
    bool requested = false;
    // Stands in for the outside request: the first time the question is seen open, it calls
    // RequestQuit from inside the box's event loop. The requested flag keeps later ticks from
    // asking again.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (requested || !qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return;
        requested = true;
        frame.RequestQuit();
    });
    poll.start(5);
    frame.FrameCommand(ui::cmd::exit);
    ASSERT_TRUE(Pump([&] { return frame.finished(); }));
    EXPECT_TRUE(requested);
    // The question must be gone too, not left open over a finished frame.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainFrameTest, ALaterStartBringsTheFrameForwardOrSendsItBackWithTheSplash) {
    MainFrame& frame = Open();
    // Closes any splash left from the start, so that the one found below can only come from
    // HandOver.
    frame.dialog()->CloseSplash();
    frame.HandOver(false); // a later start with /logon or /service
    EXPECT_FALSE(Shown());
    ASSERT_TRUE(Pump([&] { return frame.dialog()->splash() != nullptr; }));
    EXPECT_TRUE(frame.dialog()->splash()->isVisible());
    EXPECT_TRUE(frame.trayIcon()->toolTip() == "Kelvora");

    frame.dialog()->CloseSplash();
    // The opposite case: the frame comes back to the screen, still asks on close, and a splash
    // appears again.
    frame.HandOver(true);
    EXPECT_TRUE(Shown());
    EXPECT_TRUE(frame.askOnClose());
    ASSERT_TRUE(Pump([&] { return frame.dialog()->splash() != nullptr; }));
}

TEST_F(MainFrameTest, StartedHiddenTheFrameIsNotOnTheScreen) {
    // Built by hand because Open always starts the frame shown.
    engine_ = std::make_unique<Engine>(settings_);
    engine_->SetUp();
    frame_ = std::make_unique<MainFrame>(*engine_);
    frame_->Start(true);
    EXPECT_FALSE(Shown());
    EXPECT_EQ(frame_->isVisible(), !MainFrame::CanHideToTray()); // minimised, else hidden
    frame_->Open();
    EXPECT_TRUE(Shown());
}

TEST_F(MainFrameTest, TheMenuBarCarriesEveryCommandAndGreysByTheSelection) {
    MainFrame& frame = Open();
    EXPECT_EQ(frame.windowTitle(), "Kelvora");
    QStringList texts;
    std::map<int, QAction*> byId;
    // Goes down into submenus and collects the actions that carry a command id; separators and
    // plain submenu titles have none and are passed over. Should two actions share an id, byId
    // keeps the later one.
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        for (QAction* a : menu->actions()) {
            if (a->menu()) walk(a->menu());
            if (a->data().isValid()) {
                texts << a->text();
                byId[a->data().toInt()] = a;
            }
        }
    };
    // The menus are spread over two bars: the main one and a second set as its right corner
    // widget. The corner bar is walked last, which puts its menus at the end of tops.
    QList<QMenu*> tops;
    for (QMenuBar* bar :
         {frame.menuBar(),
          qobject_cast<QMenuBar*>(frame.menuBar()->cornerWidget(Qt::TopRightCorner))}) {
        ASSERT_NE(bar, nullptr);
        for (QAction* top : bar->actions())
            if (top->menu()) tops << top->menu();
    }
    for (QMenu* m : tops)
        walk(m);
    // count is used because indexing would insert a null action for a missing id.
    for (int id : {101, 102, 103, 109, 111, 118, 112, 119, 159, 151, 152, 141, 121,
                   122, 198, 199, 201, 202, 203, 204, 209, 211, 221, 901, 902})
        EXPECT_TRUE(byId.count(id)) << id;
    EXPECT_TRUE(texts.contains("Play\tF9"));
    EXPECT_TRUE(texts.contains("Stop\tShift+Esc"));
    EXPECT_TRUE(texts.contains("&Exit\tAlt+F4"));
    // The help menu is the last, at the bar's right end.
    EXPECT_EQ(tops.back()->title(), "&Help");

    // Emits the signal by hand, so the enabling is worked out without a menu popping up.
    QMetaObject::invokeMethod(tops.front(), "aboutToShow");
    EXPECT_FALSE(byId[ui::cmd::play]->isEnabled());
    EXPECT_FALSE(byId[ui::cmd::savePackedSchedule]->isEnabled());
    EXPECT_TRUE(byId[ui::cmd::loadPackedSchedule]->isEnabled());
    std::ofstream(root_ + "/Schedules/News.ksf") << "[file]\n";
    // The selection changes from nothing to News. byId still holds the actions found earlier, so
    // the checks below also need the menu to update those same actions and not build new ones.
    engine_->RefreshFiles("News", -1);
    QMetaObject::invokeMethod(tops.front(), "aboutToShow");
    EXPECT_TRUE(byId[ui::cmd::play]->isEnabled());
    EXPECT_TRUE(byId[ui::cmd::savePackedSchedule]->isEnabled());
    // Fixed size: the frame takes its client's size and cannot be resized.
    EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
}

} // namespace
