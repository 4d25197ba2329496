// The last second whose schedule items the station acted on, kept in a small file beside the
// settings, so that a start soon after a stop (or a crash) does not act on it, or any second
// before it, again.
#pragma once

#include "config/DateTimeText.h"

#include <string>

class LastActedSecond {
public:
    explicit LastActedSecond(std::string path) : path_(std::move(path)) {}
    ~LastActedSecond();
    LastActedSecond(const LastActedSecond&) = delete;
    LastActedSecond& operator=(const LastActedSecond&) = delete;
    const std::string& path() const { return path_; }

    // 0 when the file is missing or holds no second, or one of the other clock: a trial on the
    // virtual clock says nothing about the machine's clock, nor the other way round.
    LDateTime Read() const;
    // Puts the second in the file, so a crash leaves the old second or the new one, never half
    // of either. The first write (and one after the file was replaced or removed) makes the
    // file afresh, a new file renamed over whatever has the name; later writes overwrite its
    // few bytes in place with one write, which no crash of the process can cut in two, and
    // whose way to the disk is started at once without waiting for it. A write a second
    // costs microseconds that way: the rename had the file system allocate and flush a new
    // file every time (about 0.3 ms). False when it could not be written.
    bool Write(LDateTime second) const;

private:
    bool Replace(const std::string& text) const; // a new file renamed over the old
    std::string path_;
    mutable int fd_ = -1;     // the file as the last write left it, held open
    mutable size_t size_ = 0; // its length
};
