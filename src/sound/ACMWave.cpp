#include "sound/ACMWave.h"

#include "sound/WaveFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

namespace {

constexpr int kScratchFrames = 1024;

// a * b / c without overflow for the sizes at hand: (a / c) * b + (a % c) * b / c.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
    return (a / c) * b + (a % c) * b / c;
}

} // namespace

LSRCACMWave::LSRCACMWave(int fd, const uint8_t* formatChunk, size_t formatSize, uint32_t dataSize)
    : LSoundSourceBase(int32_t(LWaveFormatEx::Parse(formatChunk, formatSize).samplesPerSec),
                       LWaveFormatEx::Parse(formatChunk, formatSize).channels, 0x7FFF0),
      fd(fd), dataSize(dataSize) {
    LWaveFormatEx format = LWaveFormatEx::Parse(formatChunk, formatSize);
    rate = format.samplesPerSec;
    avgBytes = format.avgBytesPerSec;
    blockAlign = format.blockAlign;
    if (fd < 0 || failed()) {
        SetFailed();
        return;
    }
    stream = platform::CodecStream::Open(formatChunk, formatSize);
    if (!stream) {
        SetFailed();
        return;
    }
    dstSize = uint32_t(channels) * 2u * LSMaxFrames;
    srcSize = stream->SourceSizeFor(dstSize);
    firstByte = lseek(fd, 0, SEEK_CUR);
    if (srcSize == 0 || firstByte < 0) {
        SetFailed();
        return;
    }
    srcBuffer.reset(new (std::nothrow) uint8_t[srcSize]);
    dstBuffer.reset(new (std::nothrow) uint8_t[dstSize]);
    scratch.reset(new (std::nothrow) int32_t[size_t(kScratchFrames) * channels]);
    if (!srcBuffer || !dstBuffer || !scratch) {
        SetFailed();
        return;
    }

    // MPEG decoders learn rate and channels only from the frame headers: decode the first
    // buffer once so that a file whose data disagrees with its header is refused.
    ssize_t got = stream->FramesPerPacket() > 0
                      ? pread(fd, srcBuffer.get(), std::min<int64_t>(srcSize, dataSize), firstByte)
                      : 0;
    if (got > 0) {
        header.src = srcBuffer.get();
        header.srcLength = uint32_t(got);
        header.dst = dstBuffer.get();
        header.dstLength = dstSize;
        stream->Convert(header, uint32_t(got) == srcSize ? platform::kCodecBlockAlign
                                                         : platform::kCodecEnd);
        if (stream->OutputMismatch()) {
            SetFailed();
            return;
        }
        // A format chunk without a byte rate: the frame headers tell it.
        if (avgBytes <= 0) avgBytes = stream->MpegByteRate(srcBuffer.get(), uint32_t(got));
    }
    length = BytesToFrames(dataSize);
    if (got > 0) {
        header = {};
        stream->Convert(header, platform::kCodecStart);
    }
}

LSRCACMWave::~LSRCACMWave() {
    if (fd >= 0) close(fd);
}

int64_t LSRCACMWave::BytesToFrames(int64_t bytes) const {
    int bb = stream ? stream->BlockBytes() : 0;
    if (bb > 0) return MulDiv(bytes, stream->FramesPerBlock(), bb);
    // Without an average byte rate a byte counts as a frame: positions stay monotonic and
    // nothing divides by it; the exact end still comes from decoding.
    if (avgBytes <= 0) return bytes;
    return MulDiv(bytes, rate, avgBytes);
}

int64_t LSRCACMWave::RestartByte(int64_t frame, int64_t* startFrame) {
    int bb = stream->BlockBytes();
    if (bb > 0) {
        int64_t block =
            std::max<int64_t>(frame - stream->PrerollFrames(), 0) / stream->FramesPerBlock();
        // A codec whose state runs through the stream restarts where it kept that state.
        int64_t kept = stream->RestartBlock(block);
        if (kept >= 0) block = kept;
        *startFrame = block * stream->FramesPerBlock();
        return block * bb;
    }
    int spf = stream->FramesPerPacket();
    if (spf > 0 && avgBytes > 0) {
        // MPEG: restart on a frame header some frames early; its index in a constant bit
        // rate stream follows from its byte offset.
        int64_t guess =
            MulDiv(std::max<int64_t>(frame - stream->PrerollFrames(), 0), avgBytes, rate);
        guess = std::min(guess, dataSize);
        if (lseek(fd, firstByte + guess, SEEK_SET) >= 0) {
            uint32_t got = uint32_t(std::max<int64_t>(
                read(fd, srcBuffer.get(), std::min<int64_t>(srcSize, dataSize - guess)), 0));
            long sync = stream->FindSync(srcBuffer.get(), got);
            if (sync >= 0) guess += sync;
        }
        int64_t packet = (MulDiv(guess, rate, avgBytes) + spf / 2) / spf;
        *startFrame = std::min(packet * spf, frame);
        return guess;
    }
    int64_t back = std::max<int64_t>(frame - stream->PrerollFrames(), 0);
    int64_t byte = avgBytes > 0 ? MulDiv(back, avgBytes, rate) : back;
    if (blockAlign > 0) byte -= byte % blockAlign;
    *startFrame = std::min(BytesToFrames(byte), frame);
    return byte;
}

uint32_t LSRCACMWave::ReadData(uint8_t* to, uint32_t bytes) {
    uint32_t want = uint32_t(std::clamp<int64_t>(dataSize - consumed, 0, bytes));
    uint32_t got = 0;
    while (got < want) {
        ssize_t r = read(fd, to + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += uint32_t(r);
    }
    consumed += got;
    return got;
}

void LSRCACMWave::Read(int32_t* buffer, int frames) {
    position += frames;
    if (failed()) {
        LSSilence(*this, buffer, std::max(frames, 0));
        return;
    }
    int64_t frameBytes = int64_t(channels) * 2;
    int64_t wanted = int64_t(frames) * frameBytes;
    if (wanted < 1) return;
    int32_t* out = buffer;
    if (frames > position) {
        if (position < 1) {
            std::fill_n(buffer, size_t(frames) * channels, 0);
            return;
        }
        size_t lead = size_t(frames - position) * channels;
        std::fill_n(out, lead, 0);
        out += lead;
        wanted = position * frameBytes;
    }
    for (;;) {
        uint32_t take = uint32_t(std::min<int64_t>(decoded, wanted));
        const int16_t* in = reinterpret_cast<const int16_t*>(dstBuffer.get() + decodedAt);
        uint32_t i = 0;
        for (; i + 16 <= take / 2; i += 16) // fixed runs, which the compiler vectorises
            for (uint32_t j = 0; j < 16; ++j)
                out[i + j] = int32_t(in[i + j]) << 4;
        for (; i < take / 2; ++i)
            out[i] = int32_t(in[i]) << 4;
        out += take / 2;
        decodedAt += take;
        decoded -= take;
        wanted -= take & ~1u;
        if (wanted < 2) break;
        if (ended) {
            std::fill_n(out, size_t(wanted / 2), 0);
            return;
        }
        DecodeMore(wanted);
    }
    // Reached the estimate: look ahead, so that the length either grows past the position
    // or becomes the exact end; a player stops when it reaches the length.
    if (!ended && decoded == 0 && length <= position) {
        // Ends: every pass either uses source bytes, or ends the stream.
        while (!ended && decoded == 0)
            DecodeMore(0);
    }
    if (!ended) length = std::max(length, position + decoded / (int64_t(channels) * 2));
}

void LSRCACMWave::DecodeMore(int64_t wanted) {
    int64_t frameBytes = int64_t(channels) * 2;
    held += ReadData(srcBuffer.get() + held, srcSize - held);
    int64_t delivered = position - wanted / frameBytes;
    length = delivered + BytesToFrames(dataSize - (consumed - held));

    bool full = held == srcSize;
    header.src = srcBuffer.get();
    header.srcLength = held;
    header.dst = dstBuffer.get();
    header.dstLength = dstSize;
    stream->Convert(header, full ? platform::kCodecBlockAlign : platform::kCodecEnd);
    decoded = header.dstLengthUsed;
    decodedAt = 0;
    uint32_t used = std::min(header.srcLengthUsed, held);
    // A codec that takes nothing from a full buffer and gives nothing would be asked the
    // same forever: the stream ends here.
    bool stuck = full && used == 0 && decoded == 0;
    if (stuck || (!full && decoded < std::max<int64_t>(wanted, 1) && decoded < dstSize)) {
        ended = true;
        length = position - std::max<int64_t>(wanted - decoded, 0) / frameBytes;
    }
    if (used > 0) std::memmove(srcBuffer.get(), srcBuffer.get() + used, held - used);
    held -= used;
}

void LSRCACMWave::Discard(int64_t frames) {
    while (frames > 0) {
        int n = int(std::min<int64_t>(frames, kScratchFrames));
        Read(scratch.get(), n);
        frames -= n;
    }
}

void LSRCACMWave::Seek(int64_t frame) {
    if (failed()) {
        position = frame;
        return;
    }
    header = {};
    stream->Convert(header, platform::kCodecStart);
    held = 0;
    decoded = 0;
    decodedAt = 0;
    consumed = 0;
    ended = false;
    if (frame < 1) {
        lseek(fd, firstByte, SEEK_SET);
    } else if (frame < length) {
        int64_t start = 0;
        int64_t byte = std::clamp<int64_t>(RestartByte(frame, &start), 0, dataSize);
        lseek(fd, firstByte + byte, SEEK_SET);
        consumed = byte;
        position = start;
        Discard(frame - start);
    } else {
        int64_t start = 0;
        int64_t byte = std::clamp<int64_t>(RestartByte(length, &start), 0, dataSize);
        lseek(fd, firstByte + byte, SEEK_SET);
        consumed = byte;
        ended = true;
    }
    position = frame;
}

LSoundSource LSRCCreateACMWave(int fd, const uint8_t* formatChunk, size_t formatSize,
                               uint32_t dataSize) {
    auto* source = new (std::nothrow) LSRCACMWave(fd, formatChunk, formatSize, dataSize);
    if (!source && fd >= 0) close(fd);
    return LSoundSource(source);
}
