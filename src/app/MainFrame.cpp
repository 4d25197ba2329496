/*
 * Builds the main window and its tray icon, and decides what a close means. Menu and tray choices
 * arrive as command ids in FrameCommand, which handles three itself and passes the rest to the
 * dialog. Exit and quit requests end in closeEvent, the one place where the frame finishes and
 * emits Finished; three flags and the open question box steer it.
 */
#include "app/MainFrame.h"

#include "engine/Engine.h"
#include "ui/MainDialog.h"
#include "ui/MainMenus.h"
#include "ui/PasswordCheck.h"
#include "ui/StationImages.h"

#include <QCloseEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

MainFrame::MainFrame(Engine& engine, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint),
      settings_(engine.settings()) {
    setObjectName("MainFrame");
    setWindowTitle("Kelvora");
    setWindowIcon(ui::StationIcon(1));
    dialog_ = new ui::MainDialog(engine, this);
    setCentralWidget(dialog_);

    const ui::MenuCommand send = [this](int id) { FrameCommand(id); };
    ui::FillMenuBar(menuBar(), send);
    QList<QMenuBar*> bars = {menuBar()};
    // Menus in the corner bar are not among the main bar's actions, so they need their own pass to
    // be refreshed before showing.
    if (auto* corner = qobject_cast<QMenuBar*>(menuBar()->cornerWidget(Qt::TopRightCorner)))
        bars << corner;
    for (QMenuBar* bar : bars)
        for (QAction* top : bar->actions())
            if (QMenu* menu = top->menu())
                connect(menu, &QMenu::aboutToShow, this,
                        [this, menu] { dialog_->UpdateEnabling(menu); });
    // Fixed size: the client's size and the menu bar, neither resizable nor maximisable.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName("TrayMenu");
    QAction* open = trayMenu_->addAction("&Open Kelvora");
    open->setData(ui::cmd::open);
    connect(open, &QAction::triggered, this, [this] { FrameCommand(ui::cmd::open); });
    QAction* exit = trayMenu_->addAction("E&xit");
    exit->setData(ui::cmd::exit);
    connect(exit, &QAction::triggered, this, [this] { FrameCommand(ui::cmd::exit); });
    tray_ = new QSystemTrayIcon(ui::StationIcon(2), this);
    tray_->setToolTip("Kelvora");
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) Open();
    });
    tray_->show();
}

MainFrame::~MainFrame() {
    tray_->hide();
}

bool MainFrame::CanHideToTray() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainFrame::Start(bool hidden) {
    if (!hidden) {
        show();
        return;
    }
    // Asking for the id makes Qt create the native window without showing it.
    winId(); // the window exists, hidden, from the start
    Hide();
}

void MainFrame::FrameCommand(int id) {
    switch (id) {
    case ui::cmd::open:
        Open();
        break;
    case ui::cmd::close:
        Hide();
        break;
    case ui::cmd::exit:
        PostClose();
        break;
    default:
        dialog_->Command(id);
        break;
    }
}

void MainFrame::Open() {
    showNormal();
    raise();
    activateWindow();
    askOnClose_ = true;
}

// Without a notification area a hidden window could not be brought back, so it stays reachable as
// a minimised one.
void MainFrame::Hide() {
    if (CanHideToTray())
        hide();
    else
        showMinimized();
}

void MainFrame::RefreshIcon() {
    tray_->hide();
    tray_->show();
}

void MainFrame::HandOver(bool forward) {
    RefreshIcon();
    if (forward)
        Open();
    else
        Hide();
    // The splash waits for the event loop, after the frame has been shown or hidden; with dialog_
    // as context the call is dropped if the dialog is gone.
    QTimer::singleShot(0, dialog_, [d = dialog_] { d->ShowSplash(); });
}

void MainFrame::RequestQuit() {
    askOnClose_ = false;
    quitting_ = true;
    // While the question is open closeEvent refuses a second close, so answering No ends
    // box.exec() and lets the waiting closeEvent finish.
    if (question_)
        question_->done(QMessageBox::No);
    else
        PostClose();
}

// Runs the close from the event loop, once the menu or signal handler that asked for it has
// returned.
void MainFrame::PostClose() {
    QTimer::singleShot(0, this, [this] { close(); });
}

void MainFrame::closeEvent(QCloseEvent* event) {
    // Refused first, so every early return below leaves the frame alive.
    event->ignore();
    if (finished_ || question_) return;
    // A quit request (a signal, the session's end, a later start's close) must not wait for
    // somebody to type the password: nobody may be there.
    if (!quitting_ && !ui::CheckPassword(this, ui::area::exit, settings_)) return;
    if (askOnClose_) {
        QMessageBox box(QMessageBox::Question, kQuestionTitle, kQuestion,
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
        box.setObjectName("CloseQuestion");
        question_ = &box;
        const int answer = box.exec();
        question_ = nullptr;
        // Yes hides and keeps running, Cancel just returns, No goes on to finish. With quitting_
        // set during the question, any answer finishes.
        if (!quitting_) {
            if (answer == QMessageBox::Yes) Hide();
            if (answer != QMessageBox::No) return;
        }
    }
    finished_ = true;
    event->accept();
    emit Finished();
}
