/*
 * Packs a program and a manual into one setup file and unpacks them again in small steps.
 * WriteSetupFile appends both parts while summing their bytes, then adds the trailer. InstallCopy
 * reads that trailer in Begin, and repeated Step calls copy the parts, subtracting each byte from
 * the stored sum. Both directions write to a side file and rename it when complete.
 */
#include "app/SetupFile.h"

#include "platform/files/FileWrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lowest byte first on any host: 0x00012345 is stored as 45 23 01 00.
void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

uint32_t Get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

ssize_t ReadSome(int fd, void* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Appends the file to out and its bytes to sum; false when it cannot be read or passes 4 GiB.
bool AppendFile(int out, const std::string& path, uint32_t& size, uint32_t& sum) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<unsigned char> buf(static_cast<size_t>(kSetupChunkSize));
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ReadSome(fd, buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        total += uint64_t(n);
        sum = AddByteSum(sum, buf.data(), size_t(n));
        // Checked before writing, since the trailer holds sizes in 32 bits; size is meaningful
        // only when the result is true.
        if (total > UINT32_MAX || !platform::WriteAll(out, buf.data(), size_t(n))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    size = uint32_t(total);
    return ok;
}

} // namespace

std::string SetupTrailerBytes(const SetupTrailer& trailer) {
    std::string out;
    Put32(out, trailer.size0);
    Put32(out, trailer.size1);
    Put32(out, trailer.checksum);
    return out;
}

SetupTrailer SetupTrailerFromBytes(const unsigned char bytes[kSetupTrailerSize]) {
    return {Get32(bytes), Get32(bytes + 4), Get32(bytes + 8)};
}

uint32_t AddByteSum(uint32_t sum, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        sum += p[i];
    return sum;
}

bool WriteSetupFile(const std::string& program, const std::string& manual, const std::string& out,
                    std::string& why) {
    const std::string side = out + ".part";
    const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
        why = side + ": " + std::strerror(errno);
        return false;
    }
    SetupTrailer trailer;
    // The same checksum is passed for both parts, so the second call continues the sum of the
    // first.
    bool ok = AppendFile(fd, program, trailer.size0, trailer.checksum);
    if (!ok) why = program + ": cannot be read, or larger than 4 GiB";
    if (ok && !(ok = AppendFile(fd, manual, trailer.size1, trailer.checksum)))
        why = manual + ": cannot be read, or larger than 4 GiB";
    if (ok && uint64_t(trailer.size0) + trailer.size1 + kSetupTrailerSize > UINT32_MAX) {
        why = "the setup file would pass 4 GiB";
        ok = false;
    }
    const std::string bytes = SetupTrailerBytes(trailer);
    if (ok && !(ok = platform::WriteAll(fd, bytes.data(), bytes.size())))
        why = side + ": write failed";
    // close stands first so that it runs even after a failure; its own error also keeps the file
    // from being renamed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(side.c_str(), out.c_str()) != 0) {
        why = out + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(side.c_str());
    return ok;
}

InstallCopy::~InstallCopy() {
    Cancel();
    if (source_ >= 0) ::close(source_);
}

bool InstallCopy::Begin(const std::string& setupFile, const std::string& folder,
                        std::vector<std::string> names) {
    source_ = ::open(setupFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_ < 0) return false;
    struct stat st = {};
    unsigned char bytes[kSetupTrailerSize] = {};
    if (::fstat(source_, &st) != 0 || st.st_size < kSetupTrailerSize ||
        ::pread(source_, bytes, sizeof bytes, st.st_size - kSetupTrailerSize) !=
            ssize_t(sizeof bytes))
        return false;
    trailer_ = SetupTrailerFromBytes(bytes);
    // A trailer that does not describe this very file is corrupt however its sums come out.
    complete_ = int64_t(trailer_.size0) + trailer_.size1 + kSetupTrailerSize == st.st_size;
    remaining_[0] = trailer_.size0;
    remaining_[1] = trailer_.size1;
    // Starts at the expected sum and counts down: bytes 1, 2 and 3 against a checksum of 6 leave
    // 0, which Intact() requires.
    sum_ = trailer_.checksum;
    folder_ = folder;
    names_ = std::move(names);
    next_ = 0;
    part_ = -1;
    done_ = 0;
    total_ = int64_t(trailer_.size0) + trailer_.size1;
    finished_ = false;
    steps_ = 0;
    if (!OpenNext()) {
        cannotWrite_ = true;
        return false;
    }
    active_ = true;
    return true;
}

// Written beside the final name and renamed over it when the part is complete: a program file
// that is running (or was just closed) is replaced, never written into.
bool InstallCopy::OpenNext() {
    // There are at most two parts, and fewer names simply leave the later part uncopied.
    if (next_ >= names_.size() || part_ >= 1) return false;
    writing_ = folder_ + "/" + names_[next_++];
    ++part_;
    const std::string side = writing_ + ".kelvora-new";
    ::unlink(side.c_str());
    // After the unlink, O_EXCL insists on a newly created file, so nothing already at that name is
    // written through. Only the first part, the program, is made executable.
    destination_ = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          part_ == 0 ? 0755 : 0644);
    return destination_ >= 0;
}

bool InstallCopy::CloseCurrent() {
    if (destination_ < 0) return true;
    const std::string side = writing_ + ".kelvora-new";
    // The data is flushed before the rename, so the final name does not point at contents still
    // waiting to be written.
    bool ok = ::fsync(destination_) == 0;
    ok = ::close(destination_) == 0 && ok;
    destination_ = -1;
    ok = ok && ::rename(side.c_str(), writing_.c_str()) == 0;
    if (!ok) ::unlink(side.c_str());
    return ok;
}

int InstallCopy::Percent() const {
    return total_ > 0 ? int(done_ * 100 / total_) : 0;
}

// A part of 40000 bytes takes three copying steps (16384, 16384, 7232) and a fourth that closes it
// and opens the next. Read and write errors do not stop the run; they clear complete_, and the
// caller learns of them from Intact() at the end.
bool InstallCopy::Step() {
    if (!active_) return false;
    ++steps_;
    int64_t& remaining = remaining_[part_];
    if (remaining < 1) {
        // CloseCurrent comes first in the condition: with complete_ already false the other order
        // would skip it and leave the part open and unrenamed.
        complete_ = CloseCurrent() && complete_;
        if (part_ == 1 || next_ >= names_.size()) {
            finished_ = true;
            active_ = false;
            return false;
        }
        if (!OpenNext()) {
            complete_ = false;
            finished_ = true;
            active_ = false;
            return false;
        }
        return true;
    }
    const size_t want = size_t(remaining < kSetupChunkSize ? remaining : kSetupChunkSize);
    const ssize_t n = ReadSome(source_, chunk_.data(), want);
    if (n != ssize_t(want)) complete_ = false;
    if (n > 0) {
        for (ssize_t i = 0; i < n; ++i)
            sum_ -= chunk_[size_t(i)];
        if (!platform::WriteAll(destination_, chunk_.data(), size_t(n))) complete_ = false;
        done_ += n;
    }
    // Lowered by a whole chunk even for a short one, so it may go negative (7232 becomes -9152);
    // hence the test for less than 1 above.
    remaining -= kSetupChunkSize;
    return true;
}

// Parts already renamed into place stay. The destructor calls this too, so dropping a running copy
// also removes its side file.
void InstallCopy::Cancel() {
    active_ = false;
    if (destination_ >= 0) {
        // An unfinished part never replaces what the folder held.
        ::close(destination_);
        destination_ = -1;
        ::unlink((writing_ + ".kelvora-new").c_str());
    }
}
