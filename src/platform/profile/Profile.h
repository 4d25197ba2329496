// INI-style profile files with the semantics the station relies on: case-insensitive section
// and key names, trimmed values without enclosing quotes, cut to 258 characters; a missing key
// gives the caller's default, an empty value gives empty text; writing replaces in place or
// appends; nothing is ever deleted. Thread-safe per file. Writes may be cached until
// FlushProfile, after which the file is complete on disk (written beside, synced, renamed).
// Parsed copies are kept for a few recently read files only; parsing costs a small multiple
// of a file's bytes, and a file too large to afford reads as empty.
#pragma once

#include "platform/files/FileStamp.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

constexpr size_t kProfileValueMax = 258;

std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultText);
// The key's text as GetProfileString gives it; false (value untouched) when the key is missing.
bool FindProfileString(const std::string& path, std::string_view section, std::string_view key,
                       std::string& value);
// Calls visit(key, value) for each key of the section that reads reach (the first of each name,
// in file order), the name trimmed as written and the value as GetProfileString gives it; one
// check of the file and one look-up of the section for all its keys. Names are to be compared
// without regard to case. The texts live only for the call, which holds the file's lock: visit
// must not read or write profiles. False when the section is missing.
using ProfileKeyVisit = void (*)(void* context, std::string_view key, std::string_view value);
bool VisitProfileSection(const std::string& path, std::string_view section, ProfileKeyVisit visit,
                         void* context);
template <class Visit>
bool VisitProfileSection(const std::string& path, std::string_view section, Visit&& visit) {
    using V = std::remove_reference_t<Visit>;
    return VisitProfileSection(
        path, section,
        [](void* context, std::string_view key, std::string_view value) {
            (*static_cast<V*>(context))(key, value);
        },
        const_cast<void*>(static_cast<const void*>(&visit)));
}
// The whole file in one call: Section(name) for each section that reads reach (the first of each
// name, in file order), then, when it returns true, Key(key, value) for its keys as
// VisitProfileSection gives them; End() after the last one, always (a missing or unreadable file
// has no sections). The texts stay valid until End() returns, and the file's lock is held
// throughout: the visitor must not read or write profiles. One check of the file against the
// disk; false when the file is missing.
class ProfileVisitor {
public:
    virtual bool Section(std::string_view name) = 0;
    virtual void Key(std::string_view key, std::string_view value) = 0;
    virtual void End() = 0;

protected:
    ~ProfileVisitor() = default;
};
// A scan's way to a file: its folder, open, and its name in it, so that each file of the scan
// is reached without a walk along its path's folders. The path stays the file's name for all
// else (the parsed copy kept, writes).
struct ProfileAt {
    int folder;
    const char* name;
};
// What a visit saw of a file (FileStamp), so that a later look can tell by one stat that the
// file is as it was. The file clock ticks a few milliseconds at a time, so a file written again
// within a tick of its last change keeps its stamp: a visit that read the text that soon after a
// change (of either time) gives no stamp (not valid), and the next look reads the file again.
using ProfileStamp = FileStamp;
// In a read group, a file the profile cache holds no copy of is read for the visit alone, and
// no copy is kept. stamp, when given: the stamp of the text visited (none for a missing or
// unreadable file).
bool VisitProfile(const std::string& path, ProfileVisitor& visitor, const ProfileAt* at = nullptr,
                  ProfileStamp* stamp = nullptr);
// True when stamp is valid and the file has it still: its text is the one that stamp was given
// with. One stat; nothing is read.
bool ProfileUnchanged(const std::string& path, const ProfileStamp& stamp,
                      const ProfileAt* at = nullptr);
// False when the file cannot be written (the write is lost, as a profile write may be).
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);
bool FlushProfile(const std::string& path);
// Makes the file readable and writable by its owner only (0600), created empty when missing;
// every later write keeps that mode. For a file that holds a secret. False when it cannot.
bool MakeProfilePrivate(const std::string& path);
// Why the file, though it is there, read as empty at its last read (too large, too little
// memory, no access); empty when it was read or is missing. Ask within the read group.
std::string ProfileReadProblem(const std::string& path);

// While one lives on a thread, every file read on that thread is checked against the disk at
// its first read in the group only; later reads answer from the parsed copy. For scans that
// read many keys of many files in one go. Groups nest; the outermost one counts.
class ProfileReadGroup {
public:
    ProfileReadGroup();
    ~ProfileReadGroup();
    ProfileReadGroup(const ProfileReadGroup&) = delete;
    ProfileReadGroup& operator=(const ProfileReadGroup&) = delete;
};

} // namespace platform
