// LPlayControlDlg: the transport panel for the play channels that were playing when it opened.
// Play, Scrub, Pause, Go to Start, Rewind and Fast Forward act on the selected channel (channel 0
// while nothing is selected), on buttons and on keys, and the panel shows that channel's level
// and position. Runs modeless over its owner, which takes no input meanwhile.
#pragma once

#include "devices/SoundPlayer.h"
#include "ui/PopupDialogBox.h"

#include <array>
#include <string>

class Engine;

namespace ui {

class LDBDisplay;

class LPlayControlDlg : public LKeyDialogBox, public LSoundPlayerNotify {
public:
    static constexpr int listId = 101, meterId = 102, positionId = 103;
    static constexpr int playId = 104, scrubId = 105, pauseId = 106;
    static constexpr int startId = 107, rewindId = 108, forwardId = 109;
    // Rewind and Fast Forward steps in 1/10000 s: normally, and while scrubbing.
    static constexpr int64_t step = 30000, scrubStep = 1000;

    explicit LPlayControlDlg(Engine& engine) : engine_(engine) {}

    // Runs the panel to its end over owner; false when it cannot be made. Afterwards every play
    // channel reports to the engine again.
    bool Run(QWidget* owner);

    void Init() override;
    void UpdateControls() override;
    void Command(int id, int code) override;
    bool PreTranslate(unsigned message, uintptr_t wParam, intptr_t lParam) override;
    void Close() override;

    void PlayStopped(int32_t id) override;
    void PlayPosition(int64_t position, int32_t id) override;
    void PlayLevels(const LDBMC* levels, int32_t id) override;

    // The channel the buttons act on.
    int current() const { return current_; }

    void Play();
    void Scrub();
    void Pause();
    void GoToStart();
    void Rewind();
    void FastForward();

private:
    void StepBy(int64_t direction);
    // The wave file the channel was playing when the panel opened (or plays now).
    std::string NameOf(int channel) const;

    Engine& engine_;
    int current_ = 0;
    LDBDisplay* meter_ = nullptr;
    // What each channel was playing when the panel opened: a listed channel that ends keeps its
    // name here, so Play starts its file again.
    std::array<std::string, 4> names_;
    // Where each listed channel reported before; the engine keeps hearing of stops and levels so
    // its journal, status lines and meters stay true while the panel is open.
    std::array<LSoundPlayerNotify*, 4> before_{};
};

} // namespace ui
