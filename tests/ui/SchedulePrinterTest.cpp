// The printed schedules, written as PDF and read back as a reader would: the text of each page
// (pdftotext) and the page as a picture (pdftoppm).
#include "ui/SchedulePrinter.h"
#include "engine/AudioCollection.h"
#include "engine/Scheduler.h"

#include <QApplication>
#include <QImage>
#include <QPageSize>
#include <QPrintDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ui;

namespace {

std::string Command(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

// The time of day of a file's item i, as its row begins.
std::string TimeOf(int i) {
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:00", 10 + i / 60, i % 60);
    return time;
}

class PrintedSchedules : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvora-print-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directories(root_ + "/Schedules");
        std::filesystem::create_directories(root_ + "/Recordings");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A file with n Play Once items, one a minute from 10:00.
    void AddFile(const std::string& name, int items) const {
        std::ofstream out(root_ + "/Schedules/" + name + ".ksf");
        out << "[file]\n";
        for (int i = 0; i < items; ++i)
            out << "[sch" << i << "]\ntype=1\nchan=0\ndate=18/12/26-" << TimeOf(i) << "\n";
    }

    // The pages' lines, blank lines left out.
    std::vector<std::vector<std::string>> Print(const QPageSize& paper = QPageSize(QPageSize::A4)) {
        AudioCollection collection(root_ + "/Schedules/", root_ + "/Recordings/");
        DueItemTable table;
        collection.RefreshFiles(table, "", 0);
        pdf_ = root_ + "/print.pdf";
        std::string error;
        EXPECT_TRUE(WriteSchedulesPdf(pdf_, collection, paper, error)) << error;
        const std::string text = Command("pdftotext -enc UTF-8 '" + pdf_ + "' -");
        std::vector<std::vector<std::string>> pages;
        std::stringstream all(text);
        std::string page;
        while (std::getline(all, page, '\f')) {
            std::vector<std::string> lines;
            std::stringstream in(page);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) lines.push_back(line);
            pages.push_back(lines);
        }
        // The text ends with a page break.
        if (!pages.empty() && pages.back().empty()) pages.pop_back();
        return pages;
    }

    std::string root_;
    std::string pdf_;
};

TEST_F(PrintedSchedules, AnEmptyCollectionPrintsOnePageWithTheHeading) {
    const auto pages = Print();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], std::vector<std::string>{"Kelvora Schedules"});
    EXPECT_NE(Command("pdfinfo '" + pdf_ + "'").find("Kelvora Print Schedules"), std::string::npos);
}

TEST_F(PrintedSchedules, AFileWithoutItemsPrintsItsNameInBrackets) {
    AddFile("Rock & Roll", 0);
    const auto pages = Print();
    ASSERT_EQ(pages.size(), 1u);
    // The ampersand prints as it is.
    EXPECT_EQ(pages[0], (std::vector<std::string>{"Kelvora Schedules", "[Rock & Roll]"}));
}

// Whole blocks, in the files list's order, a new page under its numbered heading where the
// next block does not fit.
class PrintedOnPaper : public PrintedSchedules,
                       public ::testing::WithParamInterface<QPageSize::PageSizeId> {};

TEST_P(PrintedOnPaper, ThreePagesOfWholeBlocksInOrder) {
    const QPageSize paper(GetParam());
    // Enough for a little more than two pages on either paper.
    const int files = GetParam() == QPageSize::A4 ? 24 : 22;
    for (int f = 0; f < files; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "File%02d", f);
        AddFile(name, 4);
    }
    const auto pages = Print(paper);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].front(), "Kelvora Schedules");
    EXPECT_EQ(pages[1].front(), "KELVORA SCHEDULES (page 2)");
    EXPECT_EQ(pages[2].front(), "KELVORA SCHEDULES (page 3)");
    int next = 0;
    for (const auto& page : pages) {
        // Each page: the heading, then blocks of a name and its four rows.
        ASSERT_EQ((page.size() - 1) % 5, 0u) << page.size();
        ASSERT_GT(page.size(), 1u);
        for (size_t i = 1; i < page.size(); i += 5) {
            char name[20];
            std::snprintf(name, sizeof name, "[File%02d]", next++);
            EXPECT_EQ(page[i], name);
            for (int r = 0; r < 4; ++r)
                EXPECT_EQ(page[i + 1 + r].rfind(TimeOf(r) + " Play", 0), 0u) << page[i + 1 + r];
        }
    }
    EXPECT_EQ(next, files);
}

INSTANTIATE_TEST_SUITE_P(Paper, PrintedOnPaper, ::testing::Values(QPageSize::A4, QPageSize::Letter),
                         [](const ::testing::TestParamInfo<QPageSize::PageSizeId>& info) {
                             return info.param == QPageSize::A4 ? "A4" : "Letter";
                         });

// A block taller than a page starts a page of its own and goes on over the next ones, so no
// item of it is lost from the print.
TEST_F(PrintedSchedules, ABlockTallerThanAPageGoesOnOverTheNextPages) {
    AddFile("Big", 150);
    AddFile("Small", 1);
    const auto pages = Print();
    ASSERT_GE(pages.size(), 3u);
    EXPECT_EQ(pages[0], std::vector<std::string>{"Kelvora Schedules"});
    std::vector<std::string> body;
    for (size_t p = 1; p < pages.size(); ++p) {
        EXPECT_EQ(pages[p].front(), "KELVORA SCHEDULES (page " + std::to_string(p + 1) + ")");
        body.insert(body.end(), pages[p].begin() + 1, pages[p].end());
    }
    ASSERT_EQ(body.size(), 1u + 150 + 2);
    EXPECT_EQ(body[0], "[Big]");
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(body[1 + i].rfind(TimeOf(i) + " Play", 0), 0u) << body[1 + i];
    EXPECT_EQ(body[151], "[Small]");
}

// Cancel in the print dialog prints nothing and leaves the selection as it was; the dialog
// offers no selection and no page range.
TEST_F(PrintedSchedules, CancelInThePrintDialogChangesNothing) {
    AddFile("Alpha", 1);
    AddFile("Beta", 1);
    AudioCollection collection(root_ + "/Schedules/", root_ + "/Recordings/");
    DueItemTable table;
    collection.RefreshFiles(table, "Alpha", -1);
    bool rangeOffered = true, selectionOffered = true, seen = false;
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        seen = true;
        rangeOffered = dialog->testOption(QAbstractPrintDialog::PrintPageRange);
        selectionOffered = dialog->testOption(QAbstractPrintDialog::PrintSelection);
        dialog->reject();
    });
    cancel.start(5);
    EXPECT_FALSE(PrintSchedules(nullptr, collection));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(rangeOffered);
    EXPECT_FALSE(selectionOffered);
    EXPECT_EQ(collection.FirstSelectedFile(), 0);
    EXPECT_FALSE(collection.IsFileSelected(1));
}

// The page as a picture: ink starts at the left and top margins and stays off the right one.
TEST_F(PrintedSchedules, ThePageKeepsItsMargins) {
    AddFile("A file with a name long enough to reach across a good part of the page width", 3);
    Print();
    const std::string png = root_ + "/page";
    Command("pdftoppm -r 72 -png -f 1 -l 1 -singlefile '" + pdf_ + "' '" + png + "'");
    QImage page(QString::fromStdString(png + ".png"));
    ASSERT_FALSE(page.isNull());
    int left = page.width(), top = page.height(), right = -1;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (qGray(page.pixel(x, y)) < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
            }
    ASSERT_GE(right, 0) << "nothing printed";
    // A4 at 72 dpi: 595 x 842; the printable area starts 6.35 mm (18 px) in.
    const int areaW = 595 - 36, areaH = 842 - 36;
    EXPECT_GE(left, 18 + areaW / 20 - 1);
    EXPECT_LE(left, 18 + areaW / 20 + 4);
    EXPECT_GE(top, 18 + areaH / 20 - 1);
    EXPECT_LE(top, 18 + areaH / 20 + 12);
    EXPECT_LT(right, 595 - 18);
}

} // namespace
