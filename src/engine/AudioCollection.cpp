#include "engine/AudioCollection.h"

#include "platform/profile/Profile.h"

#include "config/LDatFile.h"
#include "engine/AudioFiles.h"
#include "engine/ScheduleFile.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr std::string_view kScheduleExtension = ".ksf";

// The names of the folder's schedule files, in the order the folder gives them. Only the
// extension the station writes counts, so that every name found resolves back to its file.
std::vector<std::string> ScheduleNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) {
        const std::string_view file(e->d_name);
        if (file.size() <= kScheduleExtension.size() || !file.ends_with(kScheduleExtension))
            continue;
        if (e->d_type != DT_REG) {
            struct stat st {};
            if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
            if (stat(AppendPath(folder, file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        }
        names.emplace_back(file.substr(0, file.size() - kScheduleExtension.size()));
    }
    closedir(dir);
    return names;
}

} // namespace

AudioCollection::AudioCollection(std::string schedulesFolder, std::string recordingsFolder)
    : schedulesFolder_(std::move(schedulesFolder)), recordingsFolder_(std::move(recordingsFolder)) {
}

std::string AudioCollection::ScheduleFile(std::string_view name) const {
    return ScheduleFilePath(schedulesFolder_, name);
}

std::string AudioCollection::WaveFile(std::string_view name) const {
    return WaveFilePath(recordingsFolder_, name);
}

std::string AudioCollection::TempWaveFile(std::string_view name) const {
    return TempWaveFilePath(recordingsFolder_, name);
}

void AudioCollection::RefreshFiles(DueItemTable& table, std::string_view select, int selectItem) {
    files_.clear();
    table.Clear();
    for (std::string& name : ScheduleNames(schedulesFolder_)) {
        // One check of the file against the disk for all its keys; its parsed copy goes with
        // the group, so a scan holds one file in memory at a time.
        const platform::ProfileReadGroup scan;
        const LDatFile file(ScheduleFile(name));
        LoadDueItems(table, file.path(), name);
        files_.push_back(std::move(name));
    }
    std::sort(files_.begin(), files_.end(),
              [](const std::string& a, const std::string& b) { return FileNameLess(a, b); });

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
    table.MarkUnusedEmpty();
}

void AudioCollection::RefreshSchedule(int selectItem) {
    const platform::ProfileReadGroup scan;
    rows_.clear();
    const LDatFile file(SelectedScheduleFile());
    if (file.empty()) return;
    std::string text;
    for (int n = 0; n < kMaxScheduleItems; ++n) {
        if (!DescribeItem(file.path(), n, text)) break;
        if (text.empty()) continue;
        rows_.push_back(ScheduleRow{text, n, n == selectItem});
    }
    std::stable_sort(rows_.begin(), rows_.end(), [](const ScheduleRow& a, const ScheduleRow& b) {
        return FileNameLess(a.text, b.text);
    });
}

std::string AudioCollection::SelectedScheduleFile() const {
    const int row = FirstSelectedFile();
    return row < 0 ? std::string() : ScheduleFile(files_[size_t(row)]);
}

void AudioCollection::DeleteAudioFile(const std::string& name, FileChannels& channels) const {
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

int AudioCollection::FirstSelectedFile() const {
    for (size_t i = 0; i < fileSelected_.size(); ++i)
        if (fileSelected_[i]) return int(i);
    return -1;
}

int AudioCollection::FindFileIgnoringCase(std::string_view name) const {
    for (size_t i = 0; i < files_.size(); ++i)
        if (SameFileName(files_[i], name)) return int(i);
    return -1;
}

void AudioCollection::SetScheduleRowSelected(int row, bool selected) {
    if (row >= 0 && size_t(row) < rows_.size()) rows_[size_t(row)].selected = selected;
}
