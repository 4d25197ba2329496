// After a crash or a power cut, a wave file that this library's sink was writing holds more
// frames than its header (refreshed every 441000 frames) describes. The repair makes the header
// describe every whole frame on disk, for files exactly as a cut-off sink leaves them.
#pragma once

#include <string>

// True when the header was rewritten; nothing else in the file ever changes. Only a file of the
// sink's own layout is touched, whose two size fields agree with each other, whose data size is
// whole frames and smaller than the bytes after the header by no more than a crash can leave,
// whose extra bytes are whole frames (or end where a write cut off by a kill or a power cut
// ends, at a page boundary), and where nothing that looks like a chunk or a tag follows the
// described data. A file a sink is writing now, and a link, are left alone. Cheap for a file that
// needs nothing: one open and one 46-byte read.
bool LSNKRepairPCMFile(const std::string& path);
