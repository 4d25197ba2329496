// The main window's client on the engine with virtual devices: the lists follow the
// collection's selection, buttons and status lines follow the channels, the menus grey what
// needs a selection, the keys and right clicks do what the operator expects, and the splash
// window comes and goes.
#include "ui/MainDialog.h"

#include "config/Settings.h"
#include "engine/Engine.h"
#include "engine/Journal.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"
#include "ui/HelpWindow.h"
#include "ui/JournalWindow.h"
#include "ui/LogoWin.h"
#include "ui/MainMenus.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

using platform::audio::Pace;
using platform::audio::VirtualDevices;
using namespace ui;

namespace {

// Runs a MainDialog over an Engine whose devices, clock and folder belong to the test. A test
// writes its schedule and wave files, calls Open, then clicks, presses keys or calls Command, and
// reads the result back from the widgets and the engine's players and recorders. The virtual clock
// stands still unless a test advances it. TearDown takes things apart in reverse order: dialog,
// engine, devices, folder.
class MainDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array; root_
        // keeps a copy of the result.
        char pattern[] = "/tmp/kelvora-main-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directory(root_ + "/Recordings");
        std::filesystem::create_directory(root_ + "/Schedules");
        devices_ = &VirtualDevices::Install();
        for (int i = 0; i < 4; ++i) {
            devices_->AddOutput("out" + std::to_string(i), Pace::RealTime);
            devices_->AddInput("in" + std::to_string(i), {}, Pace::RealTime);
        }
        std::tm start{};
        // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 with day 18 and hour 10 give
        // 18/12/26 10:00:00, which timegm reads as UTC.
        start.tm_year = 126;
        start.tm_mon = 11;
        start.tm_mday = 18;
        start.tm_hour = 10;
        platform::UseVirtualClock(timegm(&start), /*frozen=*/true);
        settings_.InitFromProgramPath(root_ + "/kelvo");
    }
    void TearDown() override {
        // The dialog was built on a reference to the engine, so it goes first; the engine goes
        // before the devices it was set up on are uninstalled.
        dialog_.reset();
        engine_.reset();
        VirtualDevices::Uninstall();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Items go in verbatim after the [file] line, so a caller passes whole [sch0], [sch1]
    // sections. The stream is a temporary, closed at the end of the statement, so the file is
    // complete on return.
    void File(const std::string& name, const std::string& items = "") {
        std::ofstream(root_ + "/Schedules/" + name + ".ksf") << "[file]\n" << items;
    }
    // Writes whole blocks of 4410 frames, so a length is rounded up: 5000 frames become 8820. The
    // default of 441000 is 100 blocks, ten seconds at 44100 a second, long enough for a play to be
    // still running when a test looks at it.
    void Wave(const std::string& name, int frames = 441000) {
        LSoundSink sink =
            LSNKCreatePCMFile(root_ + "/Recordings/" + name + ".wav", 44100, 1, 16, 0);
        std::vector<int32_t> block(4410, 1000 << 4);
        for (int done = 0; done < frames; done += 4410)
            sink->Write(block.data(), 4410);
    }
    // Call it once in a test, after writing the files needed at the start. A second call would
    // replace the engine while the first dialog still refers to it.
    MainDialog& Open() {
        engine_ = std::make_unique<Engine>(settings_);
        engine_->SetUp();
        dialog_ = std::make_unique<MainDialog>(*engine_);
        dialog_->show();
        return *dialog_;
    }
    static QStringList Rows(QListWidget* list) {
        QStringList rows;
        for (int i = 0; i < list->count(); ++i)
            rows << list->item(i)->text();
        return rows;
    }
    static QList<int> Selected(QListWidget* list) {
        QList<int> rows;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->isSelected()) rows << i;
        return rows;
    }
    // Searches depth first: a submenu's entries come before the entry that opens it. Returns null
    // when no entry carries the id.
    static QAction* Item(QMenu* menu, int id) {
        for (QAction* a : menu->actions()) {
            if (a->menu())
                if (QAction* found = Item(a->menu(), id)) return found;
            if (a->data().isValid() && a->data().toInt() == id) return a;
        }
        return nullptr;
    }
    // The checked states of Play, Record and Stop.
    std::string Buttons() const {
        std::string s;
        // The order fixes the string: "100" is Play down, "010" Record down and "001" Stop down,
        // which is the idle state.
        for (int id : {cmd::play, cmd::record, cmd::stop})
            s += dialog_->button(id)->isChecked() ? '1' : '0';
        return s;
    }
    bool Playing() const { return engine_->player(0).StateFlags() != 0; }

    std::string root_;
    VirtualDevices* devices_ = nullptr;
    Settings settings_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<MainDialog> dialog_;
};

TEST_F(MainDialogTest, AnEmptyCollectionGreysWhatNeedsAFileAndDoesNothingForIt) {
    MainDialog& d = Open();
    EXPECT_EQ(d.filesList()->count(), 0);
    EXPECT_EQ(Buttons(), "001");
    for (QMenu* menu : {d.filesMenu(), d.scheduleMenu()}) {
        d.UpdateEnabling(menu);
        for (int id :
             {cmd::renameFile, cmd::deleteFile, cmd::fileProperties, cmd::play, cmd::record,
              cmd::playOnce, cmd::playRegular, cmd::recordOnce, cmd::recordRegular,
              cmd::scheduledFileDelete, cmd::deleteScheduleItem, cmd::editScheduleItem}) {
            // One id list serves both menus; an id that a menu does not have is passed over, so
            // this checks state and not presence.
            if (QAction* a = Item(menu, id)) {
                EXPECT_FALSE(a->isEnabled()) << id;
            }
        }
        for (int id : {cmd::newFile, cmd::playControl, cmd::stop, cmd::loadNewWavFile}) {
            if (QAction* a = Item(menu, id)) {
                EXPECT_TRUE(a->isEnabled()) << id;
            }
        }
    }
    int reached = 0;
    // With these counters in place, a count of 0 shows that Command held the calls back. Play and
    // Record get no counter and are judged by the player and the absence of a dialog.
    for (int id : {cmd::renameFile, cmd::deleteFile, cmd::fileProperties, cmd::playOnce,
                   cmd::deleteScheduleItem, cmd::editScheduleItem})
        d.SetCommandHandler(id, [&reached] { ++reached; });
    for (int id : {cmd::play, cmd::record, cmd::renameFile, cmd::deleteFile, cmd::fileProperties,
                   cmd::playOnce, cmd::deleteScheduleItem, cmd::editScheduleItem})
        d.Command(id);
    EXPECT_EQ(reached, 0);
    EXPECT_FALSE(Playing());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr); // Record asked for nothing
}

TEST_F(MainDialogTest, ListsFollowTheCollectionAndItsSelection) {
    File("beta", "[sch0]\ntype=1\ndate=24/12/26-10:00:00\nchan=0\n");
    // Item 0 is dated a day after item 1, so file order and date order differ. The checks below
    // therefore find a row by the item number in its UserRole data, not by its position.
    File("Alpha", "[sch0]\ntype=3\ndate=24/12/26-09:00:00\nduration= 0:10:00.000\n"
                  "[sch1]\ntype=1\ndate=23/12/26-08:00:00\nchan=1\n");
    File("gamma");
    MainDialog& d = Open();
    // Sorted as the collection sorts, letter case aside; row 0 selected at start.
    EXPECT_EQ(Rows(d.filesList()), QStringList({"Alpha", "beta", "gamma"}));
    EXPECT_EQ(Selected(d.filesList()), QList<int>({0}));
    // The set-up's refresh asks for item 0's row.
    ASSERT_EQ(d.scheduleList()->count(), 2);
    ASSERT_EQ(Selected(d.scheduleList()).size(), 1);
    EXPECT_EQ(d.scheduleList()->item(Selected(d.scheduleList())[0])->data(Qt::UserRole), 0);

    // The operator's click: the schedule of the new first selected file, no row selected.
    QTest::mouseClick(d.filesList()->viewport(), Qt::LeftButton, {},
                      d.filesList()->visualItemRect(d.filesList()->item(1)).center());
    EXPECT_EQ(engine_->collection().FirstSelectedFile(), 1);
    EXPECT_EQ(d.FirstSelectedName(), "beta");
    ASSERT_EQ(d.scheduleList()->count(), 1);
    EXPECT_TRUE(Selected(d.scheduleList()).isEmpty());

    // A refresh that names a file and an item selects both; the rows carry item numbers.
    engine_->RefreshFiles("Alpha", 1);
    EXPECT_EQ(Selected(d.filesList()), QList<int>({0}));
    const QList<int> rows = Selected(d.scheduleList());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(d.scheduleList()->item(rows[0])->data(Qt::UserRole).toInt(), 1);
    EXPECT_TRUE(d.RowSelected());

    // A schedule file that appears is listed at the next refresh, the selection kept.
    File("Delta");
    // The refresh names beta, with -1 in place of an item number, although Alpha was selected
    // before it. Delta sorts between beta and gamma, so beta stays at row 1 and gamma moves down.
    engine_->RefreshFiles("beta", -1);
    EXPECT_EQ(Rows(d.filesList()), QStringList({"Alpha", "beta", "Delta", "gamma"}));
    EXPECT_EQ(Selected(d.filesList()), QList<int>({1}));
}

TEST_F(MainDialogTest, PlayAndStopShowInTheButtonsAndTheStatusLines) {
    File("News");
    Wave("News");
    File("Weather");
    MainDialog& d = Open();
    int playControl = 0;
    // Replaces the command's handler, so the opening of Play Control is counted and not carried
    // out.
    d.SetCommandHandler(cmd::playControl, [&playControl] { ++playControl; });
    EXPECT_EQ(Buttons(), "001");
    QTest::mouseClick(d.button(cmd::play), Qt::LeftButton);
    ASSERT_TRUE(Playing());
    EXPECT_EQ(engine_->player(0).name, "News");
    EXPECT_EQ(playControl, 1); // Play opens Play Control after it
    EXPECT_EQ(Buttons(), "100");
    EXPECT_EQ(d.line(1092)->text(), "[play] News");
    EXPECT_EQ(d.line(1091)->text(), "");

    // Another file selected: its buttons say it is idle, the status line still tells.
    d.filesList()->item(1)->setSelected(true);
    // Deselected after the other row is selected, so the selection is never empty in between.
    d.filesList()->item(0)->setSelected(false);
    EXPECT_EQ(Buttons(), "001");
    EXPECT_EQ(d.line(1092)->text(), "[play] News");

    // One working channel: Stop stops it without asking.
    QTest::mouseClick(d.button(cmd::stop), Qt::LeftButton);
    EXPECT_FALSE(Playing());
    // The player is idle as soon as the click returns, but the line may be cleared later, when the
    // loop handles its events, so the test lets that happen first.
    platform::PumpUntil([&] { return d.line(1092)->text().isEmpty(); });
    EXPECT_EQ(d.line(1092)->text(), "");
    EXPECT_EQ(engine_->player(0).name, "");
}

TEST_F(MainDialogTest, KeysActAsTheTableSays) {
    File("News", "[sch0]\ntype=1\ndate=24/12/26-10:00:00\nchan=0\n");
    Wave("News");
    MainDialog& d = Open();
    std::vector<int> reached;
    for (int id : {cmd::newFile, cmd::renameFile, cmd::deleteFile, cmd::playControl,
                   cmd::deleteScheduleItem})
        d.SetCommandHandler(id, [&reached, id] { reached.push_back(id); });
    QListWidget* files = d.filesList();
    QListWidget* schedule = d.scheduleList();

    QTest::keyClick(files, Qt::Key_F2);
    QTest::keyClick(files, Qt::Key_N, Qt::ControlModifier);
    QTest::keyClick(files, Qt::Key_N); // N alone is the list's own: no command
    QTest::keyClick(files, Qt::Key_Delete);
    QTest::keyClick(d.button(cmd::play), Qt::Key_Delete); // Delete elsewhere does nothing
    schedule->item(0)->setSelected(true);
    QTest::keyClick(schedule, Qt::Key_Delete);
    // Six key presses give four ids: the bare N and the Delete on the Play button leave no trace.
    EXPECT_EQ(reached, std::vector<int>({cmd::renameFile, cmd::newFile, cmd::deleteFile,
                                         cmd::deleteScheduleItem}));

    reached.clear();
    QTest::keyClick(files, Qt::Key_F9);
    EXPECT_TRUE(Playing());
    EXPECT_EQ(reached, std::vector<int>({cmd::playControl})); // F9's play, then Play Control
    QTest::keyClick(files, Qt::Key_F10);
    EXPECT_EQ(reached.size(), 2u);

    // Esc and Enter alone stop nothing and close nothing; Shift+Esc stops.
    QTest::keyClick(files, Qt::Key_Escape);
    QTest::keyClick(files, Qt::Key_Return);
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(Playing());
    EXPECT_TRUE(d.isVisible());
    QTest::keyClick(files, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_FALSE(Playing());
    EXPECT_TRUE(d.isVisible());

    // F1: the station's own manual at its contents; the dialogs' contexts have pages.
    QTest::keyClick(files, Qt::Key_F1);
    QWidget* help = nullptr;
    // The key press gives no pointer to the window, so it is looked up among the top-level
    // widgets; one that exists but is hidden is skipped.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "HelpWindow" && w->isVisible()) help = w;
    ASSERT_NE(help, nullptr);
    auto* browser = help->findChild<QTextBrowser*>("HelpBrowser");
    EXPECT_EQ(browser->source().toString(), "qrc:/help/index.html");
    EXPECT_TRUE(browser->toPlainText().contains("Kelvora Help"));
    // browser is not fetched again, so this also holds ShowHelp to reusing the window that is
    // already open.
    for (int context : {help::hardwareSettings, help::fileProperties}) {
        ShowHelp(context);
        EXPECT_EQ(browser->source().toString(), HelpPage(context));
        EXPECT_FALSE(browser->toPlainText().isEmpty()) << context;
    }
    // The help window is not a member of the fixture, so TearDown does not close it; left open, it
    // would be visible to later tests.
    help->close();
}

TEST_F(MainDialogTest, EveryHelpLinkLeadsToAPage) {
    Open();
    HelpWindow* help = ShowHelp();
    QTextBrowser* browser = help->browser();
    const QString contents = browser->toHtml();
    QRegularExpression link("href=\"([a-z-]+\\.html)\"");
    int pages = 0;
    for (auto m = link.globalMatch(contents); m.hasNext(); ++pages) {
        const QString page = m.next().captured(1);
        help->ShowPage("qrc:/help/" + page);
        EXPECT_GT(browser->toPlainText().size(), 200) << page.toStdString();
    }
    // Without this the test would pass if the pattern matched nothing and the loop never ran.
    EXPECT_GE(pages, 10);
    help->close();
}

TEST_F(MainDialogTest, ARightClickSelectsOnlyTheRowUnderItThenShowsItsMenu) {
    for (const char* name : {"A", "B", "C"})
        File(name, "[sch0]\ntype=1\ndate=24/12/26-10:00:00\nchan=0\n");
    MainDialog& d = Open();
    QListWidget* files = d.filesList();
    files->item(1)->setSelected(true); // A and B selected
    ASSERT_EQ(Selected(files), QList<int>({0, 1}));
    QTest::mousePress(files->viewport(), Qt::RightButton, {},
                      files->visualItemRect(files->item(2)).center());
    EXPECT_EQ(Selected(files), QList<int>({2}));
    EXPECT_EQ(d.FirstSelectedName(), "C");
    ASSERT_TRUE(d.filesMenu()->isVisible());
    EXPECT_TRUE(Item(d.filesMenu(), cmd::play)->isEnabled());
    d.filesMenu()->hide();

    // In the schedule list the menu's item commands need the row the click selected.
    QListWidget* schedule = d.scheduleList();
    ASSERT_EQ(schedule->count(), 1);
    QTest::mousePress(schedule->viewport(), Qt::RightButton, {},
                      schedule->visualItemRect(schedule->item(0)).center());
    EXPECT_EQ(Selected(schedule), QList<int>({0}));
    ASSERT_TRUE(d.scheduleMenu()->isVisible());
    EXPECT_TRUE(Item(d.scheduleMenu(), cmd::editScheduleItem)->isEnabled());
    d.scheduleMenu()->hide();
    // Below the last row nothing is selected, and the item commands grey.
    QTest::mousePress(schedule->viewport(), Qt::RightButton, {},
                      QPoint(5, schedule->viewport()->height() - 3));
    EXPECT_FALSE(d.RowSelected());
    EXPECT_FALSE(Item(d.scheduleMenu(), cmd::editScheduleItem)->isEnabled());
    d.scheduleMenu()->hide();
}

TEST_F(MainDialogTest, TheSplashWindowShowsForSevenSecondsAndOnceAtATime) {
    MainDialog& d = Open();
    ASSERT_NE(d.splash(), nullptr);
    EXPECT_TRUE(d.splash()->isVisible());
    EXPECT_TRUE(d.splashTimer().isActive());
    // The timer's interval is checked rather than waited out; the test calls CloseSplash itself
    // further down.
    EXPECT_EQ(d.splashTimer().interval(), MainDialog::splashMs);
    EXPECT_EQ(d.splash()->size(), QSize(LogoWin::bitmapWidth + 4, LogoWin::bitmapHeight + 88));
    // A click hides it; hidden, it still counts, so a later start makes no second one.
    QPointer<LogoWin> first = d.splash();
    // first is a QPointer and would turn null if the click deleted the window; here hiding must
    // leave the object alive.
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_FALSE(first->isVisible());
    d.ShowSplash();
    EXPECT_EQ(d.splash(), first.data());
    EXPECT_FALSE(first->isVisible());
    // Closing, unlike the click, gives the window up: splash() is null afterwards, and that lets
    // the next ShowSplash make a visible one.
    d.CloseSplash(); // timer 9
    EXPECT_EQ(d.splash(), nullptr);
    d.ShowSplash();
    ASSERT_NE(d.splash(), nullptr);
    EXPECT_TRUE(d.splash()->isVisible());
}

TEST_F(MainDialogTest, TheMessageAndClockLinesShowWhatTheEngineSays) {
    MainDialog& d = Open();
    engine_->BannerTick();
    EXPECT_EQ(d.line(1090)->text().toStdString(), Engine::BannerLines()[0]);
    // The frozen clock stands at 10:00:00; 1000 ms make it 10:00:01, and the line is read after
    // the scheduler's tick has passed that on.
    platform::AdvanceVirtualClockMs(1000);
    engine_->SchedulerTick();
    EXPECT_EQ(d.line(1095)->text(), "10:00:01");
}

} // namespace

namespace {

TEST_F(MainDialogTest, StationJournalOpensOneWindowOnTheStationsJournal) {
    std::ofstream(root_ + "/journal.log")
        << FormatJournalLine({"play-ended", "News", 0, 0, "end of file"}, 1'797'000'000,
                             1'797'000'000)
        << "\n";
    MainDialog& d = Open();
    d.Command(cmd::stationJournal);
    d.Command(cmd::stationJournal);
    const auto windows = QApplication::topLevelWidgets();
    int journals = 0;
    for (QWidget* w : windows) {
        auto* j = dynamic_cast<JournalWindow*>(w);
        if (!j || !j->isVisible()) continue;
        ++journals;
        EXPECT_EQ(j->rows()->topLevelItem(0)->text(2), "News");
        j->close();
    }
    EXPECT_EQ(journals, 1);
}

// Types text into the next modal dialog's line edit and presses OK; remembers its title.
void AnswerTextDialog(const QString& text, QString* title) {
    // Must be set going before the command that opens the dialog, since that command does not
    // return until the dialog is closed. The timer belongs to qApp because it outlives this call.
    auto* poll = new QTimer(qApp);
    // text is copied, but title is a plain pointer, so the caller's string has to live until the
    // dialog has been answered.
    QObject::connect(poll, &QTimer::timeout, [poll, text, title] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* edit = modal ? modal->findChild<QLineEdit*>() : nullptr;
        if (!edit) return;
        *title = modal->windowTitle();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
        // The timer is still calling this function, so it is deleted later from the loop and not
        // here.
        poll->deleteLater();
    });
    poll->start(10);
}

TEST_F(MainDialogTest, RecordAsksForTheDurationAndKeepsItAsTheNextDefault) {
    File("Show");
    MainDialog& d = Open();
    QString title;
    AnswerTextDialog("0:00:03", &title);
    QTest::keyClick(d.filesList(), Qt::Key_F5);
    EXPECT_EQ(title, "Enter Record Duration");
    EXPECT_NE(engine_->recorder(0).state, LSoundRecorder::stateClosed);
    EXPECT_EQ(engine_->recorder(0).name, "Show");
    EXPECT_EQ(Buttons(), "010");
    std::ifstream ini(settings_.settingsFile.path());
    // The extra parentheses keep this from being read as a function declaration. Reading from disk
    // shows that the duration was saved and not just kept in memory.
    const std::string text((std::istreambuf_iterator<char>(ini)), {});
    EXPECT_NE(text.find("recordtime=0:00:03"), std::string::npos) << text;

    // Two working channels: Stop lets the operator choose; cancelled, nothing stops.
    Wave("Show");
    engine_->StartPlay("Show", 1);
    // With a single working channel Stop does not ask, so the rest needs this play beside the
    // recorder on channel 0.
    ASSERT_NE(engine_->player(1).StateFlags(), 0);
    // Works as AnswerTextDialog does, but closes the dialog without a choice, which counts as
    // cancelling.
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, &title] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        title = modal->windowTitle();
        modal->close();
        poll->deleteLater();
    });
    poll->start(10);
    d.Command(cmd::stop);
    EXPECT_EQ(title, "Stop");
    EXPECT_NE(engine_->recorder(0).state, LSoundRecorder::stateClosed);
    EXPECT_NE(engine_->player(1).StateFlags(), 0);
}

} // namespace
