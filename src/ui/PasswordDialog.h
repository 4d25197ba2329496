// The two password dialogs: PasswordDialog asks for a password and ends with OK only when it
// matches; PasswordSettingsDialog sets the password and the locked areas.
#pragma once

#include "ui/PopupDialogBox.h"

#include <functional>
#include <string>

namespace ui {

class PasswordDialog : public LPopupDialogBox {
public:
    static constexpr int editId = 101;

    // What the typed text is compared with: a value from the settings file (hashed, or as an
    // older file holds it), or a new password just typed, which is never read as a hash.
    enum class Expected { Stored, Typed };

    PasswordDialog(std::string expected, Expected kind)
        : expected_(std::move(expected)), kind_(kind) {}
    ~PasswordDialog() override;

    // Template 17, modal over owner: 1 after a matching password, 2 after Cancel.
    int Run(QWidget* owner);

    void Init() override;
    bool Ok() override;

private:
    std::string expected_;
    Expected kind_;
};

class PasswordSettingsDialog : public LPopupDialogBox {
public:
    static constexpr int editId = 101;
    // Check box ids and the [security] flags bit each stands for.
    static constexpr int boxes[4][2] = {{102, 1}, {103, 2}, {104, 4}, {105, 64}};

    explicit PasswordSettingsDialog(std::string settingsPath) : path_(std::move(settingsPath)) {}

    // Template 16, modal over owner: 1 after OK (settings written), 2 after Cancel.
    int Run(QWidget* owner);

    void Init() override;
    bool Ok() override;

private:
    // Writes the hashed form of password; false (with a message) when it could not be made.
    bool StorePassword(const std::string& password);

    std::string path_;
};

// Runs work on a thread of its own while the window thread goes on with its events (the
// scheduler among them); busy takes no input meanwhile. For the slow key derivations.
void RunOffWindowThread(QWidget* busy, const std::function<void()>& work);

} // namespace ui
