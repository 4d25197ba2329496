// The "Station Journal" window: the journal's latest events, newest last, with a filter by kind
// and by file name. It reads the journal file, so it shows what the station wrote whatever the
// window knew of it, and follows it while open.
#pragma once

#include <QWidget>

#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;
class QTreeWidget;

namespace ui {

class JournalWindow : public QWidget {
public:
    static constexpr int kShownLines = 5000;

    explicit JournalWindow(std::string journalPath, QWidget* parent = nullptr);

    // Reads the journal again (kept kinds and filters stay) and shows the rows that pass.
    void Reload();
    // "" for every kind; a file filter matches names containing it, ignoring letter case.
    void SetFilter(const QString& kind, const QString& file);
    int shownRows() const;
    QTreeWidget* rows() const { return rows_; }

private:
    void Fill();

    std::string path_;
    QComboBox* kind_;
    QLineEdit* file_;
    QTreeWidget* rows_;
    QLabel* count_;
    QTimer* follow_;
    qint64 lastSize_ = -1;
    qint64 lastModified_ = -1;
};

} // namespace ui
