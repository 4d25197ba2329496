// The level meter and the level editor drawn offscreen and read back pixel by pixel at the scale
// points, and their typing and mouse paths.
#include "ui/DBDisplay.h"
#include "ui/DBEdit.h"

#include <QApplication>
#include <QLineEdit>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace ui;

namespace {

// Format_RGB32 reads back with full alpha, which is also what qRgb produces, so the pixels can be
// compared with ==.
QImage Grab(QWidget& w) {
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

enum class Ink { Green, Red, Black, Grey, White };

const char* InkName(Ink ink) {
    switch (ink) {
    case Ink::Green:
        return "green";
    case Ink::Red:
        return "red";
    case Ink::Black:
        return "black";
    case Ink::Grey:
        return "grey";
    case Ink::White:
        return "white";
    }
    return "?";
}

// The meter's patterns are made of the palette's greens and reds only.
bool IsInk(QRgb px, Ink ink) {
    const int r = qRed(px), g = qGreen(px), b = qBlue(px);
    // Green and Red accept shades from 128 up, provided the other two channels are zero, since the
    // patterns mix shades. Black, grey and white must match exactly.
    switch (ink) {
    case Ink::Green:
        return r == 0 && g >= 128 && b == 0;
    case Ink::Red:
        return r >= 128 && g == 0 && b == 0;
    case Ink::Black:
        return px == qRgb(0, 0, 0);
    case Ink::Grey:
        return px == qRgb(128, 128, 128);
    case Ink::White:
        return px == qRgb(255, 255, 255);
    }
    return false;
}

// Each value is narrowed to int8_t, so callers have to stay within -128 to 127.
LDBMC Levels(std::initializer_list<int> values) {
    LDBMC m(int(values.size()));
    int i = 0;
    for (int v : values)
        m.values[i++] = int8_t(v);
    return m;
}

// 96 pixels: x(L) = 2 * (L + 36), 0 dB at 72.
constexpr int kMeterWidth = 96;
// Twenty rows split evenly between two bars: 0 to 9 and 10 to 19.
constexpr int kMeterHeight = 20;

struct MeterCase {
    const char* name;
    std::vector<int> levels; // empty: never set
    bool enabled;
    // Expected ink per bar at columns x.
    std::vector<std::vector<std::pair<int, Ink>>> bars;
};

// Names the case in test listings; the default would print the bytes, which change per build.
std::ostream& operator<<(std::ostream& os, const MeterCase& c) {
    return os << c.name;
}

class MeterDrawing : public ::testing::TestWithParam<MeterCase> {};

TEST_P(MeterDrawing, ColoursAtTheScalePoints) {
    const MeterCase& c = GetParam();
    LDBDisplay meter;
    meter.resize(kMeterWidth, kMeterHeight);
    // Skipped for an empty list, so that the meter is drawn in the state it has before any level
    // arrives.
    if (!c.levels.empty()) {
        LDBMC m(int(c.levels.size()));
        for (size_t i = 0; i < c.levels.size(); ++i)
            m.values[i] = int8_t(std::clamp(c.levels[i], -127, 127));
        meter.SetLevels(m);
    }
    meter.setEnabled(c.enabled);
    const QImage image = Grab(meter);
    // The number of bars comes from the expectation and not from the levels, so the nine-value
    // case is measured as eight bars.
    const int n = int(c.bars.size());
    for (int bar = 0; bar < n; ++bar) {
        // The first and last row of the bar, found with integer division. With eight bars in 20
        // rows, bar 1 starts at 8 / 8 * 20 / 8 = 2 and ends at 40 / 8 - 1 = 4.
        const int top = bar * kMeterHeight / n;
        const int bottom = (bar + 1) * kMeterHeight / n - 1;
        for (auto [x, ink] : c.bars[size_t(bar)])
            for (int y : {top, bottom})
                EXPECT_TRUE(IsInk(image.pixel(x, y), ink))
                    << "bar " << bar << " x " << x << " y " << y << " wants " << InkName(ink)
                    << " has " << std::hex << image.pixel(x, y);
    }
}

// Grey from edge to edge stands for a meter with nothing to show. It differs from silence, which
// is drawn black.
const auto kEmpty =
    std::vector<std::pair<int, Ink>>{{0, Ink::Grey}, {50, Ink::Grey}, {95, Ink::Grey}};

// Level -12 ends at 2 * (-12 + 36) = 48, so column 47 is green and 48 is black. Level 6 ends at
// 84, with red from column 72 on. Level 40 is cut to 12 and fills all 96 columns. In
// NineValuesShowEight the eighth value is -36 and the ninth 0, so a black last bar shows that the
// ninth was dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeterDrawing,
    ::testing::Values(
        MeterCase{"NeverSetIsGrey", {}, true, {kEmpty}},
        MeterCase{"SilenceIsBlack", {-127}, true, {{{0, Ink::Black}, {95, Ink::Black}}}},
        MeterCase{"BottomOfScaleIsBlack", {-36}, true, {{{0, Ink::Black}, {95, Ink::Black}}}},
        MeterCase{"MinusTwelve",
                  {-12},
                  true,
                  {{{0, Ink::Green}, {47, Ink::Green}, {48, Ink::Black}, {95, Ink::Black}}}},
        MeterCase{"ZeroIsGreenToThreeQuarters",
                  {0},
                  true,
                  {{{0, Ink::Green}, {71, Ink::Green}, {72, Ink::Black}}}},
        MeterCase{"PlusSixIsRedAboveZero",
                  {6},
                  true,
                  {{{71, Ink::Green}, {72, Ink::Red}, {83, Ink::Red}, {84, Ink::Black}}}},
        MeterCase{"PlusTwelveFillsTheBar",
                  {12},
                  true,
                  {{{0, Ink::Green}, {71, Ink::Green}, {72, Ink::Red}, {95, Ink::Red}}}},
        MeterCase{"AboveTheScaleIsClamped", {40}, true, {{{72, Ink::Red}, {95, Ink::Red}}}},
        MeterCase{"DisabledIsGrey", {6}, false, {kEmpty}},
        MeterCase{"TwoBars",
                  {0, -36},
                  true,
                  {{{0, Ink::Green}, {71, Ink::Green}, {72, Ink::Black}},
                   {{0, Ink::Black}, {95, Ink::Black}}}},
        MeterCase{"NineValuesShowEight",
                  {0, 0, 0, 0, 0, 0, 0, -36, 0},
                  true,
                  {{{0, Ink::Green}},
                   {{0, Ink::Green}},
                   {{0, Ink::Green}},
                   {{0, Ink::Green}},
                   {{0, Ink::Green}},
                   {{0, Ink::Green}},
                   {{0, Ink::Green}},
                   {{0, Ink::Black}}}}),
    [](const ::testing::TestParamInfo<MeterCase>& info) { return info.param.name; });

// Of ten values the first eight are kept, and -127 and 127 are pulled to the ends of the scale,
// -36 and 12. A single SetLevel then replaces all the bars with one, and Clear leaves none.
TEST(LDBDisplay, KeepsLevelsWithinTheScaleAndAtMostEightBars) {
    LDBDisplay meter;
    meter.SetLevels(Levels({-127, 127, 5, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(meter.barCount(), 8);
    EXPECT_EQ(meter.level(0), -36);
    EXPECT_EQ(meter.level(1), 12);
    meter.SetLevel(-50);
    EXPECT_EQ(meter.barCount(), 1);
    EXPECT_EQ(meter.level(0), -36);
    meter.Clear();
    EXPECT_EQ(meter.barCount(), 0);
    SetLevels(nullptr, Levels({0})); // no meter: nothing
    SetLevel(nullptr, 0);
}

// The white edge takes the bottom row and the right column, so the bars share 19 rows. Bar 1 of
// two starts at 19 / 2 = 9. BarBottom gives 19, one past the last row drawn, which is 18.
TEST(LDBDisplay, BorderBitDrawsTheWhiteEdgeAndShortensTheBars) {
    LDBDisplay meter(nullptr, LDBDisplay::borderBit);
    meter.resize(kMeterWidth, kMeterHeight);
    meter.SetLevels(Levels({0, 0}));
    const QImage image = Grab(meter);
    for (int x : {0, 40, 95})
        EXPECT_TRUE(IsInk(image.pixel(x, kMeterHeight - 1), Ink::White)) << x;
    for (int y : {0, 10, 19})
        EXPECT_TRUE(IsInk(image.pixel(kMeterWidth - 1, y), Ink::White)) << y;
    // Bar 1 of two in 19 rows: rows 9 to 18.
    EXPECT_TRUE(IsInk(image.pixel(10, 9), Ink::Green));
    EXPECT_TRUE(IsInk(image.pixel(10, 18), Ink::Green));
    EXPECT_EQ(meter.BarTop(1, 2), 9);
    EXPECT_EQ(meter.BarBottom(1, 2), 19);
}

// Records the area of every repaint.
class WatchedMeter : public LDBDisplay {
public:
    using LDBDisplay::LDBDisplay;
    // Grows with each paint event until Settle resets it.
    QRegion painted;

protected:
    void paintEvent(QPaintEvent* event) override {
        painted += event->region();
        LDBDisplay::paintEvent(event);
    }
};

class MeterRepaints : public ::testing::Test {
protected:
    void SetUp() override {
        meter.resize(kMeterWidth, kMeterHeight);
        // The meter has to be on screen, because a widget that is not exposed gets no paint events
        // of its own.
        meter.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&meter));
        meter.SetLevels(Levels({-10, -20}));
        Settle();
    }
    // Lets the paints still due from earlier calls happen and then forgets them, so that Repainted
    // reports just what the next change causes. The second pass takes in events queued during the
    // first.
    void Settle() {
        QApplication::processEvents();
        QApplication::processEvents();
        meter.painted = QRegion();
    }
    QRegion Repainted() {
        QApplication::processEvents();
        QApplication::processEvents();
        return meter.painted;
    }
    WatchedMeter meter;
};

// -10 lies at column 52 and -5 at column 62, so the stripe is 10 columns wide and covers rows 0 to
// 9 of the first bar. The second bar keeps its level and must not be painted.
TEST_F(MeterRepaints, OnlyTheChangedStripeOfTheChangedBar) {
    meter.SetLevels(Levels({-5, -20}));
    EXPECT_EQ(Repainted(), QRegion(meter.XOf(-10), 0, meter.XOf(-5) - meter.XOf(-10), 10));
}

TEST_F(MeterRepaints, NothingWhenNothingChanged) {
    meter.SetLevels(Levels({-10, -20}));
    EXPECT_TRUE(Repainted().isEmpty());
}

// A different number of bars moves their edges, so a stripe would not be enough even though the
// first level stays at -10.
TEST_F(MeterRepaints, TwoBarsToOneRepaintsTheWholeMeter) {
    meter.SetLevel(-10);
    EXPECT_EQ(Repainted(), QRegion(meter.rect()));
}

// The first SetLevel goes from two bars to one and repaints everything, which is why Settle
// follows it. The second changes the level alone and repaints columns 52 to 77 over all 20 rows.
TEST_F(MeterRepaints, SetLevelOnOneBarRepaintsTheStripeOverTheFullHeight) {
    meter.SetLevel(-10);
    Settle();
    meter.SetLevel(3);
    EXPECT_EQ(Repainted(), QRegion(meter.XOf(-10), 0, meter.XOf(3) - meter.XOf(-10), 20));
}

TEST_F(MeterRepaints, ClearingAndDisablingRepaintTheWholeMeter) {
    meter.Clear();
    EXPECT_EQ(Repainted(), QRegion(meter.rect()));
    meter.SetLevels(Levels({0}));
    Settle();
    meter.setEnabled(false);
    EXPECT_EQ(Repainted(), QRegion(meter.rect()));
}

class EditorTest : public ::testing::Test {
protected:
    // Called by each test instead of SetUp, because the style and the range differ. The editor is
    // 200 by 20 pixels, and the pixel positions in the tests count on that.
    void Make(uint32_t style = 0, int min = -36, int max = 12) {
        editor = std::make_unique<LDBEdit>(nullptr, style);
        editor->resize(200, 20);
        editor->SetMaximum(max);
        editor->SetMinimum(min);
        editor->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
    }
    // The value's column in the widget; PositionOf counts from the left edge of the track.
    int TrackX(int v) const { return editor->TrackRect().left() + editor->PositionOf(v); }
    std::unique_ptr<LDBEdit> editor;
};

TEST_F(EditorTest, TrackColoursAndThumb) {
    Make();
    struct Case {
        int value;
        std::vector<std::pair<int, QColor>> at; // offsets from the track's left edge
    };
    const int fw = editor->fieldWidth();
    const int t = 200 - fw; // track width without the border bit
    // Offsets are fractions of the 48 steps from -36 to 12: -12 is 24 steps in, 0 is 36 and 6 is
    // 42. The 3 columns before and 4 after a value step clear of the thumb and its two edges, so
    // the track itself is sampled.
    const Case cases[] = {
        {-12, {{0, LDBEdit::Green()}, {(24 * t / 48) - 3, LDBEdit::Green()}, {t - 1, Qt::black}}},
        {6,
         {{0, LDBEdit::Green()},
          {(36 * t / 48) - 1, LDBEdit::Green()},
          {(36 * t / 48) + 1, LDBEdit::Red()},
          {(42 * t / 48) - 3, LDBEdit::Red()},
          {(42 * t / 48) + 4, Qt::black}}},
    };
    for (const Case& c : cases) {
        editor->SetValue(c.value);
        const QImage image = Grab(*editor);
        for (auto [dx, colour] : c.at)
            EXPECT_EQ(QColor(image.pixel(fw + dx, 10)), colour) << c.value << " at " << dx;
        // The thumb: two light grey columns from p(v) - 1, a white edge before them, a black
        // one after.
        const int x = TrackX(c.value) - 1;
        EXPECT_EQ(QColor(image.pixel(x, 10)), LDBEdit::Thumb());
        EXPECT_EQ(QColor(image.pixel(x + 1, 10)), LDBEdit::Thumb());
        EXPECT_EQ(QColor(image.pixel(x - 1, 10)), QColor(Qt::white));
        EXPECT_EQ(QColor(image.pixel(x + 2, 10)), QColor(Qt::black));
    }
    // Disabling turns the whole track grey, thumb included, and passes on to the text field.
    editor->setEnabled(false);
    const QImage image = Grab(*editor);
    EXPECT_EQ(QColor(image.pixel(fw + 2, 10)), LDBEdit::Grey());
    EXPECT_EQ(QColor(image.pixel(199, 10)), LDBEdit::Grey());
    EXPECT_FALSE(editor->field()->isEnabled());
}

TEST_F(EditorTest, BorderBitFramesTheTrack) {
    Make(LDBEdit::borderBit);
    // The minimum puts the thumb at the left end, so column 150 shows the plain black track at the
    // end of the test.
    editor->SetValue(-36);
    const QImage image = Grab(*editor);
    EXPECT_EQ(QColor(image.pixel(100, 0)), QColor(Qt::black));  // top row
    EXPECT_EQ(QColor(image.pixel(0, 10)), QColor(Qt::black));   // left column
    EXPECT_EQ(QColor(image.pixel(100, 19)), QColor(Qt::white)); // bottom row
    EXPECT_EQ(QColor(image.pixel(199, 10)), QColor(Qt::white)); // right column
    // The frame takes one pixel on each side, which leaves 18 of the 20 rows and two columns fewer
    // for the field and the track together.
    EXPECT_EQ(editor->TrackRect(),
              QRect(editor->fieldWidth() + 1, 1, 200 - editor->fieldWidth() - 2, 18));
    EXPECT_EQ(editor->field()->geometry(), QRect(1, 1, editor->fieldWidth(), 18));
    EXPECT_EQ(QColor(image.pixel(150, 10)), QColor(Qt::black));
}

TEST_F(EditorTest, TypingSetsTheValueAndTellsTheParent) {
    struct Case {
        const char* text;
        int value;
    };
    Make();
    // Characters that are not part of a number are skipped, so "x1y2" is 12 and "-2a1" is -21.
    // "--dB" gives the minimum, here -36, and "99" is cut to the maximum of 12.
    const Case cases[] = {{"-5dB", -5}, {"--dB", -36}, {"x1y2", 12}, {"-2a1", -21}, {"99", 12}};
    for (const Case& c : cases) {
        QSignalSpy changed(editor.get(), &LDBEdit::changed);
        editor->field()->clear();
        // Emptying the field queues a notification of its own, so it is delivered and dropped
        // before the keys are counted.
        QApplication::processEvents();
        changed.clear();
        QTest::keyClicks(editor->field(), c.text);
        EXPECT_EQ(editor->value(), c.value) << c.text;
        EXPECT_EQ(changed.count(), 0) << "the notification is posted, not sent";
        QApplication::processEvents();
        // One notification for each key, whether or not the key changed the value.
        EXPECT_EQ(changed.count(), int(strlen(c.text))) << c.text;
    }
}

// The minimum is lowered to -127 so that the value written as "--dB" lies within the range and
// survives being read back. The two notifications match the two UpdateText calls, so SetValue
// sends none itself.
TEST_F(EditorTest, UpdateTextWritesTheValueAndRunsTheTypingPathOnce) {
    Make(0, -127, 12);
    editor->SetValue(-127);
    QSignalSpy changed(editor.get(), &LDBEdit::changed);
    editor->UpdateText();
    EXPECT_EQ(editor->field()->text(), "--dB");
    EXPECT_EQ(editor->value(), -127);
    editor->SetValue(-21);
    editor->UpdateText();
    EXPECT_EQ(editor->field()->text(), "-21dB");
    QApplication::processEvents();
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(EditorTest, MousePathFollowsThePointerWhileTheButtonIsHeld) {
    Make();
    editor->SetValue(-30);
    const int fw = editor->fieldWidth();
    const int span = 200 - fw;
    // The expected value, with the same integer division: halfway along an even span it is -36 +
    // 24 = -12.
    auto valueAt = [&](int x) { return -36 + (x - fw) * 48 / span; };
    // In the text field: the value stays.
    QTest::mouseClick(editor->field(), Qt::LeftButton, {}, QPoint(5, 10));
    EXPECT_EQ(editor->value(), -30);
    QSignalSpy changed(editor.get(), &LDBEdit::changed);
    QTest::mousePress(editor.get(), Qt::LeftButton, {}, QPoint(fw + span / 2, 10));
    EXPECT_EQ(editor->value(), valueAt(fw + span / 2));
    EXPECT_EQ(editor->field()->text(), QString("%1dB").arg(editor->value()));
    EXPECT_TRUE(editor->field()->hasFocus() || !editor->isActiveWindow());
    QTest::mouseMove(editor.get(), QPoint(fw + span / 4, 10));
    EXPECT_EQ(editor->value(), valueAt(fw + span / 4));
    QTest::mouseMove(editor.get(), QPoint(500, 10)); // beyond the right edge
    EXPECT_EQ(editor->value(), 12);
    QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, QPoint(500, 10));
    QTest::mouseMove(editor.get(), QPoint(fw + 1, 10));
    // The release ends the tracking, so a later move near the left end does not pull the value
    // down.
    EXPECT_EQ(editor->value(), 12) << "no capture after release";
    QApplication::processEvents();
    // The press and the two moves account for at least three notifications.
    EXPECT_GE(changed.count(), 3);
}

// The range has no width here, so scaling by it would divide by zero. Clicks at the left end,
// inside and at the last column all give -10, and its position is 0.
TEST_F(EditorTest, EqualMinimumAndMaximumGiveThatValueEverywhere) {
    Make(0, -10, -10);
    for (int x : {editor->fieldWidth(), 120, 199}) {
        QTest::mouseClick(editor.get(), Qt::LeftButton, {}, QPoint(x, 10));
        EXPECT_EQ(editor->value(), -10) << x;
    }
    EXPECT_EQ(editor->PositionOf(-10), 0);
}

// Focus given to the editor is passed on to its text field, with the text selected so that typing
// replaces it. The five characters of "-21dB" are all covered.
TEST_F(EditorTest, FieldTakesTheFocusWithItsFirstCharactersSelected) {
    Make();
    editor->SetValue(-21);
    editor->UpdateText();
    editor->activateWindow();
    editor->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), editor->field());
    EXPECT_EQ(editor->field()->selectedText(), "-21dB");
}

} // namespace
