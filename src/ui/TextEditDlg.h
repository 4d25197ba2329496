// LTextEditDlg: asks for one line of text. The caller's text is shown on opening and receives
// the edited text on OK, and only when the operator changed something.
#pragma once

#include "ui/PopupDialogBox.h"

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

private:
    std::string& text_;
    std::string title_;
};

} // namespace ui
