// After a crash or a power cut, a wave file that this library's sink was writing holds more
// frames than its header (refreshed every 441000 frames) describes. The repair makes the header
// describe every whole frame on disk, for files exactly of the sink's own layout only.
#pragma once

#include <string>

// True when the header was rewritten. Files of any other layout, files whose extra bytes look
// like a chunk of their own, extras larger than a crash can leave, and files a sink is writing
// now are not touched. Cheap for a file that needs nothing: one open and one 46-byte read.
bool LSNKRepairPCMFile(const std::string& path);
