// MainFrame: the station's main window, titled "Kelvora", with MainDialog as its client, the
// menu bar and an icon in the notification area. Closing it asks whether the station should go
// on in the background; quit requests (a signal, a later start's close, the session's end)
// close it without asking.
#pragma once

#include <QMainWindow>
#include <QPointer>

class Engine;
class Settings;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;

namespace ui {
class MainDialog;
}

class MainFrame : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kQuestion =
        "Do you want Kelvora to continue running in the background?";
    static constexpr const char* kQuestionTitle = "Confirm Stop";

    explicit MainFrame(Engine& engine, QWidget* parent = nullptr);
    ~MainFrame() override;

    // Shows the frame, or with hidden starts it in the background.
    void Start(bool hidden);
    // The frame's own commands (197 Open, 198 Close, 199 Exit); every other goes to the dialog.
    void FrameCommand(int id);
    // Shown restored, in front, asking on close again.
    void Open();
    // Into the notification area; minimised instead where there is none to come back from.
    void Hide();
    // The icon removed and added again (a later start puts a lost icon back).
    void RefreshIcon();
    // A later start of the station: forward (true) or to the background, and the splash window.
    void HandOver(bool forward);
    // Closes without the background question (it is answered No when it is open).
    void RequestQuit();

    ui::MainDialog* dialog() const { return dialog_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* trayMenu() const { return trayMenu_; }
    bool askOnClose() const { return askOnClose_; }
    // True once the frame closed for good.
    bool finished() const { return finished_; }
    // Whether hiding leaves a way back (a notification area shows the icon).
    static bool CanHideToTray();

signals:
    // The frame closed for good: the station ends.
    void Finished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void PostClose();

    const Settings& settings_;
    ui::MainDialog* dialog_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QPointer<QMessageBox> question_;
    bool askOnClose_ = true;
    bool quitting_ = false;
    bool finished_ = false;
};
