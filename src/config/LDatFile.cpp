#include "config/LDatFile.h"

#include "platform/profile/Profile.h"

LDatFile::~LDatFile() {
    if (!path_.empty()) platform::FlushProfile(path_);
}

void LDatFile::SetPath(std::string path) {
    // The old file goes with its name, so it is flushed as if this LDatFile had gone.
    if (!path_.empty() && path != path_) platform::FlushProfile(path_);
    path_ = std::move(path);
}

bool LDatFile::Flush() const {
    return path_.empty() || platform::FlushProfile(path_);
}
