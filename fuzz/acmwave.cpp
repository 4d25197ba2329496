// Wraps the input in a wave file of one of the compressed format tags, so that every decoder
// path sees damaged data, then reads and seeks the source to its end.
#include "sound/WaveFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

const uint16_t kTags[] = {0x0002, 0x0003, 0x0006, 0x0007, 0x0010, 0x0011, 0x0014, 0x0017,
                          0x0020, 0x0022, 0x0031, 0x0032, 0x0040, 0x0045, 0x0050, 0x0055,
                          0x0061, 0x0062, 0x0160, 0x0161, 0x0200, 0x028F, 0xFFFE};

constexpr int blockFrames = 512;
// The channel byte reaches at most 255, so this holds one block of any input plus one guard word.
int32_t buffer[blockFrames * 255 + 1];
constexpr int64_t maxFramesRead = 1 << 15;

void Put16(std::string& s, uint32_t v) {
    s += char(v);
    s += char(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v);
    Put16(s, v >> 16);
}

void ReadBlocks(LSoundSourceBase& s, int64_t budget) {
    // Each read counts as a whole block, so the budget ends the loop even if the position never
    // moves: 1 << 15 frames is 64 reads.
    for (int64_t done = 0; done < budget && s.GetPosition() < s.GetLength(); done += blockFrames)
        s.Read(buffer, blockFrames);
}

} // namespace

// Input: tag choice, channels, rate choice, block align (2), bits, extra size, extra bytes,
// then the data chunk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    static const uint32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 1};
    uint16_t tag = kTags[data[0] % (sizeof kTags / sizeof kTags[0])];
    // Multiples of three stay as they are, 0 included; the rest fold to 1 or 2. So 6 gives 6, 7
    // gives 1 and 255 gives 255.
    uint16_t channels = uint16_t(data[1] % 3 == 0 ? data[1] : data[1] % 3);
    uint32_t rate = kRates[data[2] % 8];
    uint16_t align = uint16_t(data[3] | data[4] << 8);
    uint16_t bits = data[5];
    size_t extra = std::min<size_t>(data[6], size - 7);
    std::string fmt;
    Put16(fmt, tag);
    Put16(fmt, channels);
    Put32(fmt, rate);
    // The top bit of the rate byte claims a byte rate of zero.
    Put32(fmt, (data[2] & 0x80) ? 0 : rate * std::max<uint32_t>(align, 1) / 4);
    Put16(fmt, align);
    Put16(fmt, bits);
    Put16(fmt, uint16_t(extra));
    fmt.append(reinterpret_cast<const char*>(data + 7), extra);
    std::string body(reinterpret_cast<const char*>(data + 7 + extra), size - 7 - extra);
    std::string wave = "WAVEfmt ";
    Put32(wave, uint32_t(fmt.size()));
    wave += fmt;
    // RIFF chunks start on even offsets; the pad byte is not counted in the chunk's own size.
    if (fmt.size() & 1) wave += '\0';
    wave += "data";
    Put32(wave, uint32_t(body.size()));
    wave += body;
    std::string file = "RIFF";
    Put32(file, uint32_t(wave.size()));
    file += wave;

    static int fd = memfd_create("acmwave", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // The descriptor is reused between inputs, so the tail of a longer earlier file must go first.
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size())) return 0;

    LSoundSource s = LSRCOpenWaveFile(path);
    if (!s) return 0;
    // The guard word sits right behind the frames asked for: with 2 channels, index 1024.
    buffer[blockFrames * s->channels] = 0x5A5A5A5A;
    s->Read(buffer, blockFrames);
    if (buffer[blockFrames * s->channels] != 0x5A5A5A5A) __builtin_trap();
    ReadBlocks(*s, maxFramesRead);
    const int64_t length = s->GetLength();
    for (int64_t at : {length / 3, length - 1, length + 10, int64_t(1)}) {
        s->Seek(at);
        ReadBlocks(*s, 4 * blockFrames);
        // A seek may land later than asked but not earlier, even for a target past the end.
        if (s->GetPosition() < at) __builtin_trap();
    }
    return 0;
}
