/*
 * Puts buttons and keys in control of the play channels while the panel's loop runs. Init
 * redirects the open channels' notifications to the panel and keeps the earlier receivers in
 * before_, so that PlayStopped and PlayLevels can pass them on; Run points the channels at the
 * engine once the loop has ended. Buttons arrive through Command and keys through PreTranslate,
 * and both lead to the same methods, which act on current_. UpdateControls takes current_ from the
 * list selection and sets the buttons from that channel's flags, so it runs after each handled
 * action.
 */
#include "ui/PlayControlDlg.h"

#include "config/DateTimeText.h"
#include "engine/Engine.h"
#include "ui/DBDisplay.h"
#include "ui/DialogBuilder.h"

#include <QButtonGroup>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace ui {

namespace {

struct Tip {
    int id;
    const char* text;
};
// The keys named here are handled in PreTranslate; change the two together.
constexpr Tip tips[] = {
    {LPlayControlDlg::listId, "List of play channels"},
    {LPlayControlDlg::playId, "Play (F9)"},
    {LPlayControlDlg::scrubId, "Scrub (Space Bar)"},
    {LPlayControlDlg::pauseId, "Pause (Pause/Break)"},
    {LPlayControlDlg::startId, "Go to Start (Home)"},
    {LPlayControlDlg::rewindId, "Rewind (<-)"},
    {LPlayControlDlg::forwardId, "Fast Forward (->)"},
};

// Guards the indexes into names_ and before_, and the channel numbers that come from list rows and
// callbacks.
bool IsChannel(int c) {
    return c >= 0 && c < kChannelCount;
}

// Time in 1/10000 s to frames at rate, exact for negative times too.
int64_t FramesOf(int64_t time, int32_t rate) {
    // Whole seconds and the rest are scaled apart, which keeps the products small. At rate 44100,
    // 35000 gives 3 * 44100 + 5000 * 44100 / 10000 = 154350, and -35000 gives -154350, since
    // division and remainder both round toward zero.
    return (time / 10000) * rate + ((time % 10000) * rate) / 10000;
}

} // namespace

bool LPlayControlDlg::Run(QWidget* owner) {
    const bool ran = RunModeless(owner, "14");
    // RunModeless returns only when the panel has ended. The engine becomes the receiver for every
    // channel, listed or not, so none goes on reporting to this panel.
    for (int c = 0; c < kChannelCount; ++c) {
        engine_.player(c).notify = &engine_;
        engine_.player(c).notifyId = c;
    }
    engine_.UpdateStatus();
    return ran;
}

void LPlayControlDlg::Init() {
    meter_ = ControlAs<LDBDisplay>(meterId);
    auto* list = ControlAs<QListWidget>(listId);
    for (int c = 0; c < kChannelCount; ++c) {
        PlayerChan& p = engine_.player(c);
        // No flags means a closed channel: it gets no row and keeps its receiver.
        if (p.StateFlags() == 0) continue;
        // Remembering the panel itself would make PlayStopped and PlayLevels call themselves
        // without end.
        before_[size_t(c)] = p.notify == this ? nullptr : p.notify;
        names_[size_t(c)] = p.name;
        p.notify = this;
        p.notifyId = c;
        p.metering = true;
        // The row carries its channel number, because closed channels leave gaps: with 0 and 2
        // open, the second row stands for channel 2.
        if (list) AddListRow(list, QString::fromStdString(p.name), c);
    }
    if (list) list->clearSelection();
    for (const Tip& t : tips)
        if (QWidget* w = Control(t.id)) w->setToolTip(QString::fromUtf8(t.text));
    // Play and Pause are both down while a channel is paused: the three are not exclusive.
    for (int id : {playId, scrubId, pauseId})
        if (auto* b = ControlAs<QPushButton>(id)) {
            b->setCheckable(true);
            b->setAutoExclusive(false);
            if (QButtonGroup* g = b->group()) g->setExclusive(false);
        }
}

void LPlayControlDlg::UpdateControls() {
    current_ = 0;
    if (auto* list = ControlAs<QListWidget>(listId)) {
        const QList<QListWidgetItem*> selected = list->selectedItems();
        if (!selected.isEmpty()) {
            const intptr_t data = ListRowData(selected.front());
            current_ = IsChannel(int(data)) ? int(data) : 0;
        }
    }
    const uint16_t flags = engine_.player(current_).StateFlags();
    const auto check = [this](int id, bool on) {
        // A click toggles a checkable button by itself; this puts it back to what the channel is
        // really doing.
        if (auto* b = ControlAs<QPushButton>(id)) b->setChecked(on);
    };
    check(playId, flags & LSoundPlayer::stateOpen);
    check(scrubId, flags & LSoundPlayer::stateScrubbing);
    // Pause also shows as down for a closed channel, while Play and Scrub are then up.
    check(pauseId, (flags & LSoundPlayer::statePaused) || !(flags & LSoundPlayer::stateOpen));
}

void LPlayControlDlg::Command(int id, int code) {
    (void)code;
    switch (id) {
    case playId:
        Play();
        break;
    case scrubId:
        Scrub();
        break;
    case pauseId:
        Pause();
        break;
    case startId:
        GoToStart();
        break;
    case rewindId:
        Rewind();
        break;
    case forwardId:
        FastForward();
        break;
    default:
        break;
    }
}

bool LPlayControlDlg::PreTranslate(unsigned message, uintptr_t wParam, intptr_t lParam) {
    (void)lParam;
    // Key releases and keys held with Alt pass through. Returning true keeps a key from the
    // focused control and the window, so Enter plays instead of sending OK, and Space does not
    // press the focused button. Escape is not handled here and still cancels the panel.
    if (message != msg::keyDown) return false;
    bool consumed = true;
    // A held key arrives again at the keyboard's repeat rate and acts again each time.
    switch (int(wParam)) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F9:
        Play();
        break;
    case Qt::Key_Space:
        Scrub();
        break;
    case Qt::Key_Pause:
        Pause();
        break;
    case Qt::Key_Home:
        GoToStart();
        consumed = false; // the list moves to its first entry as well
        break;
    case Qt::Key_Left:
        Rewind();
        break;
    case Qt::Key_Right:
        FastForward();
        break;
    default:
        return false;
    }
    // Keys do not pass through DialogMessage, which refreshes the controls after a button's
    // Command.
    UpdateControls();
    return consumed;
}

void LPlayControlDlg::Close() {
    for (int c = 0; c < kChannelCount; ++c) {
        PlayerChan& p = engine_.player(c);
        const uint16_t flags = p.StateFlags();
        // Paused is tested first, so a channel that is both paused and scrubbing is stopped, not
        // resumed.
        if (flags & LSoundPlayer::statePaused)
            p.StopBy("the operator (play control closed while paused)");
        else if (flags & LSoundPlayer::stateScrubbing)
            p.Resume();
        // The flags are read afresh, since the stop above may have closed the channel.
        if (p.StateFlags() == 0) p.name.clear();
    }
}

std::string LPlayControlDlg::NameOf(int channel) const {
    // The channel's present name wins over the remembered one. The result is empty when there is
    // neither, and Play then starts nothing.
    const std::string& name = engine_.player(channel).name;
    return name.empty() ? names_[size_t(channel)] : name;
}

void LPlayControlDlg::Play() {
    PlayerChan& p = engine_.player(current_);
    // An open channel, paused or scrubbing included, is resumed where it is; the file is started
    // again only on a closed one.
    if (p.StateFlags() != 0) {
        p.Resume();
        return;
    }
    // A missing file or a device that will not open leaves the channel closed: the buttons show
    // it, and the engine's journal says why.
    const std::string name = NameOf(current_);
    if (!name.empty()) engine_.StartPlay(name, current_);
}

void LPlayControlDlg::Scrub() {
    PlayerChan& p = engine_.player(current_);
    // A closed channel has nothing to scrub, so its file is started first.
    if (p.StateFlags() == 0) Play();
    p.Scrub();
}

void LPlayControlDlg::Pause() {
    PlayerChan& p = engine_.player(current_);
    if (p.StateFlags() == 0) Play();
    p.Pause();
}

void LPlayControlDlg::GoToStart() {
    engine_.player(current_).SetPosition(0);
}

void LPlayControlDlg::Rewind() {
    StepBy(-1);
}

void LPlayControlDlg::FastForward() {
    StepBy(1);
}

void LPlayControlDlg::StepBy(int64_t direction) {
    PlayerChan& p = engine_.player(current_);
    const uint16_t flags = p.StateFlags();
    if (!(flags & LSoundPlayer::stateOpen)) return;
    const int32_t rate = p.SampleRate();
    // Steps are in time, so they last equally long at any sample rate. At 48000, frame 240000 is
    // 50000; Rewind makes it 20000, which is frame 96000, or 49000 while scrubbing, which is frame
    // 235200.
    const int64_t t = LSoundPlayer::ToTenThousandths(p.Position(), rate);
    const int64_t by = (flags & LSoundPlayer::stateScrubbing) ? scrubStep : step;
    // Nothing bounds the result: before the start plays silence up to it, past the end ends.
    p.SetPosition(FramesOf(t + direction * by, rate));
}

void LPlayControlDlg::PlayStopped(int32_t id) {
    // Passed on whichever channel is selected; only the panel's own display depends on the
    // selection. An unlisted channel has no receiver here.
    if (IsChannel(id) && before_[size_t(id)]) before_[size_t(id)]->PlayStopped(id);
    if (id == current_) UpdateControls();
}

void LPlayControlDlg::PlayPosition(int64_t position, int32_t id) {
    // Positions go to the label only and are not passed on to the earlier receiver.
    if (id != current_) return;
    if (auto* text = ControlAs<QLabel>(positionId))
        text->setText(QString::fromStdString(FormatDurationTenths(LDuration(position))));
}

void LPlayControlDlg::PlayLevels(const LDBMC* levels, int32_t id) {
    if (IsChannel(id) && before_[size_t(id)]) before_[size_t(id)]->PlayLevels(levels, id);
    // levels may be null: the earlier receiver is still called with it, but the meter keeps its
    // last reading.
    if (id == current_ && levels) SetLevels(meter_, *levels);
}

} // namespace ui
