// LTextEditDlg: asks for one line of text. The caller's text is shown on opening and receives
// the edited text on OK, and only when the operator changed something.
#pragma once

#include "ui/PopupDialogBox.h"

#include <functional>
#include <string>

namespace ui {

class LTextEditDlg : public LPopupDialogBox {
public:
    static constexpr int editId = 100;
    static constexpr int maxLength = 255;

    LTextEditDlg(std::string& text, std::string title) : text_(text), title_(std::move(title)) {}

    // Modal over the active window: 1 after OK, 2 after Cancel.
    int Run();

    void Init() override;
    bool Ok() override;

protected:
    // The edit control's text as it stands.
    std::string EnteredText() const;

private:
    std::string& text_;
    std::string title_;
};

// The text entry dialog for a text that must pass a test: OK on a refused text shows why and
// keeps the dialog open with the text as typed.
class LCheckedTextEditDlg : public LTextEditDlg {
public:
    // Empty when the text may be taken, else what to tell the operator.
    using Refusal = std::function<std::string(const std::string& text)>;
    using Tell = std::function<void(const std::string& message, const std::string& title)>;

    LCheckedTextEditDlg(std::string& text, std::string title, Refusal refuse, Tell tell)
        : LTextEditDlg(text, title), title_(std::move(title)), refuse_(std::move(refuse)),
          tell_(std::move(tell)) {}

    bool Ok() override;

private:
    std::string title_;
    Refusal refuse_;
    Tell tell_;
};

} // namespace ui
