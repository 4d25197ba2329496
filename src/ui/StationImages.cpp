/*
 * Draws pixmaps from SVG sources compiled into the program, anew on each call, with no cache. A
 * bitmap request takes its size from a fixed table, while icons and the theme's PNG files are
 * drawn at square sides of their own. All of them reach their SVG through StationImagePath, which
 * registers the resources before it gives out a path.
 */
#include "ui/StationImages.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>

#include <mutex>

// Resources of a static library need a call to be linked in; outside any namespace.
static void InitStationResources() {
    Q_INIT_RESOURCE(kelvora);
}

namespace ui {

namespace {

struct ImageEntry {
    std::string_view name;
    QSize size;
};

// Sizes are in device-independent pixels. StationBitmap draws only the names listed here, so a new
// image needs an entry as well as its SVG.
constexpr ImageEntry kImages[] = {
    {"PlayBitmap", {32, 24}},    {"RecordBitmap", {32, 24}},  {"StopBitmap", {32, 24}},
    {"ScrubBitmap", {32, 24}},   {"PauseBitmap", {32, 24}},   {"StartBitmap", {32, 24}},
    {"RewindBitmap", {32, 24}},  {"ForwardBitmap", {32, 24}}, {"LDBDisplayGreen", {63, 32}},
    {"LDBDisplayRed", {63, 32}}, {"Splash", {340, 198}},      {"icon1", {32, 32}},
    {"icon2", {16, 16}},
};

// At ratio 2 a 32 x 24 image becomes a 64 x 48 pixmap that still lays out as 32 x 24. An SVG that
// is missing or cannot be parsed gives a null pixmap.
QPixmap Render(std::string_view name, QSize size, qreal dpr) {
    QSvgRenderer renderer(StationImagePath(name));
    if (!renderer.isValid()) return {};
    QPixmap pixmap(size * dpr);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    // Set after painting, so that the painter works in plain device pixels and the drawing fills
    // the pixmap.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

} // namespace

QString StationImagePath(std::string_view name) {
    static std::once_flag once;
    std::call_once(once, InitStationResources);
    return QString(":/images/%1.svg").arg(QLatin1String(name.data(), qsizetype(name.size())));
}

QSize StationImageSize(std::string_view name) {
    for (const ImageEntry& e : kImages)
        if (e.name == name) return e.size;
    return {};
}

QPixmap StationBitmap(std::string_view name, qreal devicePixelRatio) {
    const QSize size = StationImageSize(name);
    if (size.isEmpty()) return {};
    // Zero or less means the primary screen's ratio, or 1 where there is no screen.
    if (devicePixelRatio <= 0)
        devicePixelRatio = QGuiApplication::primaryScreen()
                               ? QGuiApplication::primaryScreen()->devicePixelRatio()
                               : 1.0;
    return Render(name, size, devicePixelRatio);
}

QIcon StationIcon(int id) {
    // Any id other than 2 gives the large icon.
    const std::string_view name = id == 2 ? "icon2" : "icon1";
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(Render(name, {side, side}, 1.0));
    return icon;
}

namespace {
constexpr int kThemeSides[] = {16, 22, 24, 32, 48, 64, 128, 256};
}

QStringList StationIconThemeFiles() {
    QStringList files;
    for (int side : kThemeSides)
        files << QString("%1x%1/apps/kelvora.png").arg(side);
    files << "scalable/apps/kelvora.svg";
    return files;
}

// Stops at the first file that fails; those already written stay.
bool WriteStationIconTheme(const QString& themeFolder) {
    for (int side : kThemeSides) {
        const QString dir = QString("%1/%2x%2/apps").arg(themeFolder).arg(side);
        QDir().mkpath(dir);
        // The small icon's drawing reads better at the smallest sizes.
        const QIcon icon = StationIcon(side <= 24 ? 2 : 1);
        if (!icon.pixmap(side, side).save(dir + "/kelvora.png")) return false;
    }
    QDir().mkpath(themeFolder + "/scalable/apps");
    const QString svg = themeFolder + "/scalable/apps/kelvora.svg";
    // QFile::copy does not overwrite, so without this a second run over the same folder would
    // fail.
    QFile::remove(svg);
    if (!QFile::copy(StationImagePath("icon1"), svg)) return false;
    // A copy out of the resources is read-only.
    return QFile::setPermissions(svg, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                          QFile::ReadOther);
}

} // namespace ui
