// The engine's journal texts: how a play or a recording ended, in words an operator reads.
#pragma once

#include "engine/Channels.h"

#include <string>

std::string PlayEndText(const PlayerChan& player);
std::string RecordEndText(const RecorderChan& recorder, const std::string& recordingsFolder);
// The warning for a recording that never heard anything above its trim level (or above
// -60 dB untrimmed); empty when it did.
std::string SilentRecordingText(const RecorderChan& recorder);
// Free bytes of the folder's file system for an unprivileged writer; -1 when unknown.
int64_t FreeBytes(const std::string& folder);
std::string LevelText(int level); // "-12dB", "--dB"
