/*
 * Asks for a password and checks it, or takes a new one, has it typed a second time and writes it
 * hashed, with the lock flags, to the security section. Both dialogs do this in Ok, where false
 * keeps the dialog open. Ok copies the field into a byte string, compares or hashes that, and
 * wipes it afterwards. Key derivations go through RunOffWindowThread, which delivers events in a
 * nested loop, so a dialog can end before it returns; PasswordDialog::Ok tests window() for that
 * reason.
 */
#include "ui/PasswordDialog.h"

#include "config/ProfileValues.h"
#include "platform/profile/Profile.h"
#include "ui/PasswordHash.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

#include <openssl/crypto.h>

#include <thread>

namespace ui {

namespace {

// The typed text as bytes; every copy on the way is wiped.
std::string TypedBytes(const QString& text) {
    // The limit counts UTF-16 units, not bytes: 255 letters é become 510 bytes.
    QByteArray utf8 = text.left(int(kPasswordTypedMax)).toUtf8();
    std::string bytes(utf8.constData(), size_t(utf8.size()));
    if (!utf8.isEmpty()) OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
    return bytes;
}

void Warn(QWidget* owner, const char* title, const char* text, const char* name) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, owner);
    box.setObjectName(name);
    box.exec();
}

} // namespace

void RunOffWindowThread(QWidget* busy, const std::function<void()>& work) {
    // The loop below delivers events, and one of them may delete busy; the guard then reads null.
    QPointer<QWidget> guard = busy;
    const bool wasEnabled = busy && busy->isEnabled();
    if (busy) busy->setEnabled(false);
    QEventLoop loop;
    // The quit is queued because work may finish before exec starts: a direct quit would then be
    // lost, while a queued one waits for the loop. The captures are references, valid because the
    // join comes before this function returns.
    std::thread worker([&work, &loop] {
        work();
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    // Ends early only when the application quits; the join then waits out the work.
    loop.exec();
    worker.join();
    if (guard && wasEnabled) guard->setEnabled(true);
}

PasswordDialog::~PasswordDialog() {
    WipeText(expected_);
}

int PasswordDialog::Run(QWidget* owner) {
    return RunModal(owner, "17");
}

void PasswordDialog::Init() {
    // The same limit as in TypedBytes, so the field takes no more than is compared.
    if (auto* edit = ControlAs<QLineEdit>(editId)) edit->setMaxLength(int(kPasswordTypedMax));
}

bool PasswordDialog::Ok() {
    auto* edit = ControlAs<QLineEdit>(editId);
    QString text = edit ? edit->text() : QString();
    std::string typed = TypedBytes(text);
    // The field gives up the text first, because WipeText overwrites a buffer only when nobody
    // shares it.
    if (edit) edit->clear();
    WipeText(text);
    bool match = false;
    if (kind_ == Expected::Typed) {
        match = PasswordTextsEqual(expected_, typed);
    } else if (KindOfStoredPassword(expected_) == StoredPassword::Hashed) {
        // Only a well-formed hash costs a derivation; the other kinds are answered at once on the
        // window thread.
        RunOffWindowThread(window(), [&] { match = StoredPasswordMatches(expected_, typed); });
    } else {
        match = StoredPasswordMatches(expected_, typed);
    }
    // Done ahead of the returns below, so that it covers each of them.
    WipeText(typed);
    if (!window()) return false; // ended meanwhile (the application quits)
    if (match) return true;
    Warn(window(), "Invalid Password", "The password you entered is not correct.",
         "InvalidPassword");
    if (edit) edit->setFocus(Qt::OtherFocusReason);
    return false;
}

int PasswordSettingsDialog::Run(QWidget* owner) {
    return RunModal(owner, "16");
}

void PasswordSettingsDialog::Init() {
    if (auto* edit = ControlAs<QLineEdit>(editId)) edit->setMaxLength(int(kPasswordTypedMax));
    // With flags 66, which is 64 + 2, boxes 103 and 105 are checked.
    const int32_t flags = ReadProfileInt(path_, "security", "flags", 0);
    for (const auto& box : boxes)
        if (auto* check = ControlAs<QAbstractButton>(box[0])) check->setChecked(flags & box[1]);
}

// No write is tried until the hash exists and the file has been made private. Each failure shows
// its own message, so the caller only has to return false.
bool PasswordSettingsDialog::StorePassword(const std::string& password) {
    std::string hashed;
    RunOffWindowThread(window(), [&] { hashed = HashPassword(password); });
    if (hashed.empty()) {
        Warn(window(), "Password Settings",
             "The password was not stored: no random salt could be made.", "PasswordNotStored");
        return false;
    }
    // Readable by its owner only before the first hash goes in; later writes keep the mode.
    if (!platform::MakeProfilePrivate(path_) ||
        !WriteProfileText(path_, "security", "password", hashed)) {
        Warn(window(), "Password Settings",
             "The password was not stored: the settings file cannot be written.",
             "PasswordNotStored");
        return false;
    }
    return true;
}

bool PasswordSettingsDialog::Ok() {
    // Boxes 102 and 105 checked give 1 | 64 = 65.
    int32_t flags = 0;
    for (const auto& box : boxes)
        if (auto* check = ControlAs<QAbstractButton>(box[0]); check && check->isChecked())
            flags |= box[1];
    auto* edit = ControlAs<QLineEdit>(editId);
    QString text = edit ? edit->text() : QString();
    // An empty field keeps the present password; it does not remove it.
    if (!text.isEmpty()) {
        std::string typed = TypedBytes(text);
        // A cancelled confirmation leaves the entries as they are, the text among them.
        PasswordDialog confirm(typed, PasswordDialog::Expected::Typed);
        if (confirm.Run(window()) != idOk || !window()) {
            WipeText(typed);
            return false;
        }
        const bool stored = StorePassword(typed);
        WipeText(typed);
        if (!stored) return false;
        if (edit) edit->clear();
        WipeText(text);
    } else {
        // An older value held as typed goes over to the hashed form now.
        std::string current = ReadProfileText(path_, "security", "password", "");
        // Hashed, damaged and absent values stay as they are. A value rewritten here still opens
        // with the same password.
        const bool upgrade = KindOfStoredPassword(current) == StoredPassword::Typed;
        const bool stored = !upgrade || StorePassword(current);
        WipeText(current);
        if (!stored) return false;
    }
    // Written last, so a cancelled confirmation or a failed store leaves the old flags in place.
    WriteProfileInt(path_, "security", "flags", flags);
    return true;
}

} // namespace ui
