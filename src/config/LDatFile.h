// A profile file named by its full path. No open or close: every access goes to the named file;
// the file is flushed when an LDatFile with a path goes away.
#pragma once

#include <string>

class LDatFile {
public:
    LDatFile() = default;
    explicit LDatFile(std::string path) : path_(std::move(path)) {}
    LDatFile(const LDatFile&) = delete;
    LDatFile& operator=(const LDatFile&) = delete;
    ~LDatFile();

    const std::string& path() const { return path_; }
    void SetPath(std::string path);
    bool empty() const { return path_.empty(); }
    bool Flush() const;

private:
    std::string path_;
};
