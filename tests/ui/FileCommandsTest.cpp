// The main window's file and schedule commands over an engine on virtual devices: starting
// collections, the operator's answers, and what is on disk and in the lists afterwards.
#include "ui/FileCommands.h"

#include "StationFixture.h"
#include "config/ProfileValues.h"
#include "engine/AudioFiles.h"
#include "engine/ScheduleFile.h"
#include "ui/DialogBuilder.h"
#include "ui/FileStopDlg.h"
#include "ui/MainDialog.h"
#include "ui/MainMenus.h"
#include "ui/PasswordCheck.h"
#include "ui/PopupDialogBox.h"
#include "ui/TextEditDlg.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <optional>

using namespace ui;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// Runs FileCommands with no real dialogs: SetUp replaces the prompts with lambdas that log what
// they were asked and answer from the fields below. The lambdas read those fields when called, so
// a test can change an answer between two commands. After a command the tests compare the logs,
// the collection's list and the folder on disk.
class Commands : public StationFixture {
protected:
    void SetUp() override {
        StationFixture::SetUp();
        commands = std::make_unique<FileCommands>(*engine, settings, nullptr);
        CommandPrompts& p = commands->prompts;
        // Logs the title and the text offered before taking an answer, so a prompt that a command
        // opens again shows up as a second entry in asked. On each path that returns false the
        // caller's text is left as it was.
        p.askText = [this](std::string& text, const std::string& title,
                           const std::function<std::string(const std::string&)>& refuse) {
            asked.push_back(title + ": " + text);
            // An empty queue answers Cancel too, so a command that asks more often than the test
            // planned still comes to an end. The inner check is needed because pop_front on an
            // empty deque is undefined.
            if (texts.empty() || !texts.front()) {
                if (!texts.empty()) texts.pop_front();
                return false;
            }
            const std::string typed = *texts.front();
            texts.pop_front();
            // refuse returns the reason, and an empty reason means the name is accepted. A refusal
            // ends this prompt like a Cancel; that the dialog itself stays open for another try is
            // covered by the NameDialog test further down.
            if (refuse && !refuse(typed).empty()) {
                told.push_back("refused " + typed);
                return false;
            }
            text = typed;
            return true;
        };
        p.tell = [this](const std::string& text, const std::string& title) {
            told.push_back(title + ": " + text);
        };
        p.askYesNo = [this](const std::string& text, const std::string& title) {
            asked.push_back(title + ": " + text);
            return yes;
        };
        p.openWaveFile = [this] { return chosen; };
        // OK writes a schedule file at the given path, which is how a new name gets its schedule
        // on disk in these tests. Cancel writes nothing, but the path is logged either way.
        p.fileProperties = [this](const std::string& path) {
            properties.push_back(path);
            if (propertiesOk) StationFolder::Write(path, "[file]\nautotrim=false\n");
            return propertiesOk;
        };
        // The area is logged before the answer is given, so areas counts refused checks as well as
        // passed ones.
        p.checkPassword = [this](int area) {
            areas.push_back(area);
            return passwordOk;
        };
        p.playControl = [this] { ++playControls; };
    }
    // Sets every row, on or off, so an earlier selection never lingers. A name that is not in the
    // list is silently ignored.
    void Select(const Names& names) {
        AudioCollection& c = engine->collection();
        for (size_t row = 0; row < c.files().size(); ++row)
            c.SetFileSelected(int(row),
                              std::find(names.begin(), names.end(), c.files()[row]) != names.end());
    }
    Names Files() { return engine->collection().files(); }
    // Gives the first selected name only, or an empty string when no row is selected. With A and C
    // both selected it returns "A", so it can't tell one selected file from several.
    std::string Selected() {
        const int row = engine->collection().FirstSelectedFile();
        return row < 0 ? "" : engine->collection().files()[size_t(row)];
    }
    // Every entry of a folder, hidden ones too.
    static Names Entries(const std::string& folder) {
        Names names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        // directory_iterator promises no order; sorting lets the tests compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<FileCommands> commands;
    std::deque<std::optional<std::string>> texts; // answers to the text prompts; none: Cancel
    bool yes = true;
    bool propertiesOk = true;
    bool passwordOk = true;
    // The path the open prompt returns; it stays empty unless a test sets it.
    std::string chosen;
    // asked and told hold "title: text" entries in the order they came; a refused name is logged
    // in told as "refused NAME". properties holds the schedule paths handed to File Properties.
    Names asked, told, properties;
    std::vector<int> areas;
    int playControls = 0;
};

// One run of the New File command: the files there before, the operator's answers in order, and
// the list, selection and logs expected afterwards.
struct NewFileCase {
    const char* name;
    Names files;
    std::deque<std::optional<std::string>> texts;
    bool propertiesOk;
    Names after;
    std::string selected;
    Names asked; // the name dialog's texts as each opened
    Names told;
};
// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const NewFileCase& c) {
    return os << c.name;
}
// Commands is already a GoogleTest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class NewFile : public Commands, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(NewFile, AsksANewNameAndJoinsTheCollectionWithItsProperties) {
    const NewFileCase& c = GetParam();
    for (const std::string& f : c.files)
        AddFile(f);
    Refresh();
    texts = c.texts;
    propertiesOk = c.propertiesOk;
    // In NameUsedInAnotherCase the list holds "News" and the first answer is "nEWS". Names are
    // compared without regard to case, so the message appears and the prompt opens again, offering
    // "nEWS" rather than the default name; "Talk" is then taken, which leaves two entries in asked
    // and one in told.
    commands->NewFile();
    EXPECT_EQ(Files(), c.after);
    EXPECT_EQ(Selected(), c.selected);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(told, c.told);
}

// The entry the tell lambda logs for a name already taken. New File and Rename share the text, so
// both case tables use it.
const std::string nameUsed = std::string("Name used: ") + FileCommands::nameUsedText;

INSTANTIATE_TEST_SUITE_P(
    Cases, NewFile,
    ::testing::Values(NewFileCase{"Confirmed",
                                  {"Morning"},
                                  {"News"},
                                  true,
                                  {"Morning", "News"},
                                  "News",
                                  {"New File Name: Untitled File"},
                                  {}},
                      NewFileCase{"UntitledAsItIs",
                                  {},
                                  {"Untitled File"},
                                  true,
                                  {"Untitled File"},
                                  "Untitled File",
                                  {"New File Name: Untitled File"},
                                  {}},
                      NewFileCase{"NameUsedInAnotherCase",
                                  {"News"},
                                  {"nEWS", "Talk"},
                                  true,
                                  {"News", "Talk"},
                                  "Talk",
                                  {"New File Name: Untitled File", "New File Name: nEWS"},
                                  {nameUsed}},
                      NewFileCase{"PropertiesCancelled",
                                  {"Morning"},
                                  {"News"},
                                  false,
                                  {"Morning"},
                                  "Morning",
                                  {"New File Name: Untitled File"},
                                  {}},
                      NewFileCase{"NameCancelled",
                                  {"Morning"},
                                  {std::nullopt},
                                  true,
                                  {"Morning"},
                                  "Morning",
                                  {"New File Name: Untitled File"},
                                  {}}),
    [](const ::testing::TestParamInfo<NewFileCase>& i) { return std::string(i.param.name); });

TEST_F(Commands, NewFileCancelledInPropertiesLeavesNothingOnDisk) {
    Refresh();
    texts = {"News"};
    propertiesOk = false;
    commands->NewFile();
    // File Properties is given the schedule path of the new name before the file is in the
    // collection. Cancelling there must leave the schedules folder without even a hidden entry.
    EXPECT_EQ(properties, Names{folder.schedule("News")});
    EXPECT_TRUE(Entries(folder.schedules()).empty());
}

// selected does double duty: it is the name expected to be selected afterwards and also the name
// under which the test looks for the schedule and the recording on disk.
struct RenameCase {
    const char* name;
    Names files;
    std::deque<std::optional<std::string>> texts;
    Names after;
    std::string selected;
    Names told;
};
std::ostream& operator<<(std::ostream& os, const RenameCase& c) {
    return os << c.name;
}
class RenameFile : public Commands, public ::testing::WithParamInterface<RenameCase> {};

// "Old" has a schedule and a recording with contents of their own; both move with the name.
TEST_P(RenameFile, MovesScheduleAndRecordingTogether) {
    const RenameCase& c = GetParam();
    for (const std::string& f : c.files)
        AddFile(f);
    // Distinct contents let the checks below tell moved files from newly made ones. "Old" is never
    // listed in files; these two writes are what create it.
    StationFolder::Write(folder.schedule("Old"), "[file]\nautotrim=false\n");
    StationFolder::Write(folder.wave("Old"), "recording");
    Refresh();
    Select({"Old"});
    texts = c.texts;
    commands->RenameFile();
    EXPECT_EQ(Files(), c.after);
    EXPECT_EQ(Selected(), c.selected);
    EXPECT_EQ(told, c.told);
    // One check in every case, even when the name is then cancelled, refused or unchanged.
    EXPECT_EQ(areas, std::vector<int>{area::fileManagement});
    EXPECT_EQ(StationFolder::Read(folder.schedule(c.selected)), "[file]\nautotrim=false\n");
    EXPECT_EQ(StationFolder::Read(folder.wave(c.selected)), "recording");
    // Expecting a single entry relies on AddFile without a length adding no wave file for the
    // other names. The comparison is exact, so in CaseOnlyInPlace a leftover "Old.wav" would not
    // pass for "OLD.wav".
    Names waves = Entries(folder.recordings());
    EXPECT_EQ(waves, Names{c.selected + ".wav"}) << "nothing left under the old name";
}

// CaseOnlyInPlace shows that a file's own name in another case is not treated as taken, whereas in
// NameUsedThenAnother "morning" collides with the other file "Morning". "Evening" then comes ahead
// of "Morning" in the expected list, so a renamed file doesn't keep its old row.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameFile,
    ::testing::Values(RenameCase{"ToANewName", {"Morning"}, {"New"}, {"Morning", "New"}, "New", {}},
                      RenameCase{"CaseOnlyInPlace", {}, {"OLD"}, {"OLD"}, "OLD", {}},
                      RenameCase{"SameNameDoesNothing", {}, {"Old"}, {"Old"}, "Old", {}},
                      RenameCase{"Cancelled", {}, {std::nullopt}, {"Old"}, "Old", {}},
                      RenameCase{"NameUsedThenAnother",
                                 {"Morning"},
                                 {"morning", "Evening"},
                                 {"Evening", "Morning"},
                                 "Evening",
                                 {nameUsed}},
                      RenameCase{"RefusedName", {}, {"a/b"}, {"Old"}, "Old", {"refused a/b"}}),
    [](const ::testing::TestParamInfo<RenameCase>& i) { return std::string(i.param.name); });

TEST_F(Commands, RenameStopsTheFilesChannelsFirst) {
    AddFile("Old", 100000);
    Refresh();
    StartPlay("Old", 2);
    Select({"Old"});
    texts = {"New"};
    commands->RenameFile();
    // Zero state flags mean the channel is idle. The play was running when the command was given,
    // so the command itself must have ended it before moving the wave file.
    EXPECT_EQ(engine->player(2).StateFlags(), 0);
    EXPECT_EQ(Files(), Names{"New"});
    EXPECT_TRUE(FileExists(folder.wave("New")));
}

TEST_F(Commands, ARecordingThatCannotMoveLeavesTheFileAsItWas) {
    StationFolder::Write(folder.schedule("Old"), "[file]\n");
    StationFolder::Write(folder.wave("Old"), "recording");
    // Something in the way the recording cannot be moved over.
    fs::create_directories(folder.wave("New") + "/inside");
    // The folder in the way is called New.wav but has no schedule, so it doesn't appear in the
    // list and the name "New" is not reported as used. The command therefore gets as far as moving
    // files, and fails there.
    Refresh();
    Select({"Old"});
    texts = {"New"};
    commands->RenameFile();
    // Schedule and recording must stay under one name: when the recording can't move, the schedule
    // has to be found under "Old" with nothing left under "New", and the operator is told once.
    EXPECT_EQ(Files(), Names{"Old"});
    EXPECT_TRUE(FileExists(folder.schedule("Old")));
    EXPECT_FALSE(fs::exists(folder.schedule("New")));
    EXPECT_EQ(StationFolder::Read(folder.wave("Old")), "recording");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("\"Old\" was not renamed"), std::string::npos) << told[0];
}

TEST_F(Commands, RenameAndDeleteNeedThePassword) {
    AddFile("Old", 1000);
    Refresh();
    Select({"Old"});
    passwordOk = false;
    texts = {"New"};
    commands->RenameFile();
    commands->DeleteFile();
    commands->LoadNewWavFile();
    EXPECT_EQ(Files(), Names{"Old"});
    // No prompt was opened, so the password check comes before any question; the queued "New" is
    // never used. Each of the three commands asks for its own check, and one refusal doesn't stand
    // for the next.
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(areas,
              (std::vector<int>{area::fileManagement, area::fileManagement, area::fileManagement}));
}

// selected is what the test selects before the command; selectedAfter is the first selected file
// once it has finished.
struct DeleteCase {
    const char* name;
    Names selected;
    bool yes;
    Names after;
    std::string selectedAfter;
};
std::ostream& operator<<(std::ostream& os, const DeleteCase& c) {
    return os << c.name;
}
class DeleteFile : public Commands, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteFile, DeletesEverySelectedFileAfterTheQuestion) {
    const DeleteCase& c = GetParam();
    for (const char* f : {"A", "B", "C"})
        AddFile(f, 1000);
    Refresh();
    Select(c.selected);
    yes = c.yes;
    commands->DeleteFile();
    // One question covers the whole selection, however many files it holds.
    EXPECT_EQ(asked,
              Names{"Confirm Delete: Are you sure you want to delete the selected file(s)?"});
    EXPECT_EQ(Files(), c.after);
    // After a deletion the selection moves to a file that is left: with A and C deleted, B becomes
    // selected though it was not before. When nothing is left it is empty, and after No the old
    // selection stands, with A as its first file.
    EXPECT_EQ(Selected(), c.selectedAfter);
    // Wave file and schedule must both follow the list: both gone for a deleted file, both there
    // for a kept one.
    for (const char* f : {"A", "B", "C"}) {
        const bool kept = std::find(c.after.begin(), c.after.end(), f) != c.after.end();
        EXPECT_EQ(FileExists(folder.wave(f)), kept) << f;
        EXPECT_EQ(FileExists(folder.schedule(f)), kept) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFile,
    ::testing::Values(DeleteCase{"TwoOfThree", {"A", "C"}, true, {"B"}, "B"},
                      DeleteCase{"All", {"A", "B", "C"}, true, {}, ""},
                      DeleteCase{"No", {"A", "C"}, false, {"A", "B", "C"}, "A"}),
    [](const ::testing::TestParamInfo<DeleteCase>& i) { return std::string(i.param.name); });

struct LoadCase {
    const char* name;
    std::string before; // Recordings/Song.wav before; empty: none
    bool yes;
    bool propertiesOk;
    std::string after; // Recordings/Song.wav afterwards; empty: none
    Names files;
    Names asked;
};
std::ostream& operator<<(std::ostream& os, const LoadCase& c) {
    return os << c.name;
}
class LoadNewWav : public Commands, public ::testing::WithParamInterface<LoadCase> {};

const std::string overwrite = "Confirm Overwrite: A file with that file name already exists. Are "
                              "you sure you want to overwrite it?";

// The chosen file lies in a folder tree of its own, so source and target are never the same file.
// Its extension is in capitals, yet the name in the collection is "Song" and the copy is expected
// as Song.wav.
TEST_P(LoadNewWav, CopiesTheChosenFileInWhenItsPropertiesAreConfirmed) {
    const LoadCase& c = GetParam();
    StationFolder outside;
    chosen = outside.root() + "/Song.WAV";
    StationFolder::Write(chosen, "new sound");
    if (!c.before.empty()) StationFolder::Write(folder.wave("Song"), c.before);
    Refresh();
    // Matters only in the cases that start with a recording, since the overwrite question isn't
    // asked when the name is free.
    yes = c.yes;
    propertiesOk = c.propertiesOk;
    commands->LoadNewWavFile();
    EXPECT_EQ(asked, c.asked);
    // The list follows the schedules, not the recordings: in NotOverwritten and OverwriteCancelled
    // Song.wav is on disk but the list is empty, because no schedule was written for it.
    EXPECT_EQ(Files(), c.files);
    if (c.after.empty()) {
        EXPECT_FALSE(fs::exists(folder.wave("Song")));
        EXPECT_TRUE(Entries(folder.recordings()).empty());
    } else {
        EXPECT_EQ(StationFolder::Read(folder.wave("Song")), c.after);
        // Entries also reports hidden files, so a working copy left under any other name would
        // fail here.
        EXPECT_EQ(Entries(folder.recordings()), Names{"Song.wav"}) << "no copy left over";
    }
    // The command copies; the operator's own file must stay where it was, unchanged.
    EXPECT_EQ(StationFolder::Read(chosen), "new sound");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadNewWav,
    ::testing::Values(LoadCase{"New", "", true, true, "new sound", {"Song"}, {}},
                      LoadCase{"PropertiesCancelled", "", true, false, "", {}, {}},
                      LoadCase{
                          "Overwritten", "old", true, true, "new sound", {"Song"}, {overwrite}},
                      LoadCase{"NotOverwritten", "old", false, true, "old", {}, {overwrite}},
                      // The earlier recording stays when its replacement is not confirmed.
                      LoadCase{"OverwriteCancelled", "old", true, false, "old", {}, {overwrite}}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST_F(Commands, ACopyThatFailsSaysSoAndLeavesNothing) {
    StationFolder outside;
    chosen = outside.root() + "/Song.wav";
    fs::create_directory(chosen); // opens, but reads fail
    Refresh();
    commands->LoadNewWavFile();
    // File Properties was never opened, so the copying is tried before the operator is asked to
    // confirm anything. A failure at that point leaves neither a partial copy nor a schedule to
    // take back.
    EXPECT_TRUE(properties.empty());
    EXPECT_TRUE(Entries(folder.recordings()).empty());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("\"Song\" was not loaded"), std::string::npos) << told[0];
}

// A recording into the name would later replace the loaded wave file with its take: the load
// is refused while one runs, whether it ran before the command or started while File
// Properties was open, and the recording goes on untouched.
TEST_F(Commands, LoadingAFileThatIsBeingRecordedIsRefusedAndLosesNothing) {
    // The order of the rounds matters: the second one replaces the fileProperties prompt, and that
    // prompt would still be in place for a round after it. Each round clears told and finally
    // removes the take, so both start without a recording of "Song".
    for (const bool duringProperties : {false, true}) {
        SCOPED_TRACE(duringProperties ? "started during File Properties" : "recording first");
        StationFolder outside;
        chosen = outside.root() + "/Song.wav";
        StationFolder::Write(chosen, "new sound");
        StationFolder::Write(folder.schedule("Song"), "[file]\nautotrim=false\n");
        Refresh();
        told.clear();
        // ASSERT_NE returns from the enclosing function, which must be void; here it leaves only
        // this lambda, not the test.
        auto record = [&] {
            engine->StartRecord("Song", 1, 600000);
            ASSERT_NE(engine->recorder(1).state, LSoundRecorder::stateClosed);
        };
        if (duringProperties) {
            commands->prompts.fileProperties = [&](const std::string&) {
                record();
                return true;
            };
        } else {
            record();
        }
        commands->LoadNewWavFile();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], "Load New Wav File: \"Song\" was not loaded: it is being recorded. "
                           "Stop the recording first.");
        EXPECT_NE(engine->recorder(1).state, LSoundRecorder::stateClosed);
        // The predicate moves the virtual input on by a step each time it is polled, so the take
        // grows while the wait runs. Requiring some length proves that the recording went on after
        // the refused load and isn't an empty take.
        ASSERT_TRUE(platform::PumpUntil(
            [&] {
                devices->StepInput(1, 1);
                return engine->recorder(1).sink && engine->recorder(1).sink->length > 4410;
            },
            3000));
        engine->StopFileChannels("Song");
        // Stopping is not taken as finished at once: the wave file gets its final contents when
        // the recorder closes, so the folder is looked at only after that.
        ASSERT_TRUE(platform::PumpUntil(
            [&] { return engine->recorder(1).state == LSoundRecorder::stateClosed; }, 3000));
        EXPECT_EQ(Entries(folder.recordings()), Names{"Song.wav"}) << "the take, no copy";
        EXPECT_NE(StationFolder::Read(folder.wave("Song")), "new sound");
        ::unlink(folder.wave("Song").c_str());
    }
}

TEST_F(Commands, DeleteScheduleItemRetiresTheSelectedItemsAndKeepsTheNumbers) {
    AddFile("Show");
    const std::string path = folder.schedule("Show");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(NewScheduleItem(path, 1), i);
    Refresh();
    Select({"Show"});
    AudioCollection& c = engine->collection();
    ASSERT_EQ(c.scheduleRows().size(), 3u);
    c.SetScheduleRowSelected(0, true);
    c.SetScheduleRowSelected(2, true);
    // The item numbers are copied out now because the command changes the rows; after it, row 0 is
    // a different item.
    const int first = c.scheduleRows()[0].item, last = c.scheduleRows()[2].item;
    const int middle = c.scheduleRows()[1].item;

    // The second command selects nothing anew, so answering No must also leave rows 0 and 2
    // selected.
    yes = false;
    commands->DeleteScheduleItem();
    EXPECT_EQ(c.scheduleRows().size(), 3u) << "No deletes nothing";

    yes = true;
    commands->DeleteScheduleItem();
    EXPECT_EQ(asked.back(),
              "Confirm Delete: Are you sure you want to delete the selected schedule item(s)?");
    // A deleted item keeps its section and gets type -1 instead of being removed. The items after
    // it therefore keep their numbers: the middle one is still found under its own number with
    // type 1.
    EXPECT_EQ(ReadProfileInt(path, ItemSection(first), "type", 0), -1);
    EXPECT_EQ(ReadProfileInt(path, ItemSection(last), "type", 0), -1);
    EXPECT_EQ(ReadProfileInt(path, ItemSection(middle), "type", 0), 1);
    ASSERT_EQ(c.scheduleRows().size(), 1u);
    EXPECT_EQ(c.scheduleRows()[0].item, middle) << "numbers kept";
    EXPECT_EQ(Selected(), "Show");
    // The password is asked on both runs, including the one answered No.
    EXPECT_EQ(areas, (std::vector<int>{area::scheduling, area::scheduling}));
}

struct RefusalCase {
    const char* name;
    std::string text;
    bool refused;
};
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) {
    return os << c.name;
}
class NameRefusals : public ::testing::TestWithParam<RefusalCase> {};

// NameRefusal returns the reason as text, and an empty text means the name may be used.
TEST_P(NameRefusals, RefusesWhatTheFolderCannotHold) {
    const RefusalCase& c = GetParam();
    EXPECT_EQ(!NameRefusal(c.text).empty(), c.refused) << NameRefusal(c.text);
}

// Longest and TooLong mark the limit: 47 characters pass, 48 don't. The Nul case needs the
// explicit length 3, since a plain literal would end at the zero and arrive as the acceptable name
// "a". Dots are refused only when they make up the whole name as "." or "..".
INSTANTIATE_TEST_SUITE_P(
    Cases, NameRefusals,
    ::testing::Values(RefusalCase{"Plain", "Morning News", false},
                      RefusalCase{"Longest", std::string(47, 'x'), false},
                      RefusalCase{"TooLong", std::string(48, 'x'), true},
                      RefusalCase{"Empty", "", true}, RefusalCase{"Dot", ".", true},
                      RefusalCase{"DotDot", "..", true}, RefusalCase{"Slash", "a/b", true},
                      RefusalCase{"Backslash", "a\\b", true},
                      RefusalCase{"Nul", std::string("a\0b", 3), true},
                      RefusalCase{"DotsInside", "a..b", false}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(NameDialog, ARefusedNameKeepsTheDialogOpenWithTheTextAsTyped) {
    std::string text = "Untitled File";
    std::vector<std::string> told;
    LCheckedTextEditDlg dlg(text, "New File Name", NameRefusal,
                            [&](const std::string& m, const std::string&) { told.push_back(m); });
    bool openAfterRefusal = false;
    QString kept;
    // RunModal blocks until the dialog closes, so the operator's steps are queued beforehand and
    // run inside its loop.
    QTimer::singleShot(0, [&] {
        auto* edit = dlg.ControlAs<QLineEdit>(LTextEditDlg::editId);
        edit->clear();
        QTest::keyClicks(edit, "a/b");
        DialogProc(dlg.window(), msg::command, CommandParam(idOk, 0), 0);
        openAfterRefusal = dlg.window() != nullptr;
        // If the dialog did close, its controls can't be relied on, so the steps stop here and the
        // expectation after RunModal reports the failure.
        if (!openAfterRefusal) return;
        kept = edit->text();
        edit->clear();
        QTest::keyClicks(edit, "Good");
        DialogProc(dlg.window(), msg::command, CommandParam(idOk, 0), 0);
    });
    EXPECT_EQ(dlg.RunModal(nullptr, "LTextEditDlg"), idOk);
    EXPECT_TRUE(openAfterRefusal);
    EXPECT_EQ(kept, "a/b");
    ASSERT_EQ(told.size(), 1u);
    // The message must quote the character that was refused, not just say that the name is wrong.
    EXPECT_NE(told[0].find("\"/\""), std::string::npos) << told[0];
    EXPECT_EQ(text, "Good");
}

} // namespace

namespace {

// The commands as the main dialog carries them out, with the station's own dialogs.
class WiredCommands : public StationFixture {
protected:
    void SetUp() override {
        StationFixture::SetUp();
        dialog = std::make_unique<MainDialog>(*engine);
        InstallFileCommands(*dialog, *engine);
    }
    void TearDown() override {
        // The dialog was built over the engine, so it goes first, while the fixture still has the
        // engine.
        dialog.reset();
        StationFixture::TearDown();
    }
    // The caption of the station dialog that is up next (modal or not), then Cancel on it.
    void CancelNextDialog(std::string& title, std::function<void(DialogWindow*)> steps = {}) {
        // title is captured by reference and must live until the timer has fired. The search
        // covers all top-level windows, since a window that isn't modal would not be found through
        // activeModalWidget. steps run before Cancel, while the controls still exist; if no
        // station dialog is visible nothing happens and title stays as it was.
        QTimer::singleShot(0, [&title, steps] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* window = qobject_cast<DialogWindow*>(w);
                if (!window || !window->isVisible()) continue;
                title = window->windowTitle().toStdString();
                if (steps) steps(window);
                DialogProc(window, msg::command, CommandParam(idCancel, 0), 0);
                return;
            }
        });
    }
    std::unique_ptr<MainDialog> dialog;
};

TEST_F(WiredCommands, NewFileThroughTheNameDialogAndFileProperties) {
    AddFile("Morning");
    Refresh();
    std::string second;
    QTimer::singleShot(0, [&] {
        auto* name = qobject_cast<DialogWindow*>(QApplication::activeModalWidget());
        ASSERT_TRUE(name);
        EXPECT_EQ(name->windowTitle(), "New File Name");
        auto* edit = DialogControlAs<QLineEdit>(name, LTextEditDlg::editId);
        EXPECT_EQ(edit->text(), "Untitled File");
        // Selecting everything makes the typed name replace the default instead of being added to
        // it.
        edit->selectAll();
        QTest::keyClicks(edit, "News");
        // Queued before OK is sent to the name dialog, so that it is already waiting when File
        // Properties opens and runs its own loop.
        QTimer::singleShot(0, [&] {
            auto* props = qobject_cast<DialogWindow*>(QApplication::activeModalWidget());
            ASSERT_TRUE(props);
            second = props->windowTitle().toStdString();
            DialogProc(props, msg::command, CommandParam(idOk, 0), 0);
        });
        DialogProc(name, msg::command, CommandParam(idOk, 0), 0);
    });
    dialog->Command(cmd::newFile);
    EXPECT_FALSE(second.empty()) << "File Properties opened";
    EXPECT_EQ(engine->collection().files(), (Names{"Morning", "News"}));
    EXPECT_TRUE(FileExists(folder.schedule("News")));
}

TEST_F(WiredCommands, StopWithTwoChannelsOpensTheStopDialog) {
    AddFile("A", 100000);
    Refresh();
    StartPlay("A", 0);
    StartPlay("A", 2);
    std::string title;
    int entries = 0;
    CancelNextDialog(title, [&](DialogWindow* w) {
        entries = DialogControlAs<QListWidget>(w, FileStopDlg::listId)->count();
    });
    dialog->Command(cmd::stop);
    EXPECT_EQ(title, "Stop");
    // Both channels play the same file, yet each has its own entry: the list is by channel, not by
    // file. Cancel must then leave both playing.
    EXPECT_EQ(entries, 2);
    EXPECT_NE(engine->player(0).StateFlags(), 0);
    EXPECT_NE(engine->player(2).StateFlags(), 0);
}

TEST_F(WiredCommands, PlayOpensPlayControlAndDeleteAsksFirst) {
    AddFile("A", 100000);
    AddFile("B", 100000);
    Refresh();
    std::string title;
    CancelNextDialog(title);
    dialog->Command(cmd::play);
    EXPECT_EQ(title, "Kelvora Play Control");
    // Closing the panel with Cancel doesn't stop the play, and the player's notify is the engine
    // once the panel is gone.
    EXPECT_NE(engine->player(0).StateFlags(), 0);
    EXPECT_EQ(engine->player(0).notify, engine.get());

    QString question;
    // This question is a plain QMessageBox rather than a DialogWindow, so it is answered through
    // its Yes button and not by a command message.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        question = box->text();
        box->button(QMessageBox::Yes)->click();
    });
    dialog->Command(cmd::deleteFile);
    EXPECT_EQ(question, "Are you sure you want to delete the selected file(s)?");
    // Nothing was selected explicitly: A, the first file, is the one both commands act on.
    EXPECT_EQ(engine->collection().files(), Names{"B"});
    EXPECT_EQ(engine->player(0).StateFlags(), 0) << "the deleted file's channel stopped";
}

} // namespace

namespace {

// shown is the duration offered when the dialog opens. maxLength is compared only when a recording
// is expected, so its 0 in the other cases is never checked.
struct RecordCase {
    const char* name;
    std::string stored;               // recordtime before; empty: none
    std::optional<std::string> typed; // none: Cancel
    std::string shown;
    bool recording;
    int32_t maxLength;
    std::string storedAfter;
};
std::ostream& operator<<(std::ostream& os, const RecordCase& c) {
    return os << c.name;
}
class Record : public WiredCommands, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Record, AsksTheDurationAndKeepsItForNextTime) {
    const RecordCase& c = GetParam();
    const std::string ini = settings.settingsFile.path();
    // With nothing stored the key is not written at all, so the Default case sees the built-in
    // proposal and not an empty value.
    if (!c.stored.empty()) WriteProfileText(ini, "settings", "recordtime", c.stored);
    AddFile("Take");
    Refresh();
    std::string shown;
    QTimer::singleShot(0, [&] {
        auto* w = qobject_cast<DialogWindow*>(QApplication::activeModalWidget());
        ASSERT_TRUE(w);
        EXPECT_EQ(w->windowTitle(), "Enter Record Duration");
        auto* edit = DialogControlAs<QLineEdit>(w, LTextEditDlg::editId);
        shown = edit->text().toStdString();
        // When the wanted duration is already in the field, OK is sent on the text as offered,
        // without typing.
        if (c.typed && *c.typed != shown) {
            edit->selectAll();
            QTest::keyClicks(edit, QString::fromStdString(*c.typed));
        }
        DialogProc(w, msg::command, CommandParam(c.typed ? idOk : idCancel, 0), 0);
    });
    dialog->Command(cmd::record);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(engine->recorder(0).state != LSoundRecorder::stateClosed, c.recording);
    if (c.recording) {
        EXPECT_EQ(engine->recorder(0).maxLength, c.maxLength);
    }
    // The fallback "none" sets a missing key apart from a stored one. Default expects "0:30:00"
    // here, so accepting the proposal unchanged also writes it.
    EXPECT_EQ(ReadProfileText(ini, "settings", "recordtime", "none"), c.storedAfter);
    // Ends the take so that no recording is still running when the fixture is taken down.
    engine->recorder(0).StopBy("test");
}

// Half an hour is 1800 seconds and gives 18000000, an hour 3600 seconds and 36000000, so the limit
// counts 10000 per second. "abc" yields no recording but is still kept for the next time, while
// Cancel leaves the stored text alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Record,
    ::testing::Values(
        RecordCase{"Default", "", "0:30:00", "0:30:00", true, 18000000, "0:30:00"},
        RecordCase{"AnHour", "0:30:00", "1:00:00", "0:30:00", true, 36000000, "1:00:00"},
        RecordCase{"NoDigits", "", "abc", "0:30:00", false, 0, "abc"},
        RecordCase{"Cancelled", "0:10:00", std::nullopt, "0:10:00", false, 0, "0:10:00"}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

TEST_F(WiredCommands, StopWithOneChannelStopsItWithoutADialog) {
    AddFile("A", 100000);
    Refresh();
    StartPlay("A", 1);
    engine->player(1).Pause(); // paused counts as working
    std::string title;
    CancelNextDialog(title);
    dialog->Command(cmd::stop);
    // Stop may return without running an event loop, so the watching timer could still be pending.
    // Running it here gives it the chance to find a dialog, and does so while title, which it
    // refers to, is still alive.
    QApplication::processEvents();
    EXPECT_EQ(title, "");
    EXPECT_EQ(engine->player(1).StateFlags(), 0);
}

} // namespace

namespace {

TEST_F(WiredCommands, AfterPlayControlTheKeysGoWhereTheyWentBefore) {
    AddFile("A", 100000);
    Refresh();
    // The frame around the main dialog is the panel's owner, as in the station.
    QWidget frame;
    dialog->setParent(&frame);
    // SetUp installed the commands while the dialog had no parent; they are installed again now
    // that the frame is its parent.
    InstallFileCommands(*dialog, *engine);
    frame.show();
    QApplication::setActiveWindow(&frame);
    dialog->filesList()->setFocus();
    // Focus arrives through window events, so the test waits until the list really has it;
    // otherwise the check after the panel closes would have no known starting point.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QApplication::focusWidget() == dialog->filesList(); }));
    std::string title;
    CancelNextDialog(title);
    dialog->Command(cmd::playControl);
    EXPECT_EQ(title, "Kelvora Play Control");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return QApplication::focusWidget() == dialog->filesList(); }, 1000))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                        : "no focus");
    // A QWidget deletes its children, and frame is destroyed at the end of this test. Without this
    // the dialog would be deleted there and again by its unique_ptr.
    dialog->setParent(nullptr);
}

} // namespace

namespace {

// A take recorded while the old take played waits in a temporary file; the rename stops both
// channels, the take takes its place, and it moves with the name.
TEST_F(Commands, ATakeWaitingBehindAPlayMovesWithTheRename) {
    AddFile("Old", 100000);
    StationFolder::Write(folder.schedule("Old"), "[file]\nautotrim=false\n"); // silence counts
    Refresh();
    StartPlay("Old", 0);
    engine->StartRecord("Old", 1, 600000);
    ASSERT_NE(engine->recorder(1).state, LSoundRecorder::stateClosed);
    ASSERT_TRUE(engine->recorder(1).temporary) << "the wave file is playing";
    // Steps the input until the take has some length, so that stopping it leaves a real recording
    // to put in place.
    ASSERT_TRUE(platform::PumpUntil(
        [&] {
            devices->StepInput(1, 1);
            return engine->recorder(1).sink && engine->recorder(1).sink->length > 4410;
        },
        3000))
        << ::testing::PrintToString(Entries(folder.recordings()));
    Select({"Old"});
    texts = {"New"};
    commands->RenameFile();
    EXPECT_EQ(Files(), Names{"New"});
    // One entry means that the temporary file is gone as well as the old name.
    EXPECT_EQ(Entries(folder.recordings()), Names{"New.wav"});
    LSoundSource take = LSRCOpenWaveFile(folder.wave("New"));
    ASSERT_TRUE(take);
    // The played file was made with length 100000, so a different length shows that the take
    // replaced it before the move.
    EXPECT_NE(take->GetLength(), 100000) << "the new take, not the one that played";
}

} // namespace
