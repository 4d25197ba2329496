// The wave-in recorder: captures one device into a sink in blocks of a tenth of a second,
// measures each block's peak levels and trims automatically (waits for sound, keeps the moment
// before it, drops long silences, cuts trailing silence at the stop). It runs entirely on the
// window thread: the device reports each filled buffer to the recorder's hidden window.
#pragma once

#include "platform/audio/Audio.h"
#include "sound/Decibels.h"
#include "sound/SoundStream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class NotifyWindow;
}
class LSNKPCMFileBase;

// What a recorder tells its owner, always on the window thread, with the owner's id last.
// Every operation does nothing unless overridden.
class LSoundRecorderNotify {
public:
    virtual ~LSoundRecorderNotify() = default;
    // Sound rose above the start level; data now goes to the sink.
    virtual void RecordStarted(int32_t id) { (void)id; }
    // Record succeeded, or a long silence sent the recorder back to waiting.
    virtual void RecordWaiting(int32_t id) { (void)id; }
    // The device is closed and the sink released.
    virtual void RecordStopped(int32_t id) { (void)id; }
    // Elapsed time of the sink in 1/10000 s.
    virtual void RecordLength(int64_t elapsed, int32_t id) {
        (void)elapsed;
        (void)id;
    }
    // Levels of the latest block; an empty record (no channels) at Record and Stop.
    virtual void RecordLevels(const LDBMC* levels, int32_t id) {
        (void)levels;
        (void)id;
    }
};

class LSoundRecorder {
public:
    static constexpr int blockCount = 40;
    static constexpr int32_t stateClosed = 0;
    static constexpr int32_t stateWaiting = 1;
    static constexpr int32_t stateRecording = 2;
    // Silence kept when a long silence sends the recording back to waiting, and at the stop.
    static constexpr int64_t silenceKept = 7000;
    static constexpr int64_t tailKept = 500;

    // Construct on the window thread: the hidden window lives there.
    LSoundRecorder();
    ~LSoundRecorder();
    LSoundRecorder(const LSoundRecorder&) = delete;
    LSoundRecorder& operator=(const LSoundRecorder&) = delete;

    // Starts capturing into sink (stopping a running recording first). maxLength and
    // maxSilence in 1/10000 s (maxLength <= 0: no limit); trimLevel in dB, -127 for no
    // trimming. False, with nothing left open, when there is no window, the sink is null,
    // failed or already refusing frames, or the device does not open.
    bool Record(LSoundSink sink, int32_t maxLength, int8_t trimLevel, int32_t maxSilence);
    // Closes the device, cuts trailing silence to 0.05 s and releases the sink. Nothing when
    // closed.
    void Stop();

    // The product name of a wave-in device, at most 31 characters; empty when there is none.
    static void GetWaveInDeviceName(const int8_t* device, char* text, size_t size = 32);
    static std::string GetWaveInDeviceName(int device);

    // Elapsed time of a sink in 1/10000 s (0 without a sink or rate), and back to frames.
    static int64_t ElapsedOf(const LSoundSinkBase* sink);
    static int64_t FramesOf(int64_t time, int32_t rate);

    // How the last recording ended, for the owner's RecordStopped: the frames its file kept,
    // their rate, and the loudest block it heard (-127 when none), trimmed or not.
    enum class EndReason : uint8_t {
        None,
        Stopped,
        LengthReached,
        SizeLimit,
        WriteFailed,
        DeviceGone
    };
    EndReason lastEnd = EndReason::None;
    int64_t lastFrames = 0;
    int32_t lastRate = 0;
    int8_t lastPeak = -127;

    // Set by the owner before Record.
    int8_t device = 0; // -1 the system's default device
    LSoundRecorderNotify* notify = nullptr;
    int32_t notifyId = 0;

    // Read-only for the owner.
    int32_t state = stateClosed;
    LSoundSink sink;
    LDBMC levels;
    int32_t blockFrames = 0;
    int32_t blockSamples = 0;
    int32_t maxLength = 0;
    int8_t startLevel = 0;
    int8_t holdLevel = 0;
    int64_t lastLoud = 0;
    int32_t maxSilence = 0;

private:
    struct Slot {
        int16_t* samples = nullptr; // in slotMemory, or memory when that failed
        std::unique_ptr<int16_t[]> memory;
        platform::audio::WaveHeader header;
    };

    void OnBlockDone(platform::audio::WaveIn* device, platform::audio::WaveHeader* header);
    void OnBatchEnd(platform::audio::WaveIn* device);
    void OnDeviceGone(platform::audio::WaveIn* device);
    // Levels of the first frames of a captured block; returns the block level.
    int MeasureLevels(const int16_t* in, int frames);
    int LevelsOfPeaks(const int32_t* peaks);
    void KeepPreRoll(const int16_t* in, int frames);
    // Captured frames to the sink: as they are to a 16-bit file, else in the working scale.
    void WriteFrames(const int16_t* in, int frames);
    // Keeps a recorded buffer for the next write (written first, unless the buffer follows
    // them in memory and there is room); WriteHeld writes what is kept and, with requeue,
    // gives the buffers back to the device.
    void Hold(platform::audio::WaveHeader* header, const int16_t* in, int frames);
    void WriteHeld(bool requeue);
    // The sink's elapsed time counting the frames held for it, which it takes unless stopped.
    int64_t Elapsed() const;
    void FreeBuffers();
    bool OwnsHeader(const platform::audio::WaveHeader* header) const;

    std::unique_ptr<platform::NotifyWindow> window;
    std::unique_ptr<platform::audio::WaveIn> waveIn;
    std::unique_ptr<int32_t[]> workBuffer; // the working scale, for sinks other than direct16
    std::unique_ptr<int16_t[]> preRoll;    // as captured
    LSNKPCMFileBase* direct16 = nullptr;   // the sink, when it takes 16-bit frames as they are
    std::array<Slot, blockCount> blocks;
    // The slots' memory, mapped with its pages in place: the device's first write to each
    // page would otherwise cost a fault.
    struct Unmap {
        size_t bytes;
        void operator()(int16_t* p) const;
    };
    std::unique_ptr<int16_t, Unmap> slotMemory;
    // Buffers recorded while the device hands over a batch of them stay out of its queue
    // until the batch ends, then go to the file in one write per run of adjacent buffers: at
    // most heldMost of them (0.8 s), none in real time, where each batch is one buffer.
    static constexpr int heldMost = 8;
    std::array<platform::audio::WaveHeader*, heldMost> held{};
    int heldCount = 0;
    const int16_t* heldStart = nullptr;
    int heldFrames = 0;
    LDBMC noLevels;
    bool stopping = false;
    bool trimmingOff = false;
    EndReason ending = EndReason::None; // set by what ends the recording from inside
    int peak = -127;
    uint64_t generation = 0; // moves at every Record and Stop, so notifications can tell
};
