#include "engine/AudioCollection.h"

#include "platform/clock/Clock.h"
#include "platform/profile/Profile.h"

#include "config/LDatFile.h"
#include "engine/AudioFiles.h"
#include "engine/Journal.h"
#include "engine/ScheduleFile.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kScheduleExtension = ".ksf";

// The schedule files of the folder, in the order the folder gives them: the extension in any
// letter case, as files copied from another system spell it.
std::vector<std::string> ScheduleFileNames(const std::string& folder) {
    std::vector<std::string> files;
    // An empty folder means the current one, which agrees with AppendPath: it adds no "/" to an
    // empty path.
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return files;
    while (const dirent* e = readdir(dir)) {
        const std::string_view file(e->d_name);
        if (!HasScheduleExtension(file)) continue;
        if (e->d_type != DT_REG) {
            struct stat st {};
            // Some file systems give no type, and a link's target may still be a regular file;
            // stat, which follows links, settles both. A folder named like a schedule file is
            // passed over.
            if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
            if (stat(AppendPath(folder, file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        }
        files.emplace_back(file);
    }
    closedir(dir);
    return files;
}

// Cuts by length alone, so the name must have passed HasScheduleExtension: "News.ksf" and
// "News.KSF" both give "News".
std::string_view BaseName(std::string_view file) {
    return file.substr(0, file.size() - kScheduleExtension.size());
}

} // namespace

AudioCollection::AudioCollection(std::string schedulesFolder, std::string recordingsFolder)
    : schedulesFolder_(std::move(schedulesFolder)), recordingsFolder_(std::move(recordingsFolder)) {
}

// With "News.KSF" on disk, spelled_ maps "News" to that file name. A name not found there, even
// one the collection does not hold, gets the usual ".ksf" path.
std::string AudioCollection::ScheduleFile(std::string_view name) const {
    if (!spelled_.empty()) {
        const auto it = spelled_.find(std::string(name));
        if (it != spelled_.end()) return AppendPath(schedulesFolder_, it->second);
    }
    return ScheduleFilePath(schedulesFolder_, name);
}

std::vector<std::string> AudioCollection::TakeScheduleFiles() {
    std::vector<std::string> found = ScheduleFileNames(schedulesFolder_);
    // Of names that differ only in letter case one is taken: the station's own spelling of
    // the extension first, then the first in the list's order. The sort compares each name's
    // base in lower case, made once (the order CompareFileNames gives), not letter by letter.
    struct Sorted {
        std::string folded;
        bool own;
        uint32_t index;
    };
    std::vector<Sorted> order(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        Sorted& e = order[i];
        e.folded = BaseName(found[i]);
        for (char& c : e.folded)
            c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        e.own = found[i].ends_with(kScheduleExtension);
        e.index = uint32_t(i);
    }
    // For example "news.KSF", "News.ksf" and "NEWS.ksf" all fold to "news". The two with the
    // station's own extension come first, and of these "NEWS.ksf" is lower byte by byte, so it is
    // the one taken.
    std::sort(order.begin(), order.end(), [&](const Sorted& a, const Sorted& b) {
        if (const int c = a.folded.compare(b.folded); c != 0) return c < 0;
        if (a.own != b.own) return a.own;
        return found[a.index] < found[b.index];
    });
    {
        // The names are moved only after the sort, because its comparison still reads them in
        // found through index.
        std::vector<std::string> sorted;
        sorted.reserve(found.size());
        for (const Sorted& e : order)
            sorted.push_back(std::move(found[e.index]));
        found.swap(sorted);
    }
    // Refilled in the loop below, where each taken name gets its entry before a later duplicate's
    // message asks ScheduleFile for its path.
    spelled_.clear();
    std::vector<std::string> names;
    names.reserve(found.size());
    std::set<std::string> leftOut;
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string_view name = BaseName(found[i]);
        // The sort put names that differ only in case side by side, so comparing with the last one
        // taken is enough.
        if (!names.empty() && SameFileName(names.back(), name)) {
            leftOut.insert(found[i]);
            if (!leftOut_.contains(found[i])) {
                const std::string why = AppendPath(schedulesFolder_, found[i]) +
                                        " left out: its name differs from " +
                                        ScheduleFile(names.back()) + " only in letter case";
                TheJournal().Tell({"schedule-skipped", std::string(name), kNoJournalNumber,
                                   kNoJournalNumber, why},
                                  why);
            }
            continue;
        }
        names.emplace_back(name);
        if (!found[i].ends_with(kScheduleExtension)) spelled_.emplace(names.back(), found[i]);
    }
    // Holds this scan's files only: one that stops being a duplicate and later becomes one again
    // is told again.
    leftOut_ = std::move(leftOut);
    return names;
}

std::string AudioCollection::WaveFile(std::string_view name) const {
    return WaveFilePath(recordingsFolder_, name);
}

std::string AudioCollection::TempWaveFile(std::string_view name) const {
    return TempWaveFilePath(recordingsFolder_, name);
}

void AudioCollection::RefreshFiles(DueItemTable& table, std::string_view select, int selectItem) {
    // Once for the scan: a time zone conversion each file cost more than its items.
    const LDateTime now = platform::LocalNow();
    const LDateTime since = LoadedSince(table, now);
    // The entries of the files unchanged since the last scan are taken over, when the table
    // is as that scan left it and no item it left out as past could be due again.
    const bool takeOver =
        tableMark_ != 0 && table.loadMark() == tableMark_ && since >= scannedSince_;
    const DueItemTable before = takeOver ? table.TakeEntries() : DueItemTable();
    const std::vector<std::string> filesBefore = takeOver ? std::move(files_) : decltype(files_)();
    const std::vector<ScannedFile> scannedBefore =
        takeOver ? std::move(scanned_) : decltype(scanned_)();
    files_.clear();
    scanned_.clear();
    table.Clear();
    itemsLeftOut_ = {};
    filesRead_ = 0;
    std::map<std::string, std::string> problems;
    // Each file is found from the folder, open: a walk of the folder's path for each file cost
    // as much as the look at the file itself. Only where a path is the folder, '/', the name.
    const std::string prefix = AppendPath(schedulesFolder_, "");
    struct Folder {
        int fd;
        ~Folder() {
            if (fd >= 0) close(fd);
        }
    } const opened{
        prefix.empty() || prefix.back() == '/'
            ? open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
            : -1};
    const int folder = opened.fd;
    // Both lists are in the list's order: the file of the same name, if the last scan had one,
    // is found by a walk along the old list, with where its entries begin.
    size_t old = 0, oldEntry = 0;
    std::vector<std::string> names = TakeScheduleFiles();
    scanned_.reserve(names.size());
    for (std::string& name : names) {
        const ScannedFile* was = nullptr;
        size_t wasEntry = 0;
        for (; old < filesBefore.size() && CompareFileNames(filesBefore[old], name) < 0; ++old)
            oldEntry += scannedBefore[old].entries;
        if (old < filesBefore.size() && filesBefore[old] == name) {
            was = &scannedBefore[old];
            wasEntry = oldEntry;
            oldEntry += was->entries;
            ++old;
        }
        const LDatFile file(ScheduleFile(name));
        const platform::ProfileAt at{folder, file.path().c_str() + prefix.size()};
        const platform::ProfileAt* const where = folder >= 0 ? &at : nullptr;
        ScannedFile scanned;
        if (was && wasEntry + was->entries <= size_t(before.count()) &&
            platform::ProfileUnchanged(file.path(), was->stamp, where)) {
            // The same text: the same items, less those that have passed since.
            scanned = *was;
            scanned.entries = 0;
            for (size_t i = wasEntry; i < wasEntry + was->entries; ++i) {
                const DueItem item = before[int(i)];
                if (IsPastAt(item, since)) {
                    ++scanned.past;
                } else {
                    table.Append(item);
                    ++scanned.entries;
                }
            }
            itemsLeftOut_.past += scanned.past;
            itemsLeftOut_.never += scanned.never;
            itemsLeftOut_.unknownType += scanned.unknownType;
        } else {
            // One check of the file against the disk for all its keys.
            const platform::ProfileReadGroup scan;
            const DueItemsLeftOut leftBefore = itemsLeftOut_;
            const int entriesBefore = table.count();
            LoadDueItems(table, file.path(), name, &itemsLeftOut_, &now, where, &scanned.stamp);
            ++filesRead_;
            scanned.past = uint16_t(itemsLeftOut_.past - leftBefore.past);
            scanned.never = uint16_t(itemsLeftOut_.never - leftBefore.never);
            scanned.unknownType = uint16_t(itemsLeftOut_.unknownType - leftBefore.unknownType);
            scanned.entries = uint16_t(table.count() - entriesBefore);
            // A file that is there but could not be read (too large to afford, say) has no
            // items, and no stamp: it is read again at every scan.
            std::string problem = platform::ProfileReadProblem(file.path());
            if (!problem.empty()) {
                const auto said = problems_.find(name);
                if (said == problems_.end() || said->second != problem)
                    TheJournal().Tell({"schedule-skipped", name, kNoJournalNumber, kNoJournalNumber,
                                       "its schedule is left out: " + problem},
                                      file.path() + ": its schedule is left out: " + problem);
                problems.emplace(name, std::move(problem));
            }
        }
        scanned_.push_back(scanned);
        files_.push_back(std::move(name));
    }
    problems_ = std::move(problems);
    // Taken in the list's order already.

    fileSelected_.assign(files_.size(), false);
    if (!files_.empty()) {
        size_t row = 0;
        if (!select.empty()) {
            const auto it = std::find(files_.begin(), files_.end(), select);
            if (it != files_.end()) row = size_t(it - files_.begin());
        }
        fileSelected_[row] = true;
    }
    RefreshSchedule(selectItem);
    table.FinishLoading();
    tableMark_ = table.Mark();
    scannedSince_ = since;
}

void AudioCollection::RefreshSchedule(int selectItem) {
    rows_.clear();
    rowsOf_ = FirstSelectedFile();
    rowsSelect_ = selectItem;
    rowsRead_ = rowsOf_ < 0;
}

const std::vector<ScheduleRow>& AudioCollection::scheduleRows() const {
    if (!rowsRead_) {
        rows_ = ScheduleRowsOf(size_t(rowsOf_), rowsSelect_);
        rowsRead_ = true;
    }
    return rows_;
}

// Each row carries its item number because its position does not tell it: items with empty text
// are skipped and the rows are then sorted by text. If item 1 of items 0 to 2 is empty, the rows
// hold items 0 and 2.
std::vector<ScheduleRow> AudioCollection::ScheduleRowsOf(size_t row, int selectItem) const {
    std::vector<ScheduleRow> rows;
    if (row >= files_.size()) return rows;
    const platform::ProfileReadGroup scan;
    const LDatFile file(ScheduleFile(files_[row]));
    std::string text;
    for (int n = 0; n < kMaxScheduleItems; ++n) {
        if (!DescribeItem(file.path(), n, text)) break;
        if (text.empty()) continue;
        rows.push_back(ScheduleRow{text, n, n == selectItem});
    }
    // Stable, so items with identical text stay in the order of their numbers.
    std::stable_sort(rows.begin(), rows.end(), [](const ScheduleRow& a, const ScheduleRow& b) {
        return FileNameLess(a.text, b.text);
    });
    return rows;
}

std::string AudioCollection::SelectedScheduleFile() const {
    const int row = FirstSelectedFile();
    return row < 0 ? std::string() : ScheduleFile(files_[size_t(row)]);
}

void AudioCollection::DeleteAudioFile(const std::string& name, FileChannels& channels) const {
    // Comes before the deletes: in Engine a recording that stops may still move its side file to
    // the wave file's path, which would bring back a file already deleted.
    channels.StopFileChannels(name);
    std::remove(ScheduleFile(name).c_str());
    std::remove(WaveFile(name).c_str());
}

bool AudioCollection::IsFileSelected(int row) const {
    return row >= 0 && size_t(row) < fileSelected_.size() && fileSelected_[size_t(row)];
}

void AudioCollection::SetFileSelected(int row, bool selected) {
    if (row >= 0 && size_t(row) < fileSelected_.size()) fileSelected_[size_t(row)] = selected;
}

// Several rows may be selected at once; the lowest one decides whose schedule is shown.
int AudioCollection::FirstSelectedFile() const {
    for (size_t i = 0; i < fileSelected_.size(); ++i)
        if (fileSelected_[i]) return int(i);
    return -1;
}

// At most one row can match, as TakeScheduleFiles keeps one name of those that differ only in
// case.
int AudioCollection::FindFileIgnoringCase(std::string_view name) const {
    for (size_t i = 0; i < files_.size(); ++i)
        if (SameFileName(files_[i], name)) return int(i);
    return -1;
}

void AudioCollection::SetScheduleRowSelected(int row, bool selected) {
    scheduleRows();
    if (row >= 0 && size_t(row) < rows_.size()) rows_[size_t(row)].selected = selected;
}
