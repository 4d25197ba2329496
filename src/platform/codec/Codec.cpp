#include "platform/codec/Codec.h"

#include "platform/codec/Avcodec.h"
#include "platform/codec/Gsm610.h"
#include "platform/codec/ImaAdpcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace platform {

namespace {

// Only called once a stream has opened, which needs the library loaded.
const codec_detail::AvcodecApi& Av() {
    return *codec_detail::Avcodec();
}

uint16_t Rd16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// How the data chunk splits into packets.
enum class Kind {
    Pcm,    // fixed-size sample frames, any number of them a packet
    Block,  // one self-contained block of block-align bytes a packet
    Stream, // a bit stream without headers, cut at whole units
    Mpeg,   // MPEG audio frames found by the parser
};

struct TagEntry {
    uint16_t tag;
    AVCodecID id;
    Kind kind;
};

// Format tags a wave file may carry and the decoder that takes each. PCM and IEEE float pick
// their decoder by sample width instead.
constexpr TagEntry kTags[] = {
    {0x0002, AV_CODEC_ID_ADPCM_MS, Kind::Block},
    {0x0006, AV_CODEC_ID_PCM_ALAW, Kind::Pcm},
    {0x0007, AV_CODEC_ID_PCM_MULAW, Kind::Pcm},
    {0x0010, AV_CODEC_ID_ADPCM_IMA_OKI, Kind::Stream},
    {0x0011, AV_CODEC_ID_ADPCM_IMA_WAV, Kind::Block},
    {0x0014, AV_CODEC_ID_ADPCM_G726, Kind::Stream},
    {0x0017, AV_CODEC_ID_ADPCM_IMA_OKI, Kind::Stream},
    {0x0020, AV_CODEC_ID_ADPCM_YAMAHA, Kind::Stream},
    {0x0022, AV_CODEC_ID_TRUESPEECH, Kind::Block},
    {0x0031, AV_CODEC_ID_GSM_MS, Kind::Block},
    {0x0032, AV_CODEC_ID_GSM_MS, Kind::Block},
    {0x0040, AV_CODEC_ID_ADPCM_G726, Kind::Stream},
    {0x0045, AV_CODEC_ID_ADPCM_G726, Kind::Stream},
    {0x0050, AV_CODEC_ID_MP2, Kind::Mpeg},
    {0x0055, AV_CODEC_ID_MP3, Kind::Mpeg},
    {0x0061, AV_CODEC_ID_ADPCM_IMA_DK4, Kind::Block},
    {0x0062, AV_CODEC_ID_ADPCM_IMA_DK3, Kind::Block},
    {0x0160, AV_CODEC_ID_WMAV1, Kind::Block},
    {0x0161, AV_CODEC_ID_WMAV2, Kind::Block},
    {0x0200, AV_CODEC_ID_ADPCM_CT, Kind::Stream},
    {0x028F, AV_CODEC_ID_ADPCM_G722, Kind::Stream},
};

constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagFloat = 0x0003;
constexpr uint16_t kTagMpeg12 = 0x0050;
constexpr uint16_t kTagExtensible = 0xFFFE;

// The rest of the sub-format GUID after its leading tag: KSDATAFORMAT_SUBTYPE_*.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Stream codecs are fed in packets of about this size; divisible by every G.726 code size so
// that packets end on whole code words.
constexpr uint32_t kStreamChunk = 4080;
// Largest source buffer the stream asks for: sane formats need far less.
constexpr uint32_t kMaxSourceSize = 1u << 20;
// GSM keeps its decoder state every 5 s of audio (about 300 bytes each): a seek decodes at
// most that much.
constexpr int64_t kGsmKeepEvery = 125;

void SilenceLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback([](void*, int, const char*, va_list) {});
    });
}

// MPEG audio frame header: length in bytes and samples, 0 when not a header.
struct MpegHeader {
    int bytes = 0;
    int samples = 0;
    uint32_t fixedBits = 0; // version, layer and rate, equal in every frame of a stream
    int bitrate = 0;
};

MpegHeader ParseMpegHeader(const uint8_t* p) {
    static const int kRates[3] = {44100, 48000, 32000};
    static const int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    MpegHeader h;
    uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if ((v & 0xFFE00000u) != 0xFFE00000u) return h;
    int version = (v >> 19) & 3; // 0 = 2.5, 2 = 2, 3 = 1
    int layer = 4 - int((v >> 17) & 3);
    int brIndex = (v >> 12) & 15;
    int srIndex = (v >> 10) & 3;
    int padding = (v >> 9) & 1;
    if (version == 1 || layer == 4 || brIndex == 0 || brIndex == 15 || srIndex == 3) return h;
    int lsf = version == 3 ? 0 : 1;
    int rate = kRates[srIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    int bitrate = kBitrates[lsf][layer - 1][brIndex] * 1000;
    if (layer == 1) {
        h.bytes = (12 * bitrate / rate + padding) * 4;
        h.samples = 384;
    } else if (layer == 2 || !lsf) {
        h.bytes = 144 * bitrate / rate + padding;
        h.samples = 1152;
    } else {
        h.bytes = 72 * bitrate / rate + padding;
        h.samples = 576;
    }
    h.fixedBits = v & 0xFFFE0C00u;
    h.bitrate = bitrate;
    return h;
}

// Vector loops for the common layouts; each returns how many it did, the caller finishes
// the rest one by one. Float rounding follows the current mode (nearest even), as the scalar
// path does; NaN lands at the bottom of the range like there.
#if defined(__SSE2__)
inline __m128i FloatToInt32(__m128 v) {
    v = _mm_mul_ps(v, _mm_set1_ps(32768.0f));
    v = _mm_max_ps(v, _mm_set1_ps(-32768.0f)); // NaN gives the second operand
    v = _mm_min_ps(v, _mm_set1_ps(32767.0f));
    return _mm_cvtps_epi32(v);
}

size_t FloatTo16(const float* in, int16_t* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i a = FloatToInt32(_mm_loadu_ps(in + i));
        __m128i b = FloatToInt32(_mm_loadu_ps(in + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
    }
    return i;
}

size_t FloatStereoTo16(const float* l, const float* r, int16_t* out, size_t frames) {
    size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        __m128i a = FloatToInt32(_mm_loadu_ps(l + i));
        __m128i b = FloatToInt32(_mm_loadu_ps(r + i));
        __m128i lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(lo, hi));
    }
    return i;
}

size_t S16Stereo(const int16_t* l, const int16_t* r, int16_t* out, size_t frames) {
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(a, b));
    }
    return i;
}
#else
size_t FloatTo16(const float*, int16_t*, size_t) {
    return 0;
}
size_t FloatStereoTo16(const float*, const float*, int16_t*, size_t) {
    return 0;
}
size_t S16Stereo(const int16_t*, const int16_t*, int16_t*, size_t) {
    return 0;
}
#endif

} // namespace

struct CodecStream::Impl {
    AVCodecContext* ctx = nullptr;
    const AVCodec* codec = nullptr;
    int blockAlign = 0;
    int bits = 0;
    std::vector<uint8_t> extradata;
    AVCodecParserContext* parser = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVCodecID codecId = AV_CODEC_ID_NONE;
    Kind kind = Kind::Pcm;
    // Formats decoded here rather than by the library, whose results differ from the
    // standard's.
    enum class Own { None, Ima, Gsm } own = Own::None;
    // GSM: the decoder's state, the block it decodes next, and its state before every
    // kGsmKeepEvery-th block for as far as decoding has gone from the start.
    Gsm610State gsm;
    int64_t gsmBlock = 0;
    std::vector<Gsm610State> gsmKept;
    int channels = 0;
    int rate = 0;
    uint32_t avgBytes = 0;
    uint32_t unit = 1; // packets hold whole units of this many bytes
    int framesPerBlock = 0;
    int framesPerPacket = 0;
    int prerollFrames = 0;
    bool mismatch = false;
    bool flushed = false; // the parser gave up its last frame since the last start
    // Packets go in a buffer of our own with the zero tail the decoders may read into; being
    // reference-counted, it is not copied again on the way in.
    AVBufferRef* packetBuffer = nullptr;
    std::vector<int16_t> pending; // output decoded beyond the caller's room
    size_t pendingAt = 0;

    ~Impl() {
        av_buffer_unref(&packetBuffer);
        if (parser) Av().parser_close(parser);
        Av().packet_free(&packet);
        av_frame_free(&frame);
        Av().free_context(&ctx);
    }

    // A fresh decoder: not every decoder forgets its state on a flush, so a restart opens a
    // new one. False when it cannot be opened or would change the rate or channel count
    // (some fix them themselves: GSM is 8 kHz mono, for one).
    bool OpenDecoder() {
        Av().free_context(&ctx);
        ctx = Av().alloc_context3(codec);
        if (!ctx) return false;
        ctx->sample_rate = rate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->block_align = blockAlign;
        ctx->bit_rate = int64_t(avgBytes) * 8;
        ctx->bits_per_coded_sample = bits;
        if (!extradata.empty()) {
            ctx->extradata =
                static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx->extradata) return false;
            std::memcpy(ctx->extradata, extradata.data(), extradata.size());
            ctx->extradata_size = int(extradata.size());
        }
        if (Av().open2(ctx, codec, nullptr) < 0 || ctx->sample_rate != rate ||
            ctx->ch_layout.nb_channels != channels) {
            Av().free_context(&ctx);
            return false;
        }
        return true;
    }

    bool OpenParser() {
        if (parser) Av().parser_close(parser);
        parser = Av().parser_init(codecId);
        return parser != nullptr;
    }

    // Appends n interleaved samples worth of output; what does not fit goes to pending.
    struct Out {
        int16_t* at;
        size_t room;
        size_t written = 0;
    };

    // Interleaves and converts one decoded frame into dst.
    template <class T, class F>
    void ConvertFrame(const AVFrame* f, bool planar, int16_t* dst, F convert) const {
        size_t frames = size_t(f->nb_samples), ch = size_t(channels);
        if (!planar || ch == 1) {
            const T* in = reinterpret_cast<const T*>(f->extended_data[0]);
            size_t i = 0;
            if constexpr (std::is_same_v<T, float>) i = FloatTo16(in, dst, frames * ch);
            for (; i < frames * ch; ++i)
                dst[i] = convert(in[i]);
            return;
        }
        if (ch == 2) { // the common case, in one pass
            const T* l = reinterpret_cast<const T*>(f->extended_data[0]);
            const T* r = reinterpret_cast<const T*>(f->extended_data[1]);
            size_t i = 0;
            if constexpr (std::is_same_v<T, float>) i = FloatStereoTo16(l, r, dst, frames);
            if constexpr (std::is_same_v<T, int16_t>) i = S16Stereo(l, r, dst, frames);
            for (; i < frames; ++i) {
                dst[2 * i] = convert(l[i]);
                dst[2 * i + 1] = convert(r[i]);
            }
            return;
        }
        for (size_t c = 0; c < ch; ++c) {
            const T* in = reinterpret_cast<const T*>(f->extended_data[c]);
            int16_t* o = dst + c;
            for (size_t i = 0; i < frames; ++i)
                o[i * ch] = convert(in[i]);
        }
    }

    // total samples made by fill(destination): straight into the caller's room when they
    // fit, else through pending.
    template <class F> void EmitWith(Out& out, size_t total, F fill) {
        if (!HasPending() && total <= out.room) {
            fill(out.at);
            out.at += total;
            out.room -= total;
            out.written += total;
            return;
        }
        size_t before = pending.size();
        pending.resize(before + total);
        fill(pending.data() + before);
        DrainPending(out);
    }

    template <class T, class F> void Emit(Out& out, const AVFrame* f, bool planar, F convert) {
        EmitWith(out, size_t(f->nb_samples) * size_t(channels),
                 [&](int16_t* dst) { ConvertFrame<T>(f, planar, dst, convert); });
    }

    void EmitFrame(Out& out, const AVFrame* f) {
        if (f->nb_samples <= 0) return;
        if (f->sample_rate != rate || f->ch_layout.nb_channels != channels) {
            mismatch = true;
            return;
        }
        // Round to nearest even, as lrint does, with the adder: in [2^23, 2^24) the float
        // step is 1. The comparisons send NaN to the bottom, as a clipped lrint would, and
        // keep the loop free of library calls so that it vectorises.
        auto fromFloat = [](float v) {
            float x = v * 32768.0f;
            x = x > -32768.0f ? x : -32768.0f;
            x = x < 32767.0f ? x : 32767.0f;
            return int16_t(int32_t((x + 12582912.0f) - 12582912.0f));
        };
        auto fromDouble = [](double v) {
            double x = v * 32768.0;
            x = x > -32768.0 ? x : -32768.0;
            x = x < 32767.0 ? x : 32767.0;
            return int16_t(int32_t((x + 6755399441055744.0) - 6755399441055744.0));
        };
        auto fromS32 = [](int32_t v) {
            return int16_t(std::min<int64_t>((int64_t(v) + 0x8000) >> 16, 32767));
        };
        auto fromS64 = [](int64_t v) {
            return int16_t(std::clamp<int64_t>(((v >> 47) + 1) >> 1, -32768, 32767));
        };
        auto fromU8 = [](uint8_t v) { return int16_t((int(v) - 128) * 256); };
        auto same = [](int16_t v) { return v; };
        switch (AVSampleFormat(f->format)) {
        case AV_SAMPLE_FMT_S16:
            Emit<int16_t>(out, f, false, same);
            break;
        case AV_SAMPLE_FMT_S16P:
            Emit<int16_t>(out, f, true, same);
            break;
        case AV_SAMPLE_FMT_FLT:
            Emit<float>(out, f, false, fromFloat);
            break;
        case AV_SAMPLE_FMT_FLTP:
            Emit<float>(out, f, true, fromFloat);
            break;
        case AV_SAMPLE_FMT_DBL:
            Emit<double>(out, f, false, fromDouble);
            break;
        case AV_SAMPLE_FMT_DBLP:
            Emit<double>(out, f, true, fromDouble);
            break;
        case AV_SAMPLE_FMT_S32:
            Emit<int32_t>(out, f, false, fromS32);
            break;
        case AV_SAMPLE_FMT_S32P:
            Emit<int32_t>(out, f, true, fromS32);
            break;
        case AV_SAMPLE_FMT_S64:
            Emit<int64_t>(out, f, false, fromS64);
            break;
        case AV_SAMPLE_FMT_S64P:
            Emit<int64_t>(out, f, true, fromS64);
            break;
        case AV_SAMPLE_FMT_U8:
            Emit<uint8_t>(out, f, false, fromU8);
            break;
        case AV_SAMPLE_FMT_U8P:
            Emit<uint8_t>(out, f, true, fromU8);
            break;
        default:
            mismatch = true;
            break;
        }
    }

    void EmitSilence(Out& out, int frames) {
        size_t total = size_t(std::max(frames, 0)) * size_t(channels);
        size_t direct = HasPending() ? 0 : std::min(total, out.room);
        std::fill_n(out.at, direct, int16_t(0));
        pending.insert(pending.end(), total - direct, int16_t(0));
        out.at += direct;
        out.room -= direct;
        out.written += direct;
    }

    // Decodes one packet; a packet the decoder rejects plays as silence of its length when
    // that length is known, so that positions stay true.
    void DecodePacket(Out& out, const uint8_t* data, size_t size, int silenceFrames) {
        if (!ctx) return;
        if (own == Own::Ima) {
            const int frames = ImaBlockFrames(size, channels);
            EmitWith(out, size_t(frames) * size_t(channels),
                     [&](int16_t* dst) { ImaDecodeBlock(data, size, channels, dst); });
            return;
        }
        if (own == Own::Gsm) {
            if (size < size_t(kGsmMsBlockBytes)) return; // a cut-off block holds no frame
            if (gsmBlock % kGsmKeepEvery == 0 &&
                gsmBlock / kGsmKeepEvery == int64_t(gsmKept.size()))
                gsmKept.push_back(gsm);
            EmitWith(out, kGsmMsBlockFrames, [&](int16_t* dst) { gsm.DecodeMsBlock(data, dst); });
            ++gsmBlock;
            return;
        }
        size_t need = size + AV_INPUT_BUFFER_PADDING_SIZE;
        if (!packetBuffer || size_t(packetBuffer->size) < need ||
            !av_buffer_is_writable(packetBuffer)) {
            av_buffer_unref(&packetBuffer);
            packetBuffer = av_buffer_alloc(std::max<size_t>(need, 1 << 14));
            if (!packetBuffer) return;
        }
        std::memcpy(packetBuffer->data, data, size);
        std::memset(packetBuffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet->buf = packetBuffer;
        packet->data = packetBuffer->data;
        packet->size = int(size);
        size_t before = out.written + pending.size();
        int ret = Av().send_packet(ctx, packet);
        packet->buf = nullptr; // ours; the decoder took its own reference if it wanted one
        while (ret >= 0) {
            ret = Av().receive_frame(ctx, frame);
            if (ret < 0) break;
            EmitFrame(out, frame);
            av_frame_unref(frame);
        }
        if (out.written + pending.size() == before && ret != AVERROR(EAGAIN))
            EmitSilence(out, silenceFrames);
    }

    void DrainPending(Out& out) {
        size_t n = std::min(pending.size() - pendingAt, out.room);
        if (n > 0) std::memcpy(out.at, pending.data() + pendingAt, n * sizeof(int16_t));
        pendingAt += n;
        out.at += n;
        out.room -= n;
        out.written += n;
        if (pendingAt == pending.size()) {
            pending.clear();
            pendingAt = 0;
        }
    }

    bool HasPending() const { return pendingAt < pending.size(); }

    void ParsedPacket(Out& out, const uint8_t* data, int size) {
        if (size <= 0) return;
        int silence = size >= 4 ? ParseMpegHeader(data).samples : 0;
        DecodePacket(out, data, size_t(size), silence);
    }

    // Feeds source bytes while the output has room; returns the bytes taken.
    size_t Feed(Out& out, const uint8_t* src, size_t size, bool end) {
        size_t pos = 0;
        if (!ctx || (kind == Kind::Mpeg && !parser)) return size; // lost on a restart
        while (!HasPending() && out.room > 0 && pos < size) {
            size_t left = size - pos;
            if (kind == Kind::Mpeg) {
                uint8_t* pkt = nullptr;
                int pktSize = 0;
                int used = Av().parser_parse2(parser, ctx, &pkt, &pktSize, src + pos,
                                              int(std::min<size_t>(left, 1 << 16)), AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
                if (used <= 0 && pktSize <= 0) {
                    pos = size; // the parser refuses the rest
                    break;
                }
                pos += size_t(std::max(used, 0));
                ParsedPacket(out, pkt, pktSize);
                continue;
            }
            size_t n;
            if (kind == Kind::Block) {
                n = left >= unit ? unit : left;
                if (n < unit && !end) break;
            } else {
                size_t units = left / unit;
                if (units == 0) {
                    // A cut-off sample frame at the very end carries nothing whole.
                    if (end) pos = size;
                    break;
                }
                size_t maxBytes = kind == Kind::Pcm
                                      ? std::max<size_t>(out.room / size_t(channels), 1) * unit
                                      : std::max<size_t>(kStreamChunk / unit, 1) * unit;
                n = std::min(units * unit, maxBytes);
            }
            DecodePacket(out, src + pos, n, n == unit ? framesPerBlock : 0);
            pos += n;
        }
        if (end && pos == size && !flushed && !HasPending() && out.room > 0) {
            if (kind == Kind::Mpeg) {
                uint8_t* pkt = nullptr;
                int pktSize = 0;
                Av().parser_parse2(parser, ctx, &pkt, &pktSize, nullptr, 0, AV_NOPTS_VALUE,
                                   AV_NOPTS_VALUE, 0);
                ParsedPacket(out, pkt, pktSize);
            }
            // Decoders with a delay give up their last frames only when drained; a restart
            // opens a fresh decoder anyway.
            if (Av().send_packet(ctx, nullptr) >= 0)
                while (Av().receive_frame(ctx, frame) >= 0) {
                    EmitFrame(out, frame);
                    av_frame_unref(frame);
                }
            flushed = true;
        }
        return pos;
    }

    // Where a seek to block starts decoding (the decoder set to its state there), or -1 for
    // codecs that need no such help.
    int64_t RestartBlock(int64_t block) {
        if (own != Own::Gsm) return -1;
        if (gsmKept.empty()) return 0; // Reset left the state of the start
        const size_t k = size_t(std::min<int64_t>(std::max<int64_t>(block, 0) / kGsmKeepEvery,
                                                  int64_t(gsmKept.size()) - 1));
        gsm = gsmKept[k];
        gsmBlock = int64_t(k) * kGsmKeepEvery;
        return gsmBlock;
    }

    void Reset() {
        gsm = Gsm610State();
        gsmBlock = 0;
        OpenDecoder();
        pending.clear();
        pendingAt = 0;
        flushed = false;
        if (kind == Kind::Mpeg) OpenParser();
    }
};

uint16_t ExtensibleSubFormat(const uint8_t* format, size_t formatSize) {
    if (!format || formatSize < 40 || Rd16(format) != kTagExtensible) return 0;
    const uint8_t* extra = format + 18;
    if (Rd16(format + 16) < 22 || std::memcmp(extra + 8, kSubFormatTail, 14) != 0) return 0;
    const uint16_t tag = Rd16(extra + 6);
    return tag == kTagExtensible ? 0 : tag;
}

std::unique_ptr<CodecStream> CodecStream::Open(const uint8_t* format, size_t formatSize) {
    SilenceLog();
    if (!format || formatSize < 14) return nullptr;
    uint16_t tag = Rd16(format);
    int channels = Rd16(format + 2);
    int64_t rate = Rd32(format + 4);
    uint32_t avgBytes = Rd32(format + 8);
    int blockAlign = Rd16(format + 12);
    int bits = formatSize >= 16 ? Rd16(format + 14) : 0;
    const uint8_t* extra = nullptr;
    size_t extraSize = 0;
    if (formatSize >= 18) {
        extraSize = std::min<size_t>(Rd16(format + 16), formatSize - 18);
        extra = format + 18;
    }
    if (channels < 1 || channels > 255 || rate < 1 || rate > 192000) return nullptr;
    if (tag == kTagExtensible) {
        tag = ExtensibleSubFormat(format, formatSize);
        if (tag == 0) return nullptr;
        extra = nullptr;
        extraSize = 0;
    }

    AVCodecID id = AV_CODEC_ID_NONE;
    Kind kind = Kind::Pcm;
    if (tag == kTagPcm) {
        id = bits == 8    ? AV_CODEC_ID_PCM_U8
             : bits == 16 ? AV_CODEC_ID_PCM_S16LE
             : bits == 24 ? AV_CODEC_ID_PCM_S24LE
             : bits == 32 ? AV_CODEC_ID_PCM_S32LE
                          : AV_CODEC_ID_NONE;
    } else if (tag == kTagFloat) {
        id = bits == 32   ? AV_CODEC_ID_PCM_F32LE
             : bits == 64 ? AV_CODEC_ID_PCM_F64LE
                          : AV_CODEC_ID_NONE;
    } else {
        for (const TagEntry& e : kTags)
            if (e.tag == tag) {
                id = e.id;
                kind = e.kind;
            }
        // The layer field of the MPEG-1 format record tells layer 1 from 2.
        if (tag == kTagMpeg12 && extraSize >= 2 && Rd16(extra) == 1) id = AV_CODEC_ID_MP1;
    }
    if (id == AV_CODEC_ID_NONE) return nullptr;
    if (!codec_detail::Avcodec()) return nullptr; // no decoder library on this machine
    const AVCodec* codec = Av().find_decoder(id);
    if (!codec) return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->codecId = id;
    impl->kind = kind;
    impl->channels = channels;
    impl->rate = int(rate);
    impl->avgBytes = avgBytes;
    if (kind == Kind::Pcm) {
        int width = Av().get_bits_per_sample(id) / 8;
        impl->unit = uint32_t(width * channels);
        impl->framesPerBlock = 1;
    } else if (kind == Kind::Block) {
        if (blockAlign < 1) return nullptr;
        impl->unit = uint32_t(blockAlign);
    } else if (kind == Kind::Stream) {
        impl->unit = uint32_t(std::max(blockAlign, 1));
        // G.726 code words of `bits` bits end on a byte every 8 samples.
        if (id == AV_CODEC_ID_ADPCM_G726 && bits >= 2 && bits <= 5 && impl->unit % bits)
            impl->unit *= uint32_t(bits);
    }

    // libavcodec's IMA ADPCM rounds each step by multiplication, not by the standard's
    // shifts, and drifts from every other decoder by tens of steps within a block.
    if (id == AV_CODEC_ID_ADPCM_IMA_WAV && bits == 4) impl->own = Impl::Own::Ima;
    // libavcodec's GSM decoder keeps its state private: ours can be kept and restored, so that
    // seeks are exact.
    if (id == AV_CODEC_ID_GSM_MS && blockAlign == kGsmMsBlockBytes) impl->own = Impl::Own::Gsm;
    impl->codec = codec;
    impl->blockAlign = blockAlign;
    impl->bits = bits;
    impl->extradata.assign(extra, extra + extraSize);
    impl->packet = Av().packet_alloc();
    impl->frame = av_frame_alloc();
    if (!impl->packet || !impl->frame || !impl->OpenDecoder()) return nullptr;
    if (kind == Kind::Mpeg) {
        if (!impl->OpenParser()) return nullptr;
        bool layer3 = id == AV_CODEC_ID_MP3;
        impl->framesPerPacket = id == AV_CODEC_ID_MP1 ? 384 : layer3 && rate < 32000 ? 576 : 1152;
        // Layer 3 frames borrow up to 511 bytes from the frames before them.
        int packets = 2;
        if (layer3) {
            int64_t frameBytes = avgBytes ? int64_t(avgBytes) * impl->framesPerPacket / rate : 0;
            packets =
                2 +
                int(frameBytes > 0 ? std::min<int64_t>((511 + frameBytes) / frameBytes, 14) : 14);
        }
        impl->prerollFrames = packets * impl->framesPerPacket;
    }

    if (kind == Kind::Block || kind == Kind::Stream) {
        // Frames per block (or unit), learnt from a silent one; a decoder that refuses it
        // gets no grid and is positioned by the average byte rate.
        std::vector<uint8_t> zeros(impl->unit, 0);
        std::vector<int16_t> scratch(1 << 16);
        Impl::Out out{scratch.data(), scratch.size()};
        impl->DecodePacket(out, zeros.data(), zeros.size(), 0);
        size_t produced = out.written + impl->pending.size();
        impl->framesPerBlock = impl->mismatch ? 0 : int(produced / size_t(channels));
        impl->mismatch = false;
        impl->Reset();
        if (!impl->ctx) return nullptr;
        // Only IMA, Microsoft and Duck ADPCM blocks start from a header of their own; the
        // other decoders carry state from block to block and need a run-in after a seek; a
        // second of it brings G.722 and G.726 back to the very samples of a full decode. GSM
        // never forgets (its long-term predictor's gain reaches 1): it restarts from the
        // state it kept.
        bool selfContained = id == AV_CODEC_ID_ADPCM_IMA_WAV || id == AV_CODEC_ID_ADPCM_MS ||
                             id == AV_CODEC_ID_ADPCM_IMA_DK3 || id == AV_CODEC_ID_ADPCM_IMA_DK4;
        if (!selfContained && impl->own != Impl::Own::Gsm)
            impl->prerollFrames = std::max(impl->framesPerBlock * 2, int(rate));
    }
    impl->pending.reserve(1 << 16);
    return std::unique_ptr<CodecStream>(new CodecStream(impl.release()));
}

CodecStream::~CodecStream() {
    delete impl_;
}

uint32_t CodecStream::SourceSizeFor(uint32_t dstBytes) const {
    const Impl& m = *impl_;
    uint64_t frames = dstBytes / (2u * uint32_t(m.channels));
    uint64_t bytes;
    if (m.framesPerBlock > 0) {
        // A block longer than the room still goes whole; the stream keeps what does not fit.
        bytes = std::max<uint64_t>(frames / uint64_t(m.framesPerBlock), 1) * m.unit;
    } else {
        uint64_t avg = m.avgBytes ? m.avgBytes : uint64_t(m.rate) * 2u * uint32_t(m.channels);
        bytes = frames * avg / uint64_t(m.rate);
        if (m.kind == Kind::Mpeg) bytes = std::max<uint64_t>(bytes, 2048);
        bytes = std::max<uint64_t>(bytes / m.unit, 1) * m.unit;
    }
    if (bytes > kMaxSourceSize) bytes = kMaxSourceSize / m.unit * m.unit;
    return uint32_t(bytes);
}

void CodecStream::Convert(CodecStreamHeader& h, unsigned flags) {
    Impl& m = *impl_;
    h.srcLengthUsed = 0;
    h.dstLengthUsed = 0;
    if (flags & kCodecStart) m.Reset();
    Impl::Out out{reinterpret_cast<int16_t*>(h.dst), h.dstLength / 2};
    m.DrainPending(out);
    if (h.src && h.srcLength > 0) {
        h.srcLengthUsed = uint32_t(m.Feed(out, h.src, h.srcLength, flags & kCodecEnd));
    } else if (flags & kCodecEnd) {
        m.Feed(out, nullptr, 0, true);
    }
    h.dstLengthUsed = uint32_t(out.written * 2);
}

int CodecStream::FramesPerBlock() const {
    return impl_->framesPerBlock;
}
int CodecStream::BlockBytes() const {
    return impl_->framesPerBlock > 0 ? int(impl_->unit) : 0;
}
int CodecStream::PrerollFrames() const {
    return impl_->prerollFrames;
}
int64_t CodecStream::RestartBlock(int64_t block) {
    return impl_->RestartBlock(block);
}
int CodecStream::FramesPerPacket() const {
    return impl_->framesPerPacket;
}
bool CodecStream::OutputMismatch() const {
    return impl_->mismatch;
}

long CodecStream::FindSync(const uint8_t* data, size_t size) const {
    if (impl_->kind != Kind::Mpeg) return 0;
    for (size_t i = 0; i + 4 <= size; ++i) {
        MpegHeader h = ParseMpegHeader(data + i);
        if (h.bytes < 4) continue;
        size_t next = i + size_t(h.bytes);
        if (next + 4 > size) return long(i);
        MpegHeader n = ParseMpegHeader(data + next);
        if (n.bytes >= 4 && n.fixedBits == h.fixedBits) return long(i);
    }
    return -1;
}

uint32_t CodecStream::MpegByteRate(const uint8_t* data, size_t size) const {
    long at = impl_->kind == Kind::Mpeg ? FindSync(data, size) : -1;
    return at >= 0 ? uint32_t(ParseMpegHeader(data + at).bitrate / 8) : 0;
}

} // namespace platform
