// LDBDisplay: a level meter of one to eight horizontal bars on a fixed scale from -36 dB to
// +12 dB, green up to 0 dB and red above, used in dialogs like a standard control. Repaints
// only the stripe that a new level changes.
#pragma once

#include "sound/Decibels.h"

#include <QBrush>
#include <QWidget>

#include <cstdint>

namespace ui {

class LDBDisplay : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxBars = 8;
    static constexpr int lowest = -36;
    static constexpr int highest = 12;
    // The border bit of the style: a white line along the bottom and up the right edge.
    static constexpr uint32_t borderBit = 0x1000;

    explicit LDBDisplay(QWidget* parent = nullptr, uint32_t style = 0);

    // One bar per channel of levels, at most eight.
    void SetLevels(const LDBMC& levels);
    // A single bar.
    void SetLevel(int level);
    // Back to the empty state (no bars, grey).
    void Clear();

    int barCount() const { return barCount_; }
    int level(int bar) const { return levels_[bar]; }
    bool bordered() const { return bordered_; }

    // Where level sits across the client area: -36 dB at the left edge, +12 dB at the right.
    int XOf(int level) const;
    // Rows of bar i of n bars.
    int BarTop(int bar, int bars) const;
    int BarBottom(int bar, int bars) const; // exclusive

    static QColor EmptyColour() { return QColor(128, 128, 128); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int BarsHeight() const;

    int barCount_ = 0;
    int16_t levels_[maxBars] = {};
    bool bordered_;
    QBrush green_;
    QBrush red_;
};

// The owners' calls; nothing happens without a meter.
void SetLevels(LDBDisplay* meter, const LDBMC& levels);
void SetLevel(LDBDisplay* meter, int level);

} // namespace ui
