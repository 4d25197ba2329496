// The codec layer's contract: which format records open, the block grid it reports, and how
// Convert treats whole blocks, the end and a restart.
#include "platform/codec/Codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using platform::CodecStream;
using platform::CodecStreamHeader;

// Builds a format record with each field low byte first, whatever the host's byte order: 18 bytes,
// then the extra ones. Rate 8000 goes out as 40 1F 00 00.
std::vector<uint8_t> Format(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg,
                            uint16_t align, uint16_t bits, std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> f;
    auto put = [&f](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    put(tag, 2);
    put(channels, 2);
    put(rate, 4);
    put(avg, 4);
    put(align, 2);
    put(bits, 2);
    put(uint32_t(extra.size()), 2);
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// One format and what opening it must report. Where opens is false the test stops at the null
// check, so the zeros in those rows are never compared.
struct GridCase {
    const char* what;
    std::vector<uint8_t> format;
    bool opens;
    int framesPerBlock;
    int blockBytes;
    int framesPerPacket;
};

std::ostream& operator<<(std::ostream& os, const GridCase& c) {
    return os << c.what;
}

class CodecGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(CodecGrid, OpensWithTheBlockGridOfItsFormat) {
    const GridCase& c = GetParam();
    auto s = CodecStream::Open(c.format.data(), c.format.size());
    ASSERT_EQ(s != nullptr, c.opens);
    if (!s) return;
    EXPECT_EQ(s->FramesPerBlock(), c.framesPerBlock);
    EXPECT_EQ(s->BlockBytes(), c.blockBytes);
    EXPECT_EQ(s->FramesPerPacket(), c.framesPerPacket);
    // The source size for a full destination is whole blocks (at least one).
    uint32_t dst = 8192u * 2u * c.format[2];
    // format[2] is the low byte of the channel count, since the tag takes bytes 0 and 1, so dst is
    // room for 8192 frames of 16-bit samples: 32768 bytes in stereo.
    uint32_t src = s->SourceSizeFor(dst);
    EXPECT_GT(src, 0u);
    if (c.blockBytes > 0) {
        EXPECT_EQ(src % uint32_t(c.blockBytes), 0u);
    }
}

// Block frames follow from the block size. IMA mono has a 4-byte header holding one sample, then
// two samples a byte: (512 - 4) * 2 + 1 = 1017. Stereo gives each channel half the block: 1020 * 2
// + 1 = 2041. Microsoft ADPCM stereo has 14 header bytes holding two frames: 1010 + 2 = 1012. The
// last five rows must be refused.
const GridCase kGrids[] = {
    {"ImaMono512", Format(0x11, 1, 8000, 4055, 512, 4), true, 1017, 512, 0},
    {"ImaStereo2048", Format(0x11, 2, 22050, 22311, 2048, 4), true, 2041, 2048, 0},
    {"MsAdpcmStereo1024", Format(0x02, 2, 11025, 11100, 1024, 4), true, 1012, 1024, 0},
    {"Gsm", Format(0x31, 1, 8000, 1625, 65, 0), true, 320, 65, 0},
    {"ALawStereo", Format(0x06, 2, 8000, 16000, 2, 8), true, 1, 2, 0},
    {"Float64Mono", Format(0x03, 1, 8000, 64000, 8, 64), true, 1, 8, 0},
    {"Mp3At44k", Format(0x55, 2, 44100, 16000, 1152, 0), true, 0, 0, 1152},
    {"Mp3At22k", Format(0x55, 1, 22050, 4000, 1152, 0), true, 0, 0, 576},
    {"UnknownTag", Format(0x1234, 1, 8000, 8000, 1, 8), false, 0, 0, 0},
    {"NoChannels", Format(0x11, 0, 8000, 4055, 512, 4), false, 0, 0, 0},
    {"RateTooHigh", Format(0x06, 1, 192001, 192001, 1, 8), false, 0, 0, 0},
    {"FloatOf16Bits", Format(0x03, 1, 8000, 16000, 2, 16), false, 0, 0, 0},
    {"GsmStereo", Format(0x31, 2, 8000, 3250, 65, 0), false, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Formats, CodecGrid, ::testing::ValuesIn(kGrids),
                         [](const auto& info) { return std::string(info.param.what); });

// IMA ADPCM mono, 512-byte blocks of 1017 frames.
class CodecConvert : public ::testing::Test {
protected:
    void SetUp() override {
        format = Format(0x11, 1, 8000, 4055, 512, 4);
        stream = CodecStream::Open(format.data(), format.size());
        ASSERT_TRUE(stream);
        // Blocks of a steady ramp: predictor in the header, nibbles after it.
        src.assign(512 * 3, 0x31);
        for (int b = 0; b < 3; ++b) {
            // Only the low predictor byte is set; the high one keeps the 0x31 fill, so the blocks
            // start at 0x3100, 0x3110 and 0x3120.
            src[b * 512] = uint8_t(b * 16);
            src[b * 512 + 2] = 20; // step index
            src[b * 512 + 3] = 0;
        }
        dst.assign(1017 * 4, 0);
    }
    // Reads from the front of src and writes to the front of dst on each call, so only the stream
    // carries state between calls. srcBytes must stay within the 1536 bytes of src; dstLength
    // counts bytes, two a sample.
    CodecStreamHeader Run(size_t srcBytes, unsigned flags) {
        CodecStreamHeader h;
        h.src = src.data();
        h.srcLength = uint32_t(srcBytes);
        h.dst = reinterpret_cast<uint8_t*>(dst.data());
        h.dstLength = uint32_t(dst.size() * 2);
        stream->Convert(h, flags);
        return h;
    }
    std::vector<uint8_t> format;
    std::unique_ptr<CodecStream> stream;
    std::vector<uint8_t> src;
    std::vector<int16_t> dst;
};

TEST_F(CodecConvert, BlockAlignLeavesACutBlockAndTheEndFlagTakesIt) {
    CodecStreamHeader h = Run(512 + 300, platform::kCodecBlockAlign);
    EXPECT_EQ(h.srcLengthUsed, 512u);
    EXPECT_EQ(h.dstLengthUsed, 1017u * 2);
    // These 300 bytes come from the front of src again, so they begin with a block header and hold
    // at most (300 - 4) * 2 + 1 = 593 frames.
    h = Run(300, platform::kCodecEnd);
    EXPECT_EQ(h.srcLengthUsed, 300u);
    EXPECT_GT(h.dstLengthUsed, 0u);
    EXPECT_LT(h.dstLengthUsed, 1017u * 2);
}

TEST_F(CodecConvert, StartFlagRestartsFromScratch) {
    CodecStreamHeader h = Run(512, platform::kCodecBlockAlign);
    std::vector<int16_t> first(dst.begin(), dst.begin() + 1017);
    Run(512 * 2, platform::kCodecBlockAlign);
    // An empty header with the start flag only resets, so no output may appear. The two blocks
    // before it moved the stream on; equal samples afterwards show that nothing of them remained.
    h = {};
    stream->Convert(h, platform::kCodecStart);
    EXPECT_EQ(h.dstLengthUsed, 0u);
    Run(512, platform::kCodecBlockAlign);
    EXPECT_EQ(std::vector<int16_t>(dst.begin(), dst.begin() + 1017), first);
}

TEST_F(CodecConvert, OutputBeyondTheRoomComesOnTheNextCall) {
    CodecStreamHeader h;
    h.src = src.data();
    h.srcLength = 512 * 3;
    h.dst = reinterpret_cast<uint8_t*>(dst.data());
    h.dstLength = 1000 * 2; // less than one block
    stream->Convert(h, platform::kCodecBlockAlign);
    // One block is taken and gives 1017 frames. 1000 fit and 17 stay in the stream; the second
    // call offers no source, so its 34 bytes can only be those.
    EXPECT_EQ(h.srcLengthUsed, 512u);
    EXPECT_EQ(h.dstLengthUsed, 1000u * 2);
    h.srcLength = 0;
    stream->Convert(h, platform::kCodecBlockAlign);
    EXPECT_EQ(h.dstLengthUsed, 17u * 2);
}

TEST(CodecSync, FindsTheFirstConfirmedMpegFrameHeader) {
    std::ifstream in(std::string(KELVORA_FIXTURES) + "/compressed/mp3_44k_stereo.wav",
                     std::ios::binary);
    std::string b{std::istreambuf_iterator<char>(in), {}};
    size_t data = b.find("data");
    ASSERT_NE(data, std::string::npos);
    // Skips the chunk's four-byte name and four-byte size. A fixture that did not open reads as an
    // empty string and stops at the assertion before this.
    std::vector<uint8_t> bytes(b.begin() + long(data) + 8, b.end());
    auto format = Format(0x55, 2, 44100, 16000, 1152, 0);
    auto s = CodecStream::Open(format.data(), format.size());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->FindSync(bytes.data(), bytes.size()), 0);
    // From inside the first frame, the next frame header is found; a lone sync word
    // in front of it does not count.
    std::vector<uint8_t> junk = {0xFF, 0xFB, 0x90, 0x00, 0x12};
    junk.insert(junk.end(), bytes.begin() + 10, bytes.end());
    long at = s->FindSync(junk.data(), junk.size());
    // A result of 0 would be the made-up header, which no second frame confirms.
    ASSERT_GT(at, 5);
    EXPECT_EQ(junk[size_t(at)], 0xFF);
    EXPECT_EQ(s->FindSync(junk.data(), 3), -1);
}

} // namespace
