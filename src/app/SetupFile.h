// The self-installing setup file: the station's own program file with the packed manual
// appended and a 12-byte trailer (size of the program part, size of the manual part, the byte
// sum of both parts; little-endian 32-bit each). The copy into the install folder runs a chunk
// at a time, so the installer's window stays alive while it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int64_t kSetupTrailerSize = 12;
constexpr int64_t kSetupChunkSize = 16384;

struct SetupTrailer {
    uint32_t size0 = 0;    // the program part
    uint32_t size1 = 0;    // the manual part
    uint32_t checksum = 0; // every byte of both parts, unsigned, summed modulo 2^32
};

// The trailer in its stored form, and back.
std::string SetupTrailerBytes(const SetupTrailer& trailer);
SetupTrailer SetupTrailerFromBytes(const unsigned char bytes[kSetupTrailerSize]);
uint32_t AddByteSum(uint32_t sum, const void* data, size_t size);

// Writes program + manual + trailer to out (mode 0755, replaced as a whole). False with why set.
bool WriteSetupFile(const std::string& program, const std::string& manual, const std::string& out,
                    std::string& why);

// Copies the two parts of a setup file into a folder as the named files, one chunk per Step.
class InstallCopy {
public:
    InstallCopy() = default;
    ~InstallCopy();
    InstallCopy(const InstallCopy&) = delete;
    InstallCopy& operator=(const InstallCopy&) = delete;

    // Opens the setup file, reads its trailer and opens the first destination. False when the
    // setup file cannot be read or the first destination cannot be made (cannotWrite() then).
    bool Begin(const std::string& setupFile, const std::string& folder,
               std::vector<std::string> names);
    // One chunk, or the move to the next part. True while more steps are wanted.
    bool Step();
    // Stops; what was written so far stays.
    void Cancel();

    bool active() const { return active_; }
    // 0 ... 100.
    int Percent() const;
    // After the last step: every byte arrived as the trailer says, and the sums agree.
    bool Intact() const { return !active_ && finished_ && sum_ == 0 && complete_; }
    int64_t steps() const { return steps_; }
    bool cannotWrite() const { return cannotWrite_; }
    const SetupTrailer& trailer() const { return trailer_; }

private:
    bool OpenNext();
    bool CloseCurrent();

    std::vector<unsigned char> chunk_ = std::vector<unsigned char>(size_t(kSetupChunkSize));
    int source_ = -1;
    int destination_ = -1;
    std::string folder_;
    std::vector<std::string> names_;
    size_t next_ = 0; // the destination name to open next
    std::string writing_;
    SetupTrailer trailer_;
    int64_t remaining_[2] = {0, 0};
    int part_ = -1;
    int64_t done_ = 0;
    int64_t total_ = 0;
    uint32_t sum_ = 0;
    bool active_ = false;
    bool finished_ = false;
    bool complete_ = true; // no short read, no failed write, the sizes fit the file
    int64_t steps_ = 0;
    bool cannotWrite_ = false;
};
