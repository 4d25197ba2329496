// Decoding of compressed wave data to 16-bit PCM, driven like a conversion stream: the caller
// fills a source buffer, converts with the block-align flag (whole blocks only, the rest stays
// for the next call) or the end flag (the data is exhausted, flush everything), and resets with
// the start flag. Output keeps the file's sample rate and channel count, interleaved, native
// endian. libavcodec underneath; its logging is silenced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

enum : unsigned {
    kCodecBlockAlign = 1u,
    kCodecEnd = 2u,
    kCodecStart = 4u,
};

struct CodecStreamHeader {
    const uint8_t* src = nullptr;
    uint32_t srcLength = 0;     // bytes held
    uint32_t srcLengthUsed = 0; // set by Convert
    uint8_t* dst = nullptr;
    uint32_t dstLength = 0;     // room
    uint32_t dstLengthUsed = 0; // set by Convert, always even
};

// The format tag a WAVE_FORMAT_EXTENSIBLE record (extra bytes included) stands for: the
// leading field of its sub-format GUID; 0 when it is no such record or its GUID is not one
// of the tag family.
uint16_t ExtensibleSubFormat(const uint8_t* format, size_t formatSize);

class CodecStream {
public:
    // A stream for the WAVEFORMATEX record (extra bytes included), or null when no decoder
    // takes it to 16-bit PCM at its own rate and channel count.
    static std::unique_ptr<CodecStream> Open(const uint8_t* format, size_t formatSize);
    ~CodecStream();
    CodecStream(const CodecStream&) = delete;
    CodecStream& operator=(const CodecStream&) = delete;

    // Source bytes that decode to at most dstBytes of output, in whole blocks; 0 when even
    // one block would not fit.
    uint32_t SourceSizeFor(uint32_t dstBytes) const;
    // Never fails once open: undecodable input is skipped (block codecs play it as silence
    // of the block's length, so that time stays in step).
    void Convert(CodecStreamHeader& h, unsigned flags);

    // Codecs of fixed-size blocks: frames in one block of BlockBytes(); 0 when the data has no
    // such grid (MPEG audio, whose frames come through a parser).
    int FramesPerBlock() const;
    int BlockBytes() const;
    // MPEG audio restarts cleanly only some frames before the one wanted; 0 for others.
    int PrerollFrames() const;
    // Codecs whose state runs through the whole stream (GSM 6.10), called after a start: the
    // block at or before `block` to feed from next, the decoder set to the state a decode from
    // the start has there, so that what follows is exact. -1 for every other codec.
    int64_t RestartBlock(int64_t block);
    // Frames coded by one MPEG frame (0 for other codecs).
    int FramesPerPacket() const;
    // Offset in data of the first MPEG frame header confirmed by the header after it, or -1.
    // Block codecs: 0.
    long FindSync(const uint8_t* data, size_t size) const;
    // Bytes per second by the bit rate of the first MPEG frame header in data; 0 when there is
    // none (or for other codecs).
    uint32_t MpegByteRate(const uint8_t* data, size_t size) const;
    // Set once the decoder produced output of another rate or channel count; that output is
    // dropped.
    bool OutputMismatch() const;

    struct Impl;

private:
    explicit CodecStream(Impl* impl) : impl_(impl) {}
    Impl* impl_;
};

} // namespace platform
