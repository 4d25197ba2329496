// Every template built into widgets: each control is there under its id, where its rectangle in
// dialog units puts it, named for the accessibility bus, in the template's tab order.
#include "ui/DialogTemplate.h"
#include "ui/DialogBuilder.h"
#include "ui/DialogUnits.h"
#include "ui/PopupDialogBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <set>

using namespace ui;

namespace ui {
// Names the template in test listings instead of its address.
void PrintTo(const DialogTemplate* t, std::ostream* os) {
    *os << "template " << t->id;
}
} // namespace ui

namespace {

class EveryTemplate : public ::testing::TestWithParam<const DialogTemplate*> {};

// Test names may hold only letters, digits and underscores and must differ, so template ids have
// to keep to that: "1" becomes Template_1.
std::string TemplateName(const ::testing::TestParamInfo<const DialogTemplate*>& info) {
    return std::string("Template_") + info.param->id;
}

// Returns pointers to the templates themselves, so the list behind AllDialogTemplates has to
// outlive the tests.
std::vector<const DialogTemplate*> Templates() {
    std::vector<const DialogTemplate*> all;
    for (const DialogTemplate& t : AllDialogTemplates())
        all.push_back(&t);
    return all;
}

TEST_P(EveryTemplate, ControlsSitWhereTheirDialogUnitsPutThem) {
    const DialogTemplate& t = *GetParam();
    QWidget host;
    BuildDialog(&host, t, {});
    // The units come from the template's own font, so the expected pixels follow whatever font the
    // desktop supplies.
    const DialogUnits du(MapDialogFont(t.fontFace, t.fontPoints));
    EXPECT_EQ(host.size(), QSize(du.X(t.cx), du.Y(t.cy)));
    std::set<int> ids;
    for (const ControlTemplate& c : t.controls) {
        // Controls without an id cannot be looked up, and several may share noId, so they are left
        // out of the duplicate check too.
        if (c.id == ControlTemplate::noId) continue;
        EXPECT_TRUE(ids.insert(c.id).second) << "id " << c.id << " twice";
        QWidget* w = DialogControl(&host, c.id);
        ASSERT_NE(w, nullptr) << "control " << c.id;
        EXPECT_EQ(ControlId(w), c.id);
        const QRect expected = du.Rect(c.rect.x, c.rect.y, c.rect.cx, c.rect.cy);
        EXPECT_EQ(w->pos(), expected.topLeft()) << "control " << c.id;
        if (c.kind == ControlKind::DropDownList) { // closed: one line, the list drops below
            EXPECT_EQ(w->width(), expected.width());
        } else if (c.kind != ControlKind::Icon) {
            EXPECT_EQ(w->size(), expected.size()) << "control " << c.id;
        }
        // Inside the dialog (template 2's name static reaches one unit past its bottom).
        const QRect inside(-du.X(1), -du.Y(1), host.width() + 2 * du.X(1),
                           host.height() + 2 * du.Y(1));
        EXPECT_TRUE(inside.contains(w->geometry())) << "control " << c.id << " leaves the dialog";
    }
}

TEST_P(EveryTemplate, EveryControlHasAnAccessibleNameAndBitmapButtonsATooltip) {
    const DialogTemplate& t = *GetParam();
    QWidget host;
    BuildDialog(&host, t, {});
    const QList<QWidget*> children = host.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // One direct child for each template control: a helper widget parented to the dialog itself
    // would break this count, and the tab order test relies on the same children.
    ASSERT_EQ(size_t(children.size()), t.controls.size());
    for (QWidget* w : children) {
        EXPECT_FALSE(w->accessibleName().isEmpty())
            << t.id << ": control " << ControlId(w) << " " << w->metaObject()->className();
        // A name is read aloud, so the mnemonic mark must be gone from it.
        EXPECT_FALSE(w->accessibleName().contains('&')) << w->accessibleName().toStdString();
    }
    for (const ControlTemplate& c : t.controls)
        if (c.image && c.kind == ControlKind::PushButton) {
            QWidget* w = DialogControl(&host, c.id);
            EXPECT_EQ(w->toolTip(), QString(c.name));
            EXPECT_EQ(w->accessibleName(), QString(c.name));
        }
}

TEST_P(EveryTemplate, TabOrderFollowsTheTemplate) {
    const DialogTemplate& t = *GetParam();
    QWidget host;
    BuildDialog(&host, t, {});
    std::vector<QWidget*> focusable;
    for (QWidget* w : host.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->focusPolicy() & Qt::TabFocus) focusable.push_back(w);
    // Children are listed in creation order, which is the template's.
    for (size_t i = 1; i < focusable.size(); ++i) {
        QWidget* next = focusable[i - 1]->nextInFocusChain();
        // The focus chain also links widgets that Tab passes over, such as labels. These are
        // skipped until the expected widget or another tab stop turns up; the latter means a wrong
        // order and fails below.
        while (next && next != focusable[i] && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, focusable[i]) << t.id << ": after " << ControlId(focusable[i - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(All, EveryTemplate, ::testing::ValuesIn(Templates()), TemplateName);

TEST(DialogTemplates, EveryDialogOfTheStationHasItsTemplate) {
    for (const char* id : {"1", "2", "3", "4", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                           "15", "PortSettingsDlg", "16", "17", "LTextEditDlg"})
        EXPECT_NE(FindDialogTemplate(id), nullptr) << id;
    // An id without a template gives null instead of some default.
    EXPECT_EQ(FindDialogTemplate("5"), nullptr);
}

// The schedule item dialogs have the sizes, titles and fields each item type needs.
TEST(DialogTemplates, ScheduleItemDialogs) {
    // fields and previews are compared as ordered lists, so the template must define its controls
    // in this order. cy is the dialog's height in dialog units; the width is 224 for all five.
    struct Case {
        const char* id;
        const char* caption;
        int cy;
        std::vector<int> fields;
        std::vector<int> previews; // beside these fields: what will be stored
    };
    const Case cases[] = {
        {"9", "Schedule Item (Play Once)", 90, {101, 102, 112, 1, 2}, {101}},
        {"8",
         "Schedule Item (Play Regular)",
         106,
         {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 112, 1, 2},
         {101, 109, 110}},
        {"7", "Schedule Item (Record Once)", 105, {101, 102, 111, 112, 1, 2}, {101, 111}},
        {"6",
         "Schedule Item (Record Regular)",
         122,
         {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 1, 2},
         {101, 109, 110, 111}},
        {"10", "Schedule Item (Delete File)", 74, {101, 102, 1, 2}, {101}},
    };
    for (const Case& c : cases) {
        const DialogTemplate* t = FindDialogTemplate(c.id);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->caption, c.caption);
        EXPECT_EQ(t->cx, 224);
        EXPECT_EQ(t->cy, c.cy);
        std::vector<int> ids, previews;
        for (const ControlTemplate& ct : t->controls)
            if (ct.id >= schedulePreviewOffset) {
                previews.push_back(ct.id - schedulePreviewOffset);
                // Right of its field, inside the group box.
                const ControlTemplate* field = t->Control(ct.id - schedulePreviewOffset);
                ASSERT_NE(field, nullptr);
                EXPECT_GE(ct.rect.x, field->rect.x + field->rect.cx);
                EXPECT_LE(ct.rect.x + ct.rect.cx, 220);
            } else if (ct.id != ControlTemplate::noId) {
                ids.push_back(ct.id);
            }
        EXPECT_EQ(ids, c.fields) << c.id;
        EXPECT_EQ(previews, c.previews) << c.id;
        // OK and Cancel at the bottom right, below every other control.
        const ControlTemplate* cancel = t->Control(2);
        // The right edge stays 6 units short of the dialog's width of 224.
        EXPECT_EQ(cancel->rect.x + cancel->rect.cx, 218);
        for (const ControlTemplate& ct : t->controls)
            if (ct.id != 1 && ct.id != 2 && ct.kind != ControlKind::DropDownList) {
                EXPECT_LE(ct.rect.y + ct.rect.cy, cancel->rect.y) << c.id << " " << ct.id;
            }
    }
}

TEST(DialogUnits, RoundAsTheDialogManagerDoes) {
    // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
    // height. With 6 and 13, X(n) is n * 6 / 4 and Y(n) is n * 13 / 8.
    const DialogUnits du(6, 13);
    EXPECT_EQ(du.X(4), 6);
    EXPECT_EQ(du.X(1), 2); // 1.5
    // Halves go up. Rounding to the even neighbour would turn 4.5 into 4 and shift controls by a
    // pixel.
    EXPECT_EQ(du.X(3), 5); // 4.5
    EXPECT_EQ(du.X(50), 75);
    EXPECT_EQ(du.Y(8), 13);
    EXPECT_EQ(du.Y(1), 2);   // 1.625
    EXPECT_EQ(du.Y(12), 20); // 19.5
    // Position and size are each rounded on their own: 4 gives 6.5 and so 7, and 12 gives 19.5 and
    // so 20.
    EXPECT_EQ(du.Rect(2, 4, 126, 12), QRect(3, 7, 189, 20));
}

TEST(DialogUnits, ComeFromTheFontSoProportionsHoldAtEverySize) {
    QFont small("DejaVu Sans");
    // Pixel sizes keep the result independent of the screen's resolution.
    small.setPixelSize(12);
    QFont large = small;
    large.setPixelSize(24);
    const DialogUnits a(small), b(large);
    const QFontMetrics fm(small);
    EXPECT_EQ(a.baseY(), fm.height());
    // The base width is the average over the 52 letters, and the tolerance of 0.5 allows for
    // rounding it to a whole pixel.
    EXPECT_NEAR(a.baseX(),
                fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0,
                0.5);
    EXPECT_NEAR(double(b.X(300)) / a.X(300), 2.0, 0.2); // each rounds to a whole pixel
    EXPECT_NEAR(double(b.Y(132)) / a.Y(132), 2.0, 0.2);
}

TEST(DialogFonts, MapToTheDesktop) {
    // This face stands for the desktop's own font, so the result is the application font as it is,
    // whatever point size was asked for.
    EXPECT_EQ(MapDialogFont("MS Sans Serif", 8), QApplication::font());
    const QFont verdana = MapDialogFont("Verdana", 10);
    // Any substitute family must keep the requested size, since the dialog units are derived from
    // the font.
    EXPECT_EQ(verdana.pointSize(), 10);
    EXPECT_EQ(verdana.family(),
              QFontDatabase::hasFamily("Verdana") ? QString("Verdana") : QString("DejaVu Sans"));
}

TEST(DialogBuilder, LabelsNameTheirFieldsAndTheirMnemonicsMoveTheFocus) {
    DialogWindow dialog(*FindDialogTemplate("12"), nullptr);
    // A field takes the text of its label, colon included and mnemonic mark removed. A check box
    // or radio button such as 105 is named by its own text.
    EXPECT_EQ(dialog.Control(103)->accessibleName(), "Sample Rate:");
    EXPECT_EQ(dialog.Control(101)->accessibleName(), "Record:");
    EXPECT_EQ(dialog.Control(112)->accessibleName(), "AutoTrim Level:");
    EXPECT_EQ(dialog.Control(105)->accessibleName(), "Stereo");
    dialog.show();
    // Focus and shortcuts need an active window, so the keys are sent only after activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClick(&dialog, Qt::Key_S, Qt::AltModifier);
    // The label holds the mnemonic but takes no focus itself; it hands it to the field it names.
    EXPECT_EQ(QApplication::focusWidget(), dialog.Control(103));
    QTest::keyClick(&dialog, Qt::Key_P, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), dialog.Control(102));
}

TEST(DialogBuilder, AGroupBoxMnemonicMovesTheFocusToTheFieldAfterIt) {
    DialogWindow dialog(*FindDialogTemplate("11"), nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClick(&dialog, Qt::Key_A, Qt::AltModifier); // "&Automation Control Modes"
    // The group box cannot take the focus, so its mnemonic passes it on to control 110. The second
    // key belongs to control 101 itself.
    EXPECT_EQ(QApplication::focusWidget(), dialog.Control(110));
    QTest::keyClick(&dialog, Qt::Key_D, Qt::AltModifier); // "Use &Default Record Format"
    EXPECT_EQ(QApplication::focusWidget(), dialog.Control(101));
}

TEST(DialogBuilder, RadioButtonsGroupAsTheTemplateSays) {
    // File Properties: the format pair and the channel pair are separate groups.
    DialogWindow dialog(*FindDialogTemplate("11"), nullptr);
    auto* useDefault = qobject_cast<QAbstractButton*>(dialog.Control(101));
    auto* mono = qobject_cast<QAbstractButton*>(dialog.Control(104));
    auto* stereo = qobject_cast<QAbstractButton*>(dialog.Control(105));
    // Qt makes auto-exclusive buttons with the same parent one group. If the two pairs were not
    // separated, checking stereo would clear useDefault.
    useDefault->setChecked(true);
    stereo->setChecked(true);
    EXPECT_TRUE(useDefault->isChecked());
    mono->setChecked(true);
    EXPECT_TRUE(useDefault->isChecked());
    // Within its own pair the exclusion still works: mono clears stereo.
    EXPECT_FALSE(stereo->isChecked());
}

TEST(DialogBuilder, MainWindowButtonsKeepTheStateTheDialogSets) {
    QWidget host;
    BuildDialog(&host, *FindDialogTemplate("1"), {});
    auto* play = qobject_cast<QAbstractButton*>(DialogControl(&host, 111));
    // The button is checkable so that it can show a state, yet a click must not toggle it. Only
    // setChecked changes it, so the picture follows what the dialog knows and not the mouse.
    ASSERT_TRUE(play->isCheckable());
    play->click();
    EXPECT_FALSE(play->isChecked());
    play->setChecked(true);
    play->click();
    EXPECT_TRUE(play->isChecked());
    EXPECT_EQ(DialogControl(&host, 1001)->accessibleName(), "Files");
    EXPECT_EQ(DialogControl(&host, 1002)->accessibleName(), "Schedule");
}

TEST(DialogBuilder, SortingListsIgnoreLetterCaseAndKeepItemData) {
    QWidget host;
    BuildDialog(&host, *FindDialogTemplate("1"), {});
    auto* files = DialogControlAs<QListWidget>(&host, 1001);
    AddListRow(files, "news", 1);
    AddListRow(files, "Morning Show", 2);
    AddListRow(files, "Archive", 3);
    AddListRow(files, "News", 4);
    std::vector<std::string> rows;
    std::vector<intptr_t> data;
    for (int i = 0; i < files->count(); ++i) {
        rows.push_back(files->item(i)->text().toStdString());
        data.push_back(ListRowData(files->item(i)));
    }
    // The two spellings of news end up side by side, and News comes first although it was added
    // last.
    EXPECT_EQ(rows, (std::vector<std::string>{"Archive", "Morning Show", "News", "news"}));
    // Each row's value moves with its text, so a caller can still find the item after sorting:
    // Archive was added third and keeps 3.
    EXPECT_EQ(data, (std::vector<intptr_t>{3, 2, 4, 1}));
    // The play control's list keeps its rows as added.
    QWidget control;
    // Sorting is set per template: here "b" was added first and stays above "a".
    BuildDialog(&control, *FindDialogTemplate("14"), {});
    auto* channels = DialogControlAs<QListWidget>(&control, 101);
    AddListRow(channels, "b", 3);
    AddListRow(channels, "a", 1);
    EXPECT_EQ(channels->item(0)->text(), "b");
}

TEST(DialogBuilder, TextsShowAsTheTemplateWritesThem) {
    // The template's carriage return becomes a line feed, which a Qt label shows as a line break.
    EXPECT_EQ(TemplateText("Installing Kelvora.\rPlease wait..."),
              "Installing Kelvora.\nPlease wait...");
    // With false as second argument the mnemonic marks are taken out for places that show plain
    // text; a doubled mark stands for one real ampersand.
    EXPECT_EQ(TemplateText("&Automation Settings...", false), "Automation Settings...");
    EXPECT_EQ(TemplateText("Rock && Roll", false), "Rock & Roll");
}

} // namespace
