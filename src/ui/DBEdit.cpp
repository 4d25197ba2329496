/*
 * Keeps a decibel value, its text field and its painted track in step. Typing runs from
 * textChanged through FieldChanged to SetValue, which clamps and repaints; the mouse goes through
 * SetValueFromX, which sets the value and then writes the text. Writing a different text fires
 * textChanged too, so an owner's UpdateText can also parse the text back and post changed(). That
 * signal carries no value: listeners read value() when it arrives.
 */
#include "ui/DBEdit.h"

#include "config/ProfileValues.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace ui {

LDBEdit::LDBEdit(QWidget* parent, uint32_t style)
    : QWidget(parent), bordered_((style & borderBit) != 0) {
    field_ = new QLineEdit(this);
    field_->setObjectName(QString("id%1").arg(fieldId));
    field_->setFrame(false);
    field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    field_->setFont(QApplication::font());
    // The original field is 32 pixels wide for an 8-point bitmap font; a larger desktop font
    // would cut "-36dB" short, so the field grows with its font.
    fieldWidth_ = std::max(32, field_->fontMetrics().horizontalAdvance("-36dB") + 8);
    setFocusProxy(field_);
    field_->installEventFilter(this);
    connect(field_, &QLineEdit::textChanged, this, [this] { FieldChanged(); });
}

// With a 40 pixel field in a widget of 140 by 20, the track is 100 by 20 at (40, 0), or 98 by 18
// at (41, 1) with a border.
QRect LDBEdit::TrackRect() const {
    QRect track(fieldWidth_, 0, std::max(0, width() - fieldWidth_), height());
    return bordered_ ? track.adjusted(1, 1, -1, -1) : track;
}

// With a range of -36 to 12 and a track of 96 pixels, 0 lies at 36 * 96 / 48 = 72. Range() is at
// least 1, so equal limits don't divide by zero.
int LDBEdit::PositionOf(int v) const {
    return (v - minimum_) * TrackRect().width() / Range();
}

int LDBEdit::SegmentTop() const {
    return TrackRect().top();
}

int LDBEdit::SegmentBottom() const {
    const QRect track = TrackRect();
    return track.top() + track.height() - (bordered_ ? 1 : 0);
}

void LDBEdit::SetValue(int v) {
    const int before = value_;
    // std::clamp needs a lower limit that is not above the upper one; when maximum_ is below
    // minimum_, the value becomes minimum_.
    value_ = int16_t(std::clamp(v, int(minimum_), std::max<int>(minimum_, maximum_)));
    const QRect track = TrackRect();
    const int left = track.left() + PositionOf(std::min<int>(before, value_)) - 2;
    const int right = track.left() + PositionOf(std::max<int>(before, value_)) + 2;
    update(QRect(left, track.top(), right - left, track.height()));
}

void LDBEdit::UpdateText() {
    if (!field_) return;
    field_->setText(value_ < -126 ? QString("--dB") : QString("%1dB").arg(value_));
}

// Parses the first six characters. The text stays as typed even if the value was clamped;
// rewriting it here would disturb the typing and come back through textChanged.
void LDBEdit::FieldChanged() {
    SetValue(LDBFromText(field_->text().left(6).toStdString()));
    PostChanged();
}

void LDBEdit::PostChanged() {
    QMetaObject::invokeMethod(this, &LDBEdit::changed, Qt::QueuedConnection);
}

void LDBEdit::SetValueFromX(int x) {
    const int span = std::max(1, width() - fieldWidth_);
    // While the button is held, Qt also sends moves from outside the widget, so x is cut to the
    // ends. With a 40 pixel field, width 140 and range -36 to 12, x = 90 gives -36 + 50 * 48 / 100
    // = -12.
    const int offset = std::clamp(x - fieldWidth_, 0, span);
    SetValue(minimum_ + offset * (maximum_ - minimum_) / span);
    UpdateText();
}

void LDBEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    field_->setFocus(Qt::MouseFocusReason);
    const int x = event->position().toPoint().x();
    if (x >= fieldWidth_) {
        SetValueFromX(x);
        PostChanged();
        captured_ = true;
    }
}

void LDBEdit::mouseMoveEvent(QMouseEvent* event) {
    if (!captured_) return QWidget::mouseMoveEvent(event);
    SetValueFromX(event->position().toPoint().x());
    PostChanged();
}

void LDBEdit::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) captured_ = false;
    QWidget::mouseReleaseEvent(event);
}

void LDBEdit::focusInEvent(QFocusEvent* event) {
    field_->setFocus(event->reason());
    QWidget::focusInEvent(event);
}

bool LDBEdit::eventFilter(QObject* watched, QEvent* event) {
    // field_ is the context of the queued call, so the call is dropped if the field is destroyed
    // first. The event itself still goes on to the field.
    if (watched == field_ && event->type() == QEvent::FocusIn) {
        // Selected after the field's own focus handling, which would select it all.
        QMetaObject::invokeMethod(
            field_, [f = field_] { f->setSelection(0, std::min<int>(8, f->text().size())); },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void LDBEdit::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(event);
}

void LDBEdit::resizeEvent(QResizeEvent* event) {
    if (bordered_)
        field_->setGeometry(1, 1, fieldWidth_, std::max(0, height() - 2));
    else
        field_->setGeometry(0, 0, fieldWidth_, height());
    QWidget::resizeEvent(event);
}

void LDBEdit::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect area = event->rect();
    int w = width();
    int h = height();
    if (bordered_) {
        if (area.bottom() >= h - 1) {
            painter.fillRect(QRect(0, h - 1, w, 1), Qt::white);
            painter.fillRect(QRect(w - 1, 0, 1, h), Qt::white);
        }
        if (area.top() <= 0) {
            painter.fillRect(QRect(0, 0, 1, h), Qt::black);
            painter.fillRect(QRect(0, 0, w, 1), Qt::black);
        }
    }
    const QRect track = TrackRect();
    const int top = SegmentTop();
    const int bottom = SegmentBottom();
    const int left = track.left();
    const int right = track.left() + track.width(); // exclusive
    auto fill = [&](int from, int to, const QColor& colour) {
        from = std::max(from, area.left());
        to = std::min(to, area.right() + 1);
        if (from < to && top < bottom)
            painter.fillRect(QRect(from, top, to - from, bottom - top), colour);
    };
    const bool enabled = isEnabled();
    const int v = value_;
    const int at = left + PositionOf(v);
    const int zero = left + PositionOf(0);
    // With a track from 40 to 136 and a range of -36 to 12, value 6 gives green 40 to 112, red 112
    // to 124 and black from 124. Below 0 the green stops at the value and there is no red.
    const int greenEnd = v < 0 ? at : zero;
    fill(left, greenEnd, enabled ? Green() : Grey());
    int blackStart = greenEnd;
    if (v >= 0) {
        fill(zero, at, enabled ? Red() : Grey());
        blackStart = std::max(greenEnd, at);
    }
    fill(blackStart, right, enabled ? QColor(Qt::black) : Grey());

    // The thumb: a light grey post with a raised edge.
    int x = at - 1;
    // The thumb spans columns x - 1 to x + 2. Near the right end it is moved back: at = right =
    // 136 gives x = 133 and columns 132 to 135, inside the track.
    if (right <= at + 1) x = right - 3;
    if (bottom - top >= 2) {
        painter.fillRect(QRect(x, top, 2, bottom - top), Thumb());
        painter.fillRect(QRect(x - 1, top + 1, 1, bottom - 1 - (top + 1) + 1), Qt::white);
        painter.fillRect(QRect(x - 1, top, 3, 1), Qt::white);
        painter.fillRect(QRect(x + 2, top, 1, bottom - 1 - top), Qt::black);
        painter.fillRect(QRect(x + 1, bottom - 1, 2, 1), Qt::black);
    }
}

void SetValue(LDBEdit* editor, int value) {
    if (editor) editor->SetValue(value);
}

void UpdateText(LDBEdit* editor) {
    if (editor) editor->UpdateText();
}

} // namespace ui
