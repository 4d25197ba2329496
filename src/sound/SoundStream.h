// Streams of 32-bit integer samples: sources are read from, sinks are written to. Samples sit
// at the scale of a 16-bit sample shifted left by 4; buffers are interleaved frames; every
// count is a frame count, at most LSMaxFrames a call. Objects live behind use-counted handles.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// File sources and sinks convert through buffers of this many frames.
constexpr int LSMaxFrames = 8192;

// Sample format tags: how one file sample maps to and from the working scale. Writers do not
// clip: out-of-range values wrap, since only the low bits are stored.
struct LSFU8 {
    static constexpr int bytes = 1;
    static constexpr int32_t peak = 0x3F800;
    static int32_t ToWork(const uint8_t* p) { return int32_t(int8_t(p[0] ^ 0x80)) * 2048; }
    static void FromWork(int32_t x, uint8_t* p) {
        p[0] = uint8_t(((int64_t(x) + 1024) >> 11) + 128);
    }
};

struct LSF16 {
    static constexpr int bytes = 2;
    static constexpr int32_t peak = 0x7FFF0;
    static int32_t ToWork(const uint8_t* p) { return int32_t(int16_t(p[0] | p[1] << 8)) * 16; }
    static void FromWork(int32_t x, uint8_t* p) {
        uint32_t v = uint32_t((int64_t(x) + 8) >> 4);
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
};

// Packed 24-bit samples, for files of 17 to 24 bits per sample (read only by the station).
// Wider samples keep 20 bits; the top codes round up past 16-bit full scale, so reading
// saturates at the peak, which every consumer (the player's 16-bit conversion first) relies on.
struct LSF24 {
    static constexpr int bytes = 3;
    static constexpr int32_t peak = 0x7FFF0;
    static int32_t ToWork(const uint8_t* p) {
        int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
        return std::min((s + 8) >> 4, peak);
    }
    static void FromWork(int32_t x, uint8_t* p) {
        uint32_t v = uint32_t(x) << 4;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
    }
};

struct LSF32 {
    static constexpr int bytes = 4;
    static constexpr int32_t peak = 0x7FFF0;
    static int32_t ToWork(const uint8_t* p) {
        int32_t s = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                            uint32_t(p[3]) << 24);
        return int32_t(std::min<int64_t>((int64_t(s) + 2048) >> 12, peak));
    }
    static void FromWork(int32_t x, uint8_t* p) {
        uint32_t v = uint32_t(x) << 12;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    }
};

// Whole-buffer conversions: n samples, no allocation.
template <class Fmt> void LSFDecode(const uint8_t* in, int32_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = Fmt::ToWork(in + i * Fmt::bytes);
}
template <class Fmt> void LSFEncode(const int32_t* in, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        Fmt::FromWork(in[i], out + i * Fmt::bytes);
}

// The 16-bit reader's and writer's hot loops, vectorised where the machine allows.
template <> void LSFDecode<LSF16>(const uint8_t* in, int32_t* out, size_t n);
template <> void LSFEncode<LSF16>(const int32_t* in, uint8_t* out, size_t n);

// Handle holding one object with an intrusive, atomic use count; the last handle deletes it.
template <class T> class LSHandle {
public:
    LSHandle() noexcept = default;
    LSHandle(std::nullptr_t) noexcept {}
    explicit LSHandle(T* object) noexcept : p_(object) { Acquire(); }
    template <class U>
    LSHandle(const LSHandle<U>& other) noexcept : LSHandle(static_cast<T*>(other.get())) {}
    LSHandle(const LSHandle& other) noexcept : p_(other.p_) { Acquire(); }
    LSHandle(LSHandle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~LSHandle() { Release(); }

    LSHandle& operator=(LSHandle other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator==(const LSHandle& other) const noexcept { return p_ == other.p_; }
    void reset() noexcept { LSHandle().swap(*this); }
    void swap(LSHandle& other) noexcept { std::swap(p_, other.p_); }

private:
    void Acquire() noexcept {
        if (p_) p_->useCount.fetch_add(1, std::memory_order_relaxed);
    }
    void Release() noexcept {
        if (p_ && p_->useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
        p_ = nullptr;
    }

    T* p_ = nullptr;
};

class LSoundSourceBase {
public:
    static constexpr uint8_t flagFailed = 1;

    int32_t sampleRate;
    int32_t peak;
    uint8_t channels;
    uint8_t flags = 0;
    std::atomic<uint32_t> useCount{0};

    // A rate below 1 becomes 44100, channels outside 1...255 become 1; both mark it failed.
    LSoundSourceBase(int32_t sampleRate, int channels, int32_t peak);
    LSoundSourceBase(const LSoundSourceBase&) = delete;
    LSoundSourceBase& operator=(const LSoundSourceBase&) = delete;
    virtual ~LSoundSourceBase() = default;

    bool failed() const noexcept { return flags & flagFailed; }

    // Fills exactly frames * channels samples and advances the position by frames; silence
    // before 0 and past the end. There is no end result: compare GetPosition with GetLength.
    virtual void Read(int32_t* buffer, int frames) = 0;
    virtual void Seek(int64_t frame) { (void)frame; }
    virtual int64_t GetPosition() = 0;
    // May grow or shrink while reading (a growing file, a compressed file's late exact end).
    virtual int64_t GetLength() = 0;

protected:
    void SetFailed() noexcept { flags |= flagFailed; }
};

class LSoundSinkBase {
public:
    static constexpr uint8_t flagFailed = 1;      // could not be set up; still counts frames
    static constexpr uint8_t flagWriteFailed = 2; // a write failed or fell short; writing stopped
    static constexpr uint8_t flagFull = 4;        // the file format's size limit was reached

    int64_t length = 0; // frames written (after SetLength, the length it was cut to)
    int32_t sampleRate;
    int32_t peak;
    uint8_t channels;
    uint8_t flags = 0;
    std::atomic<uint32_t> useCount{0};

    // Channels outside 1...255 become 1 and mark it failed. The rate is taken as given.
    LSoundSinkBase(int32_t sampleRate, int channels, int32_t peak);
    LSoundSinkBase(const LSoundSinkBase&) = delete;
    LSoundSinkBase& operator=(const LSoundSinkBase&) = delete;
    virtual ~LSoundSinkBase() = default;

    bool failed() const noexcept { return flags & flagFailed; }
    bool writeFailed() const noexcept { return flags & flagWriteFailed; }
    bool full() const noexcept { return flags & flagFull; }
    // True once the sink takes no more frames into its file: a recording into it must end.
    bool stopped() const noexcept { return flags & (flagWriteFailed | flagFull); }

    // Appends frames and adds them to length. Once stopped, frames are dropped and length
    // stays true to what the file holds.
    virtual void Write(const int32_t* buffer, int frames) = 0;
    // Cuts back to that many frames (ignored above length, negative is 0).
    virtual void SetLength(int64_t frames) { (void)frames; }
};

using LSoundSource = LSHandle<LSoundSourceBase>;
using LSoundSink = LSHandle<LSoundSinkBase>;

// Counts frames and discards them.
class LSoundSinkStubBase : public LSoundSinkBase {
public:
    LSoundSinkStubBase(int32_t sampleRate, int channels);
    void Write(const int32_t* buffer, int frames) override;
};

// A stub sink with peak 0x200000.
LSoundSink LSNKCreateStub(int32_t sampleRate, int channels);

// frames * channels zeros (channels 1 for a null handle).
void LSSilence(const LSoundSource& source, int32_t* buffer, int frames);
void LSSilence(const LSoundSourceBase& source, int32_t* buffer, int frames);

// Largest magnitude, max(largest sample, -smallest sample), over frames * channels samples.
int32_t LSPeak(const int32_t* buffer, int frames, int channels);
int32_t LSPeakOfChannel(int channel, const int32_t* buffer, int frames, int channels);
// floor(8192 * floor(S / 8192) / n), S the sum of (sample >> 5)^2 over n samples; 0 for n < 1.
uint32_t LSMeanSquare(const int32_t* buffer, int frames, int channels);
uint32_t LSMeanSquareOfChannel(int channel, const int32_t* buffer, int frames, int channels);
// Every channel's LSMeanSquareOfChannel of interleaved 16-bit frames, as the same frames give
// in the working scale, into meanSquares[0 ... channels - 1]; one pass over the frames.
void LSMeanSquaresOf16(const int16_t* frames, int count, int channels, uint32_t* meanSquares);
