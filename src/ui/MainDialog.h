// MainDialog: the main window's client, built from template 1. A view of the engine (the files
// list, the schedule of the selected file, the status lines, meters, message and clock lines)
// and a caller of it: every command of the window arrives at Command, from the menus, the
// buttons, double-clicks and the keys, and is carried out by the engine's operations or by one
// of the station's dialogs.
#pragma once

#include "engine/Engine.h"
#include "ui/LogoWin.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QLabel;
class QListWidget;
class QMenu;
class QPushButton;

namespace ui {

class JournalWindow;
class LDBDisplay;

class MainDialog : public QWidget, public EngineObserver {
    Q_OBJECT
public:
    static constexpr int splashTimerId = 9;
    static constexpr int splashMs = 7000;

    // Builds template 1, shows the splash window and shows what the engine holds; the engine
    // outlives the dialog.
    explicit MainDialog(Engine& engine, QWidget* parent = nullptr);
    ~MainDialog() override;

    // Carries out a command from any source. Commands of the frame (197, 198, 199) are not
    // handled here.
    void Command(int id);
    // A command carried out elsewhere: run instead of the window's own handling (after the
    // password check and the selection rule).
    void SetCommandHandler(int id, std::function<void()> handler);

    bool FileSelected() const;
    bool RowSelected() const;
    // The name of the first selected file, empty when none.
    std::string FirstSelectedName() const;
    // Greys the items of a menu whose commands need a selection.
    void UpdateEnabling(QMenu* menu) const;

    // A later start of the station: the splash window for 7 s unless one exists.
    void ShowSplash();
    // Timer 9's work: the splash window goes.
    void CloseSplash();
    LogoWin* splash() const { return splash_; }
    const QTimer& splashTimer() const { return splashTimer_; }

    QListWidget* filesList() const { return files_; }
    QListWidget* scheduleList() const { return schedule_; }
    QPushButton* button(int id) const;
    QLabel* line(int id) const;
    LDBDisplay* meter(int id) const;
    QMenu* filesMenu() const { return filesMenu_; }
    QMenu* scheduleMenu() const { return scheduleMenu_; }

    // EngineObserver.
    void StatusChanged(const std::string& record, const std::string& play) override;
    void MetersCleared() override;
    void RecordLevels(const LDBMC& levels) override;
    void PlayLevels(const LDBMC& levels) override;
    void ClockChanged(const std::string& text) override;
    void BannerChanged(const std::string& text) override;
    void FilesChanged() override;
    void ChannelsChanged() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnControl(int id, int code);
    void FillFiles();
    void FillSchedule();
    void UpdateButtons();
    void TakeFilesSelection();
    void TakeScheduleSelection();
    // True when the key is consumed.
    bool HandleKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers);
    void ShowListMenu(QListWidget* list, QMenu* menu, const QPoint& at, Qt::MouseButtons buttons,
                      Qt::KeyboardModifiers modifiers);
    void PlayControl();
    void Play();
    void Record();
    void Stop();
    void About();
    void ShowJournal();

    Engine& engine_;
    QListWidget* files_ = nullptr;
    QListWidget* schedule_ = nullptr;
    QMenu* filesMenu_ = nullptr;
    QMenu* scheduleMenu_ = nullptr;
    QPointer<LogoWin> splash_;
    QPointer<JournalWindow> journal_;
    QTimer splashTimer_;
    bool filling_ = false;
    const QEvent* passedOn_ = nullptr; // a key acted on and passed on, until its release
    std::map<int, std::function<void()>> handlers_;
};

} // namespace ui
