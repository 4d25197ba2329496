#include "ui/PopupDialogBox.h"

#include "ui/DialogBuilder.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QWhatsThis>

namespace ui {

namespace {

Qt::WindowFlags FlagsOf(const DialogTemplate& t) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (t.style & dialogStyle::caption) flags |= Qt::WindowTitleHint;
    if (t.style & dialogStyle::systemMenu)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (t.style & dialogStyle::contextHelp) flags |= Qt::WindowContextHelpButtonHint;
    return flags;
}

void SendCommand(DialogWindow* window, int id, int code, QWidget* control) {
    DialogProc(window, msg::command, CommandParam(id, code), reinterpret_cast<intptr_t>(control));
}

// While a key dialog runs, every key of the window thread goes to its PreTranslate first.
class KeyHook : public QObject {
public:
    explicit KeyHook(LKeyDialogBox& box) : box_(box) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool down = event->type() == QEvent::KeyPress;
        if (!down && event->type() != QEvent::KeyRelease)
            return QObject::eventFilter(watched, event);
        // A key travels up from the focus widget through its parents: offer it once. A held
        // key's next press may come in the memory of the last one, but not at its time.
        auto* key = static_cast<QKeyEvent*>(event);
        if (event == offered_ && event->type() == offeredType_ && key->timestamp() == offeredAt_)
            return false;
        offered_ = event;
        offeredType_ = event->type();
        offeredAt_ = key->timestamp();
        // A modal dialog opened from this one runs a loop of its own, which is not this hook's.
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != box_.window()) return false;
        const bool alt = key->modifiers() & Qt::AltModifier;
        const unsigned message =
            down ? (alt ? msg::sysKeyDown : msg::keyDown) : (alt ? msg::sysKeyUp : msg::keyUp);
        const intptr_t lParam =
            (key->isAutoRepeat() ? keyRepeatBit : 0) | intptr_t(uint32_t(key->modifiers()) >> 25);
        return box_.PreTranslate(message, uintptr_t(key->key()), lParam);
    }

private:
    LKeyDialogBox& box_;
    const QEvent* offered_ = nullptr;
    QEvent::Type offeredType_ = QEvent::None;
    quint64 offeredAt_ = 0;
};

} // namespace

DialogWindow::DialogWindow(const DialogTemplate& t, QWidget* owner) : QDialog(owner, FlagsOf(t)) {
    BuildDialog(this, t, [this](int id, int code, QWidget* control) {
        SendCommand(this, id, code, control);
    });
}

DialogWindow::~DialogWindow() {
    if (userSlot && userSlot->window_ == this) userSlot->window_ = nullptr;
}

QWidget* DialogWindow::Control(int id) const {
    return DialogControl(this, id);
}

bool DialogWindow::event(QEvent* event) {
    // The caption's help button asks for help as F1 does.
    if (event->type() == QEvent::EnterWhatsThisMode) {
        QWhatsThis::leaveWhatsThisMode();
        DialogProc(this, msg::help, 0, 0);
        return true;
    }
    return QDialog::event(event);
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_F1:
        DialogProc(this, msg::help, 0, 0);
        return;
    case Qt::Key_Escape:
        SendCommand(this, idCancel, notify::clicked, nullptr);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // Enter presses the push button that has the focus, else sends OK, through the OK
        // button when there is one.
        auto* focus = qobject_cast<QPushButton*>(QApplication::focusWidget());
        if (focus && focus->window() == this && !focus->isCheckable()) {
            focus->click();
        } else if (auto* ok = qobject_cast<QPushButton*>(Control(idOk))) {
            if (ok->isEnabled()) ok->click();
        } else {
            SendCommand(this, idOk, notify::clicked, nullptr);
        }
        return;
    }
    default:
        QWidget::keyPressEvent(event);
    }
}

// The close box cancels; the router decides what becomes of the window.
void DialogWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    SendCommand(this, idCancel, notify::clicked, nullptr);
}

void DialogWindow::accept() {
    SendCommand(this, idOk, notify::clicked, nullptr);
}

void DialogWindow::reject() {
    SendCommand(this, idCancel, notify::clicked, nullptr);
}

bool DialogProc(DialogWindow* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (!window) return false;
    if (message == msg::initDialog) {
        auto* box = reinterpret_cast<LPopupDialogBox*>(lParam);
        window->userSlot = box;
        if (!box) return false;
        box->window_ = window;
        box->Init();
        box->UpdateControls();
        return true;
    }
    LPopupDialogBox* box = window->userSlot;
    if (!box || box->window_ != window) return false;
    return box->DialogMessage(message, wParam, lParam);
}

LPopupDialogBox::~LPopupDialogBox() {
    if (window_ && window_->userSlot == this) window_->userSlot = nullptr;
}

QWidget* LPopupDialogBox::Control(int id) const {
    return window_ ? window_->Control(id) : nullptr;
}

bool LPopupDialogBox::DialogMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    (void)lParam;
    if (message == msg::help) {
        Help();
        return true;
    }
    if (message != msg::command) return false;
    const int id = int(wParam & 0xFFFF);
    const int code = int((wParam >> 16) & 0xFFFF);
    switch (id) {
    case idOk:
        if (!Ok()) return true;
        Close();
        EndDialog(idOk);
        return true;
    case idCancel:
        Close();
        EndDialog(idCancel);
        return true;
    case idHelp:
        Help();
        return true;
    default:
        Command(id, code);
        UpdateControls();
        return true;
    }
}

void LPopupDialogBox::EndDialog(int result) {
    DialogWindow* window = window_;
    window_ = nullptr;
    if (window) window->done(result);
}

int LPopupDialogBox::RunModal(QWidget* owner, std::string_view templateId) {
    const DialogTemplate* t = FindDialogTemplate(templateId);
    if (!t) return -1;
    QPointer<DialogWindow> window = new DialogWindow(*t, owner);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    DialogProc(window, msg::initDialog, 0, reinterpret_cast<intptr_t>(this));
    // Init may already have ended the dialog.
    int result = window_ == window ? window->exec() : window->result();
    if (window_ == window) {
        // The loop ended without OK or Cancel: the application is quitting.
        window_ = nullptr;
        result = 0;
    }
    delete window.data();
    return result;
}

LKeyDialogBox::~LKeyDialogBox() {
    DestroyWindow();
}

bool LKeyDialogBox::DialogMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (message == msg::command) {
        const int id = int(wParam & 0xFFFF);
        if (id == idOk || id == idCancel) {
            if (id == idOk && !Ok()) return true;
            Close();
            DestroyWindow();
            return true;
        }
    }
    return LPopupDialogBox::DialogMessage(message, wParam, lParam);
}

void LKeyDialogBox::DestroyWindow() {
    DialogWindow* window = window_;
    window_ = nullptr;
    if (window) {
        window->userSlot = nullptr;
        window->hide();
        // Not deleted here: the message that ends it is still being handled by the window.
        window->deleteLater();
    }
    if (loop_) loop_->quit();
}

bool LKeyDialogBox::RunModeless(QWidget* owner, std::string_view templateId) {
    const DialogTemplate* t = FindDialogTemplate(templateId);
    if (!t) return false;
    QPointer<DialogWindow> window = new DialogWindow(*t, owner);
    DialogProc(window, msg::initDialog, 0, reinterpret_cast<intptr_t>(this));
    QPointer<QWidget> guardedOwner = owner;
    if (owner) owner->setEnabled(false);
    QEventLoop loop;
    KeyHook hook(*this);
    if (window_ == window) {
        // A window of the owner is disabled with it unless enabled in its own right.
        window->setEnabled(true);
        window->show();
        window->activateWindow();
        loop_ = &loop;
        qApp->installEventFilter(&hook);
        loop.exec();
        qApp->removeEventFilter(&hook);
        loop_ = nullptr;
    }
    if (window_ == window) window_ = nullptr; // the application quit meanwhile
    delete window.data();
    if (guardedOwner) {
        guardedOwner->setEnabled(true);
        guardedOwner->activateWindow();
        guardedOwner->setFocus(Qt::OtherFocusReason);
    }
    return true;
}

} // namespace ui
