#include "engine/SerialAutomation.h"

#include "config/ProfileValues.h"
#include "engine/Journal.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPort.h"

#include <chrono>
#include <thread>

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
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

TimeSetDecision DecideTimeSet(int64_t wanted, int64_t now, int64_t lastDifference) {
    TimeSetDecision out;
    const int64_t d = wanted - now;
    const int64_t drift = d - lastDifference;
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
    return !name.empty() && name.find_first_of("\\/:") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void Serial::SetTarget(CommandPoster poster) {
    std::lock_guard<std::mutex> hold(targetLock_);
    poster_ = std::move(poster);
}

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
    const int64_t wanted = parsed + 60 * timeOffsetMinutes_;
    const int64_t now = platform::LocalNow();
    const TimeSetDecision decision = DecideTimeSet(wanted, now, lastDifference_);
    if (decision.setClock && decision.correction != 0) {
        const bool set = platform::SetLocalNow(now + decision.correction);
        const std::string by = (decision.correction > 0 ? "+" : "") +
                               std::to_string(decision.correction) + " s by the automation line";
        TheJournal().Write(set ? "clock-set" : "clock-set-refused", "", kNoJournalNumber,
                           kNoJournalNumber,
                           set ? by : by + ": the system refused to set its clock");
    }
    lastDifference_ = decision.lastDifference;
}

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

void Serial::Run() {
    if (!LoadSettings()) return;
    platform::SerialPort port;
    if (!port.Open(portName_)) return;
    platform::DcbBytes dcb{};
    if (!platform::ReadDcbFile(dcbPath_, dcb) || !port.Apply(platform::DecodeDcb(dcb)))
        port.MakeRaw();

    uint8_t buffer[64];
    while (Running()) {
        const long n = port.Read(buffer, sizeof buffer);
        if (n > 0)
            FeedBytes(buffer, size_t(n));
        else if (n < 0 || port.WaitReadable(85) < 0) // an idle line wakes us when bytes come
            std::this_thread::sleep_for(std::chrono::milliseconds(85));
    }
}
