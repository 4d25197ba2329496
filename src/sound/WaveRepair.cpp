#include "sound/WaveRepair.h"

#include "sound/WaveFile.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

constexpr int64_t kHeader = 46;
constexpr int64_t kRefreshFrames = 441000; // the sink rewrites its header at least this often
constexpr int64_t kMaxBlockFrames = 8192;  // and writes at most this many frames a call
// A write that a kill or a power cut stops half-way ends where a page of the file ends: the
// kernel copies a write page by page and moves the file's size with each one.
constexpr int64_t kPageBytes = 4096;

bool Printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// Whether the bytes after the described data start with something that is not audio: a chunk
// id (four printable characters, in any letter case), an ID3v2 tag, or an ID3v1 tag at the
// file's end. The sink writes nothing but frames there, and a chunk id in the high bytes of
// real frames would need samples near full scale; when in doubt the file is left as it is.
bool ForeignAfterData(int fd, int64_t dataEnd, int64_t fileSize) {
    uint8_t next[4] = {};
    if (::pread(fd, next, 4, dataEnd) != 4) return true;
    if (Printable(next[0]) && Printable(next[1]) && Printable(next[2]) && Printable(next[3]))
        return true;
    if (std::memcmp(next, "ID3", 3) == 0) return true;
    uint8_t tag[3] = {};
    return fileSize - dataEnd >= 128 && ::pread(fd, tag, 3, fileSize - 128) == 3 &&
           std::memcmp(tag, "TAG", 3) == 0;
}

} // namespace

bool LSNKRepairPCMFile(const std::string& path) {
    // A link by a recording's name is not a recording: never written through.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    bool repaired = false;
    struct stat st {};
    uint8_t h[kHeader];
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kHeader &&
        ::pread(fd, h, kHeader, 0) == kHeader) {
        const uint16_t channels = Get16(h + 22), blockAlign = Get16(h + 32), bits = Get16(h + 34);
        const uint32_t dataSize = Get32(h + 42);
        // Exactly what the sink writes: RIFF/WAVE, an 18-byte PCM format chunk with no extra
        // bytes, then "data" of whole frames, the RIFF size counting the data chunk and nothing
        // after it.
        const bool ours =
            std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 &&
            Get32(h + 16) == 18 && Get16(h + 20) == 1 && channels > 0 &&
            (bits == 8 || bits == 16 || bits == 32) && blockAlign == channels * (bits / 8) &&
            Get16(h + 36) == 0 && std::memcmp(h + 38, "data", 4) == 0 &&
            Get32(h + 4) == uint64_t(dataSize) + 38 && dataSize % blockAlign == 0;
        const int64_t size = int64_t(st.st_size);
        const int64_t onDisk = size - kHeader;
        const int64_t extra = onDisk - int64_t(dataSize);
        const int64_t mostLag = (kRefreshFrames + 2 * kMaxBlockFrames) * int64_t(blockAlign);
        const bool cutOff = ours && extra > 0 && extra <= mostLag &&
                            (extra % blockAlign == 0 || size % kPageBytes == 0);
        const int64_t whole = cutOff ? onDisk - onDisk % blockAlign : 0;
        // A sink that is writing the file right now (in any station process) holds its lock.
        if (cutOff && whole > int64_t(dataSize) && whole <= 0xFFFFFFFFll - 38 &&
            !ForeignAfterData(fd, kHeader + int64_t(dataSize), size) &&
            !LSNKFileIsLockedByWriter(path)) {
            Put32(h + 42, uint32_t(whole));
            Put32(h + 4, uint32_t(whole + 38));
            repaired = ::pwrite(fd, h, kHeader, 0) == kHeader && ::fsync(fd) == 0;
        }
    }
    ::close(fd);
    return repaired;
}
