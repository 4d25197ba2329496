// The main window's file and schedule commands, each carried out over the engine: New, Rename
// and Delete File, File Properties, Play, Play Control, Record, Stop, Load New Wav File, and
// the new, edit and delete schedule item commands. Every change of the collection ends with a
// refresh of the lists. What a command asks of the operator goes through prompts, which the
// station's own dialogs answer unless a test puts its own answers in.
#pragma once

#include <functional>
#include <string>

class Engine;
class Settings;
class QWidget;

namespace ui {

struct CommandPrompts {
    // A line of text: true after OK, the text changed only when the operator edited it. A
    // text refuse returns a reason for is not taken: the reason is told and the dialog stays.
    std::function<bool(std::string& text, const std::string& title,
                       const std::function<std::string(const std::string&)>& refuse)>
        askText;
    // A message with an OK button and the exclamation icon.
    std::function<void(const std::string& text, const std::string& title)> tell;
    // Yes and No; true for Yes.
    std::function<bool(const std::string& text, const std::string& title)> askYesNo;
    // The open-file dialog for wave files: the chosen path, empty on cancel.
    std::function<std::string()> openWaveFile;
    // File Properties on a schedule file: true when it was written.
    std::function<bool(const std::string& schedulePath)> fileProperties;
    // The password check of an area; false ends the command.
    std::function<bool(int area)> checkPassword;
    // The stop dialog over the active channels, and the play control panel.
    std::function<void()> chooseStop;
    std::function<void()> playControl;
    // The schedule item dialogs: new item of a type (its number after OK, else -1) and edit
    // item (true after OK).
    std::function<int(const std::string& schedulePath, int type)> newItem;
    std::function<bool(const std::string& schedulePath, int item)> editItem;
};

// Why a name cannot be a file's name here, or empty when it can.
std::string NameRefusal(const std::string& name);

class FileCommands {
public:
    static constexpr const char* nameUsedText =
        "That name is already used, please enter a different name";

    // The prompts start as the station's own dialogs over owner.
    FileCommands(Engine& engine, const Settings& settings, QWidget* owner);

    CommandPrompts prompts;

    void NewFile();
    void RenameFile();
    void DeleteFile();
    void FileProperties();
    void Play();
    void PlayControl();
    void Record();
    void Stop();
    void LoadNewWavFile();
    // type 1 ... 5.
    void NewScheduleItem(int type);
    void DeleteScheduleItem();
    void EditScheduleItem();

    // Play channels that are open, paused ones too, and record channels waiting or recording.
    int ActiveChannels() const;

private:
    // The first selected file's name, or empty.
    std::string SelectedName() const;
    bool AskName(std::string& name);

    Engine& engine_;
    const Settings& settings_;
    QWidget* owner_;
};

} // namespace ui
