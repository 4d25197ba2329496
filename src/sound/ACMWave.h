// The reader of compressed wave files: decodes the data chunk to 16-bit PCM at the file's
// rate and channel count.
#pragma once

#include "sound/SoundStream.h"

#include <cstddef>
#include <cstdint>

// fd is open and positioned at the first data byte; the source owns it and closes it (also
// when it comes back failed). formatChunk is the whole format chunk as found in the file.
LSoundSource LSRCCreateACMWave(int fd, const uint8_t* formatChunk, size_t formatSize,
                               uint32_t dataSize);
