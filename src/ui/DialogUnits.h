// Dialog units: x in quarters of the dialog font's average character width, y in eighths of its
// height, so a template keeps its proportions at any font size and pixel density. Also the
// fonts the templates name, mapped onto what this desktop has.
#pragma once

#include <QFont>
#include <QRect>

namespace ui {

// "MS Sans Serif" becomes the desktop's default UI font (at its own size); "Verdana" is
// Verdana where installed, else DejaVu Sans, a sans with nearly Verdana's metrics.
QFont MapDialogFont(const char* face, int points);

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

    // The average character width and the height of the font, in pixels.
    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }
    // Rounded to the nearest pixel, as the dialog manager does.
    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int cx, int cy) const;

private:
    int baseX_;
    int baseY_;
};

} // namespace ui
