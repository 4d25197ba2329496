// LDBEdit: an editor for one decibel value, a small text field followed by a track with a thumb
// that the mouse drags. Tells its parent of every change, typed or dragged, through changed(),
// which is posted (it arrives after the handler that made the change has returned).
#pragma once

#include <QWidget>

#include <cstdint>

class QLineEdit;

namespace ui {

class LDBEdit : public QWidget {
    Q_OBJECT
public:
    static constexpr int fieldId = 100;
    static constexpr uint32_t borderBit = 0x1000;

    explicit LDBEdit(QWidget* parent = nullptr, uint32_t style = 0);

    // The owner sets the range before it sets a value; neither call clamps or repaints.
    void SetMaximum(int maximum) { maximum_ = int16_t(maximum); }
    void SetMinimum(int minimum) { minimum_ = int16_t(minimum); }
    // Clamps to the range, stores, repaints the part of the track that changed.
    void SetValue(int value);
    // Writes the value into the text field ("%ddB", "--dB" below -126).
    void UpdateText();

    int value() const { return value_; }
    int maximum() const { return maximum_; }
    int minimum() const { return minimum_; }
    bool bordered() const { return bordered_; }
    QLineEdit* field() const { return field_; }

    // Width of the text field at the left: wide enough for "-36dB" in its font, at least 32.
    int fieldWidth() const { return fieldWidth_; }
    // The track: the client area right of the field, inset by a pixel with the border bit.
    QRect TrackRect() const;
    // Offset of value v from the track's left edge.
    int PositionOf(int v) const;
    // Rows the track's colours fill (the track less its bottom row with the border bit).
    int SegmentTop() const;
    int SegmentBottom() const; // exclusive

    static QColor Green() { return QColor(0, 128, 0); }
    static QColor Red() { return QColor(192, 0, 0); }
    static QColor Grey() { return QColor(128, 128, 128); }
    static QColor Thumb() { return QColor(192, 192, 192); }

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FieldChanged();
    void SetValueFromX(int x);
    void PostChanged();
    int Range() const { return std::max(1, maximum_ - minimum_); }

    int16_t value_ = 0;
    int16_t maximum_ = 0;
    int16_t minimum_ = 0;
    bool bordered_;
    bool captured_ = false;
    int fieldWidth_ = 32;
    QLineEdit* field_ = nullptr;
};

void SetValue(LDBEdit* editor, int value);
void UpdateText(LDBEdit* editor);

} // namespace ui
