// Opens any bytes as a wave file, then reads and seeks the source to its end.
#include "sound/WaveFile.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Enough for the largest channel count at the block size used below.
constexpr int blockFrames = 512;
int32_t buffer[blockFrames * 255 + 1];
// Keeps huge claimed lengths from making one input slow.
constexpr int64_t maxFramesRead = 1 << 15;

void ReadBlocks(LSoundSourceBase& s, int64_t budget) {
    for (int64_t done = 0; done < budget && s.GetPosition() < s.GetLength(); done += blockFrames)
        s.Read(buffer, blockFrames);
}

// Checks that hold for every source, whatever its format.
void CheckSource(LSoundSourceBase& s) {
    if (s.channels < 1 || s.sampleRate < 1) __builtin_trap();
    buffer[blockFrames * s.channels] = 0x5A5A5A5A; // a read must stay inside its frames
    s.Read(buffer, blockFrames);
    if (buffer[blockFrames * s.channels] != 0x5A5A5A5A) __builtin_trap();
}

// Decoder-specific checks (compressed formats) belong here.
void CheckCompressed(LSoundSourceBase& s) {
    (void)s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("wave", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size && pwrite(fd, data, size, 0) != ssize_t(size)) return 0;

    LSoundSource s = LSRCOpenWaveFile(path);
    if (!s) return 0;
    CheckSource(*s);
    if (!dynamic_cast<LSRCPCMFileBase*>(s.get())) CheckCompressed(*s);

    s->Seek(0);
    ReadBlocks(*s, maxFramesRead);
    const int64_t length = s->GetLength();
    for (int64_t at : {int64_t(-100), length / 2, length - 1, length, length + 10, int64_t(0)}) {
        s->Seek(at);
        ReadBlocks(*s, 4 * blockFrames);
    }
    s->Seek(std::max<int64_t>(length - 3 * blockFrames, 0));
    ReadBlocks(*s, maxFramesRead);
    return 0;
}
