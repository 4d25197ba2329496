/*
 * Keeps one help callback for the whole program, created on first use; requests made while it is
 * empty are dropped.
 */
#include "ui/HelpContext.h"

#include <utility>

namespace ui {

namespace {
std::function<void(int)>& Handler() {
    static std::function<void(int)> handler;
    return handler;
}
} // namespace

void SetHelpHandler(std::function<void(int context)> handler) {
    Handler() = std::move(handler);
}

void ShowHelpContext(int context) {
    if (Handler()) Handler()(context);
}

} // namespace ui
