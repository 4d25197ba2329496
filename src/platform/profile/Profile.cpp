#include "platform/profile/Profile.h"

#include "platform/files/FileWrite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// Every write goes to disk at once (a new file beside, synced, renamed over, folder synced), so
// neither a crash of the process nor a power cut can leave a half-written file, and a setting
// that is only flushed at exit is not lost by a crash months earlier. What is cached is the
// parsed copy of recently read files, so that reading many keys costs one stat each, not one
// parse each.

namespace platform {
namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Names are mostly asked for as they are written.
    if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool IsBlank(char c) {
    // ' ', and '\t', '\v', '\f', '\r' of the controls 9...13 (not the line feed, 10).
    return c == ' ' || (unsigned(uint8_t(c)) - 9u <= 4u && c != '\n');
}

// The text from b to e without the blanks at either end.
std::string_view TrimmedBetween(const char* b, const char* e) {
    while (b < e && IsBlank(*b))
        ++b;
    while (e > b && IsBlank(e[-1]))
        --e;
    return std::string_view(b, size_t(e - b));
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string Cut(std::string_view s) {
    return std::string(s.substr(0, kProfileValueMax));
}

// The parsed copy indexes only what reads and writes can reach: the first section of each name
// and, in it, the first key of each name. Names, values and line ends are found again in the
// text from a few 32-bit offsets (no profile file comes near 4 GiB; larger ones are not read),
// so the index stays a small multiple of the file's bytes whatever the file holds.
// A key is read by a walk over its section's records, or through a table for long sections:
// 12 bytes a key, so that a schedule file's records take less room than its text.
struct Key {
    uint32_t nameBegin = 0;
    uint32_t valueBegin = 0;  // the value as read: trimmed, unquoted
    uint16_t nameLength = 0;  // kLongName: measured again in the text
    uint16_t valueLength = 0; // cut to kProfileValueMax
};
constexpr uint16_t kLongName = 0xFFFF;

// A section with no more keys than this finds them by a walk over its records.
constexpr uint32_t kWalkedKeys = 16;

struct Section {
    uint32_t nameBegin = 0, nameLength = 0;
    uint32_t hash = 0;
    uint32_t firstKey = 0, keyEnd = 0; // its keys in keys_
    uint32_t lastKeyLine = 0;          // line after which a new key goes (the header at first)
};

// FNV-1a over the bytes with bit 5 set: letters of either case hash alike (so do a few other
// pairs, which the comparison tells apart).
uint32_t HashName(std::string_view s, uint32_t seed = 2166136261u) {
    uint32_t h = seed;
    for (char c : s)
        h = (h ^ (uint8_t(c) | 0x20u)) * 16777619u;
    return h;
}

uint32_t KeySeed(uint32_t section) {
    return (2166136261u ^ section) * 2654435761u;
}

// What names the version of a file a copy was read from (or written as).
using Identity = FileStamp;

// File time stamps come from a clock that ticks a few milliseconds at a time, so a file changed
// twice within one tick keeps its size and time stamps. A copy read that close to its last
// change (of its text, or of its time stamps: a program may set the modification time back
// after writing) is checked against the file's bytes on the next access.
int64_t RacyNs() {
    static const int64_t ns = [] {
        timespec res{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t(20'000'000);
        return 2 * (int64_t(res.tv_sec) * 1'000'000'000 + res.tv_nsec) + 2'000'000;
    }();
    return ns;
}

bool IsRacy(const Identity& id) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const auto near = [&](int64_t t) { return nowNs - t < RacyNs() && nowNs - t > -RacyNs(); };
    return near(id.mtimeNs) || near(id.ctimeNs);
}

// Where the file is reached for reading: by its path, or from its open folder by its name.
struct Where {
    int folder = AT_FDCWD;
    const char* name;
    explicit Where(const std::string& path) : name(path.c_str()) {}
    Where(const std::string& path, const ProfileAt* at)
        : folder(at ? at->folder : AT_FDCWD), name(at ? at->name : path.c_str()) {}
};

// Writes anywhere take turns: two copies of one file (a cached one and one a thread still
// holds) must not each write the file from what they read.
std::mutex& WriteMutex() {
    static auto* m = new std::mutex;
    return *m;
}

// What all parsed copies hold, for the cache's budget.
std::atomic<size_t> parsedBytes{0};

class ProfileFile {
public:
    std::mutex mutex;

    ProfileFile() = default;
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;
    ~ProfileFile() { parsedBytes.fetch_sub(bytes_, std::memory_order_relaxed); }

    // A copy that is not kept: read afresh at every use, its buffers kept for the next file,
    // not counted in the cache's budget.
    static ProfileFile& Scratch() {
        thread_local ProfileFile scratch(Scratch_{});
        return scratch;
    }

    // The scratch copy made of the file as it is now.
    void ReadAfresh(const Where& where) {
        exists_ = false;
        racy_ = false;
        Refresh(where);
    }

    // The scratch copy's memory is not held for the next file when it is far beyond a
    // schedule file's.
    void ReleaseIfLarge() {
        constexpr size_t kKeptBytes = size_t(1) << 20;
        if (raw_.capacity() + spare_.capacity() > kKeptBytes) Release();
    }

    // Drops the scratch copy's text and index, and the memory they took.
    void Release() {
        std::string().swap(raw_);
        std::string().swap(spare_);
        exists_ = false;
        ClearIndex(/*keep=*/false);
    }

    // Brings the parsed copy in line with the file on disk.
    void Refresh(const Where& where) {
        if (exists_) {
            struct stat st {};
            if (fstatat(where.folder, where.name, &st, 0) == 0 && S_ISREG(st.st_mode) && !racy_ &&
                FileStampOf(st) == identity_)
                return;
        }
        problem_ = "";
        // The scratch copy reads into the buffer its last file left behind.
        std::string local;
        std::string& text = scratch_ ? spare_ : local;
        Identity id;
        try {
            switch (ReadWhole(where, text, id)) {
            case ReadResult::Missing:
                if (exists_ || !raw_.empty()) SetText({});
                exists_ = false;
                unreadable_ = false;
                return;
            case ReadResult::Unreadable:
                Unreadable("it cannot be read");
                return;
            case ReadResult::Read:
                break;
            }
            if (!exists_ || text != raw_) SetText(text);
        } catch (const ProfileFile::TooLarge&) {
            Unreadable("it is larger than 64 MiB");
            return;
        } catch (const std::bad_alloc&) {
            // A file we cannot afford reads as empty and is never written over.
            std::string().swap(text);
            std::string().swap(spare_);
            Unreadable("there is not enough memory to read it");
            return;
        }
        exists_ = true;
        unreadable_ = false;
        identity_ = id;
        racy_ = IsRacy(id);
    }

    bool Find(std::string_view section, std::string_view key, std::string& value) const {
        // Readers ask for several keys of one section in a row.
        const Section* sec = lastSection_;
        if (!sec || !EqualNoCase(At(sec->nameBegin, sec->nameLength), section)) {
            sec = SectionNamed(section);
            if (!sec) return false;
            lastSection_ = sec;
        }
        const Key* k = KeyNamed(*sec, key);
        if (!k) return false;
        value.assign(raw_, k->valueBegin, k->valueLength);
        return true;
    }

    bool Visit(std::string_view section, ProfileKeyVisit visit, void* context) const {
        const Section* sec = SectionNamed(section);
        if (!sec) return false;
        lastSection_ = sec;
        for (uint32_t i = sec->firstKey; i < sec->keyEnd; ++i) {
            const Key& k = keys_[i];
            visit(context, NameOf(k), At(k.valueBegin, k.valueLength));
        }
        return true;
    }

    bool exists() const { return exists_; }

    // The stamp of the text the copy holds; none when the file is missing or unreadable, or
    // the text was read too soon after a change for a later change to show in the stamp.
    ProfileStamp Stamp() const {
        if (!exists_ || racy_ || unreadable_) return {};
        return identity_;
    }

    // Asks for the copy's index and text to be brought into the CPU caches, so that fetching
    // them from memory overlaps the check against the disk instead of following it: a scan
    // visits more copies than the caches hold, each once.
    void Prefetch() const {
        auto ask = [](const void* p, size_t bytes) {
            const char* c = static_cast<const char*>(p);
            for (size_t off = 0; off < bytes; off += 64)
                __builtin_prefetch(c + off);
        };
        ask(sections_.data(), sections_.size() * sizeof(Section));
        ask(keys_.data(), keys_.size() * sizeof(Key));
        ask(raw_.data(), raw_.size());
    }

    void VisitAll(ProfileVisitor& visitor) const {
        for (const Section& sec : sections_) {
            if (!visitor.Section(At(sec.nameBegin, sec.nameLength))) continue;
            for (uint32_t i = sec.firstKey; i < sec.keyEnd; ++i) {
                const Key& k = keys_[i];
                visitor.Key(NameOf(k), At(k.valueBegin, k.valueLength));
            }
        }
        visitor.End();
    }

    bool Write(const std::string& path, std::string_view section, std::string_view key,
               std::string_view value) {
        // A file that is there but could not be read would be replaced by this one key.
        if (unreadable_) return false;
        std::string next;
        try {
            next = WithKey(section, key, value);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (exists_ && next == raw_) return true;
        Identity id;
        if (!Commit(path, next, id)) {
            // What is on disk is unknown now; read it afresh next time.
            racy_ = true;
            return false;
        }
        try {
            SetText(std::move(next));
        } catch (const std::bad_alloc&) {
            SetText({});
            exists_ = false;
            return true;
        }
        exists_ = true;
        identity_ = id;
        racy_ = false;
        return true;
    }

    const char* problem() const { return problem_; }

    void Unreadable(const char* why) {
        SetText({});
        exists_ = false;
        unreadable_ = true;
        problem_ = why;
    }

    // Memory the parsed copy holds, for the cache's budget.
    size_t bytes() const { return bytes_; }

private:
    struct Scratch_ {};
    explicit ProfileFile(Scratch_) : scratch_(true) {}

    std::string raw_;
    std::string spare_; // the scratch copy's buffer for its next read
    const bool scratch_ = false;
    bool exists_ = false;
    bool racy_ = false;
    bool unreadable_ = false;
    const char* problem_ = ""; // why a file that is there reads as empty
    Identity identity_;
    bool crlf_ = false;
    std::vector<Section> sections_;
    std::vector<Key> keys_;
    mutable const Section* lastSection_ = nullptr;
    // Open addressing, index + 1, 0 free; sizes are powers of two at most half full.
    std::vector<uint32_t> sectionSlots_, keySlots_;
    size_t bytes_ = 0;

    void SetBytes(size_t bytes) {
        if (scratch_) return;
        parsedBytes.fetch_add(bytes - bytes_, std::memory_order_relaxed);
        bytes_ = bytes;
    }

    enum class ReadResult { Read, Missing, Unreadable };

    // Offsets and lengths from the parse lie within the text.
    std::string_view At(uint32_t begin, uint32_t length) const {
        return std::string_view(raw_.data() + begin, length);
    }

    const Section* SectionNamed(std::string_view name) const {
        return SectionNamed(name, HashName(name));
    }

    // The first entry of the table that matches, or null.
    template <class Entry, class Match>
    static const Entry* Probe(const std::vector<uint32_t>& slots, const std::vector<Entry>& entries,
                              uint32_t hash, Match match) {
        if (slots.empty()) return nullptr;
        const size_t mask = slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const uint32_t slot = slots[i];
            if (slot == 0) return nullptr;
            const Entry& e = entries[slot - 1];
            if (match(slot - 1, e)) return &e;
        }
    }

    const Section* SectionNamed(std::string_view name, uint32_t hash) const {
        return Probe(sectionSlots_, sections_, hash, [&](uint32_t, const Section& sec) {
            return sec.hash == hash && EqualNoCase(At(sec.nameBegin, sec.nameLength), name);
        });
    }

    std::string_view NameOf(const Key& k) const {
        if (k.nameLength != kLongName) return At(k.nameBegin, k.nameLength);
        // Up to the '=' of its line, without the blanks before it.
        const std::string_view raw(raw_);
        size_t end = raw.find('=', k.nameBegin);
        while (end > k.nameBegin && IsBlank(raw[end - 1]))
            --end;
        return raw.substr(k.nameBegin, end - k.nameBegin);
    }

    bool NameIs(const Key& k, std::string_view name) const {
        if (k.nameLength != kLongName && k.nameLength != name.size()) return false;
        // Names of a section mostly differ in their first letters: bytes equal but for bit 5
        // (all that tells a letter's cases apart) are needed for equal names.
        const char* const text = raw_.data() + k.nameBegin;
        if (name.size() >= 4) {
            uint32_t a, b;
            std::memcpy(&a, text, 4);
            std::memcpy(&b, name.data(), 4);
            if ((a | 0x20202020u) != (b | 0x20202020u)) return false;
        } else if (!name.empty() && (text[0] | 0x20) != (name[0] | 0x20)) {
            return false;
        }
        return EqualNoCase(NameOf(k), name);
    }

    // The hash a long section's table keeps key index under: of the name, seeded with the
    // section (the last whose keys begin at or before it), so that like names of different
    // sections spread over the table.
    uint32_t KeyHash(uint32_t index) const {
        const auto after =
            std::upper_bound(sections_.begin(), sections_.end(), index,
                             [](uint32_t i, const Section& sec) { return i < sec.firstKey; });
        return HashName(NameOf(keys_[index]), KeySeed(uint32_t(after - sections_.begin() - 1)));
    }

    const Key* KeyNamed(const Section& sec, std::string_view name) const {
        if (sec.keyEnd - sec.firstKey <= kWalkedKeys) {
            // A short walk over a few neighbouring records beats the table's scattered
            // probes, and needs no hash of the name.
            for (uint32_t i = sec.firstKey; i < sec.keyEnd; ++i)
                if (NameIs(keys_[i], name)) return &keys_[i];
            return nullptr;
        }
        const uint32_t hash = HashName(name, KeySeed(uint32_t(&sec - sections_.data())));
        // The seed tells sections apart; the range makes sure.
        return Probe(keySlots_, keys_, hash, [&](uint32_t index, const Key& k) {
            return index >= sec.firstKey && index < sec.keyEnd && NameIs(k, name);
        });
    }

    // Adds entry index to a table kept at most half full; count is how many it holds, hashOf
    // the hash of an entry.
    template <class HashOf>
    static void Insert(std::vector<uint32_t>& slots, uint32_t index, size_t& count, HashOf hashOf) {
        if ((count + 1) * 2 > slots.size()) {
            std::vector<uint32_t> grown(std::max<size_t>(16, slots.size() * 2), 0);
            for (uint32_t slot : slots)
                if (slot != 0) Place(grown, hashOf(slot - 1), slot);
            slots.swap(grown);
        }
        Place(slots, hashOf(index), index + 1);
        ++count;
    }

    static void Place(std::vector<uint32_t>& slots, uint32_t hash, uint32_t slot) {
        const size_t mask = slots.size() - 1;
        size_t i = hash & mask;
        while (slots[i] != 0)
            i = (i + 1) & mask;
        slots[i] = slot;
    }

    static size_t TableFor(size_t entries) {
        size_t n = 16;
        while (n < entries * 2)
            n *= 2;
        return n;
    }

    static ReadResult ReadWhole(const Where& where, std::string& text, Identity& id) {
        // Not blocking on a FIFO or device someone put there; regular files ignore the flag.
        const int fd = openat(where.folder, where.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            struct stat st {};
            return fstatat(where.folder, where.name, &st, 0) == 0 ? ReadResult::Unreadable
                                                                  : ReadResult::Missing;
        }
        struct stat st {};
        // No settings or schedule file is anywhere near this; a larger one is not ours to read
        // (and offsets into the text stay within 32 bits).
        constexpr off_t kMaxBytes = off_t(64) << 20;
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok && st.st_size > kMaxBytes) {
            close(fd);
            throw TooLarge();
        }
        if (ok) {
            id = FileStampOf(st);
            text.clear();
            text.reserve(size_t(st.st_size));
            char buf[16384];
            for (;;) {
                // Straight into the text while it has room: a second copy costs as much again.
                const size_t room = text.capacity() - text.size();
                ssize_t n;
                if (room >= sizeof buf) {
                    const size_t old = text.size();
                    text.resize(text.capacity());
                    n = read(fd, text.data() + old, room);
                    text.resize(old + size_t(std::max<ssize_t>(n, 0)));
                } else {
                    n = read(fd, buf, sizeof buf);
                    if (n > 0) text.append(buf, size_t(n));
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) ok = false;
                if (n <= 0) break;
                // All the bytes the file had: no read to find its end. Had it grown since, its
                // size will tell next time.
                if (off_t(text.size()) == st.st_size) break;
                if (off_t(text.size()) > kMaxBytes) {
                    close(fd);
                    throw TooLarge();
                }
            }
            // Grown or shrunk while we read: the time stamps will tell next time.
            id.size = int64_t(text.size());
        }
        close(fd);
        return ok ? ReadResult::Read : ReadResult::Unreadable;
    }

public:
    struct TooLarge {};

private:
    // Takes the text (leaving text with the old one's buffer, or empty) and parses it.
    void SetText(std::string& text) {
        if (scratch_) {
            raw_.swap(text);
        } else {
            raw_ = std::move(text);
            std::string().swap(text);
        }
        try {
            Parse();
        } catch (...) {
            std::string().swap(raw_);
            ClearIndex(/*keep=*/false);
            throw;
        }
    }
    void SetText(std::string&& text) { SetText(text); }

    // keep: the scratch copy keeps the room of its tables for the next file.
    void ClearIndex(bool keep) {
        lastSection_ = nullptr;
        if (keep) {
            sections_.clear();
            keys_.clear();
            keySlots_.clear();
        } else {
            std::vector<Section>().swap(sections_);
            std::vector<Key>().swap(keys_);
            std::vector<uint32_t>().swap(sectionSlots_);
            std::vector<uint32_t>().swap(keySlots_);
        }
        SetBytes(raw_.capacity());
    }

    void Parse() {
        ClearIndex(scratch_);
        crlf_ = false;
        const std::string_view raw(raw_);
        // Nothing to allocate for an empty file: clearing a copy must not fail for memory.
        if (raw.empty()) return;
        // Room for what a usual file holds, so that growing seldom copies; a file of blank
        // lines pays no more than a fraction of its bytes for it.
        keys_.reserve(raw.size() / 32);
        sections_.reserve(raw.size() / 256);
        sectionSlots_.assign(TableFor(sections_.capacity()), 0);
        const char* const base = raw.data();
        const char* const end = base + raw.size();
        const char* p = base;
        // A byte order mark from an editor is not part of the first line's name.
        if (raw.substr(0, 3) == "\xEF\xBB\xBF") p += 3;
        bool endingSeen = false;
        size_t sectionsInTable = 0, keysInTable = 0;
        // The section whose keys are indexed: none before the first section line and in a
        // later section of a name already seen.
        Section* current = nullptr;
        // Every line is looked at, so pointers and no checks beyond the line's ends.
        while (p < end) {
            const char* const begin = p;
            const char* lineEnd;
            if (const void* nl = memchr(p, '\n', size_t(end - p))) {
                lineEnd = static_cast<const char*>(nl);
                p = lineEnd + 1;
                if (lineEnd > begin && lineEnd[-1] == '\r') --lineEnd;
                if (!endingSeen) crlf_ = lineEnd != p - 1;
                endingSeen = true;
            } else {
                lineEnd = p = end;
            }
            const char* i = begin;
            while (i < lineEnd && IsBlank(*i))
                ++i;
            if (i == lineEnd || *i == ';') continue;
            if (*i == '[') {
                const void* found = memchr(i + 1, ']', size_t(lineEnd - i - 1));
                if (!found) continue;
                const std::string_view name =
                    TrimmedBetween(i + 1, static_cast<const char*>(found));
                const uint32_t hash = HashName(name);
                if (SectionNamed(name, hash)) {
                    current = nullptr;
                    continue;
                }
                const auto index = uint32_t(sections_.size());
                Section sec;
                sec.nameBegin = uint32_t(name.data() - base);
                sec.nameLength = uint32_t(name.size());
                sec.hash = hash;
                sec.firstKey = sec.keyEnd = uint32_t(keys_.size());
                sec.lastKeyLine = uint32_t(begin - base);
                sections_.push_back(sec);
                Insert(sectionSlots_, index, sectionsInTable,
                       [this](uint32_t i) { return sections_[i].hash; });
                current = &sections_.back();
                continue;
            }
            if (!current) continue;
            const void* found = memchr(i, '=', size_t(lineEnd - i));
            if (!found) continue;
            const char* const eq = static_cast<const char*>(found);
            // i is not blank, so only the name's end needs trimming.
            const char* nameEnd = eq;
            while (nameEnd > i && IsBlank(nameEnd[-1]))
                --nameEnd;
            if (nameEnd == i) continue;
            const std::string_view name(i, size_t(nameEnd - i));
            current->lastKeyLine = uint32_t(begin - base);
            if (KeyNamed(*current, name)) continue;
            std::string_view v = TrimmedBetween(eq + 1, lineEnd);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            Key k;
            k.nameBegin = uint32_t(name.data() - base);
            k.nameLength = uint16_t(std::min<size_t>(name.size(), kLongName));
            k.valueBegin = uint32_t(v.data() - base);
            k.valueLength = uint16_t(std::min(v.size(), kProfileValueMax));
            const auto index = uint32_t(keys_.size());
            keys_.push_back(k);
            current->keyEnd = index + 1;
            // Only sections too long for a walk go into the table, all their keys at once.
            const uint32_t inSection = current->keyEnd - current->firstKey;
            const auto keyHash = [this](uint32_t i) { return KeyHash(i); };
            if (inSection == kWalkedKeys + 1) {
                for (uint32_t j = current->firstKey; j < current->keyEnd; ++j)
                    Insert(keySlots_, j, keysInTable, keyHash);
            } else if (inSection > kWalkedKeys + 1) {
                Insert(keySlots_, index, keysInTable, keyHash);
            }
        }
        // What was reserved for growth is not kept with the copy.
        if (!scratch_) {
            keys_.shrink_to_fit();
            sections_.shrink_to_fit();
        }
        SetBytes(raw_.capacity() + sections_.capacity() * sizeof(Section) +
                 keys_.capacity() * sizeof(Key) +
                 (sectionSlots_.capacity() + keySlots_.capacity()) * sizeof(uint32_t));
    }

    std::string_view Ending() const { return crlf_ ? "\r\n" : "\n"; }

    // The line that starts at begin, without its ending, and the ending's length.
    std::string_view LineAt(size_t begin, size_t& endLength) const {
        const std::string_view raw(raw_);
        const size_t nl = raw.find('\n', begin);
        if (nl == std::string_view::npos) {
            endLength = 0;
            return raw.substr(begin);
        }
        size_t length = nl - begin;
        endLength = 1;
        if (length > 0 && raw[nl - 1] == '\r') {
            --length;
            endLength = 2;
        }
        return raw.substr(begin, length);
    }

    // The file's text with the key set: in place, at the end of its section, or in a new
    // section at the end of the file.
    std::string WithKey(std::string_view section, std::string_view key,
                        std::string_view value) const {
        const std::string_view raw(raw_);
        const std::string_view nl = Ending();
        std::string out;
        out.reserve(raw.size() + section.size() + key.size() + value.size() + 8);

        const Section* found = SectionNamed(section);
        if (!found) {
            out.append(raw);
            const size_t body = raw.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
            if (raw.size() > body) {
                // The last line: after the last line end, or the one that end closes.
                std::string_view last;
                if (raw.back() != '\n') {
                    const size_t nlAt = raw.rfind('\n');
                    last =
                        raw.substr(nlAt == std::string_view::npos || nlAt < body ? body : nlAt + 1);
                    out.append(nl);
                } else {
                    const std::string_view before = raw.substr(body, raw.size() - 1 - body);
                    const size_t prev = before.rfind('\n');
                    last = prev == std::string_view::npos ? before : before.substr(prev + 1);
                }
                if (!Trim(last).empty()) out.append(nl);
            }
            out.append("[").append(section).append("]").append(nl);
            out.append(key).append("=").append(value).append(nl);
            return out;
        }
        if (const Key* k = KeyNamed(*found, key)) {
            // Only blanks stand between the name and its '='.
            const size_t valueStart = raw.find('=', k->nameBegin + NameOf(*k).size()) + 1;
            size_t endLength = 0;
            const size_t lineEnd = valueStart + LineAt(valueStart, endLength).size();
            out.append(raw.substr(0, valueStart));
            out.append(value);
            out.append(raw.substr(lineEnd));
            return out;
        }
        size_t endLength = 0;
        const std::string_view after = LineAt(found->lastKeyLine, endLength);
        const size_t cut = found->lastKeyLine + after.size();
        out.append(raw.substr(0, cut));
        if (endLength == 0) {
            out.append(nl);
            out.append(key).append("=").append(value);
        } else {
            out.append(raw.substr(cut, endLength));
            out.append(key).append("=").append(value).append(nl);
        }
        out.append(raw.substr(cut + endLength));
        return out;
    }

    static bool Commit(const std::string& path, std::string_view text, Identity& id) {
        // Write through a symbolic link to the file it names, so the link stays.
        std::string target = path;
        struct stat lst {};
        if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            char* real = realpath(path.c_str(), nullptr);
            if (real) {
                target = real;
                free(real);
            }
        }
        const size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        if (base.empty()) return false;

        struct stat old {};
        const bool hadOld = stat(target.c_str(), &old) == 0;
        if (hadOld && !S_ISREG(old.st_mode)) return false;

        static std::mutex rngMutex;
        static std::mt19937_64 rng{std::random_device{}() ^ uint64_t(getpid())};
        std::string temp;
        int fd = -1;
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            uint64_t r;
            {
                std::lock_guard<std::mutex> lock(rngMutex);
                r = rng();
            }
            char suffix[24];
            snprintf(suffix, sizeof suffix, ".%012llx", static_cast<unsigned long long>(r));
            temp = folder + "." + base + suffix;
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) return false;
        }
        if (fd < 0) return false;

        bool ok = true;
        if (hadOld) ok = fchmod(fd, old.st_mode & 07777) == 0 || errno == EPERM;
        ok = ok && WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
        struct stat st {};
        ok = ok && fstat(fd, &st) == 0;
        ok = (close(fd) == 0) && ok;
        ok = ok && rename(temp.c_str(), target.c_str()) == 0;
        if (!ok) {
            unlink(temp.c_str());
            return false;
        }
        const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        // A rename changes the ctime; take the identity the next stat will see.
        if (stat(target.c_str(), &st) != 0) return false;
        id = FileStampOf(st);
        return true;
    }
};

// The parsed copies kept between reads, within a budget, so that a station reading thousands
// of schedule files holds no more than it would for a thousand or so. A scan visits more files
// than fit in a row, which would push out every copy before its next use: a file first read in
// a scan is the first to go, so the copies kept are those read again and again.
constexpr size_t kCacheFiles = 2048;
constexpr size_t kCacheBytes = size_t(4) << 20;

struct CacheEntry {
    std::shared_ptr<ProfileFile> file;
    uint64_t used = 0; // 0: read once, in a scan
};

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> files;
    uint64_t tick = 0;
};

Cache& TheCache() {
    // Never destroyed: a thread may still read the settings while the process exits.
    static auto* cache = new Cache;
    return *cache;
}

// Drops the least used copies nobody holds until the cache is within its budget.
void TrimCache(Cache& cache) {
    while (cache.files.size() > kCacheFiles ||
           parsedBytes.load(std::memory_order_relaxed) > kCacheBytes) {
        auto drop = cache.files.end();
        for (auto it = cache.files.begin(); it != cache.files.end(); ++it)
            if (it->second.file.use_count() == 1 &&
                (drop == cache.files.end() || it->second.used < drop->second.used)) {
                drop = it;
                if (drop->second.used == 0) break;
            }
        if (drop == cache.files.end()) break;
        cache.files.erase(drop);
    }
}

// Readers take many keys of one file in a row: this thread's last file, without the map.
thread_local std::string lastPath;
thread_local std::shared_ptr<ProfileFile> lastFile;
thread_local int groupDepth = 0;      // how deep this thread's read groups nest
thread_local std::string scratchPath; // the file this thread's scratch copy holds, if any

std::shared_ptr<ProfileFile> FileFor(const std::string& path) {
    if (lastFile && path == lastPath) return lastFile;
    // What the scratch copy held of the file is older than this read.
    if (path == scratchPath) scratchPath.clear();
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    CacheEntry& e = cache.files[path];
    const bool added = !e.file;
    if (added) e.file = std::make_shared<ProfileFile>();
    e.used = added && groupDepth > 0 ? 0 : ++cache.tick;
    lastPath = path;
    lastFile = e.file; // the previous one may go now
    if (added) TrimCache(cache);
    return lastFile;
}

// In a read group, a visit of a file the cache holds no copy of reads it into this thread's
// scratch copy, which makes and frees nothing: a scan reads thousands of files once each (and
// keeps what it needs of them itself), so a copy made for it would only push out the copies
// that are read again and again, and hold memory for nothing. Null when the cache has the file.
ProfileFile* ScratchFor(const std::string& path) {
    if (groupDepth == 0 || (lastFile && path == lastPath)) return nullptr;
    {
        Cache& cache = TheCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.files.find(path) != cache.files.end()) return nullptr;
    }
    scratchPath = path;
    return &ProfileFile::Scratch();
}

// The files checked in this thread's read group so far.
thread_local std::vector<std::shared_ptr<ProfileFile>> groupFiles;

// Inside a group: true when the file was checked already, else notes it. Outside: false.
bool CheckedInGroup(const std::shared_ptr<ProfileFile>& file) {
    if (groupDepth == 0) return false;
    for (const auto& f : groupFiles)
        if (f == file) return true;
    groupFiles.push_back(file);
    return false;
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

bool FindProfileString(const std::string& path, std::string_view section, std::string_view key,
                       std::string& value) {
    if (path.empty()) return false;
    auto file = FileFor(path);
    std::lock_guard<std::mutex> lock(file->mutex);
    if (!CheckedInGroup(file)) file->Refresh(Where(path));
    return file->Find(Trim(section), Trim(key), value);
}

bool VisitProfileSection(const std::string& path, std::string_view section, ProfileKeyVisit visit,
                         void* context) {
    if (path.empty()) return false;
    auto file = FileFor(path);
    std::lock_guard<std::mutex> lock(file->mutex);
    if (!CheckedInGroup(file)) file->Refresh(Where(path));
    return file->Visit(Trim(section), visit, context);
}

bool VisitProfile(const std::string& path, ProfileVisitor& visitor, const ProfileAt* at,
                  ProfileStamp* stamp) {
    if (stamp) *stamp = {};
    if (path.empty()) {
        visitor.End();
        return false;
    }
    const Where where(path, at);
    if (ProfileFile* scratch = ScratchFor(path)) {
        scratch->ReadAfresh(where);
        scratch->VisitAll(visitor);
        if (stamp) *stamp = scratch->Stamp();
        const bool exists = scratch->exists();
        scratch->ReleaseIfLarge();
        return exists;
    }
    auto file = FileFor(path);
    std::lock_guard<std::mutex> lock(file->mutex);
    file->Prefetch();
    if (!CheckedInGroup(file)) file->Refresh(where);
    file->VisitAll(visitor);
    if (stamp) *stamp = file->Stamp();
    return file->exists();
}

bool ProfileUnchanged(const std::string& path, const ProfileStamp& stamp, const ProfileAt* at) {
    if (path.empty() || !stamp.valid()) return false;
    const Where where(path, at);
    struct stat st {};
    return fstatat(where.folder, where.name, &st, 0) == 0 && S_ISREG(st.st_mode) &&
           FileStampOf(st) == stamp;
}

std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultText) {
    std::string value;
    if (FindProfileString(path, section, key, value)) return value;
    return Cut(defaultText);
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    section = Trim(section);
    key = Trim(key);
    // Names that would read back as something else, or split the line, are refused.
    if (path.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) ||
        section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
        key.front() == ';' || key.front() == '[')
        return false;
    // A value holds one line: a line break in it would add keys or sections to the file.
    value = value.substr(0, value.find_first_of("\r\n"));
    std::lock_guard<std::mutex> writing(WriteMutex());
    auto file = FileFor(path);
    std::lock_guard<std::mutex> lock(file->mutex);
    file->Refresh(Where(path));
    return file->Write(path, section, key, value);
}

std::string ProfileReadProblem(const std::string& path) {
    if (path.empty()) return {};
    // A file of a scan past the full cache: this thread's scratch copy read it last.
    if (path == scratchPath) return ProfileFile::Scratch().problem();
    std::shared_ptr<ProfileFile> file;
    if (lastFile && path == lastPath) {
        file = lastFile;
    } else {
        Cache& cache = TheCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto it = cache.files.find(path);
        if (it != cache.files.end()) file = it->second.file;
    }
    if (!file) return "";
    std::lock_guard<std::mutex> lock(file->mutex);
    return file->problem();
}

ProfileReadGroup::ProfileReadGroup() {
    ++groupDepth;
}

ProfileReadGroup::~ProfileReadGroup() {
    if (--groupDepth != 0) return;
    groupFiles.clear();
    // A copy larger than the whole cache is not kept for this thread's next read either.
    if (lastFile && lastFile->bytes() > kCacheBytes) {
        lastFile.reset();
        lastPath.clear();
    }
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    TrimCache(cache);
}

bool MakeProfilePrivate(const std::string& path) {
    if (path.empty()) return false;
    // Not between a write's look at the old mode and its rename, which would bring it back.
    std::lock_guard<std::mutex> writing(WriteMutex());
    // Through a link to the file it names, as writes go.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ((st.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0);
    close(fd);
    return ok;
}

bool FlushProfile(const std::string& path) {
    // Writes are already on disk when WriteProfileString returns.
    return !path.empty();
}

} // namespace platform
