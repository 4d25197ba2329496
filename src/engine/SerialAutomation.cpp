/*
 * Turns bytes from a serial line into clock corrections and file commands. The reader thread loads
 * its settings, opens the port and loops: bytes read go through the framer, and each finished
 * frame is matched by its prefix. A time frame is weighed against the difference the previous one
 * left and may set the system clock on the reader thread itself, while a file command goes to
 * whatever poster is set at that moment. The poster and the command queue have locks of their own;
 * the settings and the last difference have none. When the line fails, the same loop closes it and
 * tries to open it again after growing pauses.
 */
#include "engine/SerialAutomation.h"

#include "config/ProfileValues.h"
#include "engine/Journal.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPort.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

namespace {

constexpr std::string_view kTimeSet = "KelvoraTimeSet-";
constexpr struct {
    std::string_view prefix;
    int code;
} kFileCommands[] = {
    {"KelvoraPlayStart-", kPlayStart},
    {"KelvoraRecordStart-", kRecordStart},
    {"KelvoraPlayStop-", kPlayStop},
    {"KelvoraRecordStop-", kRecordStop},
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    // A text shorter than the prefix yields a shorter substr and compares unequal, so no length
    // check is needed.
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// With the clock 5 s slow and no earlier difference, the first frame gives d = 5 and corrects
// nothing, but leaves 5 as the reference. If the next gives d = 7, the drift is 2 and the smaller
// value, 5, is applied, leaving 2 for the frame after.
TimeSetDecision DecideTimeSet(int64_t wanted, int64_t now, int64_t lastDifference) {
    TimeSetDecision out;
    const int64_t d = wanted - now;
    const int64_t drift = d - lastDifference;
    // Both bounds are exclusive: a drift of 29 s passes, one of 30 s only renews the reference.
    if (drift > -30 && drift < 30) {
        if (d > 0 && lastDifference > 0)
            out.correction = std::min(d, lastDifference);
        else if (d < 0 && lastDifference < 0)
            out.correction = std::max(d, lastDifference);
        out.setClock = true;
    }
    out.lastDifference = wanted - (now + out.correction);
    return out;
}

bool IsPlainAutomationName(std::string_view name) {
    // The NUL needs its own search, because the literal given to find_first_of ends at its first
    // NUL.
    return !name.empty() && name.find_first_of("\\/:") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool SerialCommandQueue::Push(int code, std::string name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (commands_.size() >= kCapacity) {
        // At 256 waiting commands the oldest makes room, so the new one is always queued.
        commands_.pop_front();
        ++dropped_;
    }
    commands_.push_back({code, std::move(name)});
    // Only the first push since the last TakeAll returns true: three pushes in a row give true,
    // false, false, and one wake-up serves them all.
    return !std::exchange(wakeDue_, true);
}

std::vector<SerialCommand> SerialCommandQueue::TakeAll() {
    std::lock_guard<std::mutex> hold(lock_);
    // Cleared under the same lock that empties the queue, so a command pushed right afterwards
    // asks for a new wake-up instead of being left waiting.
    wakeDue_ = false;
    std::vector<SerialCommand> out(std::make_move_iterator(commands_.begin()),
                                   std::make_move_iterator(commands_.end()));
    commands_.clear();
    return out;
}

int64_t SerialCommandQueue::dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

void Serial::SetTarget(CommandPoster poster) {
    std::lock_guard<std::mutex> hold(targetLock_);
    poster_ = std::move(poster);
}

// The framer keeps its place between calls, so a frame may be split over several reads.
void Serial::FeedBytes(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        framer_.Feed(bytes[i], [this](std::string_view text) { HandleFrame(text); });
}

void Serial::HandleFrame(std::string_view text) {
    if (StartsWith(text, kTimeSet)) {
        SetClockFrom(text.substr(kTimeSet.size()));
        return;
    }
    for (const auto& command : kFileCommands) {
        if (!StartsWith(text, command.prefix)) continue;
        CommandPoster poster;
        {
            // The poster is copied under the lock and called outside it, so it may itself call
            // SetTarget. A call already under way can outlast a change of target, so what a poster
            // captures must live that long.
            std::lock_guard<std::mutex> hold(targetLock_);
            poster = poster_;
        }
        if (poster) poster(command.code, std::string(text.substr(command.prefix.size())));
        return;
    }
}

void Serial::SetClockFrom(std::string_view text) {
    // Only a real second of the time base can set the clock: a text that forms no time, or
    // one that reads as IMMEDIATE, NEVER or an annual value, is ignored.
    constexpr LDateTime kUnset = -1;
    LDateTime parsed = kUnset;
    ParseStoredDate(text, parsed);
    if (parsed == kUnset || parsed < kAnnualEnd || parsed == kNever) return;
    // The offset is in minutes and the time base in seconds: an offset of -60 takes 3600 s off the
    // time received.
    const int64_t wanted = parsed + 60 * timeOffsetMinutes_;
    const int64_t now = platform::LocalNow();
    const TimeSetDecision decision = DecideTimeSet(wanted, now, lastDifference_);
    // setClock is also true when two differences agree but no correction follows, as with a small
    // first difference; the clock and the journal are then left alone.
    if (decision.setClock && decision.correction != 0) {
        const bool set = platform::SetLocalNow(now + decision.correction);
        // to_string writes the minus sign itself, so only a positive correction needs a sign
        // added.
        const std::string by = (decision.correction > 0 ? "+" : "") +
                               std::to_string(decision.correction) + " s by the automation line";
        TheJournal().Write(set ? "clock-set" : "clock-set-refused", "", kNoJournalNumber,
                           kNoJournalNumber,
                           set ? by : by + ": the system refused to set its clock");
    }
    lastDifference_ = decision.lastDifference;
}

// Call before the reader starts, since the reader uses both paths without a lock.
void Serial::SetSettingsPaths(std::string settingsFile, std::string dcbFile) {
    settingsPath_ = std::move(settingsFile);
    dcbPath_ = std::move(dcbFile);
}

bool Serial::LoadSettings() {
    const int32_t mode = ReadProfileInt(settingsPath_, "auto", "mode", 0);
    portName_ = ReadProfileText(settingsPath_, "auto", "comport", "COM1");
    timeOffsetMinutes_ = ReadProfileInt(settingsPath_, "auto", "timeoffsetmin", 0);
    return mode == 1;
}

bool Serial::OpenLine(platform::SerialPort& port, const platform::DcbBytes* block) {
    if (!port.Open(portName_)) return false;
    if (!block || !port.Apply(platform::DecodeDcb(*block))) port.MakeRaw();
    return true;
}

void Serial::PauseWhileRunning(int ms) {
    constexpr int kSlice = 85;
    // Sleeping in slices lets a stop be noticed within about 85 ms; a pause of 100 ms is slept as
    // 85 and 15.
    for (int waited = 0; waited < ms && Running(); waited += kSlice)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSlice, ms - waited)));
}

void Serial::Run() {
    if (!LoadSettings()) return;
    platform::DcbBytes dcb{};
    const bool haveBlock = platform::ReadDcbFile(dcbPath_, dcb);
    platform::SerialPort port;
    // A port that is not there at the start leaves the reader idle until its next start.
    if (!OpenLine(port, haveBlock ? &dcb : nullptr)) return;

    uint8_t buffer[64];
    int pauseMs = kFirstReopenPauseMs;
    auto openedAt = std::chrono::steady_clock::now();
    while (Running()) {
        if (!port.IsOpen()) {
            // The port went away (a USB adapter unplugged): it comes back under the same name,
            // with the settings this reader started with. A line that keeps dying at once is
            // tried ever less often.
            PauseWhileRunning(pauseMs);
            // Doubled before the attempt, whatever its outcome: the pauses run 100, 200, 400, 800,
            // 1600 and then stay at 3200 ms.
            pauseMs = std::min(pauseMs * 2, kLastReopenPauseMs);
            // Running is asked again because the pause may have ended early for a stop, and the
            // port should not be opened then.
            if (Running() && OpenLine(port, haveBlock ? &dcb : nullptr)) {
                reopens_.fetch_add(1);
                openedAt = std::chrono::steady_clock::now();
            }
            continue;
        }
        const long n = port.Read(buffer, sizeof buffer);
        if (n > 0) {
            FeedBytes(buffer, size_t(n));
        } else if (n < 0 || port.WaitReadable(85) < 0) { // an idle line wakes us when bytes come
            port.Close();
            framer_.Reset(); // the rest of a frame cut off here is not coming
            // Only a line that held for more than 10 s earns the short pause again; one that dies
            // sooner keeps the pause already doubled.
            if (std::chrono::steady_clock::now() - openedAt > std::chrono::seconds(10))
                pauseMs = kFirstReopenPauseMs;
        }
    }
}
