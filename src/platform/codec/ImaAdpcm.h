// IMA ADPCM as wave files carry it (format tag 0x11, 4 bits a sample): blocks that each start
// from a header of their own, decoded by the standard's table-and-shift steps, so that every
// decoder of the format gives the very same samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Frames in a block of blockBytes for this many channels (0 when not even the headers fit).
int ImaBlockFrames(size_t blockBytes, int channels);

// Decodes one block (a shorter last block gives the whole frames it holds) into interleaved
// 16-bit samples; returns the frames written, ImaBlockFrames(size, channels) of them.
int ImaDecodeBlock(const uint8_t* block, size_t size, int channels, int16_t* out);

} // namespace platform
