// RIFF/WAVE files: a reader for PCM files (other formats go to the compressed reader) and a
// PCM writer whose header stays well-formed while it records.
#pragma once

#include "sound/SoundStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The leading fields of a format chunk, as stored (little-endian on disk).
struct LWaveFormatEx {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t extraSize = 0;

    // Fields beyond size are 0.
    static LWaveFormatEx Parse(const uint8_t* chunk, size_t size);
};

constexpr uint16_t LWaveFormatPCM = 1;
constexpr int LWaveHeaderBytes = 46;
// The writer rewrites its header after more than this many frames since the last time.
constexpr int64_t LWaveHeaderRefreshFrames = 441000;
// A RIFF size field is 32 bits and counts the data bytes plus 38.
constexpr int64_t LWaveMaxDataBytes = 0xFFFFFFFFLL - 38;

// A null handle when the file cannot be opened or is no acceptable wave file; otherwise a PCM
// or compressed source (possibly failed) standing at its first sample.
LSoundSource LSRCOpenWaveFile(const std::string& path);

// Reads the data chunk of an open file. Frames outside 0...length read as silence; the length
// is re-read from the data size field whenever reading reaches it, so a file that is still
// being written can be followed. A data size beyond the file counts only while a writer of
// this library holds the file; otherwise the file ends at its last whole frame.
class LSRCPCMFileBase : public LSoundSourceBase {
public:
    // Takes ownership of fd. dataSize is the data chunk's size field as found.
    LSRCPCMFileBase(int fd, int64_t firstSample, uint32_t dataSize, int32_t sampleRate,
                    int channels, int bytesPerSample, int32_t peak);
    ~LSRCPCMFileBase() override;

    void Seek(int64_t frame) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override;

    // A 16-bit file's frames as the file holds them, straight into out (no working scale):
    // the same frames and silence as Read gives, each sample x of Read being out * 16. False,
    // reading nothing, for any other sample size.
    bool Read16(int16_t* out, int frames);
    // Where the data chunk's first sample lies in the file.
    int64_t FirstSampleOffset() const { return firstSample; }

protected:
    // Frames of a data size field, cut to the file's whole frames unless a writer of this
    // library has the file open.
    int64_t LengthOf(uint32_t dataSize) const;
    void RefreshLength();
    // Reads the file frames [from, from + frames) that lie inside the length into raw;
    // returns the whole frames obtained (starting at max(from, 0)).
    int ReadRaw(uint8_t* raw, int64_t from, int frames, int64_t* first);

    int fd;
    int64_t firstSample;
    int64_t sizeField;
    int64_t position = 0;
    int64_t length = 0;
    int bytesPerSample;
    int blockAlign;
};

template <class Fmt> class LSRCPCMFile : public LSRCPCMFileBase {
public:
    LSRCPCMFile(int fd, int64_t firstSample, uint32_t dataSize, int32_t sampleRate, int channels);
    void Read(int32_t* buffer, int frames) override;

private:
    std::unique_ptr<uint8_t[]> raw;
};

// Writes a PCM wave file with a 46-byte header. While open it holds a write lock on the file
// (see LSNKFileIsLockedByWriter). A failed or short write, or reaching the RIFF size limit,
// stops writing with the header describing exactly the whole frames on disk.
class LSNKPCMFileBase : public LSoundSinkBase {
public:
    // framesToKeep > 0 keeps that many frames of an existing file with this header.
    // createNew: the file must not exist yet (nothing at path is replaced or written through).
    LSNKPCMFileBase(const std::string& path, int32_t sampleRate, int channels, int32_t peak,
                    int bytesPerSample, int64_t framesToKeep, bool createNew = false);
    ~LSNKPCMFileBase() override;

    void SetLength(int64_t frames) override;

    // A 16-bit file takes interleaved 16-bit frames as they are, exactly as Write takes them
    // in the working scale (each sample x of Write being in * 16), in one write however many.
    // False, writing nothing, for any other sample size; Write16(nullptr, 0) asks.
    bool Write16(const int16_t* in, int frames);

protected:
    // Writes bytes of n encoded frames at the end; handles the size limit and failures.
    void WriteEncoded(const uint8_t* bytes, int frames);
    bool WriteHeader();

    int bytesPerSample;
    int blockAlign;
    int fd = -1;
    int64_t framesSinceHeader = 0;
};

template <class Fmt> class LSNKPCMFile : public LSNKPCMFileBase {
public:
    LSNKPCMFile(const std::string& path, int32_t sampleRate, int channels, int64_t framesToKeep,
                bool createNew = false);
    void Write(const int32_t* buffer, int frames) override;

private:
    std::unique_ptr<uint8_t[]> raw;
};

// Bits below 9 give LSFU8, below 17 LSF16, otherwise LSF32. Failed when the file cannot be
// opened or created, or another sink is writing it.
LSoundSink LSNKCreatePCMFile(const std::string& path, int32_t sampleRate, int channels,
                             int bitsPerSample, int64_t framesToKeep);

// As LSNKCreatePCMFile with nothing kept, but the file is created here and now: failed when
// anything (a file, a link, a folder) already has that name.
LSoundSink LSNKCreateNewPCMFile(const std::string& path, int32_t sampleRate, int channels,
                                int bitsPerSample);

// True while a sink of this library (in any process) has the file open for writing.
bool LSNKFileIsLockedByWriter(const std::string& path);

extern template class LSRCPCMFile<LSFU8>;
extern template class LSRCPCMFile<LSF16>;
extern template class LSRCPCMFile<LSF24>;
extern template class LSRCPCMFile<LSF32>;
extern template class LSNKPCMFile<LSFU8>;
extern template class LSNKPCMFile<LSF16>;
extern template class LSNKPCMFile<LSF32>;
