// LogoWin: the splash window, the station's picture with its title and version lines, centred
// on the desktop. A left click hides it; its owner destroys it.
#pragma once

#include <QWidget>

namespace ui {

class LogoWin : public QWidget {
    Q_OBJECT
public:
    static constexpr int bitmapWidth = 340;
    static constexpr int bitmapHeight = 198;

    explicit LogoWin(QWidget* parent = nullptr);

    static QString TitleLine() { return "Kelvora Recording System"; }
    static QString VersionLine() { return "Kelvora v 2.01"; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace ui
