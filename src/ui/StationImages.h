// The station's own pictures: the transport bitmaps, the meter patterns, the splash bitmap and
// icons 1 and 2, drawn from the SVG sources embedded in the program, sharp at any pixel density.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

#include <string_view>

namespace ui {

// Natural size in pixels of a named image ("PlayBitmap", "LDBDisplayGreen", "Splash", "icon1",
// "icon2"); empty for an unknown name.
QSize StationImageSize(std::string_view name);

// The image at its natural size in device-independent pixels, drawn for the given device pixel
// ratio (0: that of the primary screen). A null pixmap for an unknown name.
QPixmap StationBitmap(std::string_view name, qreal devicePixelRatio = 0);

// The resource path of a named image's SVG source (":/images/icon1.svg").
QString StationImagePath(std::string_view name);

// Icon 1 (the large one) or 2 (the small one), at every size a desktop asks for.
QIcon StationIcon(int id);

// The station's icon as "kelvora" in a freedesktop icon theme folder (hicolor): PNG at the usual
// sizes and the SVG. False when a file cannot be written. Needs a QGuiApplication.
bool WriteStationIconTheme(const QString& themeFolder);
// The files it writes, relative to the theme folder.
QStringList StationIconThemeFiles();

} // namespace ui
