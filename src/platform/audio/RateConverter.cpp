/*
 * Resamples interleaved 16-bit audio through libswresample, keeping the channel count. Init comes
 * first, MaxOut sizes the output for each Convert, and Flush drains the held samples at the end.
 */
#include "platform/audio/RateConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace platform::audio {

RateConverter::~RateConverter() {
    swr_free(&swr_);
}

bool RateConverter::Init(int channels, int inRate, int outRate) {
    swr_free(&swr_);
    channels_ = channels;
    inRate_ = inRate;
    outRate_ = outRate;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    int err = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, outRate, &layout,
                                  AV_SAMPLE_FMT_S16, inRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (err < 0 || swr_init(swr_) < 0) {
        // Leaves swr_ null, which makes Convert and Flush return 0.
        swr_free(&swr_);
        return false;
    }
    return true;
}

// Rounds up in 64 bits, then adds 256 spare frames: 100 frames from 44100 to 48000 give 109 + 256
// = 365.
int RateConverter::MaxOut(int inFrames) const {
    return static_cast<int>((static_cast<int64_t>(inFrames) * outRate_ + inRate_ - 1) / inRate_) +
           256;
}

int RateConverter::Convert(const int16_t* in, int inFrames, int16_t* out, int outCapacity) {
    if (!swr_) return 0;
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in)};
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out)};
    // Capacity and result count frames per channel, not bytes.
    int n = swr_convert(swr_, outPlanes, outCapacity, inPlanes, inFrames);
    return n < 0 ? 0 : n;
}

int RateConverter::Flush(int16_t* out, int outCapacity) {
    if (!swr_) return 0;
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out)};
    // Null input drains the converter; out must hold the whole tail, as Init discards the rest.
    int n = swr_convert(swr_, outPlanes, outCapacity, nullptr, 0);
    // A drained converter is started afresh for what comes next.
    Init(channels_, inRate_, outRate_);
    return n < 0 ? 0 : n;
}

} // namespace platform::audio
