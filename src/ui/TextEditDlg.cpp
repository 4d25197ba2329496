/*
 * Carries one line of text from the caller's string into an edit control and back on OK. The
 * checked form puts the entered text to its test first and leaves the storing to the plain Ok.
 */
#include "ui/TextEditDlg.h"

#include <QApplication>
#include <QLineEdit>

namespace ui {

int LTextEditDlg::Run() {
    return RunModal(QApplication::activeWindow(), "LTextEditDlg");
}

void LTextEditDlg::Init() {
    window()->setWindowTitle(QString::fromStdString(title_));
    if (auto* edit = ControlAs<QLineEdit>(editId)) {
        edit->setAccessibleName(QString::fromStdString(title_));
        edit->setText(QString::fromStdString(text_));
        edit->selectAll();
    }
}

bool LTextEditDlg::Ok() {
    auto* edit = ControlAs<QLineEdit>(editId);
    // setText clears the modified flag, so a text left untouched is not cut to 255 characters.
    if (edit && edit->isModified()) text_ = edit->text().left(maxLength).toStdString();
    return true;
}

std::string LTextEditDlg::EnteredText() const {
    auto* edit = ControlAs<QLineEdit>(editId);
    return edit ? edit->text().left(maxLength).toStdString() : text_;
}

bool LCheckedTextEditDlg::Ok() {
    const std::string why = refuse_ ? refuse_(EnteredText()) : std::string();
    if (!why.empty()) {
        if (tell_) tell_(why, title_);
        return false;
    }
    return LTextEditDlg::Ok();
}

} // namespace ui
