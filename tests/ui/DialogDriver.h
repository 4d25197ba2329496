// Drives the station's dialogs in the window tests: steps run inside the dialog's modal loop,
// then OK or Cancel is sent as the dialog manager sends it.
#pragma once

#include "ui/PopupDialogBox.h"

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace dialogtest {

enum class End { Ok, Cancel };

inline void Send(ui::DialogWindow* window, int id, int code = 0) {
    ui::DialogProc(window, ui::msg::command, ui::CommandParam(id, code), 0);
}

// Runs the next dialog that opens: steps see its window, then it ends as told (if still open).
inline void OnNextDialog(std::function<void(ui::DialogWindow*)> steps, End end) {
    QTimer::singleShot(0, [steps = std::move(steps), end] {
        auto* window = qobject_cast<ui::DialogWindow*>(QApplication::activeModalWidget());
        if (!window) return;
        steps(window);
        if (window->userSlot && window->userSlot->window() == window)
            Send(window, end == End::Ok ? ui::idOk : ui::idCancel);
    });
}

// Runs dlg (its own Run(owner)) with the steps, ending it as told; returns Run's result.
template <class Dialog> int Drive(Dialog& dlg, std::function<void(Dialog&)> steps, End end) {
    OnNextDialog([&](ui::DialogWindow*) { steps(dlg); }, end);
    return dlg.Run(nullptr);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/kelvora-dialogs-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string Path(const std::string& name) const { return root_ + "/" + name; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

} // namespace dialogtest
