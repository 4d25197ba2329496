// The main window's file commands and Delete Schedule Item, each carried out over the engine:
// New, Rename and Delete File, Play Control, Load New Wav File. Every change of the collection
// ends with a refresh of the lists. What a command asks of the operator goes through prompts,
// which the station's own dialogs answer unless a test puts its own answers in.
#pragma once

#include <functional>
#include <string>

class Engine;
class Settings;
class QWidget;

namespace ui {

class MainDialog;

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
    // The play control panel.
    std::function<void()> playControl;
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
    void PlayControl();
    void LoadNewWavFile();
    void DeleteScheduleItem();

private:
    // The first selected file's name, or empty.
    std::string SelectedName() const;
    bool AskName(std::string& name);
    bool RecordingInto(const std::string& name);

    Engine& engine_;
    const Settings& settings_;
    QWidget* owner_;
};

// Hands the main dialog these commands (101, 102, 103, 118, 159, 211). The main dialog has
// asked for the password already.
void InstallFileCommands(MainDialog& dialog, Engine& engine);

} // namespace ui
