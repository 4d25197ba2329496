#include "sound/WaveFile.h"

#include "platform/codec/Codec.h"
#include "sound/ACMWave.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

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
void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}
bool IdIs(const uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

// Bytes read; stops early only at the end of the file or on an error.
size_t ReadAt(int fd, void* buffer, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<uint8_t*>(buffer) + done, n - done, offset + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    return done;
}

size_t WriteAt(int fd, const void* buffer, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, static_cast<const uint8_t*>(buffer) + done, n - done, offset + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    return done;
}

// A chunk size as used for skipping: odd sizes take their pad byte, and the result is signed,
// so that sizes from 2^31 up count as invalid.
int32_t SkipSize(uint32_t size) {
    return int32_t(size + (size & 1));
}

// True while a sink of this library (in any process) holds the file open for writing: its
// write lock is on another open file description, which F_OFD_GETLK reports.
bool LockedByWriter(int fd) {
    struct flock lock = {};
    lock.l_type = F_RDLCK; // conflicts only with a write lock
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

template <class Fmt>
LSoundSource MakePCMSource(int fd, int64_t first, uint32_t dataSize, int32_t rate, int ch) {
    return LSoundSource(new LSRCPCMFile<Fmt>(fd, first, dataSize, rate, ch));
}

} // namespace

LWaveFormatEx LWaveFormatEx::Parse(const uint8_t* chunk, size_t size) {
    uint8_t b[18] = {};
    if (chunk) std::memcpy(b, chunk, std::min(size, sizeof b));
    LWaveFormatEx f;
    f.formatTag = Get16(b);
    f.channels = Get16(b + 2);
    f.samplesPerSec = Get32(b + 4);
    f.avgBytesPerSec = Get32(b + 8);
    f.blockAlign = Get16(b + 12);
    f.bitsPerSample = Get16(b + 14);
    f.extraSize = Get16(b + 16);
    return f;
}

LSoundSource LSRCOpenWaveFile(const std::string& path) {
    // Non-blocking open so that a FIFO or device by that name cannot hang the caller.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return LSoundSource();
    auto fail = [fd] {
        close(fd);
        return LSoundSource();
    };
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail();
    fcntl(fd, F_SETFL, 0); // of the status flags only O_NONBLOCK was set
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The usual header (RIFF, fmt and data's header, 44 or 46 bytes) comes in one read; what
    // lies beyond it is read where it is.
    uint8_t head[128];
    const size_t headBytes = ReadAt(fd, head, sizeof head, 0);
    auto read = [&](void* to, size_t n, int64_t at) {
        if (at >= 0 && uint64_t(at) + n <= headBytes) {
            std::memcpy(to, head + at, n);
            return n;
        }
        return ReadAt(fd, to, n, at);
    };

    uint8_t h[12];
    int64_t off = 0;
    for (;;) {
        if (read(h, 12, off) != 12) return fail();
        if (IdIs(h, "RIFF") && IdIs(h + 8, "WAVE")) break;
        int32_t size = SkipSize(Get32(h + 4));
        if (size <= 4) return fail();
        off += 8 + int64_t(size);
    }
    off += 12;

    // Walks chunk headers up to the one with this id; off then stands at that header.
    auto seek_chunk = [&](const char* id) {
        for (;;) {
            if (read(h, 8, off) != 8) return false;
            if (IdIs(h, id)) return true;
            int32_t size = SkipSize(Get32(h + 4));
            if (size <= 0) return false;
            off += 8 + int64_t(size);
        }
    };

    if (!seek_chunk("fmt ")) return fail();
    uint32_t formatSize = Get32(h + 4);
    if (formatSize < 14 || formatSize > 8192) return fail();
    uint8_t format[8192];
    if (read(format, formatSize, off + 8) != formatSize) return fail();
    off += 8 + int64_t(formatSize) + (formatSize & 1);

    if (!seek_chunk("data")) return fail();
    uint32_t dataSize = Get32(h + 4);
    int64_t first = off + 8;

    LWaveFormatEx f = LWaveFormatEx::Parse(format, formatSize);
    if (f.channels < 1 || f.channels > 255) return fail();
    if (f.samplesPerSec < 1 || f.samplesPerSec > 192000) return fail();
    int32_t rate = int32_t(f.samplesPerSec);
    int ch = f.channels;

    // Extensible PCM is plain PCM in another record: one reader, so that both play alike.
    bool pcm = f.formatTag == LWaveFormatPCM ||
               platform::ExtensibleSubFormat(format, formatSize) == LWaveFormatPCM;
    if (!pcm) {
        if (lseek(fd, first, SEEK_SET) != first) return fail();
        // A compressed file is never one this station is writing: a data size beyond the
        // file (a streaming tool's placeholder) ends at the file's end.
        int64_t inFile = std::max<int64_t>(int64_t(st.st_size) - first, 0);
        if (dataSize > inFile && !LockedByWriter(fd)) dataSize = uint32_t(inFile);
        return LSRCCreateACMWave(fd, format, formatSize, dataSize);
    }
    if (f.bitsPerSample <= 8) return MakePCMSource<LSFU8>(fd, first, dataSize, rate, ch);
    if (f.bitsPerSample <= 16) return MakePCMSource<LSF16>(fd, first, dataSize, rate, ch);
    if (f.bitsPerSample <= 24) return MakePCMSource<LSF24>(fd, first, dataSize, rate, ch);
    return MakePCMSource<LSF32>(fd, first, dataSize, rate, ch);
}

// ---- PCM source

LSRCPCMFileBase::LSRCPCMFileBase(int fd_, int64_t firstSample_, uint32_t dataSize,
                                 int32_t sampleRate, int channels, int bytesPerSample_,
                                 int32_t peak)
    : LSoundSourceBase(sampleRate, channels, peak), fd(fd_), firstSample(firstSample_),
      sizeField(firstSample_ - 4), bytesPerSample(bytesPerSample_),
      blockAlign(this->channels * bytesPerSample_) {
    if (fd < 0) SetFailed();
    length = LengthOf(dataSize);
}

LSRCPCMFileBase::~LSRCPCMFileBase() {
    if (fd >= 0) close(fd);
}

int64_t LSRCPCMFileBase::LengthOf(uint32_t dataSize) const {
    int64_t frames = dataSize / uint32_t(blockAlign);
    if (fd < 0) return frames;
    // A recording in progress has a header that lags its data, never one ahead of it. A
    // data size beyond the file is a streaming tool's placeholder (0x7FFFF000, 0xFFFFFFFF),
    // or a file cut short: it ends at the last whole frame.
    struct stat st;
    if (fstat(fd, &st) != 0) return frames;
    int64_t inFile = std::max<int64_t>(int64_t(st.st_size) - firstSample, 0) / blockAlign;
    if (frames > inFile && !LockedByWriter(fd)) frames = inFile;
    return frames;
}

void LSRCPCMFileBase::RefreshLength() {
    if (failed()) return;
    uint8_t b[4];
    if (ReadAt(fd, b, 4, sizeField) == 4) length = LengthOf(Get32(b));
}

void LSRCPCMFileBase::Seek(int64_t frame) {
    if (failed()) return;
    // Reads place themselves by position, so nothing else is held in step.
    position = frame;
}

int64_t LSRCPCMFileBase::GetLength() {
    if (length <= position) RefreshLength();
    return length;
}

int LSRCPCMFileBase::ReadRaw(uint8_t* raw, int64_t from, int frames, int64_t* first) {
    int64_t end = from + frames;
    if (end > length) RefreshLength();
    int64_t f0 = std::max<int64_t>(from, 0);
    int64_t f1 = std::min(end, length);
    *first = f0;
    if (f1 <= f0) return 0;
    size_t want = size_t(f1 - f0) * size_t(blockAlign);
    size_t got = ReadAt(fd, raw, want, firstSample + f0 * blockAlign);
    // A data chunk may claim more than the file holds (or the writer is mid-frame): only
    // whole frames count, the rest reads as silence.
    return int(got / size_t(blockAlign));
}

bool LSRCPCMFileBase::Read16(int16_t* out, int frames) {
    if (bytesPerSample != 2) return false;
    const size_t ch = size_t(channels);
    while (frames > 0) {
        const int n = std::min(frames, LSMaxFrames);
        int64_t first = position;
        int got = failed() ? 0 : ReadRaw(reinterpret_cast<uint8_t*>(out), position, n, &first);
        size_t lead = got > 0 ? size_t(first - position) : 0;
        if (lead) {
            // The file's frames landed at out; they belong behind the silence before frame 0.
            std::memmove(out + lead * ch, out, size_t(got) * ch * sizeof(int16_t));
            std::memset(out, 0, lead * ch * sizeof(int16_t));
        }
        if constexpr (std::endian::native == std::endian::big) {
            for (size_t i = lead * ch; i < (lead + size_t(got)) * ch; ++i)
                out[i] = int16_t(uint16_t(uint16_t(out[i]) << 8 | uint16_t(out[i]) >> 8));
        }
        const size_t done = lead + size_t(got);
        std::memset(out + done * ch, 0, (size_t(n) - done) * ch * sizeof(int16_t));
        position += n;
        out += size_t(n) * ch;
        frames -= n;
    }
    return true;
}

template <class Fmt>
LSRCPCMFile<Fmt>::LSRCPCMFile(int fd, int64_t firstSample, uint32_t dataSize, int32_t sampleRate,
                              int channels)
    : LSRCPCMFileBase(fd, firstSample, dataSize, sampleRate, channels, Fmt::bytes, Fmt::peak) {
    raw.reset(new (std::nothrow) uint8_t[size_t(blockAlign) * LSMaxFrames]);
    if (!raw) SetFailed();
}

template <class Fmt> void LSRCPCMFile<Fmt>::Read(int32_t* buffer, int frames) {
    const size_t ch = channels;
    while (frames > 0) {
        int n = std::min(frames, LSMaxFrames);
        int64_t first = position;
        int got = failed() ? 0 : ReadRaw(raw.get(), position, n, &first);
        size_t lead = got > 0 ? size_t(first - position) : size_t(n);
        std::memset(buffer, 0, lead * ch * sizeof(int32_t));
        LSFDecode<Fmt>(raw.get(), buffer + lead * ch, size_t(got) * ch);
        size_t done = lead + size_t(got);
        std::memset(buffer + done * ch, 0, (size_t(n) - done) * ch * sizeof(int32_t));
        position += n;
        buffer += size_t(n) * ch;
        frames -= n;
    }
}

// ---- PCM sink

LSNKPCMFileBase::LSNKPCMFileBase(const std::string& path, int32_t sampleRate, int channels,
                                 int32_t peak, int bytesPerSample_, int64_t framesToKeep,
                                 bool createNew)
    : LSoundSinkBase(sampleRate, channels, peak), bytesPerSample(bytesPerSample_),
      blockAlign(this->channels * bytesPerSample_) {
    if (failed()) return;
    const int how = createNew ? O_CREAT | O_EXCL | O_NOFOLLOW : O_CREAT;
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | how, 0666);
    if (fd < 0) {
        flags |= flagFailed;
        return;
    }
    // Held for the life of the sink; a second writer on the same file would corrupt it.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
        close(fd);
        fd = -1;
        flags |= flagFailed;
        return;
    }
    const int64_t maxFrames = LWaveMaxDataBytes / blockAlign;
    length = std::clamp<int64_t>(framesToKeep, 0, maxFrames);
    if (!WriteHeader() || ftruncate(fd, LWaveHeaderBytes + length * blockAlign) != 0) {
        close(fd);
        fd = -1;
        flags |= flagFailed;
        return;
    }
    if (length == maxFrames) flags |= flagFull;
}

LSNKPCMFileBase::~LSNKPCMFileBase() {
    if (fd < 0) return;
    WriteHeader();
    close(fd);
}

bool LSNKPCMFileBase::WriteHeader() {
    uint8_t h[LWaveHeaderBytes];
    uint32_t data = uint32_t(length * blockAlign);
    std::memcpy(h, "RIFF", 4);
    Put32(h + 4, data + 38);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 18);
    Put16(h + 20, LWaveFormatPCM);
    Put16(h + 22, channels);
    Put32(h + 24, uint32_t(sampleRate));
    Put32(h + 28, uint32_t(blockAlign) * uint32_t(sampleRate));
    Put16(h + 32, uint32_t(blockAlign));
    Put16(h + 34, uint32_t(bytesPerSample * 8));
    Put16(h + 36, 0);
    std::memcpy(h + 38, "data", 4);
    Put32(h + 42, data);
    framesSinceHeader = 0;
    return WriteAt(fd, h, sizeof h, 0) == sizeof h;
}

void LSNKPCMFileBase::WriteEncoded(const uint8_t* bytes, int frames) {
    const int64_t maxFrames = LWaveMaxDataBytes / blockAlign;
    int64_t n = std::min<int64_t>(frames, maxFrames - length);
    size_t want = size_t(n) * size_t(blockAlign);
    size_t wrote = WriteAt(fd, bytes, want, LWaveHeaderBytes + length * blockAlign);
    if (wrote < want) {
        // Disk full or an I/O error: keep only the whole frames that reached the file and say
        // so in the header, then stop.
        int64_t whole = int64_t(wrote / size_t(blockAlign));
        length += whole;
        if (wrote % size_t(blockAlign))
            (void)!ftruncate(fd, LWaveHeaderBytes + length * blockAlign);
        WriteHeader();
        flags |= flagWriteFailed;
        return;
    }
    length += n;
    framesSinceHeader += n;
    bool reachedLimit = length == maxFrames;
    if (reachedLimit) flags |= flagFull;
    if ((framesSinceHeader > LWaveHeaderRefreshFrames || reachedLimit) && !WriteHeader())
        flags |= flagWriteFailed;
}

void LSNKPCMFileBase::SetLength(int64_t frames) {
    if (fd < 0 || frames > length) return;
    length = std::max<int64_t>(frames, 0);
    if (!WriteHeader() || ftruncate(fd, LWaveHeaderBytes + length * blockAlign) != 0)
        flags |= flagWriteFailed;
}

bool LSNKPCMFileBase::Write16(const int16_t* in, int frames) {
    // The file's byte order is the memory's only on a little-endian machine.
    if (bytesPerSample != 2 || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) return false;
    if (frames < 1) return true;
    if (failed()) {
        length += frames;
        return true;
    }
    // One write however many frames: the frames are the bytes.
    if (!stopped()) WriteEncoded(reinterpret_cast<const uint8_t*>(in), frames);
    return true;
}

template <class Fmt>
LSNKPCMFile<Fmt>::LSNKPCMFile(const std::string& path, int32_t sampleRate, int channels,
                              int64_t framesToKeep, bool createNew)
    : LSNKPCMFileBase(path, sampleRate, channels, Fmt::peak, Fmt::bytes, framesToKeep, createNew) {
    raw.reset(new (std::nothrow) uint8_t[size_t(blockAlign) * LSMaxFrames]);
    if (!raw) flags |= flagFailed;
}

template <class Fmt> void LSNKPCMFile<Fmt>::Write(const int32_t* buffer, int frames) {
    if (frames < 1) return;
    if (failed()) {
        // Frames still count, so that elapsed-time displays keep running.
        length += frames;
        return;
    }
    const size_t ch = channels;
    while (frames > 0 && !stopped()) {
        int n = std::min(frames, LSMaxFrames);
        LSFEncode<Fmt>(buffer, raw.get(), size_t(n) * ch);
        WriteEncoded(raw.get(), n);
        buffer += size_t(n) * ch;
        frames -= n;
    }
}

LSoundSink LSNKCreatePCMFile(const std::string& path, int32_t sampleRate, int channels,
                             int bitsPerSample, int64_t framesToKeep) {
    if (bitsPerSample < 9)
        return LSoundSink(new LSNKPCMFile<LSFU8>(path, sampleRate, channels, framesToKeep));
    if (bitsPerSample < 17)
        return LSoundSink(new LSNKPCMFile<LSF16>(path, sampleRate, channels, framesToKeep));
    return LSoundSink(new LSNKPCMFile<LSF32>(path, sampleRate, channels, framesToKeep));
}

LSoundSink LSNKCreateNewPCMFile(const std::string& path, int32_t sampleRate, int channels,
                                int bitsPerSample) {
    if (bitsPerSample < 9)
        return LSoundSink(new LSNKPCMFile<LSFU8>(path, sampleRate, channels, 0, true));
    if (bitsPerSample < 17)
        return LSoundSink(new LSNKPCMFile<LSF16>(path, sampleRate, channels, 0, true));
    return LSoundSink(new LSNKPCMFile<LSF32>(path, sampleRate, channels, 0, true));
}

bool LSNKFileIsLockedByWriter(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool locked = LockedByWriter(fd);
    close(fd);
    return locked;
}

template class LSRCPCMFile<LSFU8>;
template class LSRCPCMFile<LSF16>;
template class LSRCPCMFile<LSF24>;
template class LSRCPCMFile<LSF32>;
template class LSNKPCMFile<LSFU8>;
template class LSNKPCMFile<LSF16>;
template class LSNKPCMFile<LSF32>;
