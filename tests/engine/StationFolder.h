// A throw-away station folder for engine tests: Schedules/ and Recordings/ under a fresh
// temporary directory, removed again at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Owns one directory for its lifetime: the constructor makes the root first, since both folders'
// paths are built from it, and the destructor deletes the whole tree. The path methods only join
// strings and create nothing.
class StationFolder {
public:
    StationFolder() {
        // mkdtemp writes the chosen name over the X's, so the array must be writable.
        char pattern[] = "/tmp/kelvora-engine-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directory(schedules());
        std::filesystem::create_directory(recordings());
    }
    ~StationFolder() {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy's destructor would delete the directory still in use by the other.
    StationFolder(const StationFolder&) = delete;
    StationFolder& operator=(const StationFolder&) = delete;

    std::string root() const { return root_; }
    std::string schedules() const { return root_ + "/Schedules/"; }
    std::string recordings() const { return root_ + "/Recordings/"; }
    std::string schedule(const std::string& name) const { return schedules() + name + ".ksf"; }
    std::string wave(const std::string& name) const { return recordings() + name + ".wav"; }

    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // A file that cannot be opened reads as an empty string.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string root_;
};
