// The play control panel and the stop dialog on an engine with stepped virtual devices: which
// channels they list, where each action puts the position, what closing leaves playing, and
// which channels a stop ends.
#include "ui/PlayControlDlg.h"

#include "StationFixture.h"
#include "ui/DialogBuilder.h"
#include "ui/FileStopDlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace ui;

namespace {

// The tests reach the panel two ways: the helpers here send its commands straight to DialogProc,
// while key tests send Qt key events to its window or list. Both act on the panel's current
// channel, so a test selects a row before acting on a channel.
class PlayControl : public StationFixture {
protected:
    // Runs the panel with fn inside its loop, then closes it as Esc would.
    void RunPanel(const std::function<void(LPlayControlDlg&)>& fn) {
        // The timer is queued before Run and fires inside the panel's event loop. A failed ASSERT
        // in fn leaves only fn, so the cancel command below is still sent and Run can return. The
        // window test skips that command when fn has already closed the panel.
        LPlayControlDlg dlg(*engine);
        QTimer::singleShot(0, [&] {
            fn(dlg);
            if (dlg.window()) DialogProc(dlg.window(), msg::command, CommandParam(idCancel, 0), 0);
        });
        ASSERT_TRUE(dlg.Run(nullptr));
    }
    static QListWidget* List(LPlayControlDlg& d) {
        return d.ControlAs<QListWidget>(LPlayControlDlg::listId);
    }
    // The row is a list index, not a channel: with channels 1 and 3 playing, row 1 makes channel 3
    // current. The row is set before the notification, so the handler finds the new selection.
    static void Select(LPlayControlDlg& d, int row) {
        List(d)->setCurrentRow(row);
        DialogProc(d.window(), msg::command,
                   CommandParam(LPlayControlDlg::listId, notify::selChange), 0);
    }
    static void Click(LPlayControlDlg& d, int id) {
        DialogProc(d.window(), msg::command, CommandParam(id, notify::clicked), 0);
    }
    static QString PositionText(LPlayControlDlg& d) {
        return d.ControlAs<QLabel>(LPlayControlDlg::positionId)->text();
    }
    // Play, Scrub, Pause as the buttons show them.
    static std::string Buttons(LPlayControlDlg& d) {
        // One digit per button, 1 for checked. "100" is a playing channel, "101" a paused one,
        // "110" a scrubbing one and "001" a channel that is not open.
        std::string s;
        for (int id : {LPlayControlDlg::playId, LPlayControlDlg::scrubId, LPlayControlDlg::pauseId})
            s += d.ControlAs<QPushButton>(id)->isChecked() ? '1' : '0';
        return s;
    }
    int64_t Position(int c) { return engine->player(c).Position(); }
    // Zero means the channel is closed; tests for one state mask out its bit, because an open
    // channel carries others too.
    uint16_t Flags(int c) { return engine->player(c).StateFlags(); }
};

// Channels 1 and 3 leave channel 0 unlisted, which separates the panel's initial current channel
// from its first row.
TEST_F(PlayControl, ListsThePlayingChannelsAndActsOnChannelZeroUntilOneIsSelected) {
    AddFile("Morning", 50000);
    AddFile("News", 50000);
    Refresh();
    StartPlay("Morning", 1);
    StartPlay("News", 3);
    RunPanel([&](LPlayControlDlg& d) {
        QListWidget* list = List(d);
        ASSERT_EQ(list->count(), 2);
        EXPECT_EQ(list->item(0)->text(), "Morning");
        EXPECT_EQ(ListRowData(list->item(0)), 1);
        EXPECT_EQ(list->item(1)->text(), "News");
        EXPECT_EQ(ListRowData(list->item(1)), 3);
        EXPECT_TRUE(list->selectedItems().isEmpty());
        EXPECT_EQ(d.current(), 0);
        EXPECT_EQ(Buttons(d), "001") << "channel 0 is not open";
        EXPECT_EQ(PositionText(d), "") << "no position reported yet";
        Select(d, 1);
        EXPECT_EQ(d.current(), 3);
        EXPECT_EQ(Buttons(d), "100");
        Click(d, LPlayControlDlg::pauseId);
        EXPECT_EQ(Flags(3) & LSoundPlayer::statePaused, LSoundPlayer::statePaused);
        EXPECT_EQ(Flags(1) & LSoundPlayer::statePaused, 0) << "only the selected channel";
        EXPECT_EQ(Buttons(d), "101");
        Click(d, LPlayControlDlg::playId);
        EXPECT_EQ(Buttons(d), "100");
    });
    EXPECT_NE(Flags(1), 0) << "closing leaves a playing channel playing";
    EXPECT_NE(Flags(3), 0);
}

// Each action from a paused channel at 1.0 s: where the position goes and what the panel shows.
struct StepCase {
    const char* name;
    bool scrubbing;
    int key; // Qt key, or 0 for the button
    int button;
    int64_t position; // frames, 1/10000 s each
    // The first character is a sign column, blank for zero and above: -20000 frames read
    // "-0:00:02.0", 40000 read " 0:00:04.0".
    const char* text;
};
// Lets a failing case print its name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const StepCase& c) {
    return os << c.name;
}
// PlayControl already derives from the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second copy of that base.
class PlayControlSteps : public PlayControl, public ::testing::WithParamInterface<StepCase> {};

TEST_P(PlayControlSteps, MovesThePositionByTheStep) {
    const StepCase& c = GetParam();
    AddFile("Take", 100000); // 10 s
    Refresh();
    StartPlay("Take", 0);
    // Paused, the channel holds its position, so each expected value is exactly the start of 10000
    // plus or minus one step.
    engine->player(0).Pause();
    engine->player(0).SetPosition(10000);
    RunPanel([&](LPlayControlDlg& d) {
        Select(d, 0);
        if (c.scrubbing) {
            Click(d, LPlayControlDlg::scrubId);
            ASSERT_TRUE(Flags(0) & LSoundPlayer::stateScrubbing);
        }
        // Neither selecting the channel nor switching it to scrubbing may move the position.
        ASSERT_EQ(Position(0), 10000);
        if (c.key) {
            QTest::keyClick(d.window(), Qt::Key(c.key));
        } else {
            Click(d, c.button);
        }
        EXPECT_EQ(Position(0), c.position);
        EXPECT_EQ(PositionText(d).toStdString(), c.text);
        // A position before the start, such as -20000, leaves the channel open.
        EXPECT_NE(Flags(0), 0);
    });
}

// The normal step is 30000 frames, 3 s: 10000 - 30000 = -20000 and 10000 + 30000 = 40000. While
// scrubbing, the same keys move 1000 frames, 0.1 s, giving 9000 and 11000. Home and Start go to 0
// whatever the position was.
INSTANTIATE_TEST_SUITE_P(
    Actions, PlayControlSteps,
    ::testing::Values(
        StepCase{"RewindButton", false, 0, LPlayControlDlg::rewindId, -20000, "-0:00:02.0"},
        StepCase{"LeftKey", false, Qt::Key_Left, 0, -20000, "-0:00:02.0"},
        StepCase{"RightKey", false, Qt::Key_Right, 0, 40000, " 0:00:04.0"},
        StepCase{"ForwardButton", false, 0, LPlayControlDlg::forwardId, 40000, " 0:00:04.0"},
        StepCase{"ScrubbingLeft", true, Qt::Key_Left, 0, 9000, " 0:00:00.9"},
        StepCase{"ScrubbingRight", true, Qt::Key_Right, 0, 11000, " 0:00:01.1"},
        StepCase{"HomeKey", false, Qt::Key_Home, 0, 0, " 0:00:00.0"},
        StepCase{"StartButton", false, 0, LPlayControlDlg::startId, 0, " 0:00:00.0"}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

TEST_F(PlayControl, HeldKeysRepeatTheirStep) {
    AddFile("Take", 100000);
    Refresh();
    StartPlay("Take", 0);
    engine->player(0).Pause();
    RunPanel([&](LPlayControlDlg& d) {
        Select(d, 0);
        for (int i = 0; i < 3; ++i) {
            // Each press in the same memory, as a held key's presses may come.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), i > 0);
            // The timestamps, 1000, 1030 and 1060, are what sets the presses apart, as the event's
            // address may not change. Were repeats dropped as duplicates, the position would end
            // at 30000.
            press.setTimestamp(quint64(1000 + 30 * i));
            QApplication::sendEvent(d.window(), &press);
        }
        // Three steps of 30000 from 0, still inside the file of 100000 frames.
        EXPECT_EQ(Position(0), 90000);
    });
}

TEST_F(PlayControl, FastForwardPastTheEndStopsTheChannel) {
    AddFile("Short", 10000); // 1 s
    Refresh();
    StartPlay("Short", 0);
    RunPanel([&](LPlayControlDlg& d) {
        Select(d, 0);
        // One step is 3 s and the file lasts 1 s, so the new position lies beyond the end wherever
        // playback stood.
        Click(d, LPlayControlDlg::forwardId);
        ASSERT_TRUE(PlayOut(0));
        EXPECT_EQ(Buttons(d), "001") << "Play pops out";
        EXPECT_EQ(List(d)->count(), 1) << "a stopped channel stays listed";
    });
    EXPECT_EQ(engine->player(0).name, "");
}

TEST_F(PlayControl, ClosingStopsPausedChannelsAndResumesScrubbingOnes) {
    AddFile("A", 100000);
    AddFile("B", 100000);
    Refresh();
    StartPlay("A", 0);
    StartPlay("B", 1);
    RunPanel([&](LPlayControlDlg& d) {
        Select(d, 0);
        QTest::keyClick(d.window(), Qt::Key_Pause);
        Select(d, 1);
        QTest::keyClick(d.window(), Qt::Key_Space);
        // The buttons show channel 1, selected last; channel 0 stays paused behind it, so closing
        // meets both states at once.
        EXPECT_EQ(Buttons(d), "110");
    });
    EXPECT_EQ(Flags(0), 0) << "paused: stopped";
    EXPECT_EQ(engine->player(0).name, "");
    EXPECT_EQ(Flags(1) & (LSoundPlayer::stateOpen | LSoundPlayer::stateScrubbing),
              LSoundPlayer::stateOpen)
        << "scrubbing: plays on";
    EXPECT_EQ(engine->player(1).name, "B");
    // A channel left playing outlives the panel, so its notifications must no longer lead there.
    EXPECT_EQ(engine->player(1).notify, engine.get()) << "reports to the engine again";
}

TEST_F(PlayControl, PauseOnAStoppedListedChannelStartsItsFileAgainPaused) {
    AddFile("Take", 100000);
    Refresh();
    StartPlay("Take", 2);
    engine->player(2).SetPosition(50000);
    RunPanel([&](LPlayControlDlg& d) {
        Select(d, 0);
        // Stopped while the panel is open, the channel keeps its row, and that is what Pause has
        // to restart from.
        engine->player(2).StopBy("test");
        EXPECT_EQ(Buttons(d), "001");
        QTest::keyClick(d.window(), Qt::Key_Pause);
        EXPECT_EQ(Flags(2) & (LSoundPlayer::stateOpen | LSoundPlayer::statePaused),
                  LSoundPlayer::stateOpen | LSoundPlayer::statePaused);
        // The 50000 set before the stop is not carried over to the new start.
        EXPECT_EQ(Position(2), 0) << "from the beginning";
        EXPECT_EQ(Buttons(d), "101");
    });
    EXPECT_EQ(Flags(2), 0) << "closed while paused";
}

TEST_F(PlayControl, PlayOnAChannelWithoutAFileChangesNothing) {
    AddFile("Gone", 100000);
    Refresh();
    StartPlay("Gone", 0);
    RunPanel([&](LPlayControlDlg& d) {
        Select(d, 0);
        engine->player(0).StopBy("test");
        // The file goes only after the channel has stopped, and there is no Refresh afterwards, so
        // Play meets a listed name whose file is missing.
        std::filesystem::remove(folder.wave("Gone"));
        QTest::keyClick(d.window(), Qt::Key_F9);
        EXPECT_EQ(Flags(0), 0);
        EXPECT_EQ(Buttons(d), "001");
        QTest::keyClick(d.window(), Qt::Key_Left); // nothing to step
        EXPECT_EQ(Flags(0), 0);
    });
}

using StopDialog = StationFixture;

TEST_F(StopDialog, ListsPlayAndRecordEntriesAndStopsTheSelectedOnes) {
    AddFile("Music", 100000);
    AddFile("Talk");
    Refresh();
    StartPlay("Music", 0);
    StartPlay("Music", 3);
    engine->StartRecord("Talk", 2, 600000);
    // Without this check the closing expectation on the recorder would also pass if recording had
    // never started.
    ASSERT_NE(engine->recorder(2).state, LSoundRecorder::stateClosed);
    FileStopDlg dlg(*engine);
    std::vector<std::pair<std::string, intptr_t>> entries;
    QTimer::singleShot(0, [&] {
        auto* list = dlg.ControlAs<QListWidget>(FileStopDlg::listId);
        // The rows are copied while the window is open and compared after Run has returned.
        for (int i = 0; i < list->count(); ++i)
            entries.emplace_back(list->item(i)->text().toStdString(), ListRowData(list->item(i)));
        EXPECT_TRUE(list->selectedItems().isEmpty());
        list->item(0)->setSelected(true);
        list->item(2)->setSelected(true);
        DialogProc(dlg.window(), msg::command, CommandParam(idOk, 0), 0);
    });
    EXPECT_EQ(dlg.Run(nullptr), idOk);
    // A play entry carries the bare channel number, a record entry 0x8000 plus the channel, so
    // recorder 2 gives 0x8002 and cannot be confused with player 2. The two Music rows differ only
    // in this number, so the stop has to go by channel and not by name.
    const std::vector<std::pair<std::string, intptr_t>> expected = {
        {"[PLAYING] Music", 0}, {"[PLAYING] Music", 3}, {"[RECORD] Talk", 0x8002}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(engine->player(0).StateFlags(), 0);
    EXPECT_NE(engine->player(3).StateFlags(), 0) << "not selected";
    EXPECT_EQ(engine->recorder(2).state, LSoundRecorder::stateClosed);
}

TEST_F(StopDialog, CancelStopsNothingAndAnEndedEntryStopsNothing) {
    AddFile("Music", 100000);
    Refresh();
    StartPlay("Music", 1);
    FileStopDlg cancelled(*engine);
    QTimer::singleShot(0, [&] {
        // The row is selected so that Cancel has something it could wrongly stop.
        cancelled.ControlAs<QListWidget>(FileStopDlg::listId)->item(0)->setSelected(true);
        DialogProc(cancelled.window(), msg::command, CommandParam(idCancel, 0), 0);
    });
    EXPECT_EQ(cancelled.Run(nullptr), idCancel);
    EXPECT_NE(engine->player(1).StateFlags(), 0);

    FileStopDlg late(*engine);
    QTimer::singleShot(0, [&] {
        late.ControlAs<QListWidget>(FileStopDlg::listId)->item(0)->setSelected(true);
        // The channel ends after its row was selected and before OK, leaving the dialog with an
        // outdated entry; OK still returns idOk.
        engine->player(1).StopBy("test");
        DialogProc(late.window(), msg::command, CommandParam(idOk, 0), 0);
    });
    EXPECT_EQ(late.Run(nullptr), idOk);
    EXPECT_EQ(engine->player(1).StateFlags(), 0);
}

} // namespace

namespace {

TEST_F(PlayControl, HomeGoesToTheStartAndMovesTheListToItsFirstEntry) {
    AddFile("A", 100000);
    AddFile("B", 100000);
    Refresh();
    StartPlay("A", 0);
    StartPlay("B", 2);
    engine->player(2).Pause();
    engine->player(2).SetPosition(50000);
    RunPanel([&](LPlayControlDlg& d) {
        Select(d, 1);
        ASSERT_EQ(d.current(), 2);
        // The key goes to the list, not the window, because both must act on it, the panel first.
        // In the other order the list would make channel 0 current, and channel 2 would stay at
        // 50000.
        QTest::keyClick(List(d), Qt::Key_Home);
        EXPECT_EQ(Position(2), 0) << "the channel selected when Home was pressed";
        EXPECT_EQ(List(d)->currentRow(), 0) << "the key went on to the list";
        EXPECT_EQ(d.current(), 0) << "and the buttons follow the list";
    });
}

} // namespace
