#include "ui/SchedulePrinter.h"

#include "engine/ScheduleListing.h"

#include <QFile>
#include <QFontMetrics>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QStringList>

#include <cmath>

namespace ui {

namespace {

const char kDocumentName[] = "Kelvora Print Schedules";

// Arial where it is installed, else a sans with the same metrics.
QFont ListingFont(const QPrinter& printer, int points, bool bold) {
    QFont font;
    font.setFamilies({"Arial", "Liberation Sans", "Arimo", "Helvetica", "sans-serif"});
    font.setStyleHint(QFont::SansSerif);
    // A point size as the printer's pixels: points x pixels per inch / 72, rounded.
    font.setPixelSize(std::max(1, int(std::lround(points * printer.logicalDpiY() / 72.0))));
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

// The text's lines; the last line end closes the last line and adds none.
QStringList Lines(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.remove('\r');
    if (s.endsWith('\n')) s.chop(1);
    return s.split('\n');
}

constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

class ListingPage {
public:
    ListingPage(QPrinter& printer, QPainter& painter)
        : printer_(printer), painter_(painter), heading_(ListingFont(printer, 12, true)),
          block_(ListingFont(printer, 10, false)) {
        StartArea();
    }

    int pages() const { return page_; }

    void Heading(const QString& text) {
        painter_.setFont(heading_);
        top_ += Draw(text);
        painter_.setFont(block_);
    }

    void Block(const QStringList& lines) {
        const int height = Measure(lines.join('\n'));
        if (top_ + height >= area_.bottom()) NewPage();
        if (top_ + height < area_.bottom()) {
            top_ += Draw(lines.join('\n'));
            return;
        }
        // Taller than a page: row by row, each new page under its heading.
        for (const QString& line : lines) {
            const int h = Measure(line);
            if (top_ + h >= area_.bottom() && top_ > firstTop_) NewPage();
            top_ += Draw(line);
        }
    }

private:
    // The page's printable area less the margins: a twentieth of the width on the left, a
    // thirtieth of what remains on the right, a twentieth of the height on top, none below.
    void StartArea() {
        QRect r(0, 0, printer_.width(), printer_.height());
        r.setLeft(r.left() + r.width() / 20);
        r.setRight(r.right() - r.width() / 30);
        r.setTop(r.top() + r.height() / 20);
        area_ = r;
        top_ = r.top();
    }

    void NewPage() {
        printer_.newPage();
        ++page_;
        StartArea();
        Heading(QStringLiteral("KELVORA SCHEDULES (page %1)").arg(page_));
        firstTop_ = top_;
    }

    QRect From() const { return QRect(area_.left(), top_, area_.width(), area_.bottom() - top_); }

    int Measure(const QString& text) const {
        // An empty line is as tall as a line of text.
        const QString shown = text.isEmpty() ? QStringLiteral(" ") : text;
        return painter_
            .boundingRect(QRect(area_.left(), 0, area_.width(), 1 << 24), kTextFlags, shown)
            .height();
    }

    int Draw(const QString& text) {
        const int height = Measure(text);
        if (!text.isEmpty()) painter_.drawText(From(), kTextFlags, text);
        return height;
    }

    QPrinter& printer_;
    QPainter& painter_;
    QFont heading_, block_;
    QRect area_;
    int top_ = 0;
    int firstTop_ = 0; // where the blocks of this page begin
    int page_ = 1;
};

} // namespace

int PrintScheduleListing(QPrinter& printer, const std::string& heading,
                         const std::vector<std::string>& blocks) {
    printer.setDocName(kDocumentName);
    QPainter painter;
    if (!painter.begin(&printer)) return 0;
    ListingPage page(printer, painter);
    page.Heading(Lines(heading).join('\n'));
    for (const std::string& block : blocks)
        page.Block(Lines(block));
    painter.end();
    return page.pages();
}

bool PrintSchedules(QWidget* owner, AudioCollection& collection) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(kDocumentName);
    QPrintDialog dialog(&printer, owner);
    dialog.setOptions(QAbstractPrintDialog::PrintToFile | QAbstractPrintDialog::PrintShowPageSize |
                      QAbstractPrintDialog::PrintCollateCopies);
    if (dialog.exec() != QDialog::Accepted) return false;
    PrintScheduleListing(printer, ScheduleListingHeading(), ScheduleListingBlocks(collection));
    return true;
}

bool WriteSchedulesPdf(const std::string& path, AudioCollection& collection, const QPageSize& paper,
                       std::string& error) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(path));
    printer.setCreator("Kelvora");
    // A printer's usual unprintable edge, so that the file prints as the station's print does.
    printer.setPageLayout(QPageLayout(paper, QPageLayout::Portrait,
                                      QMarginsF(6.35, 6.35, 6.35, 6.35), QPageLayout::Millimeter));
    if (PrintScheduleListing(printer, ScheduleListingHeading(),
                             ScheduleListingBlocks(collection)) == 0) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

QPageSize DefaultPaperSize() {
    QString name = qEnvironmentVariable("PAPERSIZE").trimmed();
    if (name.isEmpty()) {
        QFile file("/etc/papersize");
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QByteArray t = line.trimmed();
                if (!t.isEmpty() && !t.startsWith('#')) {
                    name = QString::fromLatin1(t);
                    break;
                }
            }
        }
    }
    name = name.toLower();
    if (name == "letter") return QPageSize(QPageSize::Letter);
    if (name == "legal") return QPageSize(QPageSize::Legal);
    if (name == "a3") return QPageSize(QPageSize::A3);
    if (name == "a5") return QPageSize(QPageSize::A5);
    return QPageSize(QPageSize::A4);
}

} // namespace ui
