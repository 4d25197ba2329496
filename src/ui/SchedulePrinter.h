// Printing the schedules: the listing's heading, then one block per file ("[name]" and the
// file's schedule rows as the schedule list shows them), paged for a printer. The same layout
// goes to the printer the operator picks or to a PDF file.
#pragma once

#include <QPageSize>

#include <string>
#include <vector>

class AudioCollection;
class QPrinter;
class QWidget;

namespace ui {

// The Print Schedules command: the print dialog over owner, then every file's block on the
// chosen printer. False when the operator cancelled. Afterwards the collection has its last file
// selected; the window refreshes its lists from it.
bool PrintSchedules(QWidget* owner, AudioCollection& collection);

// Draws the heading and the blocks on a printer that is set up but not yet begun. Blocks go
// whole to a page; one that does not fit the rest of a page starts the next, and one taller
// than a page goes on over the pages that follow, a row at a time. The pages, or 0 when the
// printer could not be begun.
int PrintScheduleListing(QPrinter& printer, const std::string& heading,
                         const std::vector<std::string>& blocks);

// Writes what Print Schedules prints into a PDF file on paper of the given size, without a
// dialog. False with a reason when the file cannot be written.
bool WriteSchedulesPdf(const std::string& path, AudioCollection& collection, const QPageSize& paper,
                       std::string& error);

// The paper a Linux system prints on by default: $PAPERSIZE, else /etc/papersize, else A4.
QPageSize DefaultPaperSize();

} // namespace ui
