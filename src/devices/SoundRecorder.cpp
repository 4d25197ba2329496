#include "devices/SoundRecorder.h"

#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

using platform::audio::WaveHeader;
using platform::audio::WaveIn;

namespace {

int8_t SaturateLevel(int level) {
    return int8_t(std::clamp(level, -127, 127));
}

// Every channel's peak in the working scale (as LSPeakOfChannel finds it in the converted
// block), straight from the captured 16-bit samples. Sixteen independent lanes of 16-bit
// extremes keep the loop simple enough for the compiler to vectorise; channel counts that
// divide 16 map lanes to channels directly.
void PeaksOf(const int16_t* in, size_t samples, int channels, int32_t* peaks) {
    constexpr int lanes = 16;
    if (lanes % channels == 0) {
        int16_t hi[lanes] = {}, lo[lanes] = {};
        size_t i = 0;
#if defined(__x86_64__)
        // Spelled out: the compiler leaves this loop scalar at the build's usual level.
        __m128i hiA = _mm_setzero_si128(), hiB = hiA, loA = hiA, loB = hiA;
        for (; i + lanes <= samples; i += lanes) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
            hiA = _mm_max_epi16(hiA, a);
            loA = _mm_min_epi16(loA, a);
            hiB = _mm_max_epi16(hiB, b);
            loB = _mm_min_epi16(loB, b);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), hiA);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hi + 8), hiB);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), loA);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + 8), loB);
#else
        for (; i + lanes <= samples; i += lanes)
            for (int j = 0; j < lanes; ++j) {
                hi[j] = std::max(hi[j], in[i + j]);
                lo[j] = std::min(lo[j], in[i + j]);
            }
#endif
        for (int j = 0; i < samples; ++i, ++j) {
            hi[j] = std::max(hi[j], in[i]);
            lo[j] = std::min(lo[j], in[i]);
        }
        for (int c = 0; c < channels; ++c) {
            int32_t p = 0;
            for (int j = c; j < lanes; j += channels)
                p = std::max({p, int32_t(hi[j]), -int32_t(lo[j])});
            peaks[c] = p * 16;
        }
        return;
    }
    for (int c = 0; c < channels; ++c)
        peaks[c] = 0;
    for (size_t i = 0; i < samples;)
        for (int c = 0; c < channels; ++c, ++i)
            peaks[c] = std::max(peaks[c], std::abs(int32_t(in[i])) * 16);
}

} // namespace

void LSoundRecorder::Unmap::operator()(int16_t* p) const {
    if (p) munmap(p, bytes);
}

LSoundRecorder::LSoundRecorder() {
    window = std::make_unique<platform::NotifyWindow>();
    if (!window->Valid()) window.reset();
}

LSoundRecorder::~LSoundRecorder() {
    Stop();
    window.reset();
}

namespace {

int64_t ElapsedOfFrames(int64_t frames, int32_t sampleRate) {
    if (sampleRate < 1) return 0;
    const int64_t rate = sampleRate;
    return (frames / rate) * 10000 + ((frames % rate) * 10000) / rate;
}

} // namespace

int64_t LSoundRecorder::ElapsedOf(const LSoundSinkBase* s) {
    return s ? ElapsedOfFrames(s->length, s->sampleRate) : 0;
}

int64_t LSoundRecorder::Elapsed() const {
    const LSoundSinkBase* s = sink.get();
    if (!s) return 0;
    return ElapsedOfFrames(s->length + (s->stopped() ? 0 : heldFrames), s->sampleRate);
}

int64_t LSoundRecorder::FramesOf(int64_t time, int32_t rate) {
    return (time / 10000) * rate + ((time % 10000) * rate) / 10000;
}

bool LSoundRecorder::Record(LSoundSink newSink, int32_t maxLen, int8_t trimLevel, int32_t maxSil) {
    if (state != stateClosed) Stop();
    if (!window || !newSink || newSink->failed() || newSink->stopped()) return false;

    const int channels = newSink->channels;
    blockFrames = std::clamp(newSink->sampleRate / 10, 20, LSMaxFrames);
    blockSamples = blockFrames * channels;
    workBuffer.reset(new (std::nothrow) int32_t[blockSamples]);
    preRoll.reset(new (std::nothrow) int16_t[blockSamples]);
    if (!workBuffer || !preRoll) {
        FreeBuffers();
        return false;
    }
    std::fill_n(preRoll.get(), blockSamples, int16_t(0));

    const platform::audio::PcmFormat fmt{channels, newSink->sampleRate};
    auto onData = [this](WaveIn* d, WaveHeader* h) { OnBlockDone(d, h); };
    auto onGone = [this](WaveIn* d) { OnDeviceGone(d); };
    waveIn = WaveIn::Open(device, fmt, *window, onData, onGone);
    if (!waveIn)
        waveIn = WaveIn::Open(device, fmt, *window, onData, onGone, platform::audio::kMapped);
    if (!waveIn) {
        FreeBuffers();
        return false;
    }
    waveIn->SetBatchHandler([this](WaveIn* d) { OnBatchEnd(d); });
    heldCount = 0;
    heldFrames = 0;
    heldStart = nullptr;
    // Started before any buffer is queued: the device waits for the first one.
    waveIn->Start();

    const uint32_t bytes = uint32_t(blockSamples) * 2;
    // Side by side, so that a device with several buffers' worth ready fills them in one read.
    const size_t slotBytes = size_t(blockSamples) * blockCount * sizeof(int16_t);
    void* mapped = mmap(nullptr, slotBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    slotMemory = std::unique_ptr<int16_t, Unmap>(
        mapped == MAP_FAILED ? nullptr : static_cast<int16_t*>(mapped), Unmap{slotBytes});
    for (size_t i = 0; i < blocks.size(); ++i) {
        Slot& slot = blocks[i];
        if (slotMemory) {
            slot.samples = slotMemory.get() + i * size_t(blockSamples);
        } else {
            slot.memory.reset(new (std::nothrow) int16_t[blockSamples]);
            slot.samples = slot.memory.get();
        }
        if (!slot.samples) continue;
        WaveHeader& h = slot.header;
        h.data = reinterpret_cast<char*>(slot.samples);
        h.length = bytes;
        h.bytesRecorded = 0;
        h.flags.store(0);
        waveIn->Prepare(h);
        waveIn->AddBuffer(h);
    }

    state = stateWaiting;
    ++generation;
    sink = std::move(newSink);
    // A 16-bit wave file takes the device's frames as they are: no round trip through the
    // working scale.
    direct16 = dynamic_cast<LSNKPCMFileBase*>(sink.get());
    if (direct16 && !direct16->Write16(nullptr, 0)) direct16 = nullptr;
    maxLength = maxLen;
    maxSilence = maxSil;
    startLevel = SaturateLevel(trimLevel + 2);
    holdLevel = SaturateLevel(trimLevel - 3);
    // Trimming off means what it says: digital silence is recorded too, from the first block
    // to the last, so a silent line still gives a recording of the length asked for.
    trimmingOff = trimLevel <= LDB::silence;
    lastLoud = ElapsedOf(sink.get());
    ending = EndReason::None;
    peak = -127;

    if (notify) {
        const uint64_t run = generation;
        notify->RecordWaiting(notifyId);
        if (run != generation) return true;
        notify->RecordLength(lastLoud, notifyId);
        if (run != generation) return true;
        notify->RecordLevels(&noLevels, notifyId);
    }
    return true;
}

void LSoundRecorder::Stop() {
    if (state == stateClosed || stopping) return;
    stopping = true;

    // Every frame the device handed over goes to the file before the trim at the stop.
    WriteHeld(false);
    waveIn->Reset();
    for (Slot& slot : blocks) {
        if (!slot.samples) continue;
        waveIn->Unprepare(slot.header);
        slot.header.flags.store(0);
    }
    waveIn->Close();
    waveIn.reset();
    for (Slot& slot : blocks) {
        slot.header.data = nullptr;
        slot.header.length = 0;
        slot.samples = nullptr;
        slot.memory.reset();
    }
    slotMemory.reset();

    lastLoud += tailKept;
    if (lastLoud < ElapsedOf(sink.get())) sink->SetLength(FramesOf(lastLoud, sink->sampleRate));
    lastEnd = ending != EndReason::None ? ending
              : sink->full()            ? EndReason::SizeLimit
              : sink->writeFailed()     ? EndReason::WriteFailed
                                        : EndReason::Stopped;
    ending = EndReason::None;
    lastFrames = sink->length;
    lastRate = sink->sampleRate;
    lastPeak = int8_t(std::clamp(peak, -127, 127));

    FreeBuffers();
    direct16 = nullptr;
    sink.reset(); // the last release finishes the file
    state = stateClosed;
    ++generation;
    stopping = false;

    if (notify) {
        const uint64_t run = generation;
        notify->RecordStopped(notifyId);
        if (run != generation) return;
        notify->RecordLength(0, notifyId);
        if (run != generation) return;
        notify->RecordLevels(&noLevels, notifyId);
    }
}

void LSoundRecorder::Hold(WaveHeader* h, const int16_t* in, int frames) {
    const size_t channels = sink->channels;
    if (heldCount > 0 && (heldCount == heldMost || in != heldStart + size_t(heldFrames) * channels))
        WriteHeld(true);
    if (heldCount == 0) heldStart = in;
    held[size_t(heldCount++)] = h;
    heldFrames += frames;
}

void LSoundRecorder::WriteHeld(bool requeue) {
    if (heldCount == 0) return;
    WriteFrames(heldStart, heldFrames);
    const int n = heldCount;
    heldCount = 0;
    heldFrames = 0;
    heldStart = nullptr;
    if (!requeue) return;
    for (int i = 0; i < n; ++i) {
        waveIn->Prepare(*held[size_t(i)]);
        waveIn->AddBuffer(*held[size_t(i)]);
    }
}

void LSoundRecorder::OnBatchEnd(WaveIn* dev) {
    if (stopping || dev != waveIn.get() || state == stateClosed) return;
    WriteHeld(true);
    // A sink that took no more frames ends the recording, as after any write.
    if (sink->stopped()) Stop();
}

void LSoundRecorder::FreeBuffers() {
    workBuffer.reset();
    preRoll.reset();
}

bool LSoundRecorder::OwnsHeader(const WaveHeader* header) const {
    for (const Slot& slot : blocks)
        if (&slot.header == header) return true;
    return false;
}

int LSoundRecorder::MeasureLevels(const int16_t* in, int frames) {
    int32_t peaks[255];
    PeaksOf(in, size_t(frames) * sink->channels, sink->channels, peaks);
    return LevelsOfPeaks(peaks);
}

void LSoundRecorder::WriteFrames(const int16_t* in, int frames) {
    if (direct16 && direct16->Write16(in, frames)) return;
    const int channels = sink->channels;
    while (frames > 0) {
        const int n = std::min(frames, blockFrames);
        int32_t* work = workBuffer.get();
        for (size_t i = 0, end = size_t(n) * channels; i < end; ++i)
            work[i] = int32_t(in[i]) * 16;
        sink->Write(work, n);
        in += size_t(n) * channels;
        frames -= n;
    }
}

int LSoundRecorder::LevelsOfPeaks(const int32_t* peaks) {
    const int channels = sink->channels;
    if (levels.count != channels) levels.SetCount(channels);
    for (int c = 0; c < channels; ++c)
        levels.values[c] = LDB::PeakLevel(peaks[c]);
    if (channels == 0) return LDB::silence;
    if (channels == 1) return levels.values[0];
    return std::max(levels.values[0], levels.values[1]);
}

// The pre-roll holds the latest block's worth of frames seen while waiting.
void LSoundRecorder::KeepPreRoll(const int16_t* in, int frames) {
    const int channels = sink->channels;
    const size_t keep = size_t(blockFrames - frames) * channels;
    if (keep)
        std::memmove(preRoll.get(), preRoll.get() + size_t(frames) * channels,
                     keep * sizeof(int16_t));
    std::memcpy(preRoll.get() + keep, in, size_t(frames) * channels * sizeof(int16_t));
}

void LSoundRecorder::OnBlockDone(WaveIn* dev, WaveHeader* h) {
    // A buffer that Stop took back (or that an earlier device returned) has its flags cleared.
    if (stopping || !OwnsHeader(h) || !h->Done()) return;
    if (dev != waveIn.get()) return;
    waveIn->Unprepare(*h);
    h->flags.store(0);
    if (state == stateClosed) return;

    const int channels = sink->channels;
    const int frames = std::min<int>(h->bytesRecorded / (2 * channels), blockFrames);
    const int16_t* in = reinterpret_cast<const int16_t*>(h->data);
    // The frames are read from the buffer itself: it goes back to the device once they are in
    // the sink or the pre-roll, before any notification (which may stop the recording).
    auto requeue = [this, h] {
        waveIn->Prepare(*h);
        waveIn->AddBuffer(*h);
    };
    if (frames == 0) {
        requeue();
        return;
    }

    const uint64_t run = generation;
    int32_t peaks[255];
    PeaksOf(in, size_t(frames) * channels, channels, peaks);
    int level = LevelsOfPeaks(peaks);
    peak = std::max(peak, level);

    if (state == stateWaiting) {
        if (level <= startLevel && !trimmingOff) {
            KeepPreRoll(in, frames);
            requeue();
            if (notify) notify->RecordLevels(&levels, notifyId);
            return;
        }
        const int half = frames / 2;
        level = MeasureLevels(in, half);
        if (level > startLevel) {
            // The sound began in the first half: start up to half a block earlier.
            const int before = blockFrames - blockFrames / 2;
            WriteFrames(preRoll.get() + size_t(blockFrames / 2) * channels, before);
        }
        WriteFrames(in, frames);
        requeue();
        state = stateRecording;
        // The block that started the recording is loud: a stop in the silence after it keeps
        // it, also after a fall back to waiting.
        lastLoud = ElapsedOf(sink.get());
        if (notify) {
            notify->RecordStarted(notifyId);
            if (run != generation) return;
            notify->RecordLength(ElapsedOf(sink.get()), notifyId);
            if (run != generation) return;
            notify->RecordLevels(&levels, notifyId);
            if (run != generation) return;
        }
        if (sink->stopped()) Stop();
        return;
    }

    // The buffer stays out of the queue until the batch it came in ends (or the next buffer
    // does not follow it): the batch goes to the file in one write. Its frames count already.
    Hold(h, in, frames);
    const int64_t t = Elapsed();
    const bool loud = level > holdLevel || trimmingOff;
    const bool backToWaiting = !loud && t - lastLoud > maxSilence && !sink->stopped();
    if (loud) {
        lastLoud = t;
    } else if (backToWaiting) {
        // The pre-roll still holds what came before the first start: the next start must be
        // preceded by the audio just before it, which this block is until another comes.
        // Taken before the buffer goes back: a device with nothing else queued fills it at
        // once. The cut comes after every held frame is in the file.
        KeepPreRoll(in, frames);
        WriteHeld(true);
        sink->SetLength(FramesOf(lastLoud + silenceKept, sink->sampleRate));
        state = stateWaiting;
        if (notify) {
            notify->RecordWaiting(notifyId);
            if (run != generation) return;
            notify->RecordLength(ElapsedOf(sink.get()), notifyId);
        }
        return;
    }
    if (notify) {
        notify->RecordLength(t, notifyId);
        if (run != generation) return;
        notify->RecordLevels(&levels, notifyId);
        if (run != generation) return;
    }
    // A sink that takes no more frames (disk full, size limit) ends the recording as its
    // length limit would.
    if (maxLength > 0 && t > maxLength) ending = EndReason::LengthReached;
    if ((maxLength > 0 && t > maxLength) || sink->stopped()) Stop();
}

void LSoundRecorder::OnDeviceGone(WaveIn* dev) {
    // A pulled device: keep what was recorded.
    if (dev == waveIn.get() && state != stateClosed) {
        ending = EndReason::DeviceGone;
        Stop();
    }
}

void LSoundRecorder::GetWaveInDeviceName(const int8_t* dev, char* text, size_t size) {
    if (!text || size == 0) return;
    text[0] = 0;
    if (!dev) return;
    const std::string name = GetWaveInDeviceName(*dev);
    const size_t n = std::min(name.size(), size - 1);
    std::memcpy(text, name.data(), n);
    text[n] = 0;
}

std::string LSoundRecorder::GetWaveInDeviceName(int dev) {
    std::string name = platform::audio::WaveInName(dev);
    if (name.size() > 31) name.resize(31);
    return name;
}
