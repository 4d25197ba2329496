// Serial automation: the reader thread that owns the port, the framer that cuts the byte
// stream into "[...]" frames, the clock-setting rule, and the file commands handed to the
// window thread. The link is one-way; the station never writes to the port.
#pragma once

#include "config/DateTimeText.h"
#include "devices/Thread.h"
#include "platform/serial/SerialPort.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

enum AutomationCode : int { kPlayStart = 0, kRecordStart = 1, kPlayStop = 2, kRecordStop = 3 };

// Cuts bytes into frames: "[" starts a frame (abandoning an unfinished one), "]" ends it, at
// most 255 characters of text; a longer one is dropped and its "]" ignored.
class SerialFramer {
public:
    static constexpr int kOutside = 256;
    template <class OnFrame> void Feed(uint8_t byte, OnFrame&& onFrame) {
        if (byte == '[') {
            index_ = 0;
        } else if (index_ < kOutside) {
            if (byte == ']') {
                const int n = index_;
                index_ = kOutside;
                onFrame(std::string_view(frame_, size_t(n)));
            } else {
                frame_[index_++] = char(byte);
            }
        }
    }
    int index() const { return index_; }
    // Abandons an unfinished frame: its rest is not coming (the line went away).
    void Reset() { index_ = kOutside; }

private:
    char frame_[kOutside] = {};
    int index_ = kOutside;
};

// The time-set rule: a difference is corrected only when two successive frames report
// differences within 30 s of each other and of the same sign, and then by the smaller.
struct TimeSetDecision {
    int64_t correction = 0;     // seconds to add to now; 0 leaves the clock alone
    int64_t lastDifference = 0; // the reference for the next frame
    bool setClock = false;
};
TimeSetDecision DecideTimeSet(int64_t wanted, int64_t now, int64_t lastDifference);

// File commands on their way to the window thread. Bounded: a line that sends faster than the
// station carries commands out loses its oldest ones, counted, and never the station's memory
// or its prompt stop. Any thread.
struct SerialCommand {
    int code;
    std::string name;
};
class SerialCommandQueue {
public:
    static constexpr size_t kCapacity = 256;
    // True when the window thread has to be woken to take the commands.
    bool Push(int code, std::string name);
    // Every waiting command, oldest first.
    std::vector<SerialCommand> TakeAll();
    int64_t dropped() const;

private:
    mutable std::mutex lock_;
    std::deque<SerialCommand> commands_;
    int64_t dropped_ = 0;
    bool wakeDue_ = false; // a wake-up has been asked for and not yet answered
};

// A file name from the line addresses a file of the collection only when it is a plain name.
bool IsPlainAutomationName(std::string_view name);

class Serial : public LThread {
public:
    using CommandPoster = std::function<void(int code, std::string name)>;

    ~Serial() override { StopThread(); }

    // Where file commands go: a poster that hands them to the window thread. Without one,
    // file commands are dropped (time-set frames still act).
    void SetTarget(CommandPoster poster);
    void ClearTarget() { SetTarget(nullptr); }

    // One frame's text, as the reader hands it on: exposed for tests and the fuzzer.
    void HandleFrame(std::string_view text);
    void FeedBytes(const uint8_t* bytes, size_t count);

    // The settings file the reader takes [auto] from when it starts, and the port settings
    // file beside it.
    void SetSettingsPaths(std::string settingsFile, std::string dcbFile);
    // Reads [auto] afresh, as every start of the reader does; true when automation is on.
    bool LoadSettings();

    int64_t lastDifference() const { return lastDifference_; }
    int frameIndex() const { return framer_.index(); }
    // Times the reader opened the port again after it went away.
    int64_t reopenCount() const { return reopens_.load(); }

    // The pauses between attempts to open a port that went away: doubling up to the last.
    static constexpr int kFirstReopenPauseMs = 100;
    static constexpr int kLastReopenPauseMs = 3200;

protected:
    void Run() override;

private:
    void SetClockFrom(std::string_view text);
    // Opens the port and sets the line up from the block read at the start (raw input as the
    // system has it when there is none, or the system refuses it).
    bool OpenLine(platform::SerialPort& port, const platform::DcbBytes* block);
    // Sleeps up to ms, waking early when the thread is asked to stop.
    void PauseWhileRunning(int ms);

    std::mutex targetLock_;
    CommandPoster poster_;
    SerialFramer framer_;
    int64_t lastDifference_ = 0;
    int64_t timeOffsetMinutes_ = 0;
    std::string portName_;
    std::string settingsPath_;
    std::string dcbPath_;
    std::atomic<int64_t> reopens_{0};
};
