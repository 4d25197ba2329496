// The reader of compressed wave files: decodes the data chunk to 16-bit PCM at the file's
// rate and channel count through platform/codec.
#pragma once

#include "platform/codec/Codec.h"
#include "sound/SoundStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// fd is open and positioned at the first data byte; the source owns it and closes it (also
// when it comes back failed). formatChunk is the whole format chunk as found in the file.
LSoundSource LSRCCreateACMWave(int fd, const uint8_t* formatChunk, size_t formatSize,
                               uint32_t dataSize);

// Failed when no decoder takes the format to 16-bit PCM at the file's own rate and channel
// count. The length is an estimate until the end has been read; codecs of fixed-size blocks
// know it, and seek, exactly.
class LSRCACMWave : public LSoundSourceBase {
public:
    LSRCACMWave(int fd, const uint8_t* formatChunk, size_t formatSize, uint32_t dataSize);
    ~LSRCACMWave() override;

    void Read(int32_t* buffer, int frames) override;
    void Seek(int64_t frame) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }

private:
    int64_t BytesToFrames(int64_t bytes) const;
    // The byte to restart decoding at for frame, and the frame that byte starts.
    int64_t RestartByte(int64_t frame, int64_t* startFrame);
    uint32_t ReadData(uint8_t* to, uint32_t bytes);
    // One fill and conversion once the decoded bytes are used up; wanted bytes are still
    // owed to the caller.
    void DecodeMore(int64_t wanted);
    void Discard(int64_t frames);

    int fd;
    int64_t dataSize;
    int64_t consumed = 0;
    int64_t firstByte = 0;
    std::unique_ptr<platform::CodecStream> stream;
    platform::CodecStreamHeader header;
    std::unique_ptr<uint8_t[]> srcBuffer;
    std::unique_ptr<uint8_t[]> dstBuffer;
    uint32_t srcSize = 0;
    uint32_t dstSize = 0;
    uint32_t held = 0;    // source bytes waiting for the codec
    uint32_t decoded = 0; // decoded bytes not yet delivered, from decodedAt
    uint32_t decodedAt = 0;
    int64_t rate = 0;
    int64_t avgBytes = 0;
    int blockAlign = 0;
    bool ended = false;
    int64_t position = 0;
    int64_t length = 0;
    std::unique_ptr<int32_t[]> scratch; // frames decoded and thrown away after a seek
};
