#include "sound/ACMWave.h"

#include "sound/WaveFile.h"

#include <unistd.h>

namespace {

// No decoder yet: a failed source that reads silence.
class LSRCNoDecoder : public LSoundSourceBase {
public:
    LSRCNoDecoder(int32_t rate, int channels) : LSoundSourceBase(rate, channels, 0x7FFF0) {
        SetFailed();
    }
    void Read(int32_t* buffer, int frames) override {
        position += frames;
        LSSilence(*this, buffer, frames);
    }
    void Seek(int64_t frame) override { position = frame; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return 0; }

private:
    int64_t position = 0;
};

} // namespace

LSoundSource LSRCCreateACMWave(int fd, const uint8_t* formatChunk, size_t formatSize,
                               uint32_t dataSize) {
    (void)dataSize;
    if (fd >= 0) close(fd);
    LWaveFormatEx format = LWaveFormatEx::Parse(formatChunk, formatSize);
    return LSoundSource(new LSRCNoDecoder(int32_t(format.samplesPerSec), format.channels));
}
