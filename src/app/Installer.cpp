/*
 * Installs the station from a setup file and removes its system entries again, with windows or,
 * when an answer is preset in the environment, with messages on standard error. Both entry points
 * settle how to talk to the user, create the application and then hold the station's folder. The
 * installer goes on to copy the program and manual in steps, checks the copy, and only then writes
 * the menu, startup and uninstall entries and starts the station. The uninstaller asks first, then
 * removes those entries through the same path functions.
 */
#include "app/Installer.h"

#include "app/SetupFile.h"
#include "platform/instance/StationInstance.h"
#include "platform/registration/Registration.h"
#include "ui/DialogBuilder.h"
#include "ui/DialogTemplate.h"
#include "ui/PopupDialogBox.h"
#include "ui/StationImages.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using platform::RegistrationResult;

namespace {

const char kLicenceTerms[] =
    "KELVORA LICENCE TERMS\r\n\r\n"
    "Please read these terms before you install Kelvora. By choosing \"I Accept\" you agree "
    "to them; if you do not agree, choose \"I Do Not Accept\" and nothing will be installed.\r\n"
    "\r\n"
    "1. You may install and use Kelvora on any number of computers you own or control, for "
    "recording and playing your own material and material you have the right to record.\r\n"
    "\r\n"
    "2. You may copy the setup file unchanged and give it to others under these terms.\r\n"
    "\r\n"
    "3. Kelvora is provided as it is, without warranty of any kind. Its makers are not liable "
    "for any recording that is missed, incomplete or lost, nor for any other loss arising from "
    "its use. Keep copies of recordings that matter.\r\n"
    "\r\n"
    "4. Recording broadcasts, performances or conversations may need the consent of those "
    "involved. You are responsible for keeping to the law where you record.\r\n";

enum class Answer { Ask, Yes, No };

// Only the exact text "yes" accepts. Any other value, even an empty one, is a No, so a mistyped
// variable installs and removes nothing.
Answer PresetAnswer() {
    const char* a = std::getenv("KELVORA_SETUP_ANSWER");
    if (!a) return Answer::Ask;
    return std::strcmp(a, "yes") == 0 ? Answer::Yes : Answer::No;
}

bool HasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A platform named for Qt outranks the display variables. Nine characters are compared, so
    // "offscreen" followed by options also counts as no display.
    if (platform && *platform) return std::strncmp(platform, "offscreen", 9) != 0;
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

// The run's way of talking to the user: windows, or the preset answer and standard error.
struct Conversation {
    // Ask means no answer was preset, and is the one state in which windows are opened.
    Answer preset = Answer::Ask;
    bool Shown() const { return preset == Answer::Ask; }

    void Tell(const char* title, const std::string& text, QMessageBox::Icon icon) const {
        if (!Shown()) {
            std::fprintf(stderr, "%s: %s\n", title, text.c_str());
            return;
        }
        QMessageBox box(icon, title, QString::fromStdString(text), QMessageBox::Ok);
        box.exec();
    }
    bool Ask(const char* title, const std::string& text) const {
        if (!Shown()) {
            // The question is logged together with the answer taken for it, so an unattended run
            // leaves a record.
            std::fprintf(stderr, "%s: %s %s\n", title, text.c_str(),
                         preset == Answer::Yes ? "Yes" : "No");
            return preset == Answer::Yes;
        }
        QMessageBox box(QMessageBox::Critical, title, QString::fromStdString(text),
                        QMessageBox::Yes | QMessageBox::No);
        // Dismissing the box without choosing comes out as No.
        return box.exec() == QMessageBox::Yes;
    }
};

// The application of either mode: windows when they can be shown, else an offscreen one that
// still draws the icons. Null when a question would need a window and there is no display.
std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv, const Conversation& talk,
                                              const char* answerYesTo) {
    if (talk.Shown() && !HasDisplay()) {
        std::fprintf(stderr, "kelvo: no display to ask on; set KELVORA_SETUP_ANSWER=yes to %s\n",
                     answerYesTo);
        return nullptr;
    }
    // Qt reads this variable while the application is constructed, so it has to be set before the
    // next line.
    if (!talk.Shown() && !HasDisplay()) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps the reference to argc, so the caller's variable must outlive the returned
    // object.
    return std::make_unique<QApplication>(argc, argv);
}

// A station running in the folder is asked to close, and the folder is held so that none starts
// there while its program is replaced. A stop finishes every recording first, so it is given
// time; false when the station would not go.
bool HoldFolder(platform::StationInstance& instance) {
    using Claim = platform::StationInstance::Claim;
    Claim claim = instance.Acquire();
    // Waiting helps only against a running station; any other failure to claim the folder is final
    // and returns false at once.
    if (claim != Claim::Running) return claim == Claim::Taken;
    instance.SendToRunning(platform::StationInstance::Request::Close);
    // The request is sent once, then the claim is retried every 100 ms, up to 300 times or about
    // 30 seconds. The calling thread sleeps meanwhile, so no window is repainted.
    for (int waited = 0; waited < 30000; waited += 100) {
        QThread::msleep(100);
        claim = instance.Acquire();
        if (claim != Claim::Running) return claim == Claim::Taken;
    }
    return false;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/opt/k/kelvo" gives "/opt/k"; a bare "kelvo" gives the current folder.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Exists(const std::string& path) {
    struct stat st = {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// The new file is completed beside the target and then renamed over it. The target is thus the old
// file or the whole new one, never a part, and a failure leaves the old one in place.
bool CopyProgram(const std::string& from, const std::string& to) {
    const std::string side = to + ".kelvora-new";
    ::unlink(side.c_str());
    QFile::remove(QString::fromStdString(side));
    // QFile::copy refuses to overwrite, so a side file left by an interrupted run would make it
    // fail if it had not been removed above.
    if (!QFile::copy(QString::fromStdString(from), QString::fromStdString(side))) return false;
    ::chmod(side.c_str(), 0755);
    // Both names are in one folder, so the rename stays within a file system. It also works while
    // the old program is running, where writing into its file would be refused.
    if (::rename(side.c_str(), to.c_str()) == 0) return true;
    ::unlink(side.c_str());
    return false;
}

// The manual's pages, for the menu entry to open; an older manual's pages are replaced.
void UnpackManual(const std::string& folder) {
    const QString target = QString::fromStdString(folder + "/" + kManualFolder);
    // Removing the folder first keeps pages that the new manual no longer has from staying behind.
    QDir(target).removeRecursively();
    QDir().mkpath(target);
    QProcess tar;
    // The archive must already have been copied into the folder. The two options make the pages
    // belong to the installing user with that user's default permissions, even when root unpacks
    // them.
    tar.start("tar", {"-xf", QString::fromStdString(folder + "/" + kInstalledManual), "-C", target,
                      "--no-same-owner", "--no-same-permissions"});
    // The outcome is not looked at: without tar the installation goes on with an empty manual
    // folder.
    tar.waitForFinished(60000);
}

// Event sounds off where the desktop has a setting for them; elsewhere there is nothing to do.
void SwitchOffEventSounds() {
    QProcess gsettings;
    if (!platform::RegistrationRoot().empty()) {
        // Tests: the settings live in memory and go with the process.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GSETTINGS_BACKEND", "memory");
        gsettings.setProcessEnvironment(env);
    }
    gsettings.start("gsettings", {"writable", "org.gnome.desktop.sound", "event-sounds"});
    // A missing gsettings tool fails the wait, a missing schema or key gives a nonzero exit code,
    // and a locked setting prints "false". In each case nothing is set.
    if (!gsettings.waitForFinished(10000) || gsettings.exitCode() != 0 ||
        gsettings.readAllStandardOutput().trimmed() != "true")
        return;
    gsettings.start("gsettings", {"set", "org.gnome.desktop.sound", "event-sounds", "false"});
    gsettings.waitForFinished(10000);
}

void StartInstalledStation(const std::string& folder) {
    const char* skip = std::getenv("KELVORA_SETUP_NO_START");
    if (skip && std::strcmp(skip, "1") == 0) return;
    // Started detached, the station outlives the installer; its working directory is the
    // installation folder.
    QProcess::startDetached(QString::fromStdString(folder + "/" + kInstalledProgram), {"/install"},
                            QString::fromStdString(folder));
}

// Everything after a good copy. Failures are skipped: each entry stands on its own.
void RegisterInstallation(const std::string& folder) {
    const std::string program = folder + "/" + kInstalledProgram;
    UnpackManual(folder);
    platform::WriteRegistrationFile(MenuEntryPath(), platform::MenuEntryText(program));
    platform::WriteRegistrationFile(
        ManualEntryPath(), platform::ManualEntryText(folder + "/" + kManualFolder + "/index.html"));
    ui::WriteStationIconTheme(QString::fromStdString(platform::IconThemePath()));
    CopyProgram(program, folder + "/" + kInstalledUninstaller);
    // The record of the first installation stays as it was.
    if (!Exists(platform::UninstallRecordPath()))
        platform::WriteRegistrationFile(
            platform::UninstallRecordPath(),
            platform::UninstallRecordText(folder + "/" + kInstalledUninstaller));
    // Unlike the menu entries, the shortcut is given an explicit mode that makes it executable.
    platform::WriteRegistrationFile(DesktopShortcutPath(), platform::DesktopShortcutText(program),
                                    0755);
    platform::AddRunOnStartup(program);
    SwitchOffEventSounds();
}

class LicenceDlg : public ui::LPopupDialogBox {
public:
    void Init() override {
        if (auto* text = ControlAs<QPlainTextEdit>(101)) text->setPlainText(kLicenceTerms);
    }
};

// The frame of the installer's and uninstaller's window; closing it is a Cancel.
class SetupFrame : public QWidget {
public:
    SetupFrame(const char* title, std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {
        setWindowTitle(title);
        setWindowIcon(ui::StationIcon(1));
        auto* client = new QWidget(this);
        // The template is dereferenced unchecked, so "2" must exist in the dialog templates. OK
        // and Cancel both lead to the callback, as does closing the window.
        ui::BuildDialog(client, *ui::FindDialogTemplate("2"), [this](int id, int, QWidget*) {
            if (id == ui::idCancel || id == ui::idOk) onCancel_();
        });
        setFixedSize(client->size());
        progress_ = ui::DialogControlAs<QProgressBar>(client, 101);
        if (progress_) progress_->setRange(0, 100);
    }
    void SetProgress(int percent) {
        if (progress_) progress_->setValue(percent);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // The callback can run more than once, for instance for the button and then for the close,
        // so it must tolerate repeats.
        onCancel_();
        event->accept();
    }

private:
    // The installer's callback refers to local variables of its caller, so the frame must be
    // destroyed before them.
    std::function<void()> onCancel_;
    QProgressBar* progress_ = nullptr;
};

} // namespace

std::string UninstallDoneText(const std::string& folder) {
    return "Kelvora has been uninstalled on this system but the recording files have not been "
           "deleted.\n\nYou can delete the files and folders in the " +
           folder + " directory if the files are no longer required.";
}

// The installer writes and the uninstaller removes through this path and the two below. A changed
// name would leave entries of earlier installations behind.
std::string MenuEntryPath() {
    return platform::MenuFolderPath() + "/kelvora.desktop";
}

std::string ManualEntryPath() {
    return platform::MenuFolderPath() + "/kelvora-manual.desktop";
}

std::string DesktopShortcutPath() {
    return platform::DesktopFolderPath() + "/Kelvora.desktop";
}

// Returns 0 only when the copy was complete and intact; a refusal, a cancel or a failure gives 1.
// Nothing is registered before that point.
int InstallApplication(int argc, char** argv, const std::string& setupFile) {
    const Conversation talk{PresetAnswer()};
    auto app = MakeApplication(argc, argv, talk, "accept the licence terms");
    if (!app) return 1;
    if (talk.Shown()) {
        LicenceDlg licence;
        if (licence.RunModal(nullptr, "3") != ui::idOk) return 1;
    } else if (talk.preset != Answer::Yes) {
        std::fprintf(stderr, "kelvo: the licence terms were not accepted; nothing installed\n");
        return 1;
    }

    const std::string folder = platform::InstallFolderPath();
    // mkpath also creates the installation folder itself, and leaves existing schedules and
    // recordings alone when installing again.
    QDir().mkpath(QString::fromStdString(folder + "/Schedules"));
    QDir().mkpath(QString::fromStdString(folder + "/Recordings"));
    // On the heap so that the hold can be given up before the function ends, just ahead of
    // starting the new station.
    auto instance = std::make_unique<platform::StationInstance>(folder);
    if (!HoldFolder(*instance)) {
        talk.Tell("Install Kelvora",
                  "The station running in " + folder + " could not be closed; nothing installed.",
                  QMessageBox::Warning);
        return 1;
    }
    InstallCopy copy;
    if (!copy.Begin(setupFile, folder, {kInstalledProgram, kInstalledManual})) {
        // A setup file that cannot be read ends the installer quietly; a folder that cannot be
        // written is worth saying.
        if (copy.cannotWrite())
            talk.Tell("Install Kelvora", folder + " cannot be written; nothing installed.",
                      QMessageBox::Warning);
        return 1;
    }

    bool cancelled = false;
    if (talk.Shown()) {
        SetupFrame frame("Install Kelvora", [&] {
            // The state is read before Cancel() so that only a cancel during the copy counts; one
            // after its end does not undo it. Keeping an earlier true matters when the button is
            // followed by a close, which finds the copy no longer active.
            cancelled = cancelled || copy.active();
            copy.Cancel();
            app->quit();
        });
        frame.show();
        // One chunk per turn of the event loop, so the window stays alive.
        QTimer idle;
        QObject::connect(&idle, &QTimer::timeout, [&] {
            frame.SetProgress(copy.Percent());
            // Step() returning false says only that there is no more to do, not that it went well;
            // Intact() decides that below.
            if (!copy.Step()) {
                idle.stop();
                app->quit();
            }
        });
        // A zero interval fires whenever the loop has no other events waiting.
        idle.start(0);
        app->exec();
    } else {
        while (copy.Step()) {
        }
    }
    // Tested before Intact(), so that a copy the user broke off is not reported as a corrupt setup
    // file.
    if (cancelled) return 1;
    if (!copy.Intact()) {
        talk.Tell(kSetupCorruptTitle, kSetupCorruptText, QMessageBox::Warning);
        return 1;
    }
    RegisterInstallation(folder);
    instance.reset(); // the installed station takes the folder
    StartInstalledStation(folder);
    return 0;
}

int UninstallApplication(int argc, char** argv, const std::string& programFile) {
    const Conversation talk{PresetAnswer()};
    auto app = MakeApplication(argc, argv, talk, "uninstall (or no)");
    if (!app) return 1;
    // The folder comes from where the program lies, not from the default installation path.
    const std::string folder = FolderOf(programFile);
    platform::StationInstance instance(folder);
    HoldFolder(instance);

    std::unique_ptr<SetupFrame> frame;
    if (talk.Shown()) {
        // The callback is empty: this window is only a backdrop to the questions, and its buttons
        // stop nothing.
        frame = std::make_unique<SetupFrame>("Uninstall Software", [] {});
        frame->show();
    }
    // A No is a normal end with code 0, and no entry has been touched yet.
    if (!talk.Ask(kUninstallQuestionTitle, kUninstallQuestionText)) return 0;

    // Lacking the rights to remove the service is reported, but the entries below are removed all
    // the same.
    if (platform::RemoveService() == RegistrationResult::NoRights)
        talk.Tell("", platform::kRemoveServiceNeedsRoot, QMessageBox::Information);
    platform::RemoveRunOnStartup();
    platform::RemoveRegistrationFile(DesktopShortcutPath());
    platform::RemoveRegistrationFile(platform::UninstallRecordPath());
    platform::RemoveRegistrationFile(MenuEntryPath());
    platform::RemoveRegistrationFile(ManualEntryPath());
    // The icon names come from the module that wrote the theme; each is relative to the icon theme
    // path.
    for (const QString& icon : ui::StationIconThemeFiles())
        platform::RemoveRegistrationFile(platform::IconThemePath() + "/" + icon.toStdString());
    talk.Tell(kUninstallDoneTitle, UninstallDoneText(folder), QMessageBox::Information);
    return 0;
}
