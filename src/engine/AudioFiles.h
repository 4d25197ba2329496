// Names and paths of the audio file pairs, and the small file queries the engine relies on.
// A file N is the pair schedules folder + N + ".ksf" and recordings folder + N + ".wav"; it
// belongs to the collection exactly while its schedule file exists.
#pragma once

#include <string>
#include <string_view>

constexpr size_t kMaxFileNameLength = 47;
constexpr const char* kNewFileName = "Untitled File";

// Names are compared ignoring letter case (ASCII), as the station always has.
bool SameFileName(std::string_view a, std::string_view b);
// Sort order of the lists: ignoring case first, then exactly, so the order is total.
bool FileNameLess(std::string_view a, std::string_view b);
// Below, at or above 0 as a comes before b ignoring case, is the same name, or comes after:
// SameFileName and the first step of FileNameLess in one pass.
int CompareFileNames(std::string_view a, std::string_view b);
// Whether a name may be entered for a new or renamed file: 1 ... 47 characters, no path
// separator or control character, not "." or "..". Names already on disk are used whole.
bool IsAcceptableFileName(std::string_view name);

// Appends "/" unless the path is empty or already ends in "/" or "\", then the name.
std::string AppendPath(std::string_view path, std::string_view name);
std::string ScheduleFilePath(std::string_view schedulesFolder, std::string_view name);
std::string WaveFilePath(std::string_view recordingsFolder, std::string_view name);
std::string TempWaveFilePath(std::string_view recordingsFolder, std::string_view name);

// A name of a schedule file: something before ".ksf" in any letter case, as files copied from
// another system spell it.
bool HasScheduleExtension(std::string_view file);

// The path names an existing regular file (no access rights needed).
bool FileExists(const std::string& path);
// What stands at a path, looked at without following a link there: a recording is only ever
// written to, or moved over, nothing or a regular file.
enum class PathKind { Absent, RegularFile, Other };
PathKind PathKindOf(const std::string& path);
// The file exists and something holds it against a writer: a lock on it (the station's wave
// writers hold one), or any process with it open for writing. False for a missing file.
bool FileInUse(const std::string& path);

// While one lives, FileInUse on this thread walks the processes' descriptors once, at its first
// need, and answers the later queries from that walk (a burst of record starts in one scheduler
// step); a descriptor whose path matches is still checked as it is then. Nested ones share the
// outer one's walk.
class FileUseScan {
public:
    FileUseScan();
    ~FileUseScan();
    FileUseScan(const FileUseScan&) = delete;
    FileUseScan& operator=(const FileUseScan&) = delete;

private:
    bool outer_;
};
