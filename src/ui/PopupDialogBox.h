// The station's own dialog base: one object bound to one dialog window built from a template,
// the window's messages routed to a fixed set of virtual operations. LKeyDialogBox runs modeless
// in a loop of its own and sees every key first. Every run, modal or modeless, is a nested event
// loop of the window thread: timers, posted calls and channel news go on while a dialog is open.
#pragma once

#include "ui/DialogTemplate.h"

#include <QDialog>

#include <cstdint>
#include <string_view>

class QEventLoop;

namespace ui {

// The messages the dialog procedure routes, numbered as the dialog manager numbers them.
namespace msg {
constexpr unsigned close = 0x0010;
constexpr unsigned help = 0x0053; // F1
constexpr unsigned keyDown = 0x0100;
constexpr unsigned keyUp = 0x0101;
constexpr unsigned sysKeyDown = 0x0104; // a key with Alt held
constexpr unsigned sysKeyUp = 0x0105;
constexpr unsigned initDialog = 0x0110;
constexpr unsigned command = 0x0111;
} // namespace msg

constexpr int idOk = 1;
constexpr int idCancel = 2;
constexpr int idHelp = 9;

// A command's first parameter: control id in the low 16 bits, notification code in the high.
constexpr uintptr_t CommandParam(int id, int code) {
    return uintptr_t(uint16_t(id)) | (uintptr_t(uint16_t(code)) << 16);
}
// Key messages: the first parameter is the Qt key code; the second has bit 30 set for a key
// that repeats while held and the keyboard modifiers in bits 0...29 shifted right by 25.
constexpr intptr_t keyRepeatBit = intptr_t(1) << 30;

class LPopupDialogBox;

// The window of one dialog of the family. Its user slot holds the object the shared dialog
// procedure routes to.
class DialogWindow : public QDialog {
    Q_OBJECT
public:
    DialogWindow(const DialogTemplate& t, QWidget* owner);
    ~DialogWindow() override;

    LPopupDialogBox* userSlot = nullptr;

    // The control with that id, or null.
    QWidget* Control(int id) const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public slots:
    void accept() override;
    void reject() override;
};

// The one procedure for every dialog of the family: binds the object on the initialisation
// message and routes everything else to the object of the window's user slot. Returns whether
// the message was handled.
bool DialogProc(DialogWindow* window, unsigned message, uintptr_t wParam, intptr_t lParam);

class LPopupDialogBox {
public:
    LPopupDialogBox() = default;
    virtual ~LPopupDialogBox();
    LPopupDialogBox(const LPopupDialogBox&) = delete;
    LPopupDialogBox& operator=(const LPopupDialogBox&) = delete;

    // Derived dialogs fill their controls here.
    virtual void Init() {}
    // True lets the dialog end; false keeps it open with everything entered.
    virtual bool Ok() { return true; }
    virtual void Help() {}
    // Derived dialogs enable and disable controls here; runs after opening and every command.
    virtual void UpdateControls() {}
    virtual void Command(int id, int code) {
        (void)id;
        (void)code;
    }
    // Runs just before the dialog ends by OK or Cancel.
    virtual void Close() {}
    // The router: Help on F1 and button 9, OK and Cancel end the dialog, every other command goes
    // to Command and then UpdateControls.
    virtual bool DialogMessage(unsigned message, uintptr_t wParam, intptr_t lParam);

    // Runs the dialog of the template modally over owner (may be null). 1 after OK, 2 after
    // Cancel, 0 when the application quit meanwhile, -1 when there is no such template. The
    // object must outlive the call.
    int RunModal(QWidget* owner, std::string_view templateId);

    // The dialog window while it is open, else null.
    DialogWindow* window() const { return window_; }
    QWidget* Control(int id) const;
    template <class T> T* ControlAs(int id) const { return qobject_cast<T*>(Control(id)); }

protected:
    // Ends a modal run with result and forgets the window.
    void EndDialog(int result);

private:
    friend bool DialogProc(DialogWindow*, unsigned, uintptr_t, intptr_t);
    friend class DialogWindow;
    friend class LKeyDialogBox;

    DialogWindow* window_ = nullptr;
};

// A dialog that runs modeless in a loop of its own, for keyboard control: the owner takes no
// input meanwhile, and every key reaches PreTranslate before anything else sees it.
class LKeyDialogBox : public LPopupDialogBox {
public:
    ~LKeyDialogBox() override;

    // OK (when Ok allows) and Cancel close the window instead of ending a modal run.
    bool DialogMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override;
    // Sees every key message of the window thread while the dialog runs; true when consumed.
    virtual bool PreTranslate(unsigned message, uintptr_t wParam, intptr_t lParam) = 0;

    // False when the dialog cannot be made; else runs it to its end (or to the application's
    // quit) and returns true, with the owner enabled again and holding the focus.
    bool RunModeless(QWidget* owner, std::string_view templateId);

private:
    void DestroyWindow();

    QEventLoop* loop_ = nullptr;
};

} // namespace ui
