// Wave-out and wave-in devices: 16-bit PCM streams fed from, or filled into, buffers the owner
// queues. Queued buffers are played or filled strictly in order; when none is queued the
// device waits for one rather than inventing silence or dropping input (a real device that is
// starved under- or overruns, and the frames lost are counted). The backend is PortAudio
// unless a VirtualDevices registry is installed (tests, or KELVORA_AUDIO=virtual); output to
// a device PortAudio finds through ALSA is written through libasound itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class NotifyWindow;
}

namespace platform::audio {

constexpr int kMaxDevices = 127; // device lists offer at most this many
constexpr int kDefaultDevice = -1;

// Number of wave-out / wave-in devices (0 ... kMaxDevices). Numbers 0 ... n-1 keep their order
// for the life of the process; -1 is the system's default device.
int WaveOutCount();
int WaveInCount();
// Product name of a device, or an empty text when there is no such device.
std::string WaveOutName(int device);
std::string WaveInName(int device);

struct PcmFormat {
    int channels = 0; // interleaved 16-bit samples
    int rate = 0;     // frames per second
    int BytesPerFrame() const { return 2 * channels; }
};

enum class Result {
    Ok,
    BadDevice, // no such device
    BadFormat, // the device cannot run this format (try again with kMapped)
    NoMemory,
    Unprepared,   // the header was not prepared
    StillPlaying, // the header is queued
    Gone,         // the device went away while open
    Failed,       // anything else the backend refused
};

// Open flags.
constexpr unsigned kMapped = 0x1; // run the device at a rate it supports and convert inside

// Header flags (WaveHeader::flags).
constexpr uint32_t kDone = 0x01;      // set by the device when the buffer comes back
constexpr uint32_t kPrepared = 0x02;  // set by Prepare, cleared by Unprepare
constexpr uint32_t kBeginLoop = 0x04; // first buffer of a loop (its loops count applies)
constexpr uint32_t kEndLoop = 0x08;   // last buffer of a loop (may be the first one too)
constexpr uint32_t kInQueue = 0x10;   // queued on the device

// One buffer. The owner keeps it (and its data) alive from Prepare to Unprepare. While it is
// queued the device owns data and flags; flags is atomic so that another thread may poll kDone.
struct WaveHeader {
    char* data = nullptr;
    uint32_t length = 0;        // bytes in data (whole frames)
    uint32_t bytesRecorded = 0; // wave-in: bytes filled when it came back
    uint64_t user = 0;          // the owner's own value
    uint32_t loops = 0;         // on a kBeginLoop buffer: passes of the loop (0 counts as 1)
    // wave-out: FramesPlayed() at the end of its last pass, set before kDone (-1 when a Reset
    // handed it back); once FramesHeard() reaches it, all of it has been heard.
    int64_t endFrame = -1;
    std::atomic<uint32_t> flags{0};

    WaveHeader() = default;
    WaveHeader(const WaveHeader&) = delete;
    WaveHeader& operator=(const WaveHeader&) = delete;
    bool Done() const { return flags.load(std::memory_order_acquire) & kDone; }

    WaveHeader* queueNext = nullptr; // the layer's
};

// An open wave-out device. Destroying it closes it (resetting first). Any thread may call it,
// though one owner thread is the usual case; the done flags may be polled from any thread.
class WaveOut {
public:
    // Opens device (-1 default) for fmt. Null on failure, with the reason in *why. The device
    // starts running (not paused); it plays as soon as buffers are written.
    static std::unique_ptr<WaveOut> Open(int device, PcmFormat fmt, unsigned flags = 0,
                                         Result* why = nullptr);
    virtual ~WaveOut() = default;

    virtual Result Prepare(WaveHeader& h) = 0;   // sets kPrepared
    virtual Result Unprepare(WaveHeader& h) = 0; // StillPlaying while queued
    // Queues h behind the others; clears kDone, sets kInQueue. kDone comes back once the
    // device has taken all of h (every pass of a loop ending at h); h's memory is free for the
    // owner from then on. Gone when the device has gone away (queued buffers then stay
    // queued until Reset).
    virtual Result Write(WaveHeader& h) = 0;
    // Holds playback where it is heard: the device falls silent at once, and what it held
    // unplayed plays first after Restart, so that nothing is skipped or repeated.
    virtual Result Pause() = 0;
    virtual Result Restart() = 0; // resumes after Pause
    // Every queued buffer comes back marked done before this returns, and the device falls
    // silent at once, what it held unplayed thrown away; a pause is lifted, so buffers written
    // afterwards play at once (pause again to hold them).
    virtual Result Reset() = 0;
    // The loop playing now ends after its current pass and the buffers behind it follow.
    virtual Result BreakLoop() = 0;
    // Hands every queued buffer back, lets what the device holds play out, and closes; later
    // calls fail. The destructor does it too.
    virtual void Close() = 0;
    // A start at an instant of the station's clock (ms, as LocalNowMs): the buffers written
    // from now on wait, the device running silence meanwhile, and go to it behind as many
    // silent frames as make the first of them heard at that instant, never before it (as far
    // as the device tells its delay; one that cannot gets them at the instant itself). A Reset
    // or Close before they went leaves nothing but silence at the device. When the clock is
    // set meanwhile the start is void: the buffers wait until a Reset. Call it before writing.
    virtual Result StartAt(int64_t localMs) {
        (void)localMs;
        return Result::Failed;
    }
    enum class Timed { None, Waiting, HandedOver, Void };
    virtual Timed TimedStart() const { return Timed::None; }
    // How long before its instant a StartAt should come for the first frame to be heard at
    // the instant (ms): the silence the device needs ahead and the time it takes to tell where
    // it stands. A start that comes later is heard late, never early. 0 when it cannot start
    // at an instant.
    virtual int StartLeadMs() const { return 0; }

    virtual PcmFormat Format() const = 0;     // as opened
    virtual int DeviceRate() const = 0;       // the device's own rate (differs when mapped)
    virtual int64_t FramesPlayed() const = 0; // frames of the format handed to the device
    // Where on FramesPlayed()'s count the listener is now: less what the device holds not yet
    // played (frames a Reset threw away are never heard). Any thread.
    virtual int64_t FramesHeard() const = 0;
    virtual int64_t FramesLost() const = 0; // device frames lost to underruns (real devices)
    virtual bool Gone() const = 0;          // the device went away; nothing plays any more
};

// An open wave-in device. Open, Close and the buffer calls belong to the window thread. Each
// filled buffer (and each buffer a Reset returns, with what it holds so far) is reported to
// onData on the window thread through the owner's NotifyWindow, in the order they came back.
// Reports still undelivered when the device is closed are dropped.
class WaveIn {
public:
    using DataHandler = std::function<void(WaveIn* device, WaveHeader* header)>;
    // Called once on the window thread when the device went away; no buffer is filled after.
    using GoneHandler = std::function<void(WaveIn* device)>;
    // Called on the window thread after each run of reports handed to onData together (one,
    // or several that came back in a row), unless the device was closed meanwhile. Buffers
    // given back before it returns wake the device once, together.
    using BatchHandler = std::function<void(WaveIn* device)>;

    // Opens device (-1 default) for fmt, stopped. Null on failure, reason in *why.
    static std::unique_ptr<WaveIn> Open(int device, PcmFormat fmt, NotifyWindow& window,
                                        DataHandler onData, GoneHandler onGone = {},
                                        unsigned flags = 0, Result* why = nullptr);
    virtual ~WaveIn() = default;

    virtual Result Prepare(WaveHeader& h) = 0;
    virtual Result Unprepare(WaveHeader& h) = 0;
    // Queues an empty buffer to be filled; clears kDone and bytesRecorded, sets kInQueue.
    virtual Result AddBuffer(WaveHeader& h) = 0;
    // Starts capturing; with no buffer queued the device waits for one.
    virtual Result Start() = 0;
    virtual Result Stop() = 0; // stops; a partly filled buffer comes back
    // Stops; every queued buffer is marked done before this returns, and reported in order on
    // the window thread afterwards (unless the device is closed first).
    virtual Result Reset() = 0;
    virtual void Close() = 0; // resets and closes; the destructor does it too
    // Before Start: an owner that keeps reported buffers a while hears where a run ends.
    virtual void SetBatchHandler(BatchHandler onBatchEnd) = 0;

    virtual PcmFormat Format() const = 0;
    virtual int DeviceRate() const = 0;
    virtual int64_t FramesRecorded() const = 0; // frames of the format handed to buffers
    virtual int64_t FramesLost() const = 0;     // device frames lost to overruns
    virtual bool Gone() const = 0;
};

} // namespace platform::audio
