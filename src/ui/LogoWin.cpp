/*
 * Paints a fixed-size, frameless window from the inside out: background, picture, two text lines,
 * and the border last so that nothing covers it. The constructor centres it on the primary
 * screen's available area and stays without a position of its own if there is no screen.
 */
#include "ui/LogoWin.h"

#include "ui/StationImages.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

namespace ui {

namespace {
constexpr int kBorder = 2; // the sizing border, drawn by the window itself
}

LogoWin::LogoWin(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("LogoWin");
    setWindowTitle("Kelvora splash");
    setAccessibleName("Kelvora splash");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(bitmapWidth + 4, bitmapHeight + 88);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desk = screen->availableGeometry();
        move(desk.center() - rect().center());
    }
}

void LogoWin::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    p.drawPixmap(QPoint(kBorder, kBorder), StationBitmap("Splash", devicePixelRatioF()));
    // The window is 344 x 286: the text starts at y 201, below the picture, and its 82 rows end at
    // 283, just short of the border's two rows.
    const QRect text(kBorder + 2, kBorder + bitmapHeight + 1, bitmapWidth - 4, 82);
    QFont bold = font();
    bold.setPixelSize(16);
    bold.setBold(true);
    QFont normal = bold;
    normal.setBold(false);
    p.setPen(palette().windowText().color());
    p.setFont(bold);
    const QRect first = p.boundingRect(text, Qt::AlignLeft | Qt::TextWordWrap, TitleLine());
    p.drawText(text, Qt::AlignLeft | Qt::TextWordWrap, TitleLine());
    p.setFont(normal);
    // The version line starts below the measured title, so a title that wraps pushes it down.
    p.drawText(text.adjusted(0, first.height(), 0, 0), Qt::AlignLeft | Qt::TextWordWrap,
               VersionLine());
    p.setPen(QPen(palette().mid().color(), kBorder));
    p.drawRect(rect().adjusted(1, 1, -1, -1));
}

void LogoWin::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) hide();
}

} // namespace ui
