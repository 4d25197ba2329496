/*
 * Carries out the main dialog's commands that create, rename, delete and load audio files, open
 * the play panel and delete schedule items. Each command works on the engine's collection, talks
 * to the user through the replaceable functions in prompts, and, once it may have changed
 * something on disk, ends in Engine::RefreshFiles with the name it dealt with. A failing step is
 * reported with its system reason. A loaded wave file is first copied beside its destination and
 * renamed into place last, so the old one stays whole until then.
 */
#include "ui/FileCommands.h"

#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "engine/AudioFiles.h"
#include "engine/Engine.h"
#include "engine/ScheduleFile.h"
#include "ui/FileDlg.h"
#include "ui/MainDialog.h"
#include "ui/MainMenus.h"
#include "ui/PasswordCheck.h"
#include "ui/PlayControlDlg.h"
#include "ui/TextEditDlg.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ui {

namespace {

constexpr const char* newFileTitle = "New File Name";

// Copies the text out of strerror's buffer, which a later strerror call may overwrite.
std::string Reason(int error) {
    return std::strerror(error);
}

// The name of a path without its folder and its last extension.
std::string BaseNameOf(const std::string& path) {
    // "/music/Show.1.wav" gives "Show.1": only the last extension goes. A dot in first place
    // starts no extension, so ".wav" stays ".wav" and does not become empty.
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// Copies from into a new hidden file beside to, whole and on disk; returns its path, or empty
// with error set and nothing left behind.
std::string CopyBeside(const std::string& from, const std::string& to, int& error) {
    // The copy must lie in the destination's own folder, because rename() works only within one
    // file system. "/a/Show.wav" gives "/a/.Show.wav." and six characters of mkostemp's choosing;
    // a path without a slash uses the current folder.
    const size_t slash = to.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? to : to.substr(slash + 1);
    std::string temp = folder + "/." + leaf + ".XXXXXX";
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = errno;
        return {};
    }
    // mkostemp replaces the X's inside temp itself, so from here on temp names the file that was
    // created, which did not exist before.
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        error = errno;
        ::close(in);
        return {};
    }
    error = 0;
    std::vector<char> buffer(1 << 16);
    // Read ends the loop with 0 at the end of the file. A call interrupted by a signal (EINTR) is
    // repeated and is not an error.
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than offered: with n = 65536 and 40000 taken, the next round
        // offers the remaining 25536. An error ends this loop, and the check after it ends the
        // outer one.
        for (ssize_t done = 0; done < n && !error;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                error = errno;
            else
                done += w;
        }
        if (error) break;
    }
    // mkostemp creates the file readable by its owner alone; the copy needs a recording's ordinary
    // mode before it takes the final name.
    if (!error && ::fchmod(out, 0644) != 0) error = errno;
    // The data must be on disk before the caller renames the copy, or a power cut could leave the
    // final name on an incomplete file. Closing happens even after an error, but its own error
    // counts only when none came before it.
    if (!error && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && !error) error = errno;
    ::close(in);
    if (error) {
        ::unlink(temp.c_str());
        return {};
    }
    return temp;
}

} // namespace

// Returns an empty string for an acceptable name, otherwise the sentence to show.
// IsAcceptableFileName decides; the tests below it only find the matching reason, and a name that
// passes them all is reported as too long.
std::string NameRefusal(const std::string& name) {
    if (IsAcceptableFileName(name)) return {};
    if (name.empty()) return "Please enter a name for the file.";
    if (name == "." || name == "..")
        return "\"" + name + "\" cannot be used as a file name, please enter a different name.";
    for (const char c : name) {
        if (c == '/' || c == '\\')
            return "A file name cannot contain \"/\" or \"\\\", please enter a different name.";
        // Without the cast, bytes of UTF-8 letters are negative where char is signed: 0xC3 would
        // be -61, below 0x20, and "é" would be reported as a control character.
        if (static_cast<unsigned char>(c) < 0x20)
            return "A file name cannot contain control characters, please enter a different "
                   "name.";
    }
    return "A file name can be at most " + std::to_string(kMaxFileNameLength) +
           " bytes long (letters beyond A-Z take two or more), please enter a shorter name.";
}

// Sets the default prompts, real dialogs over owner. They capture this, so the object has to stay
// at its address while they can be called. Any of them can be replaced afterwards; askText reads
// prompts.tell when it runs, so a replaced tell also receives its refusals.
FileCommands::FileCommands(Engine& engine, const Settings& settings, QWidget* owner)
    : engine_(engine), settings_(settings), owner_(owner) {
    prompts.tell = [this](const std::string& text, const std::string& title) {
        QMessageBox::warning(owner_, QString::fromStdString(title), QString::fromStdString(text));
    };
    prompts.askText = [this](std::string& text, const std::string& title,
                             const std::function<std::string(const std::string&)>& refuse) {
        LCheckedTextEditDlg dlg(text, title, refuse, prompts.tell);
        return dlg.Run() == idOk;
    };
    // Only Yes counts as consent; closing the box gives false.
    prompts.askYesNo = [this](const std::string& text, const std::string& title) {
        return QMessageBox::warning(owner_, QString::fromStdString(title),
                                    QString::fromStdString(text),
                                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    prompts.openWaveFile = [this] {
        return QFileDialog::getOpenFileName(owner_, "Load New Wav File", QString(),
                                            "Wav Files (*.wav *.WAV)")
            .toStdString();
    };
    prompts.fileProperties = [this](const std::string& path) {
        return FilePropertiesDialog(owner_, path);
    };
    prompts.checkPassword = [this](int area) { return CheckPassword(owner_, area, settings_); };
    prompts.playControl = [this] { LPlayControlDlg(engine_).Run(owner_); };
}

// With several files selected this is the first one; empty when none is.
std::string FileCommands::SelectedName() const {
    const AudioCollection& c = engine_.collection();
    const int row = c.FirstSelectedFile();
    return row < 0 ? std::string() : c.files()[size_t(row)];
}

bool FileCommands::AskName(std::string& name) {
    return prompts.askText(name, newFileTitle, NameRefusal);
}

// Asks until the name matches no file in the collection, letter case ignored, or the user cancels.
// The search deselects the rows it passes, so once a name is free no row is left selected and the
// refresh can take the new name.
void FileCommands::NewFile() {
    std::string name = kNewFileName;
    AudioCollection& c = engine_.collection();
    for (;;) {
        if (!AskName(name)) return;
        int match = -1;
        for (size_t row = 0; row < c.files().size(); ++row) {
            if (SameFileName(c.files()[row], name)) {
                match = int(row);
                break;
            }
            c.SetFileSelected(int(row), false);
        }
        if (match < 0) break;
        prompts.tell(nameUsedText, "Name used");
    }
    // The file joins the collection only when File Properties writes its schedule file; a
    // cancel leaves nothing for the refresh to find.
    prompts.fileProperties(c.ScheduleFile(name));
    engine_.RefreshFiles(name, 0);
}

void FileCommands::RenameFile() {
    if (!prompts.checkPassword(area::fileManagement)) return;
    const std::string old = SelectedName();
    if (old.empty()) return;
    AudioCollection& c = engine_.collection();
    std::string name = old;
    for (;;) {
        if (!AskName(name)) return;
        if (name == old) return;
        // A name that differs from the old one only in letter case finds the file itself in the
        // collection, so it is let through before the search: "news" may become "News".
        if (SameFileName(name, old) || c.FindFileIgnoringCase(name) < 0) break;
        prompts.tell(nameUsedText, "Name used");
    }
    // Channels using the file are stopped before its schedule and recording change names.
    engine_.StopFileChannels(old);
    // rename() replaces what stands at the destination in one step, and renames a name that
    // differs only in letter case in place.
    const std::string oldSchedule = c.ScheduleFile(old), newSchedule = c.ScheduleFile(name);
    if (::rename(oldSchedule.c_str(), newSchedule.c_str()) != 0) {
        prompts.tell("\"" + old + "\" was not renamed: " + Reason(errno) + ".", "Rename File");
        engine_.RefreshFiles(old, 0);
        return;
    }
    const std::string oldWave = c.WaveFile(old), newWave = c.WaveFile(name);
    // ENOENT is no failure: a file may have a schedule and no recording yet.
    if (::rename(oldWave.c_str(), newWave.c_str()) != 0 && errno != ENOENT) {
        // Kept now, because the rename that puts the schedule back may overwrite errno.
        const int error = errno;
        // Half a rename would part the schedule from its recording: put the schedule back.
        ::rename(newSchedule.c_str(), oldSchedule.c_str());
        prompts.tell("\"" + old + "\" was not renamed: its recording could not be moved (" +
                         Reason(error) + ").",
                     "Rename File");
        engine_.RefreshFiles(old, 0);
        return;
    }
    engine_.RefreshFiles(name, 0);
}

void FileCommands::DeleteFile() {
    if (!prompts.checkPassword(area::fileManagement)) return;
    if (!prompts.askYesNo("Are you sure you want to delete the selected file(s)?",
                          "Confirm Delete"))
        return;
    const AudioCollection& c = engine_.collection();
    // The names are copied out after the question is answered, so the selection at that moment
    // counts, and the deleting loop does not depend on the collection's rows staying as they are.
    std::vector<std::string> names;
    for (size_t row = 0; row < c.files().size(); ++row)
        if (c.IsFileSelected(int(row))) names.push_back(c.files()[row]);
    for (const std::string& name : names)
        engine_.DeleteAudioFile(name);
    engine_.RefreshFiles("", 0);
}

void FileCommands::PlayControl() {
    // The panel gives the focus to its owner, the frame, whose keys nobody handles: it goes
    // back where it was, so the main window's keys work on at once. The panel points every
    // player back to the engine as it closes.
    QPointer<QWidget> focus = QApplication::focusWidget();
    prompts.playControl();
    // The pointer is null by now if the widget was destroyed while the panel was open.
    if (focus && focus->isEnabled()) focus->setFocus(Qt::OtherFocusReason);
}

// A take of the name still to come: a recording into it, or a finished one waiting behind a
// play to take the wave file's place. Either would replace a wave file loaded now.
bool FileCommands::RecordingInto(const std::string& name) {
    for (int c = 0; c < kChannelCount; ++c)
        if (!engine_.recorder(c).name.empty() && SameFileName(engine_.recorder(c).name, name))
            return true;
    for (const std::string& pending : engine_.pendingRecordings())
        if (SameFileName(pending, name)) return true;
    return false;
}

void FileCommands::LoadNewWavFile() {
    if (!prompts.checkPassword(area::fileManagement)) return;
    const std::string chosen = prompts.openWaveFile();
    if (chosen.empty()) return;
    const std::string name = BaseNameOf(chosen);
    const std::string why = NameRefusal(name);
    if (!why.empty()) {
        prompts.tell("\"" + name + "\" cannot be loaded: " + why, "Load New Wav File");
        return;
    }
    const std::string recording =
        "\"" + name + "\" was not loaded: it is being recorded. Stop the recording first.";
    if (RecordingInto(name)) {
        prompts.tell(recording, "Load New Wav File");
        return;
    }
    AudioCollection& c = engine_.collection();
    const std::string wave = c.WaveFile(name);
    if (FileExists(wave) &&
        !prompts.askYesNo(
            "A file with that file name already exists. Are you sure you want to overwrite it?",
            "Confirm Overwrite"))
        return;
    int error = 0;
    // The chosen file is read to its end before anything is replaced, so choosing the very wave
    // file that the name already has works too.
    const std::string copy = CopyBeside(chosen, wave, error);
    if (copy.empty()) {
        prompts.tell("\"" + name + "\" was not loaded: " + Reason(error) + ".",
                     "Load New Wav File");
        return;
    }
    // The copy takes the wave file's place only once File Properties is confirmed: a cancel
    // leaves an earlier recording of the name as it was.
    if (!prompts.fileProperties(c.ScheduleFile(name))) {
        ::unlink(copy.c_str());
        return;
    }
    // The scheduler runs while the dialogs are open: a recording may have started meanwhile.
    if (RecordingInto(name)) {
        ::unlink(copy.c_str());
        prompts.tell(recording, "Load New Wav File");
        engine_.RefreshFiles(name, 0);
        return;
    }
    // Replaces an earlier wave file in one step. If it fails, the refresh below still runs, since
    // File Properties has been confirmed by then.
    if (::rename(copy.c_str(), wave.c_str()) != 0) {
        error = errno;
        ::unlink(copy.c_str());
        prompts.tell("\"" + name + "\" was not loaded: " + Reason(error) + ".",
                     "Load New Wav File");
    }
    engine_.RefreshFiles(name, 0);
}

void FileCommands::DeleteScheduleItem() {
    if (!prompts.checkPassword(area::scheduling)) return;
    const AudioCollection& c = engine_.collection();
    const std::string path = c.SelectedScheduleFile();
    if (path.empty()) return;
    if (!prompts.askYesNo("Are you sure you want to delete the selected schedule item(s)?",
                          "Confirm Delete"))
        return;
    const std::string name = SelectedName();
    std::vector<int> items;
    for (const ScheduleRow& row : c.scheduleRows())
        if (row.selected) items.push_back(row.item);
    bool written = true;
    // RetireScheduleItem stands left of && so that it runs for every item, even after one has
    // failed; written ends up true only if all succeeded. The item numbers were gathered
    // beforehand and must stay valid as earlier items are retired.
    for (int item : items)
        written = RetireScheduleItem(path, item) && written;
    if (!written)
        prompts.tell("Not every selected schedule item could be deleted: " + path +
                         " cannot be written.",
                     "Delete Schedule Item");
    engine_.RefreshFiles(name, 0);
}

// All handlers share one FileCommands, which lives as long as one of them is held. The engine and
// the dialog's window are not owned and must outlast the handlers.
void InstallFileCommands(MainDialog& dialog, Engine& engine) {
    auto commands = std::make_shared<FileCommands>(engine, engine.settings(), dialog.window());
    commands->prompts.checkPassword = [](int) { return true; };
    const std::pair<int, void (FileCommands::*)()> table[] = {
        {cmd::newFile, &FileCommands::NewFile},
        {cmd::renameFile, &FileCommands::RenameFile},
        {cmd::deleteFile, &FileCommands::DeleteFile},
        {cmd::playControl, &FileCommands::PlayControl},
        {cmd::loadNewWavFile, &FileCommands::LoadNewWavFile},
        {cmd::deleteScheduleItem, &FileCommands::DeleteScheduleItem},
    };
    // run is captured by an initializer because C++17 lambdas cannot capture a structured binding
    // by name.
    for (const auto& [id, run] : table)
        dialog.SetCommandHandler(id, [commands, run = run] { ((*commands).*run)(); });
}

} // namespace ui
