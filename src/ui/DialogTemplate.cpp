/*
 * Builds the table of dialog templates once, on first use, and hands out read-only references and
 * pointers into it. MakeTemplates writes most dialogs out as literal rows and has ScheduleTemplate
 * compute the layout of the five schedule item dialogs. The order of controls within a dialog
 * carries meaning: a label stands before the field it names, and a group bit opens a set of radio
 * buttons. Texts, ids and image names are kept as bare pointers, so they must be string literals
 * or live as long as the table. Lookups are linear and give null when nothing matches.
 */
#include "ui/DialogTemplate.h"

namespace ui {

namespace {

using K = ControlKind;
using namespace style;
namespace ds = dialogStyle;

// For controls that need no lookup. Several controls of one dialog can share it, since Control()
// never matches it.
constexpr int none = ControlTemplate::noId;
// MapDialogFont answers any face but "Verdana" with the application's font and then ignores the
// point size, so the 8 given with this face does not set a size there.
constexpr const char* sansSerif = "MS Sans Serif";
// Has no system menu; dialogs 13 and 14 add that bit themselves, and the schedule items and File
// Properties add centring.
constexpr uint32_t popup = ds::caption | ds::modalFrame;
constexpr uint32_t popupCentred = ds::caption | ds::systemMenu | ds::modalFrame | ds::centred;
// The default of EditBox. A style passed by the caller replaces it as a whole, so the password
// fields have to repeat border and tabStop and thereby leave out noAutoHScroll.
constexpr uint32_t editStyle = border | tabStop | noAutoHScroll;
// Shared by the file list (1001) and the schedule list (1002). extendedSel lets several rows be
// selected at once, so code that needs a single row has to choose one.
constexpr uint32_t mainList =
    border | vScroll | tabStop | notify | sort | extendedSel | noIntegralHeight;
constexpr uint32_t bitmapToggle = pushLike | checkBox | tabStop;
// Leaves out the group bit, because only the first button of a set may carry it: in dialog 14 Play
// (104) adds group, Scrub and Pause do not, and 107 carries group again to end the set.
constexpr uint32_t bitmapRadio = pushLike | radio | tabStop;

// Id 1 also belongs to the accepting buttons with other texts, "I Accept" in dialog 3 and "Stop"
// in dialog 13, which are therefore written out in full.
ControlTemplate Ok(DialogRect r) {
    return {1, K::PushButton, "OK", r, tabStop | defaultButton};
}
// Id 2 is likewise shared with "I Do Not Accept" in dialog 3.
ControlTemplate Cancel(DialogRect r) {
    return {2, K::PushButton, "Cancel", r, tabStop};
}
ControlTemplate Help(DialogRect r) {
    return {9, K::PushButton, "Help", r, tabStop};
}
// A label made here has no id and cannot be looked up; one that needs an id, such as "Com Port:"
// (103) in dialog 15, is written out in full. Passing group lets a label open the radio set after
// it, as "&Channels:" does for Mono and Stereo in dialog 12.
ControlTemplate Label(const char* text, DialogRect r, uint32_t s = 0) {
    return {none, K::Label, text, r, s};
}
// Sets no accessible name, so a label must come before the field. Fields without one, such as the
// licence text in dialog 3, are written out in full with a name.
ControlTemplate EditBox(int id, DialogRect r, uint32_t s = editStyle) {
    return {id, K::Edit, "", r, s};
}
// As with EditBox, s replaces the default style: a caller that passes its own must repeat tabStop
// to keep the list reachable by keyboard.
ControlTemplate DropDown(int id, DialogRect r, uint32_t s = tabStop | vScroll) {
    return {id, K::DropDownList, "", r, s};
}

// The five schedule item dialogs share one shape: a group box, label and field rows, the seven
// day boxes for the regular ones, OK and Cancel at the bottom right.
struct ScheduleRow {
    // Chooses more than the control's id: 109, 110 and 111 select the name of the stored value's
    // label, and 102, the time of a once item, gets no such label.
    int id;
    const char* label;
    // DropDownList gives a drop-down list; other kinds give an edit field, but only Edit also gets
    // a stored value label.
    K kind;
};

// Lays the rows out from the top down and the buttons from the bottom up. cy is taken as given and
// not checked against the rows, so adding a row to a dialog means raising its cy too. rows must
// hold at least one entry.
DialogTemplate ScheduleTemplate(const char* id, const char* caption, int cy, const char* groupTitle,
                                const std::vector<ScheduleRow>& rows, bool days) {
    DialogTemplate t{id, caption, 224, cy, sansSerif, 8, popup | ds::centred, {}};
    // The day boxes take extra height, so those dialogs use tighter rows. With a step of 14,
    // dialog 8 (cy 106) would have its group box end at 91, below the top of its buttons at 90;
    // with 13 it ends at 88.
    const int rowStep = days ? 13 : 14;
    // Collected apart from t.controls because the group box goes in first, yet its height is known
    // only after the last row has been placed.
    std::vector<ControlTemplate> fields;
    // Top of the row being placed; addRow and the day block move it down.
    int y = 12;
    // Appends a label, its field and, where there is one, the stored value label, then steps y. It
    // changes fields and y by reference, so the order of calls is both the order on screen and the
    // order of the controls.
    auto addRow = [&](const ScheduleRow& row) {
        // Two units lower than the field, which centres the 8 unit label on a 12 unit edit field.
        fields.push_back(Label(row.label, {10, y + 2, 66, 8}));
        if (row.kind == K::DropDownList)
            fields.push_back(DropDown(row.id, {78, y, 134, 64},
                                      tabStop | (std::string_view(id) == "6" ? vScroll : 0)));
        else
            fields.push_back(EditBox(row.id, {78, y, 50, 12}));
        // What the station will store from the field, as it is typed; a once item's date and
        // time make one value, shown beside the date.
        const char* stored = row.id == 109   ? "Commence date stored"
                             : row.id == 110 ? "Expiration date stored"
                             : row.id == 111 ? "Duration stored"
                             : days          ? "Time of day stored"
                                             : "Date and time stored";
        // A once item keeps its date in 101 and its time in 102 but stores one value, so only 101
        // gets a label, with id 101 + 1000 = 1101. The label starts at 132, just right of the edit
        // field that ends at 128, and its text starts empty.
        if (row.kind == K::Edit && row.id != 102)
            fields.push_back({row.id + schedulePreviewOffset,
                              K::Label,
                              "",
                              {132, y + 2, 84, 8},
                              0,
                              nullptr,
                              stored});
        y += rowStep;
    };
    // Placed before the loop so that the day boxes can come between the time of day and the dates.
    addRow(rows[0]);
    size_t next = 1;
    if (days) {
        // The heading has no id; the boxes below it start 10 units lower.
        fields.push_back(Label("Days of Week:", {10, y, 66, 8}));
        static const char* const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        // Monday to Sunday take ids 102 to 108, just below the commence date's 109, so an eighth
        // box would collide with it. Boxes are 28 wide at a step of 29; Sunday runs from 184 to
        // 212, inside the group box that ends at 220. Only Monday carries group.
        for (int i = 0; i < 7; ++i)
            fields.push_back({102 + i,
                              K::CheckBox,
                              names[i],
                              {10 + i * 29, y + 10, 28, 10},
                              tabStop | (i == 0 ? group : 0)});
        // 10 units for the heading, 10 for the boxes and 3 of space before the next row.
        y += 23;
    }
    // Starts at 1, as rows[0] is already placed.
    for (; next < rows.size(); ++next)
        addRow(rows[next]);
    // y is one step past the last row, so going back one step gives that row's top, and 14 more
    // clears its 12 unit field by 2. In dialog 6 the rows start at 12, 48, 61, 74 and 87, y ends
    // at 100, and the bottom is 100 - 13 + 14 = 101.
    const int groupBottom = y - rowStep + 14;
    // The box starts at 2, so its height is the bottom less 2: 99 in dialog 6.
    t.controls.push_back({none, K::GroupBox, groupTitle, {4, 2, 216, groupBottom - 2}});
    t.controls.insert(t.controls.end(), fields.begin(), fields.end());
    // 14 units high from cy - 16, which leaves 2 units below. In dialog 6 that is 106 to 120 of
    // 122, clear of the group box that ends at 101.
    t.controls.push_back(Ok({114, cy - 16, 50, 14}));
    t.controls.push_back(Cancel({168, cy - 16, 50, 14}));
    return t;
}

// Dialogs are found by their id text, not by position: there is no "5", so "6" sits at index 4,
// and "PortSettingsDlg" stands between "15" and "16". Control ids need to be unique only within
// one dialog; 101 recurs in many of them.
std::vector<DialogTemplate> MakeTemplates() {
    std::vector<DialogTemplate> all;

    // 1: the main window's client.
    all.push_back(
        {"1",
         nullptr,
         300,
         132,
         "Verdana",
         10,
         ds::child,
         {
             {none, K::Frame, " Files", {0, 0, 80, 107}},
             {1001, K::ListBox, "", {2, 9, 76, 80}, mainList},
             {111, K::PushButton, "", {2, 90, 26, 16}, bitmapToggle, "PlayBitmap", "Play"},
             {112, K::PushButton, "", {28, 90, 25, 16}, bitmapToggle, "RecordBitmap", "Record"},
             {119, K::PushButton, "", {53, 90, 25, 16}, bitmapToggle, "StopBitmap", "Stop"},
             {none, K::Frame, " Schedule", {82, 0, 218, 107}},
             {1002, K::ListBox, "", {84, 9, 214, 96}, mainList},
             {1091, K::Frame, "", {0, 108, 149, 11}, 0, nullptr, "Record status"},
             {1093, K::LevelDisplay, "", {92, 109, 55, 9}, sunken, nullptr, "Record level"},
             {1092, K::Frame, "", {151, 108, 149, 11}, 0, nullptr, "Play status"},
             {1094, K::LevelDisplay, "", {243, 109, 55, 9}, sunken, nullptr, "Play level"},
             {1090, K::Frame, "", {0, 120, 264, 11}, 0, nullptr, "Message"},
             {1095, K::Frame, "", {266, 120, 34, 11}, centre, nullptr, "Clock"},
         }});

    // 2: installer and uninstaller progress.
    all.push_back({"2",
                   nullptr,
                   169,
                   49,
                   sansSerif,
                   8,
                   ds::child | ds::border,
                   {
                       {none, K::Icon, "", {4, 4, 28, 28}, 0, "icon1", "Kelvora"},
                       Label("Installing Kelvora.\rPlease wait...", {36, 4, 132, 16}),
                       {101, K::ProgressBar, "", {36, 22, 132, 9}, 0, nullptr, "Progress"},
                       {102, K::Label, "Kelvora Recording System\rVersion 2.01", {4, 32, 112, 18}},
                       Cancel({118, 34, 50, 14}),
                   }});

    // 3: licence terms; the installer fills the text box.
    all.push_back({"3",
                   "Kelvora Licence Terms",
                   281,
                   136,
                   sansSerif,
                   8,
                   popupCentred,
                   {
                       {101,
                        K::Edit,
                        "",
                        {4, 4, 274, 110},
                        border | vScroll | multiLine | readOnly | tabStop,
                        nullptr,
                        "Licence terms"},
                       {none, K::Icon, "", {3, 116, 20, 20}, 0, "icon1", "Kelvora"},
                       {1, K::PushButton, "I Accept", {144, 119, 66, 14}, tabStop | defaultButton},
                       {2, K::PushButton, "I Do Not Accept", {212, 119, 66, 14}, tabStop},
                   }});

    // 4: the About box.
    all.push_back({"4",
                   "About Kelvora",
                   170,
                   56,
                   sansSerif,
                   8,
                   popupCentred,
                   {
                       {none, K::Icon, "", {7, 7, 21, 20}, 0, "icon1", "Kelvora"},
                       {101, K::Label, "Kelvora Recording System", {36, 8, 128, 8}},
                       {102, K::Label, "Version 2.01", {36, 20, 128, 8}},
                       Ok({60, 36, 50, 14}),
                   }});

    // 6 to 10: schedule items.
    all.push_back(ScheduleTemplate("6", "Schedule Item (Record Regular)", 122,
                                   "Record File Regular",
                                   {{101, "&Time of Day:", K::Edit},
                                    {109, "Commence Date:", K::Edit},
                                    {110, "Expiration Date:", K::Edit},
                                    {111, "Record D&uration:", K::Edit},
                                    {112, "Record De&vice:", K::DropDownList}},
                                   true));
    // Without day boxes the step is 14: rows at 12, 26, 40 and 54, the group box down to 68, the
    // buttons at 89. Here 102 is the time field, while in the regular dialogs it is Monday's box.
    all.push_back(ScheduleTemplate("7", "Schedule Item (Record Once)", 105, "Record File Once",
                                   {{101, "&Date:", K::Edit},
                                    {102, "&Time", K::Edit},
                                    {111, "Record D&uration:", K::Edit},
                                    {112, "Record De&vice:", K::DropDownList}},
                                   false));
    // Like dialog 6 but with no duration row: after the day boxes come rows at 48, 61 and 74.
    all.push_back(ScheduleTemplate("8", "Schedule Item (Play Regular)", 106, "Play File Regular",
                                   {{101, "&Time of Day:", K::Edit},
                                    {109, "Commence Date:", K::Edit},
                                    {110, "Expiration Date:", K::Edit},
                                    {112, "Play De&vice:", K::DropDownList}},
                                   true));
    // Three rows, at 12, 26 and 40; the group box ends at 54 and the buttons start at 74.
    all.push_back(ScheduleTemplate("9", "Schedule Item (Play Once)", 90, "Play File Once",
                                   {{101, "&Date", K::Edit},
                                    {102, "&Time:", K::Edit},
                                    {112, "Play De&vice:", K::DropDownList}},
                                   false));
    // Has no device or duration, so its only stored value label is 1101, for date and time
    // together.
    all.push_back(ScheduleTemplate("10", "Schedule Item (Delete File)", 74, "Delete File",
                                   {{101, "&Date:", K::Edit}, {102, "&Time:", K::Edit}}, false));

    // 11: File Properties.
    all.push_back(
        {"11",
         "File Properties",
         171,
         166,
         sansSerif,
         8,
         popup | ds::centred | ds::contextHelp,
         {
             {none, K::GroupBox, "File Record", {4, 3, 164, 89}},
             {101,
              K::RadioButton,
              "Use &Default Record Format",
              {10, 15, 126, 12},
              tabStop | group},
             {102, K::RadioButton, "Specify Record &Format", {10, 29, 122, 12}},
             {106, K::Label, "&Sample Rate:", {30, 45, 46, 8}},
             EditBox(103, {82, 44, 26, 12}),
             {107, K::Label, "&Channels:", {30, 60, 46, 8}, group},
             {104, K::RadioButton, "Mono", {82, 59, 39, 12}, tabStop},
             {105, K::RadioButton, "Stereo", {122, 59, 41, 12}},
             {112, K::CheckBox, "AutoTrim Record File", {10, 75, 146, 12}, tabStop | group},
             {none, K::GroupBox, "&Automation Control Modes", {4, 97, 164, 46}},
             Label("Record:", {10, 110, 30, 8}),
             DropDown(110, {40, 108, 124, 44}),
             Label("Play:", {9, 128, 27, 8}),
             DropDown(111, {40, 126, 124, 49}, tabStop | vScroll | alwaysVScroll),
             Ok({4, 147, 53, 14}),
             Cancel({60, 147, 53, 14}),
             Help({115, 147, 53, 14}),
         }});

    // 12: Kelvora Settings.
    all.push_back({"12",
                   "Kelvora Settings",
                   249,
                   132,
                   sansSerif,
                   8,
                   popupCentred,
                   {
                       {none, K::GroupBox, "Default Sound Devices", {4, 2, 240, 46}},
                       Label("&Record:", {10, 15, 38, 8}),
                       DropDown(101, {41, 13, 121, 51}),
                       Label("&Play:", {10, 31, 22, 8}),
                       DropDown(102, {41, 30, 121, 54}),
                       {109, K::PushButton, "Level Check", {164, 13, 74, 12}, tabStop},
                       {110, K::LevelDisplay, "", {164, 26, 74, 4}, 0, nullptr, "Level"},
                       {111, K::PushButton, "0dB Test Tone", {164, 31, 74, 12}, tabStop},
                       {none, K::GroupBox, "Default Record Format", {4, 52, 150, 58}},
                       Label("&Sample Rate:", {10, 64, 46, 8}),
                       EditBox(103, {71, 63, 26, 12}),
                       Label("&Channels:", {10, 80, 46, 8}, group),
                       {104, K::RadioButton, "Mono", {71, 79, 39, 12}, tabStop},
                       {105, K::RadioButton, "Stereo", {109, 79, 41, 12}},
                       Label("AutoTrim Level:", {10, 96, 58, 8}, group),
                       {112, K::LevelEdit, "", {72, 96, 76, 10}, sunken | tabStop},
                       {none, K::GroupBox, "Run Mode", {160, 52, 84, 42}},
                       {106, K::CheckBox, "Run on Startup", {168, 64, 70, 12}, tabStop},
                       {107, K::CheckBox, "Run as Service", {168, 77, 70, 12}, tabStop},
                       {108, K::PushButton, "&Automation Settings...", {160, 96, 84, 14}, tabStop},
                       Ok({2, 114, 79, 14}),
                       Cancel({84, 114, 79, 14}),
                       Help({165, 114, 79, 14}),
                   }});

    // 13: Stop.
    all.push_back({"13",
                   "Stop",
                   178,
                   61,
                   sansSerif,
                   8,
                   popup | ds::systemMenu,
                   {
                       {101,
                        K::ListBox,
                        "",
                        {4, 4, 116, 52},
                        extendedSel | notify | vScroll | border | tabStop,
                        nullptr,
                        "Active channels"},
                       {1, K::PushButton, "Stop", {124, 26, 50, 14}, tabStop | defaultButton},
                       Cancel({124, 42, 50, 14}),
                   }});

    // 14: Kelvora Play Control; no OK or Cancel, Esc and the close box cancel.
    all.push_back(
        {"14",
         "Kelvora Play Control",
         162,
         94,
         sansSerif,
         8,
         popup | ds::systemMenu,
         {
             {101,
              K::ListBox,
              "",
              {4, 4, 154, 32},
              notify | vScroll | border | tabStop,
              nullptr,
              "List of play channels"},
             {102, K::LevelDisplay, "", {4, 38, 104, 9}, 0, nullptr, "Level"},
             {103, K::Frame, "", {110, 38, 48, 9}, right, nullptr, "Position"},
             {104, K::PushButton, "", {4, 49, 50, 20}, bitmapRadio | group, "PlayBitmap", "Play"},
             {105, K::PushButton, "", {56, 49, 50, 20}, bitmapRadio, "ScrubBitmap", "Scrub"},
             {106, K::PushButton, "Pause", {108, 49, 50, 20}, bitmapRadio, "PauseBitmap", "Pause"},
             {107,
              K::PushButton,
              "",
              {4, 71, 50, 20},
              tabStop | group,
              "StartBitmap",
              "Go to Start"},
             {108, K::PushButton, "", {56, 71, 50, 20}, tabStop, "RewindBitmap", "Rewind"},
             {109, K::PushButton, "", {108, 71, 50, 20}, tabStop, "ForwardBitmap", "Fast Forward"},
         }});

    // 15: Automation Settings. The port list is wide enough for a device path and its
    // description.
    all.push_back(
        {"15",
         "Automation Settings",
         250,
         74,
         sansSerif,
         8,
         popupCentred,
         {
             {101, K::RadioButton, "No Automation Control", {8, 8, 120, 10}, tabStop | group},
             {102, K::RadioButton, "Serial Port Control", {8, 22, 120, 10}},
             {103, K::Label, "Com Port:", {20, 40, 38, 8}, group},
             DropDown(104, {60, 38, 130, 60}),
             {105, K::PushButton, "Com Port Settings...", {20, 55, 110, 14}, tabStop},
             Ok({196, 8, 50, 14}),
             Cancel({196, 26, 50, 14}),
         }});

    // The serial line's settings, opened by "Com Port Settings...".
    all.push_back({"PortSettingsDlg",
                   "Com Port Settings",
                   170,
                   112,
                   sansSerif,
                   8,
                   popupCentred,
                   {
                       Label("&Bits per second:", {8, 10, 58, 8}),
                       DropDown(101, {68, 8, 94, 120}),
                       Label("&Data bits:", {8, 26, 58, 8}),
                       DropDown(102, {68, 24, 94, 60}),
                       Label("&Parity:", {8, 42, 58, 8}),
                       DropDown(103, {68, 40, 94, 70}),
                       Label("&Stop bits:", {8, 58, 58, 8}),
                       DropDown(104, {68, 56, 94, 50}),
                       Label("&Flow control:", {8, 74, 58, 8}),
                       DropDown(105, {68, 72, 94, 50}),
                       Ok({58, 94, 50, 14}),
                       Cancel({112, 94, 50, 14}),
                   }});

    // 16 and 17: passwords.
    all.push_back({"16",
                   "Enter Password",
                   128,
                   124,
                   sansSerif,
                   8,
                   popupCentred,
                   {
                       Label("&Password", {2, 4, 88, 8}),
                       EditBox(101, {2, 16, 124, 12}, border | tabStop | autoHScroll | password),
                       {none, K::GroupBox, "Required for", {2, 31, 124, 71}},
                       {102, K::CheckBox, "Hardware Settings", {8, 42, 116, 12}, tabStop},
                       {103, K::CheckBox, "File Management", {8, 56, 112, 12}, tabStop},
                       {104, K::CheckBox, "Scheduling", {8, 70, 112, 12}, tabStop},
                       {105, K::CheckBox, "Exit", {8, 84, 108, 12}, tabStop},
                       Ok({2, 106, 60, 14}),
                       Cancel({65, 106, 60, 14}),
                   }});
    // Shares its caption and the password field's id (101) with dialog 16 but has no "Required
    // for" boxes, so only the template id tells the two apart.
    all.push_back({"17",
                   "Enter Password",
                   128,
                   50,
                   sansSerif,
                   8,
                   popupCentred,
                   {
                       Label("&Password", {2, 4, 88, 8}),
                       EditBox(101, {2, 16, 124, 12}, border | tabStop | password),
                       Ok({2, 33, 60, 14}),
                       Cancel({65, 33, 60, 14}),
                   }});

    // One line of text.
    all.push_back({"LTextEditDlg",
                   "",
                   237,
                   20,
                   sansSerif,
                   8,
                   popup,
                   {
                       {100, K::Edit, "", {2, 4, 126, 12}, editStyle, nullptr, "Text"},
                       Ok({131, 3, 50, 14}),
                       Cancel({184, 3, 50, 14}),
                   }});
    return all;
}

} // namespace

// Returns the first match. Asking for noId gives null even though many controls carry it. The
// pointer leads into controls, so it holds only while this template exists and its vector is
// unchanged.
const ControlTemplate* DialogTemplate::Control(int controlId) const {
    for (const ControlTemplate& c : controls)
        if (c.id == controlId && controlId != ControlTemplate::noId) return &c;
    return nullptr;
}

const std::vector<DialogTemplate>& AllDialogTemplates() {
    // Built by the first call and then kept until the program ends; C++ runs this initialisation
    // once even if threads call together. As the table is const, pointers from FindDialogTemplate
    // stay valid throughout.
    static const std::vector<DialogTemplate> all = MakeTemplates();
    return all;
}

// Compares the characters, not the pointers, and takes case into account, so an id assembled at
// run time also works. Callers must be ready for null, as for "5".
const DialogTemplate* FindDialogTemplate(std::string_view id) {
    for (const DialogTemplate& t : AllDialogTemplates())
        if (id == t.id) return &t;
    return nullptr;
}

} // namespace ui
