/*
 * Turns the operator's clicks, double-clicks and keys into command ids, carries them out against
 * the engine, and shows the engine's state in the window. Menus, buttons and the event filter lead
 * to Command, which prefers a registered handler over the built-in action. The selection is held
 * by the engine's collection: a change in a list is copied there, and FillFiles and FillSchedule
 * copy it back when they rebuild the lists, with filling_ set so that their own changes are not
 * taken for the operator's. The engine reports in the other direction through the observer
 * methods.
 */
#include "ui/MainDialog.h"

#include "config/DateTimeText.h"
#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "engine/AudioFiles.h"
#include "engine/Journal.h"
#include "ui/DBDisplay.h"
#include "ui/DialogBuilder.h"
#include "ui/FileStopDlg.h"
#include "ui/HelpWindow.h"
#include "ui/JournalWindow.h"
#include "ui/LogoWin.h"
#include "ui/MainMenus.h"
#include "ui/PasswordCheck.h"
#include "ui/PlayControlDlg.h"
#include "ui/PopupDialogBox.h"
#include "ui/SchDlg.h"
#include "ui/SchedulePrinter.h"
#include "ui/SetDlg.h"
#include "ui/TextEditDlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

namespace ui {

namespace {

// The password area a command asks for before it runs; 0 for none.
int PasswordArea(int id) {
    switch (id) {
    case cmd::renameFile:
    case cmd::deleteFile:
    case cmd::fileProperties:
    case cmd::loadNewWavFile:
        return area::fileManagement;
    case cmd::hardwareSettings:
        return area::hardwareSettings;
    case cmd::playOnce:
    case cmd::playRegular:
    case cmd::recordOnce:
    case cmd::recordRegular:
    case cmd::scheduledFileDelete:
    case cmd::deleteScheduleItem:
    case cmd::editScheduleItem:
        return area::scheduling;
    // The password settings need no entry here: EditPasswordSettings asks for the password itself.
    default:
        return 0;
    }
}

class AboutDlg : public LPopupDialogBox {};

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

MainDialog::MainDialog(Engine& engine, QWidget* parent) : QWidget(parent), engine_(engine) {
    setObjectName("MainDialog");
    BuildDialog(this, *FindDialogTemplate("1"),
                [this](int id, int code, QWidget*) { OnControl(id, code); });
    files_ = DialogControlAs<QListWidget>(this, 1001);
    schedule_ = DialogControlAs<QListWidget>(this, 1002);
    // The collection keeps its rows in the list's own order already; the widget's sort would
    // order them otherwise (letter case first).
    for (QListWidget* list : {files_, schedule_}) {
        list->setSortingEnabled(false);
        list->setUniformItemSizes(true);
        list->viewport()->installEventFilter(this);
    }
    for (int id : {1090, 1091, 1092})
        line(id)->setIndent(2);
    installEventFilter(this);
    // Keys go to the focused child first, so each control gets the filter. This has to follow
    // BuildDialog, which makes the controls; the two menus are made later and stay outside it.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    const MenuCommand send = [this](int id) { Command(id); };
    filesMenu_ = new QMenu(this);
    filesMenu_->setObjectName("FilesMenu");
    FillMenu(filesMenu_, MenuResource(2), send);
    scheduleMenu_ = new QMenu(this);
    scheduleMenu_->setObjectName("ScheduleMenu");
    FillMenu(scheduleMenu_, MenuResource(3), send);
    // The selection can change between two openings, so the items are greyed anew each time a menu
    // is about to show.
    for (QMenu* menu : {filesMenu_, scheduleMenu_})
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { UpdateEnabling(menu); });

    splashTimer_.setSingleShot(true);
    connect(&splashTimer_, &QTimer::timeout, this, &MainDialog::CloseSplash);
    ShowSplash();

    // The observer methods write to the template's controls, so the engine may only call them once
    // those exist. The two calls below then show what the engine holds already.
    engine_.AddObserver(this);
    FillFiles();
    StatusChanged(engine_.RecordStatusText(), engine_.PlayStatusText());
}

MainDialog::~MainDialog() {
    // The engine outlives the dialog, so it must drop its pointer before the controls go.
    engine_.RemoveObserver(this);
    // The splash window has no parent to delete it. After CloseSplash the pointer is null, and
    // deleting null does nothing.
    delete splash_.data();
}

// Looks the control up by its template id, as line and meter do. Callers here use the result
// unchecked, so template 1 must hold each id they pass, with the matching type.
QPushButton* MainDialog::button(int id) const {
    return DialogControlAs<QPushButton>(this, id);
}

QLabel* MainDialog::line(int id) const {
    return DialogControlAs<QLabel>(this, id);
}

LDBDisplay* MainDialog::meter(int id) const {
    return DialogControlAs<LDBDisplay>(this, id);
}

// A second handler for the same id replaces the first. An empty function counts as none, and
// Command falls back to its own switch.
void MainDialog::SetCommandHandler(int id, std::function<void()> handler) {
    handlers_[id] = std::move(handler);
}

bool MainDialog::FileSelected() const {
    return engine_.collection().FirstSelectedFile() >= 0;
}

bool MainDialog::RowSelected() const {
    for (const ScheduleRow& row : engine_.collection().scheduleRows())
        if (row.selected) return true;
    return false;
}

std::string MainDialog::FirstSelectedName() const {
    const int row = engine_.collection().FirstSelectedFile();
    return row < 0 ? std::string() : engine_.collection().files()[size_t(row)];
}

void MainDialog::UpdateEnabling(QMenu* menu) const {
    UpdateMenuEnabling(menu, FileSelected(), RowSelected());
}

// A command with a handler passes the password check, then the selection rule, then runs. One
// without goes straight to the switch, where Play and Record return by themselves when no file is
// selected. The buttons are refreshed after either path, since a command may have started or
// stopped a channel.
void MainDialog::Command(int id) {
    auto handler = handlers_.find(id);
    if (handler != handlers_.end() && handler->second) {
        const int area = PasswordArea(id);
        if (area && !CheckPassword(window(), area, engine_.settings())) return;
        // The selection is read after the password dialog has closed, so the rule judges the state
        // the handler will meet.
        if (!CommandEnabled(id, FileSelected(), RowSelected())) return;
        handler->second();
        UpdateButtons();
        return;
    }
    switch (id) {
    case cmd::play:
        Play();
        break;
    case cmd::record:
        Record();
        break;
    case cmd::stop:
        Stop();
        break;
    case cmd::helpContents:
        ShowHelp(help::contents);
        break;
    case cmd::about:
        About();
        break;
    case cmd::stationJournal:
        ShowJournal();
        break;
    case cmd::passwordSettings:
        EditPasswordSettings(window(), engine_.settings());
        break;
    case cmd::printSchedules:
        // Printing walks the collection's selection; the lists show where it ended.
        PrintSchedules(window(), engine_.collection());
        FillFiles();
        break;
    case cmd::playControl:
        PlayControl();
        break;
    default:
        break; // a command carried out by a handler, or not part of the window yet
    }
    UpdateButtons();
}

void MainDialog::PlayControl() {
    LPlayControlDlg panel(engine_);
    panel.Run(window());
    engine_.UpdateStatus();
}

// Opens the control panel by way of Command, so a handler registered for playControl is used here
// as well.
void MainDialog::Play() {
    const std::string name = FirstSelectedName();
    if (name.empty()) return;
    engine_.StartPlay(name, -1);
    Command(cmd::playControl);
}

// Offers the last duration used, or 0:30:00 when none is stored. Cancelling leaves both the engine
// and the stored value alone; accepting stores the text even if the file has gone meanwhile and no
// recording starts.
void MainDialog::Record() {
    const std::string name = FirstSelectedName();
    if (name.empty()) return;
    const std::string& ini = engine_.settings().settingsFile.path();
    std::string text = ReadProfileText(ini, "settings", "recordtime", "0:30:00");
    LTextEditDlg dialog(text, "Enter Record Duration");
    if (dialog.RunModal(window(), "LTextEditDlg") != idOk) return;
    // The station went on while the question was open: the file may be gone by now, and a
    // recording must not bring back a file the operator or a schedule deleted.
    const std::string still = engine_.CollectionName(name);
    if (!still.empty()) engine_.StartRecord(still, -1, ParseDuration(text));
    WriteProfileText(ini, "settings", "recordtime", text);
}

// Counts players and recorders separately: a channel that plays while another records gives 2, and
// the operator gets the chooser. With exactly one active there is nothing to choose, and the last
// loop reaches it without having noted which one it was.
void MainDialog::Stop() {
    int active = 0;
    for (int i = 0; i < kChannelCount; ++i) {
        if (engine_.player(i).StateFlags() != 0) ++active;
        if (engine_.recorder(i).state != LSoundRecorder::stateClosed) ++active;
    }
    if (active == 0) return;
    if (active > 1) {
        // The operator picks which to stop.
        FileStopDlg chooser(engine_);
        chooser.Run(window());
        return;
    }
    for (int i = 0; i < kChannelCount; ++i) {
        engine_.player(i).StopBy("the operator");
        engine_.recorder(i).StopBy("the operator");
    }
}

// The window deletes itself on closing, which clears the QPointer, so the next call makes a new
// one.
void MainDialog::ShowJournal() {
    // One window, brought forward when it is open already.
    if (!journal_) {
        journal_ = new JournalWindow(JournalPathBeside(engine_.settings().settingsFile.path()));
        journal_->setAttribute(Qt::WA_DeleteOnClose);
    }
    journal_->show();
    journal_->raise();
    journal_->activateWindow();
}

void MainDialog::About() {
    AboutDlg about;
    about.RunModal(window(), "4");
    update();
}

// A left click only hides the splash window, so it still exists until the timer fires, and a call
// within those 7 seconds shows nothing new.
void MainDialog::ShowSplash() {
    if (splash_) return; // a hidden one counts
    splash_ = new LogoWin;
    splash_->show();
    splashTimer_.start(splashMs);
}

// Runs on the timer or when called directly, so it stops the timer first; a late timeout would
// otherwise close a newer splash window early. The pointer is cleared at once, because deleteLater
// leaves the object alive until the event loop runs and ShowSplash would take it for a current
// one.
void MainDialog::CloseSplash() {
    splashTimer_.stop();
    if (!splash_) return;
    splash_->hide();
    splash_->deleteLater();
    splash_ = nullptr;
}

// Receives the notifications of the template's controls. Double-clicks go through Command rather
// than straight to a dialog, so that the password check and the selection rule apply to a handler
// started this way too.
void MainDialog::OnControl(int id, int code) {
    switch (id) {
    case 1001:
        if (code == notify::selChange && !filling_) TakeFilesSelection();
        if (code == notify::doubleClick) Command(cmd::fileProperties);
        break;
    case 1002:
        if (code == notify::selChange && !filling_) TakeScheduleSelection();
        if (code == notify::doubleClick) Command(cmd::editScheduleItem);
        break;
    case cmd::play:
    case cmd::record:
    case cmd::stop:
        if (code == notify::clicked) Command(id);
        break;
    default:
        break;
    }
}

// Relies on list row r being file r of the collection, as FillFiles lays them out. The schedule
// depends on the selected files, so it is refreshed in the collection first and only then copied
// to its list.
void MainDialog::TakeFilesSelection() {
    AudioCollection& c = engine_.collection();
    for (int r = 0; r < files_->count(); ++r)
        c.SetFileSelected(r, files_->item(r)->isSelected());
    c.RefreshSchedule(-1);
    FillSchedule();
    UpdateButtons();
}

// Nothing is redrawn here: the buttons depend on the selected file alone, and the schedule menu
// reads the selected rows when it opens.
void MainDialog::TakeScheduleSelection() {
    AudioCollection& c = engine_.collection();
    for (int r = 0; r < schedule_->count(); ++r)
        c.SetScheduleRowSelected(r, schedule_->item(r)->isSelected());
}

// Rebuilds the list from the collection, then the schedule and the buttons that follow from it.
// The current name and the scroll position are read first, because clear() loses both.
void MainDialog::FillFiles() {
    const AudioCollection& c = engine_.collection();
    const QString before = files_->currentItem() ? files_->currentItem()->text() : QString();
    const int scrolled = files_->verticalScrollBar()->value();
    filling_ = true;
    files_->clear();
    QStringList names;
    names.reserve(qsizetype(c.files().size()));
    for (const std::string& name : c.files())
        names << Text(name);
    files_->addItems(names);
    int first = -1;
    for (int r = 0; r < files_->count(); ++r) {
        if (!c.IsFileSelected(r)) continue;
        files_->item(r)->setSelected(true);
        if (first < 0) first = r;
    }
    if (first >= 0) {
        // NoUpdate moves the current row without touching the selection: with rows 2 and 5
        // selected, row 2 becomes current and both stay selected.
        files_->setCurrentRow(first, QItemSelectionModel::NoUpdate);
        // A reload that keeps the selection keeps the view where the operator left it.
        if (files_->item(first)->text() == before)
            files_->verticalScrollBar()->setValue(scrolled);
        else
            files_->scrollToItem(files_->item(first));
    }
    // Lowered before FillSchedule, which raises and lowers the same flag for its own rebuild.
    filling_ = false;
    FillSchedule();
    UpdateButtons();
}

// Keeps the rows in the collection's order, because TakeScheduleSelection writes the selection
// back by row number. The first selected row becomes current and is scrolled into view.
void MainDialog::FillSchedule() {
    filling_ = true;
    schedule_->clear();
    int first = -1;
    const auto& rows = engine_.collection().scheduleRows();
    for (size_t r = 0; r < rows.size(); ++r) {
        auto* item = new QListWidgetItem(Text(rows[r].text), schedule_);
        item->setData(Qt::UserRole, rows[r].item);
        if (rows[r].selected) {
            item->setSelected(true);
            if (first < 0) first = int(r);
        }
    }
    if (first >= 0) {
        schedule_->setCurrentRow(first, QItemSelectionModel::NoUpdate);
        schedule_->scrollToItem(schedule_->item(first));
    }
    filling_ = false;
}

// Shows the state of the first selected file, not of the station: if that file is idle while
// another one plays, Stop is the checked button. With no file selected the channels are not looked
// at, and Stop is checked as well.
void MainDialog::UpdateButtons() {
    const std::string name = FirstSelectedName();
    bool playing = false, recording = false;
    if (!name.empty()) {
        for (int i = 0; i < kChannelCount; ++i) {
            playing = playing || SameFileName(engine_.player(i).name, name);
            recording = recording || SameFileName(engine_.recorder(i).name, name);
        }
    }
    button(cmd::play)->setChecked(playing);
    button(cmd::record)->setChecked(recording);
    button(cmd::stop)->setChecked(!playing && !recording);
}

// The status, meter, clock and banner callbacks each write straight to their own control: 1090
// banner, 1091 and 1092 record and play status, 1093 and 1094 record and play meters, 1095 clock.
void MainDialog::StatusChanged(const std::string& record, const std::string& play) {
    line(1091)->setText(Text(record));
    line(1092)->setText(Text(play));
}

void MainDialog::MetersCleared() {
    meter(1093)->Clear();
    meter(1094)->Clear();
}

void MainDialog::RecordLevels(const LDBMC& levels) {
    SetLevels(meter(1093), levels);
}

void MainDialog::PlayLevels(const LDBMC& levels) {
    SetLevels(meter(1094), levels);
}

void MainDialog::ClockChanged(const std::string& text) {
    line(1095)->setText(Text(text));
}

void MainDialog::BannerChanged(const std::string& text) {
    line(1090)->setText(Text(text));
}

void MainDialog::FilesChanged() {
    FillFiles();
}

void MainDialog::ChannelsChanged() {
    UpdateButtons();
}

// The menus only print their shortcuts; this is where the keys take effect. Returning false lets
// the control handle the key, which is why a plain N still reaches the lists.
bool MainDialog::HandleKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    // Focus may be on the list itself or on a widget within it. Delete acts on files or on
    // schedule items by this test, and elsewhere it is passed on.
    auto inside = [target](QWidget* list) { return target == list || list->isAncestorOf(target); };
    switch (key) {
    case Qt::Key_F1:
        Command(cmd::helpContents);
        return true;
    case Qt::Key_F2:
        Command(cmd::renameFile);
        return true;
    case Qt::Key_F5:
        Command(cmd::record);
        return true;
    case Qt::Key_F9:
        Command(cmd::play);
        return true;
    case Qt::Key_F10:
        Command(cmd::playControl);
        return true;
    case Qt::Key_N:
        if (!ctrl) return false;
        Command(cmd::newFile);
        return true;
    case Qt::Key_Delete:
        if (inside(files_)) {
            Command(cmd::deleteFile);
            return true;
        }
        if (inside(schedule_)) {
            Command(cmd::deleteScheduleItem);
            return true;
        }
        return false;
    case Qt::Key_Escape:
        if (shift) Command(cmd::stop);
        return false; // processed as usual afterwards
    default:
        return false;
    }
}

// Replays the right press as a left press and release, keeping the modifiers so that Ctrl or Shift
// acts as it would in a left click. sendEvent returns only after delivery, so the list has its new
// selection before the menu opens. The replayed events pass eventFilter too, which lets left
// presses through, so this doesn't call itself again.
void MainDialog::ShowListMenu(QListWidget* list, QMenu* menu, const QPoint& at,
                              Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    (void)buttons;
    // The row under the cursor becomes the selection exactly as a left click would make it.
    QWidget* viewport = list->viewport();
    const QPointF local(at);
    const QPointF global(viewport->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      modifiers);
    QApplication::sendEvent(viewport, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        modifiers);
    QApplication::sendEvent(viewport, &release);
    menu->popup(viewport->mapToGlobal(at));
}

// Handles key presses, key releases and right presses on the two lists; other events go on to the
// base class.
bool MainDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // A key that the controls pass on travels up to their parents: act on it once.
        if (event == passedOn_) return false;
        if (widget && HandleKey(widget, key->key(), key->modifiers())) return true;
        // An Escape press goes on to the parents as the same event object, so its address is
        // enough to recognise it. After Shift+Esc in a list, the dialog's turn then does not stop
        // a second time.
        if (key->key() == Qt::Key_Escape) passedOn_ = event;
        return false;
    }
    if (event->type() == QEvent::KeyRelease) {
        // The address is only compared, never followed. It is forgotten here because a later key
        // event could be created at the same place.
        passedOn_ = nullptr;
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::RightButton) return false;
        if (watched == files_->viewport()) {
            ShowListMenu(files_, filesMenu_, mouse->position().toPoint(), mouse->buttons(),
                         mouse->modifiers());
            // Consuming the press keeps the list from handling the right button as well, after the
            // left click has been replayed.
            return true;
        }
        if (watched == schedule_->viewport()) {
            ShowListMenu(schedule_, scheduleMenu_, mouse->position().toPoint(), mouse->buttons(),
                         mouse->modifiers());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace ui
