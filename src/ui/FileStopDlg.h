// FileStopDlg: lists every playing and recording channel once, when it opens, and stops the
// entries the operator selects. Entries address channels by number: an entry whose channel has
// meanwhile ended stops nothing.
#pragma once

#include "ui/PopupDialogBox.h"

#include <cstdint>

class Engine;

namespace ui {

class FileStopDlg : public LPopupDialogBox {
public:
    static constexpr int listId = 101;
    static constexpr intptr_t recordBit = 0x8000; // item data of a record channel's entry

    explicit FileStopDlg(Engine& engine) : engine_(engine) {}

    // Modal over owner: 1 after Stop, 2 after Cancel.
    int Run(QWidget* owner) { return RunModal(owner, "13"); }

    void Init() override;
    bool Ok() override;

private:
    Engine& engine_;
};

} // namespace ui
