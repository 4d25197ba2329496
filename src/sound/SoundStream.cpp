#include "sound/SoundStream.h"

#include <algorithm>
#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

bool ChannelsValid(int channels) {
    return channels >= 1 && channels <= 255;
}

// The level functions run once per channel per buffer on the audio path. With AVX2 and a
// channel count that divides 8, they take the buffer eight samples at a time and keep the
// lanes of the wanted channel; otherwise a plain strided loop does the same.
bool LanesFit(int channels) {
    return 8 % channels == 0;
}

int32_t PeakOf(int32_t largest, int32_t smallest) {
    // -INT32_MIN does not fit; it saturates.
    return int32_t(std::min<int64_t>(std::max<int64_t>(largest, -int64_t(smallest)), INT32_MAX));
}

uint64_t Square(int32_t x) {
    // |x >> 5| <= 2^26, so the square fits in 53 bits.
    int64_t y = x >> 5;
    return uint64_t(y * y);
}

// The sum of squares is kept as a high part (>> 13) and the low 13 bits, so that the
// quotient keeps the 8192 scale; 64-bit parts never wrap, even at full 32-bit scale.
struct SquareSum {
    uint64_t hi = 0;
    uint64_t lo = 0;
    void Add(uint64_t sum) {
        hi += sum >> 13;
        lo += sum & 0x1FFF;
    }
    uint32_t Mean(int64_t n) const {
        uint64_t total = hi + (lo >> 13);
        uint64_t un = uint64_t(n);
        uint64_t whole = total / un;
        if (whole >= (uint64_t(1) << 19)) return UINT32_MAX;
        return uint32_t(whole * 8192 + ((total % un) * 8192) / un);
    }
};

#if defined(__x86_64__)
const bool haveAVX2 = __builtin_cpu_supports("avx2");

// Over samples channel, channel + channels, ... below n; returns the index it stopped at.
__attribute__((target("avx2"))) int64_t PeakAVX2(const int32_t* buffer, int64_t n, int channel,
                                                 int channels, int32_t* largest,
                                                 int32_t* smallest) {
    __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256();
    __m256i hi2 = hi, lo2 = lo;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i));
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i + 8));
        hi = _mm256_max_epi32(hi, v);
        lo = _mm256_min_epi32(lo, v);
        hi2 = _mm256_max_epi32(hi2, w);
        lo2 = _mm256_min_epi32(lo2, w);
    }
    hi = _mm256_max_epi32(hi, hi2);
    lo = _mm256_min_epi32(lo, lo2);
    for (; i + 8 <= n; i += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i));
        hi = _mm256_max_epi32(hi, v);
        lo = _mm256_min_epi32(lo, v);
    }
    alignas(32) int32_t h[8], l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    for (int k = channel; k < 8; k += channels) {
        *largest = std::max(*largest, h[k]);
        *smallest = std::min(*smallest, l[k]);
    }
    return i;
}

__attribute__((target("avx2"))) int64_t MeanSquareAVX2(const int32_t* buffer, int64_t n,
                                                       int channel, int channels, SquareSum* sum) {
    int64_t i = 0;
    while (i + 8 <= n) {
        // At most 2^10 squares of < 2^53 per 64-bit lane before folding.
        __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
        int64_t end = std::min(n - 7, i + 8 * 1024);
        if (channels == 1) {
            for (; i < end; i += 8) {
                __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i));
                __m256i a = _mm256_srai_epi32(v, 5);
                even = _mm256_add_epi64(even, _mm256_mul_epi32(a, a));
                __m256i b = _mm256_srli_epi64(a, 32);
                odd = _mm256_add_epi64(odd, _mm256_mul_epi32(b, b));
            }
        } else {
            // An even channel count keeps each channel in lanes of one parity only.
            const int shift = channel % 2 ? 32 : 0;
            __m256i acc = _mm256_setzero_si256(), acc2 = acc;
            for (; i + 8 < end; i += 16) {
                __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i));
                __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i + 8));
                __m256i a = _mm256_srli_epi64(_mm256_srai_epi32(v, 5), shift);
                __m256i b = _mm256_srli_epi64(_mm256_srai_epi32(w, 5), shift);
                acc = _mm256_add_epi64(acc, _mm256_mul_epi32(a, a));
                acc2 = _mm256_add_epi64(acc2, _mm256_mul_epi32(b, b));
            }
            for (; i < end; i += 8) {
                __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i));
                __m256i a = _mm256_srli_epi64(_mm256_srai_epi32(v, 5), shift);
                acc = _mm256_add_epi64(acc, _mm256_mul_epi32(a, a));
            }
            (channel % 2 ? odd : even) = _mm256_add_epi64(acc, acc2);
        }
        alignas(32) uint64_t e[4], o[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(e), even);
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), odd);
        for (int k = channel; k < 8; k += channels)
            sum->Add(k % 2 ? o[k / 2] : e[k / 2]);
    }
    return i;
}
// The same sixteen samples at a time, where the machine has AVX-512: twice the products per
// instruction, which the mean square (a multiply-bound loop) needs to keep up with a copy.
const bool haveAVX512 = __builtin_cpu_supports("avx512f");

// GCC 12's AVX-512 headers pass an undefined vector as the unused merge operand.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx512f"))) int64_t
MeanSquareAVX512(const int32_t* buffer, int64_t n, int channel, int channels, SquareSum* sum) {
    int64_t i = 0;
    while (i + 16 <= n) {
        // At most 2^10 + 1 squares of <= 2^52 per 64-bit lane before folding.
        __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
        int64_t end = std::min(n - 15, i + 16 * 1024);
        if (channels == 1) {
            for (; i < end; i += 16) {
                __m512i a = _mm512_srai_epi32(_mm512_loadu_si512(buffer + i), 5);
                even = _mm512_add_epi64(even, _mm512_mul_epi32(a, a));
                __m512i b = _mm512_srli_epi64(a, 32);
                odd = _mm512_add_epi64(odd, _mm512_mul_epi32(b, b));
            }
        } else {
            const unsigned shift = channel % 2 ? 32 : 0;
            __m512i acc = _mm512_setzero_si512(), acc2 = acc;
            for (; i + 16 < end; i += 32) {
                __m512i a =
                    _mm512_srli_epi64(_mm512_srai_epi32(_mm512_loadu_si512(buffer + i), 5), shift);
                __m512i b = _mm512_srli_epi64(
                    _mm512_srai_epi32(_mm512_loadu_si512(buffer + i + 16), 5), shift);
                acc = _mm512_add_epi64(acc, _mm512_mul_epi32(a, a));
                acc2 = _mm512_add_epi64(acc2, _mm512_mul_epi32(b, b));
            }
            for (; i < end; i += 16) {
                __m512i a =
                    _mm512_srli_epi64(_mm512_srai_epi32(_mm512_loadu_si512(buffer + i), 5), shift);
                acc = _mm512_add_epi64(acc, _mm512_mul_epi32(a, a));
            }
            (channel % 2 ? odd : even) = _mm512_add_epi64(acc, acc2);
        }
        alignas(64) uint64_t e[8], o[8];
        _mm512_store_si512(e, even);
        _mm512_store_si512(o, odd);
        for (int k = channel; k < 16; k += channels)
            sum->Add(k % 2 ? o[k / 2] : e[k / 2]);
    }
    return i;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

int32_t PeakStrided(const int32_t* buffer, int64_t n, int channel, int channels) {
    int32_t largest = 0;
    int32_t smallest = 0;
    int64_t i = 0;
#if defined(__x86_64__)
    if (haveAVX2 && LanesFit(channels))
        i = PeakAVX2(buffer, n, channel, channels, &largest, &smallest);
#endif
    for (i += (channel - i % channels + channels) % channels; i < n; i += channels) {
        largest = std::max(largest, buffer[i]);
        smallest = std::min(smallest, buffer[i]);
    }
    return PeakOf(largest, smallest);
}

uint32_t MeanSquareStrided(const int32_t* buffer, int64_t n, int channel, int channels) {
    int64_t count = (n - channel + channels - 1) / channels;
    if (count < 1) return 0;
    SquareSum sum;
    int64_t i = 0;
#if defined(__x86_64__)
    if (haveAVX512 && 16 % channels == 0)
        i = MeanSquareAVX512(buffer, n, channel, channels, &sum);
    else if (haveAVX2 && LanesFit(channels))
        i = MeanSquareAVX2(buffer, n, channel, channels, &sum);
#endif
    for (i += (channel - i % channels + channels) % channels; i < n; i += channels)
        sum.Add(Square(buffer[i]));
    return sum.Mean(count);
}

} // namespace

template <> void LSFDecode<LSF16>(const uint8_t* in, int32_t* out, size_t n) {
    size_t i = 0;
#if defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        // Each sample lands in the top half of a lane; the arithmetic shift leaves s << 4.
        __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(zero, v), 12);
        __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(zero, v), 12);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), hi);
    }
#endif
    for (; i < n; ++i)
        out[i] = LSF16::ToWork(in + 2 * i);
}

template <> void LSFEncode<LSF16>(const int32_t* in, uint8_t* out, size_t n) {
    size_t i = 0;
#if defined(__x86_64__)
    // 32-bit lanes give the same low 16 bits as the exact sum: a wrap of x + 8 moves the
    // shifted value by 2^28.
    const __m128i eight = _mm_set1_epi32(8);
    for (; i + 8 <= n; i += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
        a = _mm_srai_epi32(_mm_add_epi32(a, eight), 4);
        b = _mm_srai_epi32(_mm_add_epi32(b, eight), 4);
        // Keep the low 16 bits of each lane: sign-extend them so the saturating pack is exact.
        a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
        b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < n; ++i)
        LSF16::FromWork(in[i], out + 2 * i);
}

LSoundSourceBase::LSoundSourceBase(int32_t sampleRate_, int channels_, int32_t peak_)
    : sampleRate(sampleRate_), peak(peak_), channels(uint8_t(channels_)) {
    if (sampleRate < 1) {
        sampleRate = 44100;
        SetFailed();
    }
    if (!ChannelsValid(channels_)) {
        channels = 1;
        SetFailed();
    }
}

LSoundSinkBase::LSoundSinkBase(int32_t sampleRate_, int channels_, int32_t peak_)
    : sampleRate(sampleRate_), peak(peak_), channels(uint8_t(channels_)) {
    if (!ChannelsValid(channels_)) {
        channels = 1;
        flags |= flagFailed;
    }
}

LSoundSinkStubBase::LSoundSinkStubBase(int32_t sampleRate, int channels)
    : LSoundSinkBase(sampleRate, channels, 0x200000) {}

void LSoundSinkStubBase::Write(const int32_t* buffer, int frames) {
    (void)buffer;
    length += frames;
}

LSoundSink LSNKCreateStub(int32_t sampleRate, int channels) {
    return LSoundSink(new LSoundSinkStubBase(sampleRate, channels));
}

void LSSilence(const LSoundSource& source, int32_t* buffer, int frames) {
    if (frames < 1) return;
    size_t channels = source ? source->channels : 1;
    std::memset(buffer, 0, size_t(frames) * channels * sizeof(int32_t));
}

void LSSilence(const LSoundSourceBase& source, int32_t* buffer, int frames) {
    if (frames < 1) return;
    std::memset(buffer, 0, size_t(frames) * source.channels * sizeof(int32_t));
}

int32_t LSPeak(const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1) return 0;
    return PeakStrided(buffer, int64_t(frames) * channels, 0, 1);
}

int32_t LSPeakOfChannel(int channel, const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1 || channel < 0 || channel >= channels) return 0;
    return PeakStrided(buffer, int64_t(frames) * channels, channel, channels);
}

uint32_t LSMeanSquare(const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1) return 0;
    return MeanSquareStrided(buffer, int64_t(frames) * channels, 0, 1);
}

uint32_t LSMeanSquareOfChannel(int channel, const int32_t* buffer, int frames, int channels) {
    if (frames < 1 || channels < 1 || channel < 0 || channel >= channels) return 0;
    return MeanSquareStrided(buffer, int64_t(frames) * channels, channel, channels);
}

namespace {

#if defined(__x86_64__)
// Sums of squares of (s >> 1) over the even and the odd samples below n, in steps of 16; the
// index it stopped at. Each lane's square stands alone in its 32-bit half of a multiply-add,
// and eight rounds of squares up to 2^28 fit an unsigned 32-bit lane.
__attribute__((target("avx2"))) size_t SquaresOf16AVX2(const int16_t* in, size_t n, uint64_t* even,
                                                       uint64_t* odd) {
    const __m256i low = _mm256_set1_epi32(0xFFFF), zero = _mm256_setzero_si256();
    __m256i e64 = zero, o64 = zero;
    size_t i = 0;
    while (i + 16 <= n) {
        __m256i e = zero, o = zero;
        for (int k = 0; k < 8 && i + 16 <= n; ++k, i += 16) {
            const __m256i v =
                _mm256_srai_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), 1);
            const __m256i lo = _mm256_and_si256(v, low), hi = _mm256_andnot_si256(low, v);
            e = _mm256_add_epi32(e, _mm256_madd_epi16(lo, lo));
            o = _mm256_add_epi32(o, _mm256_madd_epi16(hi, hi));
        }
        e64 = _mm256_add_epi64(
            e64, _mm256_add_epi64(_mm256_unpacklo_epi32(e, zero), _mm256_unpackhi_epi32(e, zero)));
        o64 = _mm256_add_epi64(
            o64, _mm256_add_epi64(_mm256_unpacklo_epi32(o, zero), _mm256_unpackhi_epi32(o, zero)));
    }
    alignas(32) uint64_t e[4], o[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(e), e64);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), o64);
    *even = e[0] + e[1] + e[2] + e[3];
    *odd = o[0] + o[1] + o[2] + o[3];
    return i;
}

// The same with SSE2, in steps of 8.
size_t SquaresOf16SSE2(const int16_t* in, size_t n, uint64_t* even, uint64_t* odd) {
    const __m128i low = _mm_set1_epi32(0xFFFF), zero = _mm_setzero_si128();
    __m128i e64 = zero, o64 = zero;
    size_t i = 0;
    while (i + 8 <= n) {
        __m128i e = zero, o = zero;
        for (int k = 0; k < 8 && i + 8 <= n; ++k, i += 8) {
            const __m128i v =
                _mm_srai_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), 1);
            const __m128i lo = _mm_and_si128(v, low), hi = _mm_andnot_si128(low, v);
            e = _mm_add_epi32(e, _mm_madd_epi16(lo, lo));
            o = _mm_add_epi32(o, _mm_madd_epi16(hi, hi));
        }
        e64 = _mm_add_epi64(
            e64, _mm_add_epi64(_mm_unpacklo_epi32(e, zero), _mm_unpackhi_epi32(e, zero)));
        o64 = _mm_add_epi64(
            o64, _mm_add_epi64(_mm_unpacklo_epi32(o, zero), _mm_unpackhi_epi32(o, zero)));
    }
    alignas(16) uint64_t e[2], o[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(e), e64);
    _mm_store_si128(reinterpret_cast<__m128i*>(o), o64);
    *even = e[0] + e[1];
    *odd = o[0] + o[1];
    return i;
}
#endif

} // namespace

void LSMeanSquaresOf16(const int16_t* frames, int count, int channels, uint32_t* meanSquares) {
    if (!ChannelsValid(channels)) return;
    // A 16-bit sample s is s << 4 in the working scale, and (s << 4) >> 5 is s >> 1.
    uint64_t sums[255] = {};
    const size_t n = count > 0 ? size_t(count) * size_t(channels) : 0;
    size_t i = 0;
#if defined(__x86_64__)
    if (channels <= 2) {
        // With one or two channels, even and odd samples are the channels (or both the one).
        uint64_t even = 0, odd = 0;
        i = haveAVX2 ? SquaresOf16AVX2(frames, n, &even, &odd)
                     : SquaresOf16SSE2(frames, n, &even, &odd);
        sums[0] += even;
        sums[channels - 1] += odd;
    }
#endif
    for (int c = int(i % size_t(channels)); i < n; ++i) {
        const int32_t y = frames[i] >> 1;
        sums[c] += uint64_t(y * y);
        if (++c == channels) c = 0;
    }
    for (int c = 0; c < channels; ++c) {
        SquareSum sum;
        sum.Add(sums[c]);
        meanSquares[c] = count > 0 ? sum.Mean(count) : 0;
    }
}
