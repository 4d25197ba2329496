#include "ui/DialogUnits.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>

#include <cstring>

namespace ui {

namespace {

// Rounds a * b / c to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
    const long long p = static_cast<long long>(a) * b;
    return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}

} // namespace

QFont MapDialogFont(const char* face, int points) {
    if (face && std::strcmp(face, "Verdana") == 0) {
        const QString family = QFontDatabase::hasFamily("Verdana") ? "Verdana" : "DejaVu Sans";
        QFont font(family);
        font.setPointSize(points);
        return font;
    }
    return QApplication::font();
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics fm(font);
    // The average over the Latin letters, rounded, as the dialog manager measures it.
    const int width = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    baseX_ = (width / 26 + 1) / 2;
    baseY_ = fm.height();
}

int DialogUnits::X(int units) const {
    return MulDiv(units, baseX_, 4);
}
int DialogUnits::Y(int units) const {
    return MulDiv(units, baseY_, 8);
}

QRect DialogUnits::Rect(int x, int y, int cx, int cy) const {
    return QRect(X(x), Y(y), X(cx), Y(cy));
}

} // namespace ui
