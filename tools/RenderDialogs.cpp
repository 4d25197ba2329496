// Draws every dialog template of the station the way a person would see it, for checking the
// layouts by eye. With --out DIR each dialog is drawn offscreen into DIR/dialog-ID.png; with
// --show ID one dialog is shown on the display until the process is ended (for screenshots
// under Xvfb); with --icons DIR the station's icon goes into DIR as a freedesktop icon theme
// (hicolor, PNG at the usual sizes and the SVG itself). Sample contents fill the lists and meters
// so that the controls show their use.
#include "ui/DBDisplay.h"
#include "ui/DBEdit.h"
#include "ui/DialogBuilder.h"
#include "ui/DialogTemplate.h"
#include "ui/PopupDialogBox.h"
#include "ui/StationImages.h"

#include "devices/SoundPlayer.h"
#include "devices/SoundRecorder.h"
#include "platform/audio/VirtualDevices.h"
#include "ui/AutomationDlg.h"
#include "ui/FileDlg.h"
#include "ui/PortSettingsDlg.h"
#include "ui/SchDlg.h"
#include "ui/SetDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

using namespace ui;

namespace {

// Walks the template's controls, finds the widget built for each id in host, and picks the sample
// by widget class, then by dialog or control id. Controls without a widget are skipped, and labels
// that match no case keep the text they were built with.
void Fill(QWidget* host, const DialogTemplate& t) {
    for (const ControlTemplate& c : t.controls) {
        QWidget* w = DialogControl(host, c.id);
        if (!w) continue;
        if (auto* list = qobject_cast<QListWidget*>(w)) {
            if (std::string_view(t.id) == "1" && c.id == 1002)
                list->addItems({"Play Once 18/12/26 10:00:00 Ch 0",
                                "Record Regular 06:00:00 Mon-Fri 0:30:00 Ch 1"});
            else if (std::string_view(t.id) == "13")
                list->addItems({"[PLAYING] News", "[RECORD] Morning Show"});
            else
                list->addItems({"Morning Show", "News", "Sunday Service"});
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            const std::string_view id = t.id;
            // The first match wins: dialogs 11 and 15 are settled before the control id counts.
            // Control 101 means a record device in the remaining dialogs, while in 6 and 7 every
            // combo box does.
            combo->addItem(id == "11"                              ? "Scheduled Record Times Only"
                           : id == "15"                            ? "COM1"
                           : id == "6" || id == "7" || c.id == 101 ? "[Use Default Record Device]"
                                                                   : "[Use Default Play Device]");
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            // Control 103 is tested first, whatever the dialog. The second test looks only at the
            // first character of the id, so 1 and 10 to 19 all leave control 101 empty, while
            // dialog 2 would get the date there.
            edit->setText(c.id == 103                       ? "44100"
                          : (t.id[0] == '1' && c.id == 101) ? ""
                                                            : "18/12/26");
        } else if (auto* text = qobject_cast<QPlainTextEdit*>(w)) {
            text->setPlainText("Licence terms of the station.");
        } else if (auto* meter = qobject_cast<LDBDisplay*>(w)) {
            LDBMC levels(2);
            levels.values[0] = -6;
            levels.values[1] = 4;
            meter->SetLevels(levels);
        } else if (auto* level = qobject_cast<LDBEdit*>(w)) {
            level->SetMaximum(12);
            // The sample value -21 has to stay between this minimum and the maximum of 12.
            level->SetMinimum(-36);
            level->SetValue(-21);
            level->UpdateText();
        } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
            bar->setValue(40);
        } else if (auto* label = qobject_cast<QLabel*>(w); label && c.id == 1095) {
            label->setText("10:00:00");
        } else if (auto* label = qobject_cast<QLabel*>(w); label && c.id == 1091) {
            label->setText("[rec] Morning Show");
        } else if (auto* label = qobject_cast<QLabel*>(w); label && c.id == 1092) {
            label->setText("[play] News");
        } else if (auto* label = qobject_cast<QLabel*>(w);
                   label && c.id == 103 && std::string_view(t.id) == "14") {
            label->setText(" 0:01:05.3");
        }
    }
}

// Builds a template without its dialog class and hands the caller ownership of the widget. Child
// templates are laid out in a plain QWidget, which then serves as the top-level window; the others
// get a DialogWindow. Fill comes last because it looks up controls that building has created.
std::unique_ptr<QWidget> Make(const DialogTemplate& t) {
    std::unique_ptr<QWidget> w;
    if (t.style & dialogStyle::child) {
        w = std::make_unique<QWidget>();
        BuildDialog(w.get(), t, {});
        w->setWindowTitle(std::string_view(t.id) == "1" ? "Kelvora" : "Install Kelvora");
    } else {
        w = std::make_unique<DialogWindow>(t, nullptr);
        // Only a template that brings no title of its own gets this one.
        if (w->windowTitle().isEmpty()) w->setWindowTitle("Rename File");
    }
    w->setWindowIcon(StationIcon(1));
    Fill(w.get(), t);
    return w;
}

// The dialogs that have their own classes are drawn as they open on sample files, with what Init
// shows; grab receives each open window.
// With only set, just that dialog opens, and it stays open until the process is ended.
void WithRealDialogs(const std::function<void(const char* id, QWidget* window)>& grab,
                     std::string_view only = {}) {
    // The folder is deleted when the function returns, so the sample files exist just as long as
    // the dialogs that use them.
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string schedule = root + "/Morning Show.ksf";
    // The unnamed stream is closed at the end of the statement, so the whole schedule is on disk
    // before a dialog opens it. The section numbers and types here must agree with the items table
    // below.
    std::ofstream(schedule) << "[file]\ndefaultformat=false\nsamplerate=48000\nstereo=true\n"
                               "[sch0]\ntype=4\ntime=06:00:00\ndays=62\n"
                               "commence=07/01/27-00:00:00\nexpire=NEVER\n"
                               "duration= 1:00:00.000\nchan=0\n"
                               "[sch1]\ntype=3\ndate=24/12/26-18:30:00\nduration= 1:30:00.000\n"
                               "[sch2]\ntype=2\n[sch3]\ntype=1\ndate=25/12/26-09:00:00\n"
                               "[sch4]\ntype=5\ndate=01/01/27-00:00:00\n";
    const std::string settings = root + "/settings.ini";
    std::ofstream(settings) << "[auto]\nmode=1\ncomport=COM2\n";
    // Installed before any dialog is made, so that device names come from these samples and not
    // from the machine that draws the pictures.
    auto& devices = platform::audio::VirtualDevices::Install();
    devices.AddInput("Studio Desk (USB Audio)");
    devices.AddInput("Line In");
    devices.AddOutput("Studio Monitors");
    devices.AddOutput("Headphones");

    // Opens one dialog through open, which does not return until the dialog ends. Whatever is to
    // happen to the open window therefore has to be queued first, as the timer does.
    auto run = [&](LPopupDialogBox& dlg, const char* id, std::function<int()> open) {
        // An empty only lets every dialog through. The comparison is by text, because only is a
        // string_view.
        if (!only.empty() && only != id) return;
        QTimer::singleShot(50, [&dlg, id, &grab, only] {
            // Without a window there is nothing to grab or to cancel.
            if (!dlg.window()) return;
            grab(id, dlg.window());
            // Sends the dialog the Cancel command, which ends its Run and lets the next dialog
            // open. With only set this is left out, and the dialog stays up.
            if (only.empty()) DialogProc(dlg.window(), msg::command, CommandParam(idCancel, 0), 0);
        });
        open();
    };
    // Each pair is an item type and its section number in the sample schedule: {4, 0} opens
    // [sch0], which has type=4, and {5, 4} opens [sch4], which has type=5.
    const int items[][2] = {{4, 0}, {3, 1}, {2, 2}, {1, 3}, {5, 4}};
    for (const auto& [type, n] : items) {
        std::unique_ptr<SchDlg> dlg = MakeScheduleItemDialog(type, schedule, n);
        run(*dlg, ScheduleItemTemplate(type), [&] { return dlg->Run(nullptr); });
    }
    {
        FileDlg dlg(schedule);
        run(dlg, "11", [&] { return dlg.Run(nullptr); });
    }
    {
        // Declared before the dialog that is given them, so they are destroyed after it.
        LSoundPlayer player;
        LSoundRecorder recorder;
        RunModeRegistration registration;
        SetDlg dlg(player, recorder, settings, root + "/settings.dcb", registration);
        run(dlg, "12", [&] { return dlg.Run(nullptr); });
    }
    {
        AutomationDlg dlg(settings, root + "/settings.dcb");
        run(dlg, "15", [&] { return dlg.Run(nullptr); });
    }
    {
        PortSettingsDlg dlg(root + "/settings.dcb", "COM2");
        run(dlg, "PortSettingsDlg", [&] { return dlg.Run(nullptr); });
    }
    // Runs after the blocks above have ended, so the dialogs, the player and the recorder are gone
    // before the virtual devices are.
    platform::audio::VirtualDevices::Uninstall();
}

} // namespace

// Each mode takes exactly one value, so with the program name there are three arguments. The exit
// code is 2 for arguments that fit no mode and 1 for an unknown template or a failed write.
int main(int argc, char** argv) {
    // Has to exist before any widget or pixmap is made. It also removes Qt's own options such as
    // -platform, so args.size() counts only the tool's arguments.
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "--out") {
        QDir().mkpath(args[2]);
        for (const DialogTemplate& t : AllDialogTemplates()) {
            auto w = Make(t);
            w->show();
            // Lets the events raised by show be handled before the window is grabbed.
            app.processEvents();
            const QString path = QString("%1/dialog-%2.png").arg(args[2], t.id);
            if (!w->grab().save(path)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            std::printf("%s\n", qPrintable(path));
        }
        bool saved = true;
        // Second pass, with the dialogs' own classes. A dialog whose id was already drawn from its
        // template overwrites that picture, as both passes build the same file name.
        WithRealDialogs([&](const char* id, QWidget* window) {
            window->setWindowIcon(StationIcon(1));
            const QString path = QString("%1/dialog-%2.png").arg(args[2], id);
            // The save stands left of &&, so the remaining dialogs are still written after one has
            // failed; the loop above stops at its first failure instead.
            saved = window->grab().save(path) && saved;
        });
        if (!saved) return 1;
        StationBitmap("Splash").save(args[2] + "/splash.png");
        return 0;
    }
    if (args.size() == 3 && args[1] == "--icons")
        return WriteStationIconTheme(args[2] + "/hicolor") ? 0 : 1;
    if (args.size() == 3 && args[1] == "--show") {
        // The id must name a template even when a dialog class will draw it, because this check
        // comes first.
        const DialogTemplate* t = FindDialogTemplate(args[2].toStdString());
        if (!t) {
            std::fprintf(stderr, "no template %s\n", qPrintable(args[2]));
            return 1;
        }
        const std::string id = args[2].toStdString();
        // Set by the callback once a dialog with its own class has opened under this id. By the
        // time it is read that dialog has been closed, so nothing more is shown; otherwise the
        // template is built and filled with samples.
        bool real = false;
        WithRealDialogs(
            [&](const char*, QWidget* window) {
                real = true;
                window->setWindowIcon(StationIcon(1));
                window->move(20, 20);
            },
            id);
        if (real) return 0;
        auto w = Make(*t);
        w->move(20, 20);
        w->show();
        return app.exec();
    }
    std::fprintf(stderr, "usage: %s --out DIR | --show TEMPLATE\n", argv[0]);
    return 2;
}
