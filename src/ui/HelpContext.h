// The dialogs' Help: a context number per dialog, handed to whoever shows the station's help.
#pragma once

#include <functional>

namespace ui {

namespace helpContext {
constexpr int settings = 103;       // Kelvora Settings
constexpr int fileProperties = 104; // File Properties
} // namespace helpContext

// The main window sets this; without it Help does nothing.
void SetHelpHandler(std::function<void(int context)> handler);
void ShowHelpContext(int context);

} // namespace ui
