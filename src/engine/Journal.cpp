/*
 * Formats events as single lines, queues them and has one writer thread append them to a file that
 * rotates by size; the same format is parsed back, and the newest lines can be read across the
 * rotated files. Callers format outside the lock and hold it only to queue, while the writer drops
 * it before any I/O, so a slow disk does not hold them up. The counters queued_, done_ and lost_
 * tie the two sides together: Flush and Close wait for done_ to catch up with queued_. Open must
 * come before Write, since events are ignored while the journal is not running.
 */
#include "engine/Journal.h"

#include "platform/clock/Clock.h"
#include "platform/files/FileWrite.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Station seconds already are wall-clock time, so they are split without a time zone, just as the
// UTC ones are.
bool BreakDown(int64_t seconds, std::tm& tm) {
    const time_t t = time_t(seconds);
    return ::gmtime_r(&t, &tm) != nullptr;
}

std::string StampText(int64_t seconds, const char* format) {
    std::tm tm = {};
    if (!BreakDown(seconds, tm)) return "?";
    char text[64];
    return std::strftime(text, sizeof text, format, &tm) ? text : "?";
}

// Names come from files and the automation line; nothing in them may break a line apart or
// make a field read as another.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // A line feed becomes the four characters \x0A. Bytes from 0x80 up pass unchanged, so
            // UTF-8 names stay readable.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(static_cast<unsigned char>(c)));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Used for text that is not quoted. The outcome may hold spaces and quotes because it comes last
// and runs to the end of the line; only line breaks would damage it.
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

bool ParseStamp(std::string_view date, std::string_view time, LDateTime& out) {
    int y, mo, d, h, mi, s;
    const std::string text = std::string(date) + " " + std::string(time);
    char tail = 0;
    // The extra %c catches anything after the seconds: "10:00:02" converts six fields, "10:00:02x"
    // seven, and the latter is refused.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    return DateTimeFromFields(y, mo, d, h, mi, s, out);
}

// Cuts the next word off the front of rest and leaves the space after it in place. An empty result
// means nothing was left. The view points into the caller's text, which must outlive it.
std::string_view NextToken(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    const size_t end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return token;
}

std::string RotatedName(const std::string& path, int k) {
    return path + "." + std::to_string(k);
}

} // namespace

std::string FormatJournalLine(const JournalEvent& event, LDateTime station, int64_t utc) {
    std::string line = StampText(station, "%Y-%m-%d %H:%M:%S");
    line += ' ';
    line += StampText(utc, "%Y-%m-%dT%H:%M:%SZ");
    line += ' ';
    line += event.kind.empty() ? "event" : OneLine(event.kind);
    if (!event.file.empty()) line += " file=" + Quoted(event.file);
    if (event.channel != kNoJournalNumber) line += " chan=" + std::to_string(event.channel);
    if (event.device != kNoJournalNumber) line += " dev=" + std::to_string(event.device);
    if (!event.outcome.empty()) line += " " + OneLine(event.outcome);
    return line;
}

// Reads the fields in the order FormatJournalLine writes them. Stamps and kind are required; the
// rest is optional, and what no field claims becomes the outcome. The UTC stamp is only checked
// for being there.
std::optional<JournalLine> ParseJournalLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view date = NextToken(rest);
    const std::string_view time = NextToken(rest);
    JournalLine out;
    if (!ParseStamp(date, time, out.station)) return std::nullopt;
    if (NextToken(rest).empty()) return std::nullopt; // UTC
    const std::string_view kind = NextToken(rest);
    if (kind.empty()) return std::nullopt;
    out.event.kind = std::string(kind);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    if (rest.substr(0, 6) == "file=\"") {
        rest.remove_prefix(6);
        std::string name;
        size_t i = 0;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
            // Undoes Quoted: \x and two hex digits give one byte, any other escaped character
            // stands for itself. The loop's own ++i then steps past the last character used.
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                if (rest[i + 1] == 'x' && i + 3 < rest.size()) {
                    name +=
                        char(std::strtol(std::string(rest.substr(i + 2, 2)).c_str(), nullptr, 16));
                    i += 3;
                } else {
                    name += rest[++i];
                }
            } else {
                name += rest[i];
            }
        }
        out.event.file = name;
        // Skips the closing quote too; the min covers a line that was cut off before it.
        rest.remove_prefix(std::min(rest.size(), i + 1));
    }
    // Tried in written order, so "chan=0 dev=1 end of file" gives 0, 1 and the outcome "end of
    // file". A key that is not next leaves its field at kNoJournalNumber and the text untouched.
    for (const char* key : {"chan=", "dev="}) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const size_t n = std::strlen(key);
        if (rest.substr(0, n) != key) continue;
        rest.remove_prefix(n);
        std::string_view number = NextToken(rest);
        (key[0] == 'c' ? out.event.channel : out.event.device) =
            int(std::strtol(std::string(number).c_str(), nullptr, 10));
    }
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    out.event.outcome = std::string(rest);
    return out;
}

Journal::~Journal() {
    Close();
}

bool Journal::Open(const std::string& path, bool copyToStderr) {
    Close();
    std::lock_guard<std::mutex> guard(lock_);
    path_ = path;
    copyToStderr_ = copyToStderr;
    // Never through a link another user planted where the journal goes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st = {};
    // Only a regular file will do: rotation relies on a size and on renaming, which a pipe or
    // device does not offer.
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    size_ = fd_ >= 0 ? int64_t(st.st_size) : 0;
    stopping_ = false;
    running_ = true;
    // Started even without a file, so that lines can still be copied to stderr. The file and its
    // size are set before this point because the writer uses them without the lock.
    writer_ = std::thread([this] { Run(); });
    return fd_ >= 0;
}

bool Journal::IsOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

void Journal::Close() {
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!running_) return;
        // What is queued still goes out, unless the disk makes us wait too long for it.
        written_.wait_for(guard, std::chrono::seconds(2), [this] { return done_ >= queued_; });
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep. The lock is released before the join because the writer needs it to finish.
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Lines left behind count as lost and also as done; a Flush waiting on them would otherwise
    // never see its target reached.
    lost_ += queue_.size();
    done_ += queue_.size();
    queue_.clear();
    written_.notify_all();
}

void Journal::Write(const JournalEvent& event) {
    // One reading of the clock gives both stamps, the station's wall clock and the instant.
    const int64_t instant = platform::InstantNowMs();
    // Rounds down for instants before 1970 as well: -1500 ms gives -1 - 1 = -2, where plain
    // division would give -1.
    Append(event, LDateTime(platform::LocalNow()), instant / 1000 - (instant % 1000 < 0));
}

void Journal::Write(std::string kind, std::string file, int channel, int device,
                    std::string outcome) {
    Write(JournalEvent{std::move(kind), std::move(file), channel, device, std::move(outcome)});
}

void Journal::Append(const JournalEvent& event, LDateTime station, int64_t utc) {
    std::string line = FormatJournalLine(event, station, utc);
    line += '\n';
    std::string brief = StampText(station, "%H:%M:%S") + " " + event.kind;
    if (!event.file.empty()) brief += " " + event.file;
    if (!event.outcome.empty()) brief += ": " + OneLine(event.outcome);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_) return;
        // Counted before the queue is checked, so a view still shows an event whose line is
        // dropped.
        ++latest_.number;
        latest_.text = std::move(brief);
        if (queue_.size() >= kQueueLines) {
            ++lost_;
            return;
        }
        queue_.push_back(std::move(line));
        // Dropped lines are not counted here, since the writer will never count them as done.
        ++queued_;
    }
    wake_.notify_one();
}

void Journal::Tell(const JournalEvent& event, const std::string& plain) {
    bool copied;
    {
        // The lock must be released again before Write, which takes it itself.
        std::lock_guard<std::mutex> guard(lock_);
        copied = running_ && copyToStderr_;
    }
    Write(event);
    if (!copied) std::fprintf(stderr, "kelvo: %s\n", plain.c_str());
}

void Journal::Flush() {
    std::unique_lock<std::mutex> guard(lock_);
    // Lines queued after this point are not waited for, so steady writing by other threads cannot
    // hold Flush up forever. It also returns once the journal is closed.
    const uint64_t target = queued_;
    written_.wait(guard, [&] { return done_ >= target || !running_; });
}

Journal::Latest Journal::LatestEvent() const {
    std::lock_guard<std::mutex> guard(lock_);
    return latest_;
}

uint64_t Journal::lostLines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lost_;
}

void Journal::Run() {
    prctl(PR_SET_NAME, "kv-journal");
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return; // Close counts what is left as lost

        std::string line = std::move(queue_.front());
        queue_.pop_front();
        std::string told;
        // With lost_ at 7 and lostTold_ at 4, "journal lost 3 lines" goes out ahead of the next
        // line. The note carries no stamps, so ParseJournalLine returns nothing for it.
        if (lost_ > lostTold_) {
            told = "journal lost " + std::to_string(lost_ - lostTold_) + " lines\n";
            lostTold_ = lost_;
        }
        guard.unlock();
        if (!told.empty()) WriteLine(told);
        WriteLine(line);
        guard.lock();
        // Counts a failed write as well, so waiters are released whatever the disk does.
        ++done_;
        written_.notify_all();
    }
}

// Runs on the writer thread only, which alone touches the file.
void Journal::WriteLine(const std::string& line) {
    if (copyToStderr_) platform::WriteAll(STDERR_FILENO, line.data(), line.size());
    if (fd_ < 0) return;
    RotateIfDue(line.size());
    // Tested again because rotation may have failed to open the new file. The lock is taken below
    // only for lost_, which other threads read and change.
    if (fd_ < 0 || !platform::WriteAll(fd_, line.data(), line.size())) {
        std::lock_guard<std::mutex> guard(lock_);
        ++lost_;
        return;
    }
    size_ += int64_t(line.size());
}

void Journal::RotateIfDue(size_t adding) {
    // At 10485700 bytes, a line of 100 would pass the limit of 10485760 and rotates first. An
    // empty file is never rotated, so a single oversized line still gets written.
    if (size_ + int64_t(adding) <= kRotateBytes || size_ == 0) return;
    ::close(fd_);
    ::unlink(RotatedName(path_, kKeptFiles).c_str());
    // Goes from the highest number down, .4 to .5 first and .1 to .2 last; the other way round
    // each rename would overwrite the next file.
    for (int k = kKeptFiles - 1; k >= 1; --k)
        ::rename(RotatedName(path_, k).c_str(), RotatedName(path_, k + 1).c_str());
    ::rename(path_.c_str(), RotatedName(path_, 1).c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    size_ = 0;
}

Journal& TheJournal() {
    static Journal* journal = new Journal; // lives to the end of the process, past every static
    return *journal;
}

std::string JournalPathBeside(const std::string& settingsFile) {
    const size_t slash = settingsFile.rfind('/');
    // The slash is kept with the folder; a bare file name gives "journal.log" in the current
    // folder.
    return (slash == std::string::npos ? std::string() : settingsFile.substr(0, slash + 1)) +
           "journal.log";
}

namespace {

// The last n lines of one file, oldest first; a last line without its line break is kept.
// Read backwards from the end in blocks, so a tail costs what it shows, not the file's size.
std::vector<std::string> FileTail(const std::string& path, size_t n) {
    std::vector<std::string> lines;
    if (n == 0) return lines;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return lines;
    }
    constexpr int64_t kBlock = 65536;
    std::string text; // the file's last bytes read so far
    int64_t at = int64_t(st.st_size);
    size_t breaks = 0; // line breaks in text, not counting one that ends the file
    // Reads on until there are more than n breaks, which leaves n whole lines even when the first
    // one in text is cut.
    while (at > 0 && breaks <= n) {
        const int64_t size = std::min(kBlock, at);
        at -= size;
        std::string block(size_t(size), '\0');
        const ssize_t got = ::pread(fd, block.data(), block.size(), off_t(at));
        if (got != ssize_t(size)) break;
        const bool endsFile = text.empty();
        breaks += size_t(std::count(block.begin(), block.end(), '\n'));
        if (endsFile && !block.empty() && block.back() == '\n') --breaks;
        text.insert(0, block);
    }
    ::close(fd);
    if (text.empty()) return lines;
    if (text.back() == '\n') text.pop_back();
    // Whole lines only: the first is cut unless the read reached the file's start.
    size_t from = 0;
    const size_t count = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
    // With n = 2, "a\nb\nc" has three lines and skips one, leaving b and c. When lines are dropped
    // for being too many, a cut first line is among them.
    size_t skip = count > n ? count - n : (at > 0 ? 1 : 0);
    while (skip-- > 0)
        from = text.find('\n', from) + 1;
    for (size_t next; (next = text.find('\n', from)) != std::string::npos; from = next + 1)
        lines.push_back(text.substr(from, next - from));
    lines.push_back(text.substr(from));
    return lines;
}

} // namespace

std::vector<std::string> ReadJournalTail(const std::string& path, size_t n) {
    std::vector<std::string> tail;
    // Goes from the newest file to the oldest, asking each only for what is still needed, and puts
    // older lines in front. With n = 10 and three lines in the current file, journal.log.1 is
    // asked for seven. A missing file adds nothing.
    for (int k = 0; k <= Journal::kKeptFiles && tail.size() < n; ++k) {
        std::vector<std::string> lines =
            FileTail(k == 0 ? path : RotatedName(path, k), n - tail.size());
        const size_t take = std::min(lines.size(), n - tail.size());
        tail.insert(tail.begin(), lines.end() - long(take), lines.end());
    }
    return tail;
}
