/*
 * Shows the tail of the journal file as a table and filters it in place. Reload reads and parses
 * the file, rebuilds the rows and the list of kinds, then calls Fill, which only hides or shows
 * rows and updates the count. A timer calls Reload when the file's size or time differs from what
 * the last read noted, while changing a filter calls Fill without reading the file again.
 */
#include "ui/JournalWindow.h"

#include "engine/Journal.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <set>

namespace ui {

namespace {

constexpr int kFollowMs = 2000;

QString Number(int n) {
    return n == kNoJournalNumber ? QString() : QString::number(n);
}

// Formats an empty event as a journal line and keeps its first 19 characters, so the column
// depends on the line starting with a time of that width.
QString StationTime(LDateTime t) {
    return QString::fromStdString(FormatJournalLine({}, t, t).substr(0, 19));
}

} // namespace

JournalWindow::JournalWindow(std::string journalPath, QWidget* parent)
    : QWidget(parent, Qt::Window), path_(std::move(journalPath)) {
    setWindowTitle("Station Journal");
    setAccessibleName("Station Journal");
    auto* layout = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    auto* kindLabel = new QLabel("&Kind:");
    kind_ = new QComboBox;
    kind_->setAccessibleName("Kind");
    kind_->addItem("All kinds", QString());
    kindLabel->setBuddy(kind_);
    auto* fileLabel = new QLabel("&File:");
    file_ = new QLineEdit;
    file_->setAccessibleName("File");
    file_->setPlaceholderText("any file");
    file_->setClearButtonEnabled(true);
    fileLabel->setBuddy(file_);
    auto* reload = new QPushButton("&Reload");
    reload->setAccessibleName("Reload");
    filters->addWidget(kindLabel);
    filters->addWidget(kind_, 1);
    filters->addWidget(fileLabel);
    filters->addWidget(file_, 2);
    filters->addWidget(reload);
    layout->addLayout(filters);

    rows_ = new QTreeWidget;
    rows_->setAccessibleName("Events");
    rows_->setRootIsDecorated(false);
    rows_->setUniformRowHeights(true);
    rows_->setAlternatingRowColors(true);
    rows_->setHeaderLabels({"Time", "Kind", "File", "Chan", "Dev", "Outcome"});
    rows_->header()->setStretchLastSection(true);
    layout->addWidget(rows_, 1);
    count_ = new QLabel;
    count_->setAccessibleName("Shown events");
    layout->addWidget(count_);
    resize(900, 480);

    connect(kind_, &QComboBox::currentIndexChanged, this, [this] { Fill(); });
    connect(file_, &QLineEdit::textChanged, this, [this] { Fill(); });
    connect(reload, &QPushButton::clicked, this, [this] { Reload(); });
    // Follows the file while open: a look at its size and time every two seconds costs nothing.
    follow_ = new QTimer(this);
    follow_->setInterval(kFollowMs);
    connect(follow_, &QTimer::timeout, this, [this] {
        // A new QFileInfo is made at each tick because the class caches what it has read.
        const QFileInfo info(QString::fromStdString(path_));
        if (info.size() != lastSize_ || info.lastModified().toMSecsSinceEpoch() != lastModified_)
            Reload();
    });
    follow_->start();
    Reload();
}

void JournalWindow::Reload() {
    const QFileInfo info(QString::fromStdString(path_));
    // Size and time are noted before the read. If the station appends during it, the next tick
    // sees a difference and reads again; noted afterwards, that line could go unseen until the
    // next change.
    lastSize_ = info.size();
    lastModified_ = info.lastModified().toMSecsSinceEpoch();
    rows_->setUpdatesEnabled(false);
    rows_->clear();
    std::set<QString> kinds;
    for (const std::string& text : ReadJournalTail(path_, kShownLines)) {
        const auto line = ParseJournalLine(text);
        // A line that does not parse gets no row, so the total in the count label can be lower
        // than the number of lines read.
        if (!line) continue;
        const JournalEvent& e = line->event;
        // The order must match the header labels, and Fill relies on kind being column 1 and file
        // column 2.
        auto* row = new QTreeWidgetItem({StationTime(line->station), QString::fromStdString(e.kind),
                                         QString::fromStdString(e.file), Number(e.channel),
                                         Number(e.device), QString::fromStdString(e.outcome)});
        rows_->addTopLevelItem(row);
        kinds.insert(QString::fromStdString(e.kind));
    }
    // The kinds the journal holds, keeping the one chosen.
    const QString chosen = kind_->currentData().toString();
    // Without the block, removing and adding entries would change the current index and run Fill
    // against a half-built list.
    kind_->blockSignals(true);
    // Entry 0, "All kinds", always stays; its empty data is what Fill takes as no filter.
    while (kind_->count() > 1)
        kind_->removeItem(1);
    for (const QString& k : kinds)
        kind_->addItem(k, k);
    const int at = kind_->findData(chosen);
    // If the chosen kind no longer occurs in the lines read, the filter falls back to "All kinds".
    kind_->setCurrentIndex(at < 0 ? 0 : at);
    kind_->blockSignals(false);
    // Time, kind, file and the two numbers as wide as they need; the outcome takes the rest.
    for (int column = 0; column < 5; ++column)
        rows_->resizeColumnToContents(column);
    rows_->setUpdatesEnabled(true);
    Fill();
    rows_->scrollToBottom();
}

// An unknown kind also selects "All kinds". Setting the fields may already have run Fill through
// their signals; the direct call covers the case where neither value changed.
void JournalWindow::SetFilter(const QString& kind, const QString& file) {
    const int at = kind_->findData(kind);
    kind_->setCurrentIndex(at < 0 ? 0 : at);
    file_->setText(file);
    Fill();
}

void JournalWindow::Fill() {
    const QString kind = kind_->currentData().toString();
    const QString file = file_->text().trimmed();
    int shown = 0;
    for (int i = 0; i < rows_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = rows_->topLevelItem(i);
        // The kind must match exactly, while the file filter matches any part of the name: "news"
        // passes "MorningNews". An empty filter passes every row.
        const bool pass = (kind.isEmpty() || row->text(1) == kind) &&
                          (file.isEmpty() || row->text(2).contains(file, Qt::CaseInsensitive));
        row->setHidden(!pass);
        shown += pass;
    }
    count_->setText(QString("%1 of %2 events").arg(shown).arg(rows_->topLevelItemCount()));
}

// Counts by each row's own hidden mark, so the result holds even while the window is not on
// screen.
int JournalWindow::shownRows() const {
    int shown = 0;
    for (int i = 0; i < rows_->topLevelItemCount(); ++i)
        shown += !rows_->topLevelItem(i)->isHidden();
    return shown;
}

} // namespace ui
