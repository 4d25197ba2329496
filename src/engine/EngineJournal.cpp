/*
 * Turns the end state of a play or record channel into outcome text for the journal. Both end
 * texts map the channel's end reason to words and fall back on stopBy for a plain stop. A failed
 * write is also checked against the folder's free space, and the recorded peak decides separately
 * whether a warning about silence is due.
 */
#include "engine/EngineJournal.h"

#include <cstdio>
#include <sys/statvfs.h>

namespace {

constexpr int kUntrimmedSilence = -60;
constexpr int64_t kNearlyFull = 1 << 20; // a write error with less free than this: disk full

// One decimal: 66150 frames at 44100 give "1.5". A rate of zero or less gives "0.0" instead of a
// division by zero.
std::string Seconds(int64_t frames, int32_t rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", rate > 0 ? double(frames) / rate : 0.0);
    return text;
}

} // namespace

std::string LevelText(int level) {
    return level <= -127 ? "--dB" : std::to_string(level) + "dB";
}

int64_t FreeBytes(const std::string& folder) {
    struct statvfs fs = {};
    if (::statvfs(folder.c_str(), &fs) != 0) return -1;
    return int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
}

std::string PlayEndText(const PlayerChan& player) {
    using E = LSoundPlayer::EndReason;
    std::string how;
    switch (player.LastEnd()) {
    case E::EndOfSource:
        how = "end of file";
        break;
    case E::DeviceGone:
        how = "device gone";
        break;
    case E::DeviceRefused:
        how = "device refused the sound";
        break;
    case E::Stalled:
        how = "device stopped taking sound";
        break;
    default:
        how = player.stopBy.empty() ? "stopped" : "stopped by " + player.stopBy;
        break;
    }
    return "frames=" + std::to_string(player.LastFramesPlayed()) + " " + how;
}

std::string RecordEndText(const RecorderChan& r, const std::string& recordingsFolder) {
    using E = LSoundRecorder::EndReason;
    std::string how;
    switch (r.lastEnd) {
    case E::LengthReached:
        how = "duration reached";
        break;
    case E::SizeLimit:
        how = "4 GiB limit of a wave file";
        break;
    case E::WriteFailed: {
        // Free space is measured when the text is made, not when the write failed. An unknown
        // value (-1) must not read as a full disk, hence the test for zero or more.
        const int64_t free = FreeBytes(recordingsFolder);
        how = free >= 0 && free < kNearlyFull ? "disk full" : "write error";
        break;
    }
    case E::DeviceGone:
        how = "device gone";
        break;
    default:
        how = r.stopBy.empty() ? "stopped" : "stopped by " + r.stopBy;
        break;
    }
    return "target=" + r.target + " frames=" + std::to_string(r.lastFrames) +
           " seconds=" + Seconds(r.lastFrames, r.lastRate) + " peak=" + LevelText(r.lastPeak) +
           " " + how;
}

std::string SilentRecordingText(const RecorderChan& r) {
    const int floor = r.trimLevel > -127 ? r.trimLevel : kUntrimmedSilence;
    // A peak equal to the floor still warns: with a trim level of -40, a peak of -40 warns and -39
    // does not.
    if (r.lastPeak > floor) return "";
    return "the input never rose above " + LevelText(floor) + " (peak " + LevelText(r.lastPeak) +
           "): check the source and its cable";
}
