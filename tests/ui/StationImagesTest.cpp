// The station's pictures are embedded, drawn at their fixed sizes and sharp at 2x.
#include "ui/StationImages.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace ui;

namespace {

// The sizes in the table are logical ones. Each picture is checked at both densities, so the
// logical size must stay the same while the pixel size grows with dpr.
TEST(StationImages, EveryPictureAtItsSizeAndDensity) {
    struct Case {
        const char* name;
        QSize size;
    };
    const Case cases[] = {
        {"PlayBitmap", {32, 24}},    {"RecordBitmap", {32, 24}},  {"StopBitmap", {32, 24}},
        {"ScrubBitmap", {32, 24}},   {"PauseBitmap", {32, 24}},   {"StartBitmap", {32, 24}},
        {"RewindBitmap", {32, 24}},  {"ForwardBitmap", {32, 24}}, {"LDBDisplayGreen", {63, 32}},
        {"LDBDisplayRed", {63, 32}}, {"Splash", {340, 198}},      {"icon1", {32, 32}},
        {"icon2", {16, 16}},
    };
    for (const Case& c : cases) {
        for (qreal dpr : {1.0, 2.0}) {
            const QPixmap p = StationBitmap(c.name, dpr);
            // A missing picture ends the test here, since the size and pixel checks below need a
            // real pixmap.
            ASSERT_FALSE(p.isNull()) << c.name;
            EXPECT_EQ(p.deviceIndependentSize().toSize(), c.size) << c.name;
            // At dpr 2, LDBDisplayGreen must hold 126x64 pixels and still report 63x32 above.
            EXPECT_EQ(p.size(), c.size * dpr) << c.name;
            // Something is drawn.
            const QImage image = p.toImage();
            int inked = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    inked += qAlpha(image.pixel(x, y)) > 0;
            // A 32x24 picture at dpr 1 has 768 pixels; 768 / 20 is 38, so at least 39 must not be
            // fully transparent.
            EXPECT_GT(inked, image.width() * image.height() / 20) << c.name;
        }
    }
    EXPECT_TRUE(StationBitmap("NoSuchBitmap", 1).isNull());
}

TEST(StationImages, IconsAtEveryDesktopSize) {
    for (int id : {1, 2}) {
        const QIcon icon = StationIcon(id);
        // QIcon may return a smaller pixmap than requested, so equality shows that the icon really
        // supplies each side, up to 256.
        for (int side : {16, 32, 48, 256})
            EXPECT_EQ(icon.pixmap(side, side).size(), QSize(side, side)) << id << " " << side;
    }
}

} // namespace
