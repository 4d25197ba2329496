/*
 * Writes a small journal to a temporary folder, opens the window on it and counts the rows shown
 * under different filters. A line is then appended and must appear after a reload with the filter
 * still set. If KELVORA_UI_SHOTS names a folder, a picture of the window is saved there.
 */
#include "ui/JournalWindow.h"

#include "engine/Journal.h"

#include <QPixmap>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(JournalWindow, ListsTheJournalAndFiltersByKindAndFile) {
    char pattern[] = "/tmp/kelvora-journalwin-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
    const std::string folder = mkdtemp(pattern);
    const std::string path = folder + "/journal.log";
    {
        std::ofstream out(path);
        const LDateTime t = 1'797'000'000;
        out << FormatJournalLine({"play-started", "News", 0, 0, "rate=44100"}, t, t) << "\n"
            << "a line the station never wrote\n"
            << FormatJournalLine({"play-ended", "News", 0, 0, "end of file"}, t + 5, t + 5) << "\n"
            << FormatJournalLine({"record-ended", "Morning news", 1, 1, "duration reached"}, t + 9,
                                 t + 9)
            << "\n"
            << FormatJournalLine({"station-stopped", "", kNoJournalNumber, kNoJournalNumber, ""},
                                 t + 10, t + 10)
            << "\n";
    }
    ui::JournalWindow window(path);
    // Five lines were written, but the unreadable one gives no row.
    EXPECT_EQ(window.rows()->topLevelItemCount(), 4);
    EXPECT_EQ(window.rows()->topLevelItem(2)->text(2), "Morning news");
    EXPECT_EQ(window.rows()->topLevelItem(3)->text(3), ""); // no channel
    struct Case {
        const char* kind;
        const char* file;
        int shown;
    };
    // The file text matches any part of the name in any case: "news" finds two "News" lines and
    // "Morning news". Both filters must hold, so "play-started" with "Morning" shows none.
    const Case cases[] = {
        {"", "", 4},
        {"play-ended", "", 1},
        {"", "news", 3},
        {"record-ended", "NEWS", 1},
        {"play-started", "Morning", 0},
    };
    for (const Case& c : cases) {
        window.SetFilter(c.kind, c.file);
        EXPECT_EQ(window.shownRows(), c.shown) << c.kind << " / " << c.file;
    }
    // A line written meanwhile is there after a reload, and the filter holds.
    window.SetFilter("play-ended", "");
    // The temporary stream closes at the end of the statement, so the line is on disk before
    // Reload.
    std::ofstream(path, std::ios::app)
        << FormatJournalLine({"play-ended", "Jingle", 2, 2, "stopped"}, 1'797'000'100,
                             1'797'000'100)
        << "\n";
    window.Reload();
    EXPECT_EQ(window.shownRows(), 2);
    if (const char* shots = std::getenv("KELVORA_UI_SHOTS")) {
        window.SetFilter("", "");
        window.grab().save(QString(shots) + "/journal-window.png");
    }
    std::filesystem::remove_all(folder);
}

} // namespace
