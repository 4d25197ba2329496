#include "platform/profile/Profile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// Every write goes to disk at once (a new file beside, synced, renamed over, folder synced), so
// neither a crash of the process nor a power cut can leave a half-written file, and a setting
// that is only flushed at exit is not lost by a crash months earlier. What is cached is the
// parsed file, so that reading many keys costs one stat each, not one parse each.

namespace platform {
namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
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

enum class LineKind : uint8_t { Other, Section, Key };

// Offsets into the raw text in 32 bits: a cache of a thousand schedule files stays small, and
// no profile file comes near 4 GiB (larger ones are not read).
struct Line {
    uint32_t begin = 0;                     // in the raw text
    uint32_t length = 0;                    // without the line ending
    uint32_t nameBegin = 0, nameLength = 0; // section or key name
    uint32_t valueBegin = 0;                // just after the '=' of a key line
    uint8_t endLength = 0;
    LineKind kind = LineKind::Other;
};

struct Section {
    uint32_t header = 0;  // line of "[name]"
    uint32_t end = 0;     // one past its last line
    uint32_t lastKey = 0; // line after which a new key goes (the header when it has no keys)
};

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Identity IdentityOf(const struct stat& st) {
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

// File time stamps come from a clock that ticks a few milliseconds at a time, so a file changed
// twice within one tick keeps its size and time stamps. A copy read that close to its last
// change is checked against the file's bytes on the next access.
int64_t RacyNs() {
    static const int64_t ns = [] {
        timespec res{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t(20'000'000);
        return 2 * (int64_t(res.tv_sec) * 1'000'000'000 + res.tv_nsec) + 2'000'000;
    }();
    return ns;
}

bool IsRacy(const timespec& mtime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t diff = (int64_t(now.tv_sec) - mtime.tv_sec) * 1'000'000'000 +
                         (int64_t(now.tv_nsec) - mtime.tv_nsec);
    return diff < RacyNs() && diff > -RacyNs();
}

class ProfileFile {
public:
    std::mutex mutex;

    // Brings the parsed copy in line with the file on disk.
    void Refresh(const std::string& path) {
        struct stat st {};
        const bool present = stat(path.c_str(), &st) == 0;
        unreadable_ = false;
        if (!present || !S_ISREG(st.st_mode)) {
            if (exists_ || !raw_.empty()) SetText({});
            exists_ = false;
            unreadable_ = present;
            return;
        }
        if (exists_ && !racy_ && IdentityOf(st) == identity_) return;

        std::string text;
        Identity id;
        if (!ReadWhole(path, text, id)) {
            SetText({});
            exists_ = false;
            unreadable_ = true;
            return;
        }
        if (!exists_ || text != raw_) SetText(std::move(text));
        exists_ = true;
        identity_ = id;
        racy_ = IsRacy(id.mtime);
    }

    // The first section of that name; null when there is none. Files hold a few dozen
    // sections, so a walk costs less than an index would in memory.
    const Section* SectionNamed(std::string_view name) const {
        for (const Section& sec : sections_)
            if (EqualNoCase(Name(lines_[sec.header]), name)) return &sec;
        return nullptr;
    }

    bool Find(std::string_view section, std::string_view key, std::string& value) const {
        const Section* found = SectionNamed(section);
        if (!found) return false;
        const Section& sec = *found;
        for (size_t i = sec.header + 1; i < sec.end; ++i) {
            const Line& l = lines_[i];
            if (l.kind != LineKind::Key || !EqualNoCase(Name(l), key)) continue;
            std::string_view v = Trim(
                std::string_view(raw_).substr(l.valueBegin, l.begin + l.length - l.valueBegin));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value = Cut(v);
            return true;
        }
        return false;
    }

    bool Write(const std::string& path, std::string_view section, std::string_view key,
               std::string_view value) {
        // A file that is there but could not be read would be replaced by this one key.
        if (unreadable_) return false;
        std::string next = WithKey(section, key, value);
        if (exists_ && next == raw_) return true;
        Identity id;
        if (!Commit(path, next, id)) {
            // What is on disk is unknown now; read it afresh next time.
            racy_ = true;
            return false;
        }
        SetText(std::move(next));
        exists_ = true;
        identity_ = id;
        racy_ = false;
        return true;
    }

private:
    std::string raw_;
    bool exists_ = false;
    bool racy_ = false;
    bool unreadable_ = false;
    Identity identity_;
    std::vector<Line> lines_;
    std::vector<Section> sections_;

    std::string_view Name(const Line& l) const {
        return std::string_view(raw_).substr(l.nameBegin, l.nameLength);
    }

    static bool ReadWhole(const std::string& path, std::string& text, Identity& id) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        // No settings or schedule file is anywhere near this; a larger one is not ours to read
        // (and offsets into the text stay within 32 bits).
        constexpr off_t kMaxBytes = off_t(64) << 20;
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBytes;
        if (ok) {
            id = IdentityOf(st);
            text.clear();
            text.reserve(size_t(st.st_size));
            char buf[65536];
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) ok = false;
                if (n <= 0) break;
                text.append(buf, size_t(n));
                if (off_t(text.size()) > kMaxBytes) {
                    ok = false;
                    break;
                }
            }
            // Grown or shrunk while we read: the time stamps will tell next time.
            id.size = off_t(text.size());
        }
        close(fd);
        return ok;
    }

    void SetText(std::string text) {
        raw_ = std::move(text);
        Parse();
    }

    void Parse() {
        lines_.clear();
        sections_.clear();
        const std::string_view raw(raw_);
        size_t pos = 0;
        // A byte order mark from an editor is not part of the first line's name.
        if (raw.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
        size_t current = SIZE_MAX;
        while (pos < raw.size()) {
            Line l;
            l.begin = pos;
            size_t nl = raw.find('\n', pos);
            if (nl == std::string_view::npos) {
                l.length = raw.size() - pos;
                pos = raw.size();
            } else {
                l.length = nl - pos;
                l.endLength = 1;
                if (l.length > 0 && raw[nl - 1] == '\r') {
                    --l.length;
                    l.endLength = 2;
                }
                pos = nl + 1;
            }
            Classify(l);
            const size_t index = lines_.size();
            if (l.kind == LineKind::Section) {
                if (current != SIZE_MAX) sections_[current].end = index;
                current = sections_.size();
                const auto at = uint32_t(index);
                sections_.push_back({at, at + 1, at});
            } else if (l.kind == LineKind::Key && current != SIZE_MAX) {
                sections_[current].lastKey = index;
            }
            lines_.push_back(l);
        }
        if (current != SIZE_MAX) sections_[current].end = lines_.size();
    }

    void Classify(Line& l) const {
        const std::string_view text = std::string_view(raw_).substr(l.begin, l.length);
        size_t i = 0;
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        if (i == text.size() || text[i] == ';') return;
        if (text[i] == '[') {
            const size_t close = text.find(']', i + 1);
            if (close == std::string_view::npos) return;
            SetName(l, text, i + 1, close);
            l.kind = LineKind::Section;
            return;
        }
        const size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) return;
        SetName(l, text, i, eq);
        if (l.nameLength == 0) return;
        l.kind = LineKind::Key;
        l.valueBegin = l.begin + eq + 1;
    }

    static void SetName(Line& l, std::string_view text, size_t from, size_t to) {
        const std::string_view all = text.substr(from, to - from);
        const std::string_view name = Trim(all);
        l.nameBegin = l.begin + from + size_t(name.data() - all.data());
        l.nameLength = name.size();
    }

    std::string_view Ending() const {
        for (const Line& l : lines_) {
            if (l.endLength == 2) return "\r\n";
            if (l.endLength == 1) return "\n";
        }
        return "\n";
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
            if (!lines_.empty()) {
                const Line& last = lines_.back();
                if (last.endLength == 0) out.append(nl);
                if (!Trim(raw.substr(last.begin, last.length)).empty()) out.append(nl);
            }
            out.append("[").append(section).append("]").append(nl);
            out.append(key).append("=").append(value).append(nl);
            return out;
        }
        const Section& sec = *found;
        for (size_t i = sec.header + 1; i < sec.end; ++i) {
            const Line& l = lines_[i];
            if (l.kind != LineKind::Key || !EqualNoCase(Name(l), key)) continue;
            out.append(raw.substr(0, l.valueBegin));
            out.append(value);
            out.append(raw.substr(l.begin + l.length));
            return out;
        }
        const Line& after = lines_[sec.lastKey];
        const size_t cut = after.begin + after.length;
        out.append(raw.substr(0, cut));
        if (after.endLength == 0) {
            out.append(nl);
            out.append(key).append("=").append(value);
        } else {
            out.append(raw.substr(cut, after.endLength));
            out.append(key).append("=").append(value).append(nl);
        }
        out.append(raw.substr(cut + after.endLength));
        return out;
    }

    static bool WriteAll(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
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
        ok = ok && WriteAll(fd, text) && fsync(fd) == 0;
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
        id = IdentityOf(st);
        return true;
    }
};

std::shared_ptr<ProfileFile> FileFor(const std::string& path) {
    // Readers take many keys of one file in a row: remember the last file of this thread.
    thread_local std::string lastPath;
    thread_local std::shared_ptr<ProfileFile> lastFile;
    if (lastFile && path == lastPath) return lastFile;
    // Never destroyed: a thread may still read the settings while the process exits.
    static auto* mapMutex = new std::mutex;
    static auto* files = new std::unordered_map<std::string, std::shared_ptr<ProfileFile>>;
    std::lock_guard<std::mutex> lock(*mapMutex);
    auto& f = (*files)[path];
    if (!f) f = std::make_shared<ProfileFile>();
    lastPath = path;
    lastFile = f;
    return f;
}

// This thread's read groups: how deep they nest and the files checked in them so far.
thread_local int groupDepth = 0;
thread_local std::vector<ProfileFile*> groupFiles;

// Inside a group: true when the file was checked already, else notes it. Outside: false.
bool CheckedInGroup(ProfileFile* file) {
    if (groupDepth == 0) return false;
    for (ProfileFile* f : groupFiles)
        if (f == file) return true;
    groupFiles.push_back(file);
    return false;
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultText) {
    if (!path.empty()) {
        auto file = FileFor(path);
        std::lock_guard<std::mutex> lock(file->mutex);
        if (!CheckedInGroup(file.get())) file->Refresh(path);
        std::string value;
        if (file->Find(Trim(section), Trim(key), value)) return value;
    }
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
    auto file = FileFor(path);
    std::lock_guard<std::mutex> lock(file->mutex);
    file->Refresh(path);
    return file->Write(path, section, key, value);
}

ProfileReadGroup::ProfileReadGroup() {
    ++groupDepth;
}

ProfileReadGroup::~ProfileReadGroup() {
    if (--groupDepth == 0) groupFiles.clear();
}

bool FlushProfile(const std::string& path) {
    // Writes are already on disk when WriteProfileString returns.
    return !path.empty();
}

} // namespace platform
