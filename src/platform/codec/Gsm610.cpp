#include "platform/codec/Gsm610.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform {

namespace {

// The standard's 16-bit arithmetic: saturating sums, rounded products.
int16_t Add(int32_t a, int32_t b) {
    return int16_t(std::clamp(a + b, -32768, 32767));
}
int16_t Sub(int32_t a, int32_t b) {
    return int16_t(std::clamp(a - b, -32768, 32767));
}
int16_t MultR(int32_t a, int32_t b) {
    if (a == -32768 && b == -32768) return 32767;
    return int16_t((a * b + 16384) >> 15);
}
// Shifts by any count, as the standard's asr and asl do.
int16_t Asr(int32_t a, int n) {
    if (n >= 16) return int16_t(a < 0 ? -1 : 0);
    if (n <= -16) return 0;
    if (n < 0) return int16_t(a << -n);
    return int16_t(a >> n);
}

// The block's bits from the least significant end, a field of up to 7 bits at a time.
struct Bits {
    uint8_t p[kGsmMsBlockBytes + 8] = {}; // room for the last field's 8-byte load
    uint32_t at = 0;
    explicit Bits(const uint8_t* block) { std::memcpy(p, block, kGsmMsBlockBytes); }
    int Take(int n) {
        uint64_t window;
        std::memcpy(&window, p + (at >> 3), 8);
        if constexpr (std::endian::native == std::endian::big) window = __builtin_bswap64(window);
        const int v = int((window >> (at & 7)) & ((1u << n) - 1));
        at += uint32_t(n);
        return v;
    }
};

struct Frame {
    int lar[8];
    int lag[4], gain[4], grid[4], xmax[4], x[4][13];

    void Read(Bits& b) {
        static const int kLarBits[8] = {6, 6, 5, 5, 4, 4, 3, 3};
        for (int i = 0; i < 8; ++i)
            lar[i] = b.Take(kLarBits[i]);
        for (int j = 0; j < 4; ++j) {
            lag[j] = b.Take(7);
            gain[j] = b.Take(2);
            grid[j] = b.Take(2);
            xmax[j] = b.Take(6);
            for (int i = 0; i < 13; ++i)
                x[j][i] = b.Take(3);
        }
    }
};

// Regular pulse excitation of one 40-sample subframe.
void RpeDecode(int xmaxc, int grid, const int* xmc, int16_t* erp) {
    int exp = xmaxc > 15 ? (xmaxc >> 3) - 1 : 0;
    int mant = xmaxc - (exp << 3);
    if (mant == 0) {
        exp = -4;
        mant = 7;
    } else {
        while (mant <= 7) {
            mant = mant << 1 | 1;
            --exp;
        }
        mant -= 8;
    }
    static const int16_t kFac[8] = {18431, 20479, 22527, 24575, 26623, 28671, 30719, 32767};
    const int shift = 6 - exp;
    const int16_t round = Asr(1, -(shift - 1));
    std::fill_n(erp, 40, int16_t(0));
    for (int i = 0; i < 13; ++i) {
        const int16_t t = int16_t(((xmc[i] << 1) - 7) << 12);
        erp[grid + 3 * i] = Asr(Add(MultR(kFac[mant], t), round), shift);
    }
}

void LarToReflection(int16_t* lar) {
    for (int i = 0; i < 8; ++i) {
        const bool negative = lar[i] < 0;
        const int t = negative ? (lar[i] == -32768 ? 32767 : -lar[i]) : lar[i];
        const int r = t < 11059 ? t << 1 : t < 20070 ? t + 11059 : Add(t >> 2, 26112);
        lar[i] = int16_t(negative ? -r : r);
    }
}

} // namespace

void Gsm610State::DecodeMsBlock(const uint8_t* block, int16_t* out) {
    Bits bits(block);
    for (int half = 0; half < 2; ++half, out += 160) {
        Frame f;
        f.Read(bits);

        // Long-term synthesis, subframe by subframe, over the residual kept from before.
        int16_t drp[120 + 160];
        std::copy_n(history, 120, drp);
        static const int16_t kGain[4] = {3277, 11469, 21299, 32767};
        for (int j = 0; j < 4; ++j) {
            int16_t erp[40];
            RpeDecode(f.xmax[j], f.grid[j], f.x[j], erp);
            if (f.lag[j] >= 40 && f.lag[j] <= 120) lag = int16_t(f.lag[j]);
            int16_t* d = drp + 120 + 40 * j;
            for (int k = 0; k < 40; ++k)
                d[k] = Add(erp[k], MultR(kGain[f.gain[j]], d[k - lag]));
        }
        std::copy_n(drp + 160, 120, history);
        const int16_t* wt = drp + 120;

        // Log area ratios of this frame, interpolated with the last frame's at its start.
        int16_t* now = lar[current];
        const int16_t* before = lar[current ^ 1];
        current ^= 1;
        static const int16_t kB[8] = {0, 0, 2048, -2560, 94, -1792, -341, -1144};
        static const int16_t kMic[8] = {-32, -32, -16, -16, -8, -8, -4, -4};
        static const int16_t kInvA[8] = {13107, 13107, 13107, 13107, 19223, 17476, 31454, 29708};
        for (int i = 0; i < 8; ++i) {
            int16_t t = int16_t(Add(f.lar[i], kMic[i]) << 10);
            t = Sub(t, kB[i] * 2);
            t = MultR(kInvA[i], t);
            now[i] = Add(t, t);
        }
        const struct { int from, count; } segments[4] = {{0, 13}, {13, 14}, {27, 13}, {40, 120}};
        for (int seg = 0; seg < 4; ++seg) {
            int16_t rp[8];
            for (int i = 0; i < 8; ++i) {
                const int16_t a = before[i], b = now[i];
                switch (seg) {
                case 0:
                    rp[i] = Add(Add(a >> 2, b >> 2), a >> 1);
                    break;
                case 1:
                    rp[i] = Add(a >> 1, b >> 1);
                    break;
                case 2:
                    rp[i] = Add(Add(a >> 2, b >> 2), b >> 1);
                    break;
                default:
                    rp[i] = b;
                    break;
                }
            }
            LarToReflection(rp);
            // Short-term synthesis: the lattice filter. Its sums saturate in the standard, but
            // rarely reach the limits: first without the clamps, which would lie on the
            // filter's critical path, and again with them where any sum went past 16 bits.
            // (No coefficient is -32768, so the plain products equal the rounded ones.)
            int32_t r[8], w[9];
            std::copy_n(rp, 8, r);
            std::copy_n(v, 9, w);
            for (int k = segments[seg].from; k < segments[seg].from + segments[seg].count; ++k) {
                int32_t sum = wt[k], next[9];
                uint32_t wide = 0;
#pragma GCC unroll 8
                for (int i = 7; i >= 0; --i) {
                    sum -= (r[i] * w[i] + 16384) >> 15;
                    wide |= uint32_t(sum + 32768) > 65535u;
                    // 64 bits: once past 16 bits (the sample then redone), sum can reach
                    // nine times full scale.
                    next[i + 1] = w[i] + int32_t((int64_t(r[i]) * sum + 16384) >> 15);
                    wide |= uint32_t(next[i + 1] + 32768) > 65535u;
                }
                int16_t sri = int16_t(sum);
                if (wide) {
                    sri = wt[k];
                    for (int i = 7; i >= 0; --i) {
                        sri = Sub(sri, MultR(int16_t(r[i]), int16_t(w[i])));
                        next[i + 1] = Add(w[i], MultR(int16_t(r[i]), sri));
                    }
                }
                std::copy_n(next + 1, 8, w + 1);
                w[0] = sri;
                // De-emphasis, then up to 16 bits with the low three cleared.
                msr = Add(sri, MultR(msr, 28180));
                out[k] = int16_t(Add(msr, msr) & 0xFFF8);
            }
            for (int i = 0; i < 9; ++i)
                v[i] = int16_t(w[i]);
        }
    }
}

} // namespace platform
