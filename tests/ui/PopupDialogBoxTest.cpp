// The dialog base's routing: which virtual operations run, in which order, and when a dialog
// ends; the modeless key dialog and the text entry dialog.
#include "ui/PopupDialogBox.h"
#include "ui/DialogBuilder.h"
#include "ui/TextEditDlg.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace ui;

namespace {

// Logs every operation the base calls.
class LoggingDialog : public LPopupDialogBox {
public:
    // Holds the calls in the order they arrived, so a test can compare the whole sequence and
    // catch an extra or misplaced call as well as a lacking one.
    std::vector<std::string> log;
    // What Ok() returns: true lets idOk end the dialog, false leaves it open.
    bool okAnswer = true;

    void Init() override { log.push_back("Init"); }
    bool Ok() override {
        log.push_back("Ok");
        return okAnswer;
    }
    void Help() override { log.push_back("Help"); }
    void UpdateControls() override { log.push_back("UpdateControls"); }
    // Writes the id and the notification code in decimal, so a list selection on control 110
    // becomes "Command(110,1)" and a typed character in edit 103 becomes "Command(103,768)".
    void Command(int id, int code) override {
        log.push_back("Command(" + std::to_string(id) + "," + std::to_string(code) + ")");
    }
    void Close() override { log.push_back("Close"); }
};

// Runs fn inside the dialog's modal loop, then cancels what is still open.
int RunWith(LPopupDialogBox& box, const char* templateId, std::function<void()> fn) {
    // The timer is queued before RunModal blocks and fires from its event loop, when Init and
    // UpdateControls have already run. Capturing by reference is sound because RunModal returns
    // only after the dialog has ended, while these locals still exist.
    QTimer::singleShot(0, [&] {
        fn();
        // window() is null once fn has ended the dialog, and then there is nothing to cancel.
        // Without this cancel, a step that leaves the dialog open would keep RunModal from
        // returning.
        if (box.window()) DialogProc(box.window(), msg::command, CommandParam(idCancel, 0), 0);
    });
    // Gives the id that ended the dialog, or -1 when the template is unknown.
    return box.RunModal(nullptr, templateId);
}

using Step = std::function<void(LoggingDialog&)>;

// Hands the command straight to DialogProc, so a case can send an id and code without operating a
// control.
void Send(LoggingDialog& d, int id, int code = 0) {
    DialogProc(d.window(), msg::command, CommandParam(id, code), 0);
}

struct RoutingCase {
    const char* name;
    Step step;
    std::vector<std::string> log; // after Init and UpdateControls
    // Whether the window still exists right after the step, before RunWith sends its Cancel.
    bool stillOpen;
    int result; // when it ended by the step
};

// Names the case in test listings; the default would print the bytes, which change per build.
std::ostream& operator<<(std::ostream& os, const RoutingCase& c) {
    return os << c.name;
}

class Routing : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(Routing, CallsTheOperationsInOrder) {
    const RoutingCase& c = GetParam();
    LoggingDialog d;
    // The refusing case is picked by its name, so renaming "OkSaysNo" in the table has to be
    // matched here, or Ok() would agree and end the dialog.
    d.okAnswer = std::string(c.name) != "OkSaysNo";
    bool open = false;
    const int result = RunWith(d, "11", [&] {
        // Drops the Init and UpdateControls entries from opening, so the case lists just what its
        // own step causes.
        d.log.clear();
        c.step(d);
        // Has to be read here: after this lambda RunWith cancels an open dialog, and the window is
        // gone in either case once RunWith returns.
        open = d.window() != nullptr;
        if (open) // what the closing Cancel adds is not the case's
            d.log.push_back("|");
    });
    std::vector<std::string> expected = c.log;
    // A dialog that stayed open gets the marker and then the Close of RunWith's cancel. For
    // "OkSaysNo" the full expectation is Ok, |, Close.
    if (c.stillOpen) {
        expected.push_back("|");
        expected.push_back("Close");
    }
    EXPECT_EQ(d.log, expected);
    EXPECT_EQ(open, c.stillOpen);
    // A dialog still open after the step is ended by RunWith, so its result is idCancel and the 0
    // in the table is not looked at.
    EXPECT_EQ(result, c.stillOpen ? idCancel : c.result);
    EXPECT_EQ(d.window(), nullptr);
}

// OK, Cancel and Help are taken by the base and do not reach Command. Other ids go to Command and
// are followed by UpdateControls. The same outcomes are reached through real clicks, keys and the
// close box, which shows that these arrive as the same commands.
INSTANTIATE_TEST_SUITE_P(
    Base, Routing,
    ::testing::Values(
        RoutingCase{
            "OkEnds", [](LoggingDialog& d) { Send(d, idOk); }, {"Ok", "Close"}, false, idOk},
        RoutingCase{"OkSaysNo", [](LoggingDialog& d) { Send(d, idOk); }, {"Ok"}, true, 0},
        RoutingCase{
            "CancelEnds", [](LoggingDialog& d) { Send(d, idCancel); }, {"Close"}, false, idCancel},
        RoutingCase{"HelpButton", [](LoggingDialog& d) { Send(d, idHelp); }, {"Help"}, true, 0},
        RoutingCase{"F1",
                    [](LoggingDialog& d) { QTest::keyClick(d.Control(103), Qt::Key_F1); },
                    {"Help"},
                    true,
                    0},
        RoutingCase{"CaptionHelpButton",
                    [](LoggingDialog& d) {
                        // Qt sends this event to a top-level window when What's This mode begins.
                        // sendEvent delivers it before returning, so an event on the stack is
                        // enough.
                        QEvent e(QEvent::EnterWhatsThisMode);
                        QApplication::sendEvent(d.window(), &e);
                    },
                    {"Help"},
                    true,
                    0},
        RoutingCase{"OtherCommand",
                    [](LoggingDialog& d) { Send(d, 110, notify::selChange); },
                    {"Command(110,1)", "UpdateControls"},
                    true,
                    0},
        RoutingCase{"ClickSendsItsId",
                    [](LoggingDialog& d) { qobject_cast<QPushButton*>(d.Control(1))->click(); },
                    {"Ok", "Close"},
                    false,
                    idOk},
        RoutingCase{
            "CheckBoxClick",
            [](LoggingDialog& d) { qobject_cast<QAbstractButton*>(d.Control(112))->click(); },
            {"Command(112,0)", "UpdateControls"},
            true,
            0},
        RoutingCase{"TypingIsAnEditChange",
                    [](LoggingDialog& d) { QTest::keyClick(d.Control(103), Qt::Key_5); },
                    {"Command(103,768)", "UpdateControls"},
                    true,
                    0},
        RoutingCase{"EscapeCancels",
                    [](LoggingDialog& d) { QTest::keyClick(d.Control(103), Qt::Key_Escape); },
                    {"Close"},
                    false,
                    idCancel},
        RoutingCase{"CloseBoxCancels",
                    [](LoggingDialog& d) { d.window()->close(); },
                    {"Close"},
                    false,
                    idCancel},
        RoutingCase{"EnterIsOk",
                    [](LoggingDialog& d) { QTest::keyClick(d.Control(103), Qt::Key_Return); },
                    {"Ok", "Close"},
                    false,
                    idOk},
        RoutingCase{"UnknownMessageUnhandled",
                    [](LoggingDialog& d) {
                        // Must report false and leave no log entry; the expected log holds the
                        // entries of the next line alone.
                        EXPECT_FALSE(DialogProc(d.window(), 0x0200, 0, 0));
                        // No control needs to have id 7: a command with an id the base does not
                        // take itself still counts as handled.
                        EXPECT_TRUE(DialogProc(d.window(), msg::command, CommandParam(7, 0), 0));
                    },
                    {"Command(7,0)", "UpdateControls"},
                    true,
                    0}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

TEST(PopupDialogBox, OpeningRunsInitThenUpdateControls) {
    LoggingDialog d;
    std::vector<std::string> atStart;
    // The log is copied while the dialog is open, because the cancel that follows adds Close to
    // it.
    EXPECT_EQ(RunWith(d, "12", [&] { atStart = d.log; }), idCancel);
    EXPECT_EQ(atStart, (std::vector<std::string>{"Init", "UpdateControls"}));
}

TEST(PopupDialogBox, OkRefusedKeepsWhatWasEntered) {
    LoggingDialog d;
    d.okAnswer = false;
    QString kept;
    // The edit is read inside the loop, since the dialog has no window left once RunWith returns.
    RunWith(d, "17", [&] {
        QTest::keyClicks(d.Control(101), "secret");
        Send(d, idOk);
        kept = d.ControlAs<QLineEdit>(101)->text();
    });
    EXPECT_EQ(kept, "secret");
}

TEST(PopupDialogBox, MessagesForAnotherWindowOrBeforeOpeningAreLeftAlone) {
    // A window built directly from the template, with no dialog object attached. It stands for a
    // window that gets messages before a dialog has taken it over.
    DialogWindow stray(*FindDialogTemplate("17"), nullptr);
    EXPECT_FALSE(DialogProc(&stray, msg::command, CommandParam(idOk, 0), 0));
    LoggingDialog d;
    RunWith(d, "17", [&] {
        // A window whose slot holds an object that belongs to another window.
        stray.userSlot = &d;
        // The slot now points to a real dialog, but that dialog's window() is a different one, so
        // the message has to be refused and not routed to d.
        EXPECT_FALSE(DialogProc(&stray, msg::command, CommandParam(idOk, 0), 0));
        // d is declared after stray and so is destroyed first; clearing the slot keeps stray from
        // holding a dangling pointer.
        stray.userSlot = nullptr;
        d.log.clear();
    });
    EXPECT_EQ(d.log, std::vector<std::string>{"Close"});
}

TEST(PopupDialogBox, UnknownTemplateFails) {
    LoggingDialog d;
    // -1 differs from the ids that end a dialog, so a caller can tell a failed opening from a
    // cancel. The empty log shows that not even Init ran.
    EXPECT_EQ(d.RunModal(nullptr, "99"), -1);
    EXPECT_TRUE(d.log.empty());
}

// A key dialog that takes 'x' for itself and logs every key-down it is offered.
class KeyDialog : public LKeyDialogBox {
public:
    std::vector<int> keysOffered;
    std::vector<std::string> log;
    bool ownerEnabledWhileOpen = true;
    QWidget* owner = nullptr;

    void Init() override { log.push_back("Init"); }
    void Close() override { log.push_back("Close"); }
    // Returning true consumes the key, so the focused control does not get it; false lets it go
    // on. For a key-down, wParam carries the Qt key code.
    bool PreTranslate(unsigned message, uintptr_t wParam, intptr_t) override {
        if (message != msg::keyDown) return false;
        keysOffered.push_back(int(wParam));
        return wParam == Qt::Key_X;
    }
};

TEST(LKeyDialogBox, RunsModelessWithTheOwnerDisabledAndSeesEveryKeyFirst) {
    QWidget owner;
    auto* ownerEdit = new QLineEdit(&owner);
    auto* ownerButton = new QPushButton("Play", &owner);
    // Both children start at the owner's top left corner; moving the button keeps it clear of the
    // edit.
    ownerButton->move(0, 40);
    int ownerClicks = 0;
    QObject::connect(ownerButton, &QPushButton::clicked, [&] { ++ownerClicks; });
    owner.show();
    // Focus and key input depend on an active window, so the test stops here if the owner does not
    // become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));
    ownerEdit->setFocus();
    KeyDialog d;
    QString typed;
    bool ownerEnabled = true;
    // Queued before RunModeless, which blocks until the dialog ends although the dialog itself is
    // modeless. The closure therefore runs while the dialog is up.
    QTimer::singleShot(0, [&] {
        ownerEnabled = owner.isEnabled();
        // Disabling a widget disables its children too, so the button should ignore this click and
        // ownerClicks should stay 0.
        QTest::mouseClick(ownerButton, Qt::LeftButton);
        QWidget* edit = d.Control(100);
        // Three keys are offered to PreTranslate, but 'x' stops there: the edit ends up with "ab"
        // while keysOffered holds A, X and B.
        QTest::keyClicks(edit, "axb");
        typed = d.ControlAs<QLineEdit>(100)->text();
        qobject_cast<QPushButton*>(d.Control(idOk))->click();
    });
    // True says that the dialog ran, not that it was accepted; a cancelled one returns true as
    // well.
    EXPECT_TRUE(d.RunModeless(&owner, "LTextEditDlg"));
    EXPECT_FALSE(ownerEnabled);
    EXPECT_EQ(ownerClicks, 0) << "the owner took a click while the dialog ran";
    EXPECT_EQ(typed, "ab"); // 'x' was consumed
    EXPECT_EQ(d.keysOffered, (std::vector<int>{Qt::Key_A, Qt::Key_X, Qt::Key_B}));
    EXPECT_EQ(d.log, (std::vector<std::string>{"Init", "Close"}));
    EXPECT_EQ(d.window(), nullptr);
    EXPECT_TRUE(owner.isEnabled());
    // Lets pending activation and focus events arrive before the focus is read.
    QApplication::processEvents();
    // Focus is expected on the owner window itself, not on the edit that had it before the dialog
    // opened.
    EXPECT_EQ(QApplication::focusWidget(), &owner);
    (void)ownerEdit;
}

TEST(LKeyDialogBox, EscapeAndTheCloseBoxCancel) {
    // Both ways out must give the same log, with a single Close. They also run without an owner,
    // which is allowed to be null.
    for (bool closeBox : {false, true}) {
        KeyDialog d;
        QTimer::singleShot(0, [&] {
            if (closeBox)
                d.window()->close();
            else
                QTest::keyClick(d.Control(101), Qt::Key_Escape);
        });
        EXPECT_TRUE(d.RunModeless(nullptr, "14"));
        EXPECT_EQ(d.log, (std::vector<std::string>{"Init", "Close"}));
    }
}

TEST(LKeyDialogBox, UnknownTemplateFailsAndLeavesTheOwnerAlone) {
    QWidget owner;
    KeyDialog d;
    // A failed opening returns false with the owner still enabled; an owner left disabled would be
    // unusable with no dialog to close.
    EXPECT_FALSE(d.RunModeless(&owner, "nope"));
    EXPECT_TRUE(owner.isEnabled());
    EXPECT_TRUE(d.log.empty());
}

struct TextCase {
    const char* name;
    std::string before;
    // Acts on the open edit; null means the text is left as it is.
    std::function<void(QLineEdit*)> edit;
    bool ok;
    std::string after;
};

// Names the case in test listings; the default would print the bytes, which change per build.
std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << c.name;
}

class TextEdit : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEdit, LeavesTheCallersTextAloneUnlessEdited) {
    const TextCase& c = GetParam();
    std::string text = c.before;
    // The dialog writes its result into this string, so text has to stay alive until Run() has
    // returned.
    LTextEditDlg dlg(text, "Rename File");
    QString caption, shown, selected;
    QTimer::singleShot(0, [&] {
        auto* edit = dlg.ControlAs<QLineEdit>(LTextEditDlg::editId);
        caption = dlg.window()->windowTitle();
        shown = edit->text();
        selected = edit->selectedText();
        // Calling an empty std::function throws, hence the check for the cases without an edit.
        if (c.edit) c.edit(edit);
        DialogProc(dlg.window(), msg::command, CommandParam(c.ok ? idOk : idCancel, 0), 0);
    });
    EXPECT_EQ(dlg.Run(), c.ok ? idOk : idCancel);
    EXPECT_EQ(caption, "Rename File");
    EXPECT_EQ(shown.toStdString(), c.before);
    // The whole text starts out selected, so typing replaces it: "Sport" over "News" gives
    // "Sport", not "NewsSport".
    EXPECT_EQ(selected.toStdString(), c.before);
    EXPECT_EQ(text, c.after);
}

// QLineEdit's modified flag decides the outcome: typing sets it and setText() clears it. So typed
// text is copied back on OK, text set by the program is not, and Cancel copies nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextEdit,
    ::testing::Values(TextCase{"UntouchedOk", "News", nullptr, true, "News"},
                      // Text set by the program is no edit: the buffer keeps its own, however long.
                      TextCase{"ProgramChangeIsNoEdit", "News",
                               [](QLineEdit* e) { e->setText("Other"); }, true, "News"},
                      TextCase{"TypedOk", "News",
                               [](QLineEdit* e) { QTest::keyClicks(e, "Sport"); }, true, "Sport"},
                      TextCase{"TypedCancel", "News",
                               [](QLineEdit* e) { QTest::keyClicks(e, "Sport"); }, false, "News"},
                      TextCase{"LongTextCut", "",
                               [](QLineEdit* e) {
                                   e->setText(QString(300, 'a'));
                                   // Has to follow setText(), which resets the flag. With it set,
                                   // OK copies the text back, cut from 300 characters to 255.
                                   e->setModified(true);
                               },
                               true, std::string(255, 'a')}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

} // namespace
