/*
 * Stores clamped levels and paints them as stacked bars, scheduling a redraw of no more than has
 * changed. SetLevels, SetLevel and Clear change the stored levels or the bar count and schedule an
 * update; paintEvent later draws from that state, so the last values set before a paint are the
 * ones shown. XOf, BarTop and BarBottom serve both sides, which keeps the scheduled stripes in
 * line with the painted bars.
 */
#include "ui/DBDisplay.h"

#include "ui/StationImages.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace ui {

namespace {

// Keeps XOf between 0 and width() and lets the level fit int16_t: 20 becomes 12.
int ClampLevel(int level) {
    return std::clamp(level, LDBDisplay::lowest, LDBDisplay::highest);
}

} // namespace

LDBDisplay::LDBDisplay(QWidget* parent, uint32_t style)
    : QWidget(parent), bordered_((style & borderBit) != 0) {
    // Every pixel of a repaint is drawn here: nothing to erase first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    green_ = QBrush(StationBitmap("LDBDisplayGreen"));
    red_ = QBrush(StationBitmap("LDBDisplayRed"));
}

// In a meter 96 pixels wide, 0 dB falls at 36 * 96 / 48 = 72.
int LDBDisplay::XOf(int level) const {
    return (level + 36) * width() / 48;
}

int LDBDisplay::BarsHeight() const {
    return height() - (bordered_ ? 1 : 0);
}

// One bar's bottom is the next bar's top, so rounding leaves no gaps: 49 rows for 3 bars split at
// 0, 16, 32 and 49.
int LDBDisplay::BarTop(int bar, int bars) const {
    return bar * BarsHeight() / bars;
}

int LDBDisplay::BarBottom(int bar, int bars) const {
    return (bar + 1) * BarsHeight() / bars;
}

void LDBDisplay::SetLevels(const LDBMC& levels) {
    const int n = std::min<int>(levels.count, maxBars);
    for (int i = 0; i < n; ++i) {
        const int now = ClampLevel(levels.values[i]);
        const int before = levels_[i];
        levels_[i] = int16_t(now);
        if (now != before) {
            // Left of both levels and right of both the colours stay as they were, so the stripe
            // between them is enough.
            const int left = XOf(std::min(now, before));
            const int right = XOf(std::max(now, before));
            update(QRect(left, BarTop(i, n), right - left, BarBottom(i, n) - BarTop(i, n)));
        }
    }
    // With another count the bars have new rows, which the stripes above don't cover.
    const bool countChanged = n != barCount_;
    barCount_ = n;
    if (countChanged) update();
}

void LDBDisplay::SetLevel(int level) {
    const int now = ClampLevel(level);
    const int previousCount = barCount_;
    barCount_ = 1;
    const int before = levels_[0];
    levels_[0] = int16_t(now);
    // Clear leaves levels_ as it was, so the same level set after it must still repaint: the count
    // went from 0 to 1.
    if (previousCount != 1) {
        update();
    } else if (now != before) {
        const int left = XOf(std::min(now, before));
        const int right = XOf(std::max(now, before));
        update(QRect(left, 0, right - left, BarsHeight()));
    }
}

void LDBDisplay::Clear() {
    barCount_ = 0;
    update();
}

void LDBDisplay::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(event);
}

void LDBDisplay::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect area = event->rect();
    const int w = width();
    if (barCount_ == 0 || !isEnabled()) {
        painter.fillRect(area, EmptyColour());
    } else {
        // Each part of a bar, cut to the columns being painted.
        auto fill = [&](int left, int right, int top, int bottom, const QBrush& brush) {
            left = std::max(left, area.left());
            right = std::min(right, area.right() + 1);
            if (left < right && top < bottom)
                painter.fillRect(QRect(left, top, right - left, bottom - top), brush);
        };
        for (int i = 0; i < barCount_; ++i) {
            const int top = BarTop(i, barCount_);
            const int bottom = BarBottom(i, barCount_);
            const int level = levels_[i];
            // The pattern starts at the top of every bar.
            painter.setBrushOrigin(0, top);
            // At 96 pixels, level 6 gives green 0 to 72, red 72 to 84 and black from 84; level -12
            // gives green up to 48 and black after it.
            const int greenEnd = XOf(std::min(level, 0));
            fill(0, greenEnd, top, bottom, green_);
            int blackStart = greenEnd;
            if (level > 0) {
                fill(XOf(0), XOf(level), top, bottom, red_);
                blackStart = XOf(level);
            }
            fill(blackStart, w, top, bottom, QBrush(Qt::black));
        }
    }
    if (bordered_ && area.bottom() >= height() - 1) {
        painter.fillRect(QRect(0, height() - 1, w, 1), Qt::white);
        painter.fillRect(QRect(w - 1, 0, 1, height()), Qt::white);
    }
}

void SetLevels(LDBDisplay* meter, const LDBMC& levels) {
    if (meter) meter->SetLevels(levels);
}

void SetLevel(LDBDisplay* meter, int level) {
    if (meter) meter->SetLevel(level);
}

} // namespace ui
