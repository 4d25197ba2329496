// The last second whose schedule items the station acted on, kept in a small file beside the
// settings, so that a start soon after a stop (or a crash) does not act on it, or any second
// before it, again.
#pragma once

#include "config/DateTimeText.h"

#include <string>

class LastActedSecond {
public:
    explicit LastActedSecond(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // 0 when the file is missing or holds no second, or one of the other clock: a trial on the
    // virtual clock says nothing about the machine's clock, nor the other way round.
    LDateTime Read() const;
    // Replaces the file whole (a new file renamed over it), so a crash leaves the old second
    // or the new one, never half of either. False when it could not be written.
    bool Write(LDateTime second) const;

private:
    std::string path_;
};
