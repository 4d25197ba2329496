// The audio file collection as the engine holds it: the files list (names sorted as a list
// box sorts them, with a selection) and the schedule rows of the first selected file. Views
// show this data; they never read the folders themselves.
#pragma once

#include "engine/Scheduler.h"
#include "platform/profile/Profile.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ScheduleRow {
    std::string text; // DescribeItem's text
    int item = -1;    // the item's section number
    bool selected = false;
};

// Stops every channel working on a file (the channels implement it).
class FileChannels {
public:
    virtual ~FileChannels() = default;
    virtual void StopFileChannels(const std::string& name) = 0;
};

class AudioCollection {
public:
    AudioCollection(std::string schedulesFolder, std::string recordingsFolder);

    const std::string& schedulesFolder() const { return schedulesFolder_; }
    const std::string& recordingsFolder() const { return recordingsFolder_; }
    std::string ScheduleFile(std::string_view name) const;
    std::string WaveFile(std::string_view name) const;
    std::string TempWaveFile(std::string_view name) const;

    // Rebuilds the files list and the due-item table from the schedules folder, selects the
    // row whose name equals select exactly (row 0 when none does or select is empty) and
    // refills the schedule rows with item selectItem selected. The scheduler's timer is the
    // caller's: stopped before, armed for 980 ms after.
    void RefreshFiles(DueItemTable& table, std::string_view select, int selectItem);
    // Refills the schedule rows from the first selected file; selectItem -1 selects none. The
    // file is read when the rows are first asked for (a headless station never asks).
    void RefreshSchedule(int selectItem);
    // The schedule rows of the file in that row, as RefreshSchedule would make them.
    std::vector<ScheduleRow> ScheduleRowsOf(size_t row, int selectItem) const;
    // The schedule file of the first selected row, empty when none is selected.
    std::string SelectedScheduleFile() const;
    // Stops the channels working on the name, then deletes its schedule and wave files.
    // Errors are ignored; the caller refreshes.
    void DeleteAudioFile(const std::string& name, FileChannels& channels) const;

    const std::vector<std::string>& files() const { return files_; }
    // What the last RefreshFiles left out of the due-item table, over all files.
    const DueItemsLeftOut& itemsLeftOut() const { return itemsLeftOut_; }
    // The schedule files the last RefreshFiles read (those unchanged since the scan before
    // are not read again).
    size_t filesRead() const { return filesRead_; }
    bool IsFileSelected(int row) const;
    void SetFileSelected(int row, bool selected);
    int FirstSelectedFile() const; // -1 when none
    // The row whose name equals the name ignoring case, -1 when none: the duplicate test.
    int FindFileIgnoringCase(std::string_view name) const;

    const std::vector<ScheduleRow>& scheduleRows() const;
    void SetScheduleRowSelected(int row, bool selected);

private:
    // The schedule files' names, one per name ignoring case, in the list's order; says on
    // stderr which files it leaves out for that.
    std::vector<std::string> TakeScheduleFiles();

    std::string schedulesFolder_;
    std::string recordingsFolder_;
    // Names whose schedule file spells its extension otherwise, with that file's name.
    std::map<std::string, std::string> spelled_;
    std::set<std::string> leftOut_;               // said already, not said again
    std::map<std::string, std::string> problems_; // unreadable files, said already
    std::vector<std::string> files_;
    // What the last scan took from each file of files_ (in its order): what the file was read
    // from, what of it was left out, and how many entries it gave the table (those follow the
    // entries of the files before it). A file with the same stamp at the next scan is not read
    // again: its entries are taken over from the table, once the table is found as the scan
    // left it (its mark) and the first second kept has not gone back.
    struct ScannedFile {
        platform::ProfileStamp stamp;
        uint16_t past = 0, never = 0, unknownType = 0;
        uint16_t entries = 0;
    };
    std::vector<ScannedFile> scanned_;
    uint64_t tableMark_ = 0;
    LDateTime scannedSince_ = 0;
    DueItemsLeftOut itemsLeftOut_;
    size_t filesRead_ = 0;
    std::vector<bool> fileSelected_;
    // The schedule rows, read from the file of row rowsOf_ at the first ask since the last
    // RefreshSchedule.
    mutable std::vector<ScheduleRow> rows_;
    mutable bool rowsRead_ = true;
    int rowsOf_ = -1, rowsSelect_ = -1;
};
