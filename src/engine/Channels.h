// The station's play and record channels: a player or recorder bound to one device that
// remembers which audio file it works on.
#pragma once

#include "devices/SoundPlayer.h"
#include "devices/SoundRecorder.h"

#include <string>

constexpr int kChannelCount = 4;

class PlayerChan : public LSoundPlayer {
public:
    std::string name;   // the file being played; empty when idle
    std::string stopBy; // who stopped it, for the journal; read by the stop's notification
    void StopBy(std::string who) {
        stopBy = std::move(who);
        Stop();
        stopBy.clear();
    }
};

class RecorderChan : public LSoundRecorder {
public:
    std::string name;       // the file being recorded; empty when idle
    bool temporary = false; // the recording goes to the file's temporary wave file
    std::string target;     // the wave file or the temporary wave file being written
    // Where the recording writes until its first frames are in: only then does it take the
    // target's place, so a recording that gets no frames leaves the earlier take as it was.
    // Empty once it has moved.
    std::string side;
    int8_t trimLevel = -127;
    std::string stopBy;
    void StopBy(std::string who) {
        stopBy = std::move(who);
        Stop();
        stopBy.clear();
    }
};
