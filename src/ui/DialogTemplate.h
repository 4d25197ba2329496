// The station's dialog templates as data: one table per dialog (ids, kinds, texts, rectangles in
// dialog units, styles, font), which DialogBuilder turns into widgets. Ids are the ones the code
// and the tests find the controls by.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ui {

enum class ControlKind {
    Label,        // static text
    Frame,        // sunken static: a frame with an optional title, or a status line
    GroupBox,     // a frame drawn around sibling controls, not their parent
    Edit,         // one line, or multi-line with DialogStyle::multiLine
    PushButton,   // push button; with pushLike|checkBox or pushLike|radio a toggle button
    CheckBox,     // automatic check box
    RadioButton,  // automatic radio button
    ListBox,      // list box
    DropDownList, // drop-down list (no typing)
    ProgressBar,  // progress bar, range 0...100
    Icon,         // the station's icon
    LevelDisplay, // LDBDisplay
    LevelEdit,    // LDBEdit
};

// Control style bits. sunken is the bit the level controls read as their border bit.
namespace style {
constexpr uint32_t border = 1u << 0;
constexpr uint32_t tabStop = 1u << 1;
constexpr uint32_t group = 1u << 2; // starts a group of radio buttons
constexpr uint32_t noAutoHScroll = 1u << 3;
constexpr uint32_t password = 1u << 4;
constexpr uint32_t readOnly = 1u << 5;
constexpr uint32_t multiLine = 1u << 6;
constexpr uint32_t vScroll = 1u << 7;
constexpr uint32_t alwaysVScroll = 1u << 8; // the scroll bar shows even when not needed
constexpr uint32_t sort = 1u << 9;
constexpr uint32_t notify = 1u << 10;
constexpr uint32_t extendedSel = 1u << 11;
constexpr uint32_t noIntegralHeight = 1u << 12;
constexpr uint32_t sunken = 0x1000; // the level controls' border bit
constexpr uint32_t centre = 1u << 13;
constexpr uint32_t right = 1u << 14;
constexpr uint32_t pushLike = 1u << 15;
constexpr uint32_t checkBox = 1u << 16; // with pushLike: a toggle that the dialog sets itself
constexpr uint32_t radio = 1u << 17;    // with pushLike: an automatic radio button
constexpr uint32_t defaultButton = 1u << 18;
constexpr uint32_t autoHScroll = 1u << 19;
} // namespace style

// Dialog style bits.
namespace dialogStyle {
constexpr uint32_t caption = 1u << 0;
constexpr uint32_t systemMenu = 1u << 1;
constexpr uint32_t modalFrame = 1u << 2;
constexpr uint32_t centred = 1u << 3;
constexpr uint32_t contextHelp = 1u << 4;
constexpr uint32_t child = 1u << 5; // a client of a frame, not a window of its own
constexpr uint32_t border = 1u << 6;
} // namespace dialogStyle

struct DialogRect {
    int x = 0, y = 0, cx = 0, cy = 0;
};

struct ControlTemplate {
    static constexpr int noId = -1;

    int id = noId;
    ControlKind kind = ControlKind::Label;
    const char* text = "";
    DialogRect rect;
    uint32_t style = 0;
    // Image resource of a bitmap button or icon ("PlayBitmap", "icon1"), or null.
    const char* image = nullptr;
    // Accessible name (and, on bitmap buttons, tooltip) where neither the control's own text
    // nor a label before it names it; null otherwise.
    const char* name = nullptr;
};

struct DialogTemplate {
    const char* id;      // "1" ... "17", "LTextEditDlg"
    const char* caption; // null: no caption
    int cx, cy;          // client size in dialog units
    const char* fontFace;
    int fontPoints;
    uint32_t style;
    std::vector<ControlTemplate> controls;

    const ControlTemplate* Control(int id) const;
};

// The schedule item dialogs show beside an edit field (id) what the station will store from it,
// in a label of id + this.
constexpr int schedulePreviewOffset = 1000;

// The template named id ("12", "LTextEditDlg"), or null.
const DialogTemplate* FindDialogTemplate(std::string_view id);
const std::vector<DialogTemplate>& AllDialogTemplates();

} // namespace ui
