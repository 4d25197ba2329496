/*
 * Tests which wave files LSRCOpenWaveFile accepts and what the resulting source reads. The tests
 * build file bytes with the helpers, write them to a temporary folder, open them, and compare
 * length, position or samples with worked-out values or with a second file. Samples come back on a
 * working scale on which a 16-bit value is multiplied by 16. The later tests cover extensible
 * headers and placeholder data sizes, where the end of the file sets the length unless a writer
 * holds a lock.
 */
#include "WaveBytes.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace wavebytes;

namespace {

// The order of these three matters, since valid is joined from the other two. It has 12 bytes of
// RIFF header, 24 of fmt16 and 16 of data4, 52 in all, with the first sample at byte 44.
const std::string fmt16 = Chunk("fmt ", FormatBody(1, 1, 8000, 16));
const std::string data4 = Chunk("data", Samples16({1, 2, 3, 4}));
const std::string valid = Riff(fmt16 + data4);

std::string Fmt(uint16_t tag, uint32_t ch, uint32_t rate, uint16_t bits, size_t size = 16) {
    return Chunk("fmt ", FormatBody(tag, ch, rate, bits, size));
}

// One file and what opening it must give. The defaults describe data4 read as 16-bit mono: 4
// frames, a peak of 32767 * 16 and a first sample of 1 * 16, so a row states only what differs.
// For a refused file the last three fields are not looked at.
struct WalkCase {
    const char* name;
    std::string bytes;
    bool opens;
    int32_t peak = 0x7FFF0;
    int64_t length = 4;
    int32_t firstSample = 16; // working value of frame 0, channel 0
};

class ChunkWalk : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so no test sees another's files.
    TempDir dir;
};

TEST_F(ChunkWalk, AcceptsAndRefusesByTheRules) {
    const std::string odd17 = Chunk("fmt ", FormatBody(1, 1, 8000, 16, 17));
    // Most rows reuse the 8 bytes of data4, so the format decides the expected numbers. As 8-bit
    // they are 8 frames, the first byte 1 giving (1 - 128) * 2048. As 24-bit they hold 2 whole
    // frames, the first 0x020001, which rounds to 8192. With 255 channels a frame needs 510 bytes,
    // so the file opens with length 0.
    const WalkCase cases[] = {
        {"plain", valid, true},
        {"other top-level chunk first", Chunk("JUNK", "abcdef") + valid, true},
        {"odd top-level chunk first", Chunk("JUNK", "abcde") + valid, true},
        {"top-level chunk of 3 evens to 4", Chunk("JUNK", "abc") + valid, false},
        {"RIFF of another form first", Riff("xxxx", "AVI ") + valid, true},
        {"top-level chunk of size 4", ChunkClaiming("JUNK", 4, "abcd") + valid, false},
        {"RIFF size near 2^32 is not used",
         ChunkClaiming("RIFF", 0xFFFFFFFF, "WAVE" + fmt16 + data4), true},
        {"zero-sized chunk before fmt", Riff(Chunk("JUNK", "") + fmt16 + data4), false},
        {"chunk between fmt and data", Riff(fmt16 + Chunk("LIST", "abcd") + data4), true},
        {"odd chunk between, with its pad", Riff(fmt16 + Chunk("LIST", "abc") + data4), true},
        {"zero-sized chunk between", Riff(fmt16 + Chunk("LIST", "") + data4), false},
        {"data before fmt", Riff(data4 + fmt16), false},
        {"no data", Riff(fmt16 + Chunk("LIST", "abcd")), false},
        {"chunk size 2^31 - 1", Riff(fmt16 + ChunkClaiming("JUNK", 0x7FFFFFFF, "") + data4), false},
        {"chunk size 2^32 - 1", Riff(fmt16 + ChunkClaiming("JUNK", 0xFFFFFFFF, "") + data4), false},
        {"chunk past the end", Riff(fmt16 + ChunkClaiming("JUNK", 0x7FFFFFFE, "") + data4), false},
        {"format of 12 bytes", Riff(Fmt(1, 1, 8000, 16, 12) + data4), false},
        {"format of 14 bytes has no width: 8-bit", Riff(Fmt(1, 1, 8000, 16, 14) + data4), true,
         0x3F800, 8, -127 * 2048},
        {"format of 16 bytes", Riff(Fmt(1, 1, 8000, 16, 16) + data4), true},
        {"format of 17 bytes with pad", Riff(odd17 + data4), true},
        {"format of 8192 bytes", Riff(Fmt(1, 1, 8000, 16, 8192) + data4), true},
        {"format of 8193 bytes", Riff(Fmt(1, 1, 8000, 16, 8193) + data4), false},
        {"format cut short by the file",
         Riff(ChunkClaiming("fmt ", 40, FormatBody(1, 1, 8000, 16))), false},
        {"0 channels", Riff(Fmt(1, 0, 8000, 16) + data4), false},
        {"256 channels", Riff(Fmt(1, 256, 8000, 16) + data4), false},
        {"255 channels", Riff(Fmt(1, 255, 8000, 16) + data4), true, 0x7FFF0, 0},
        {"0 Hz", Riff(Fmt(1, 1, 0, 16) + data4), false},
        {"192001 Hz", Riff(Fmt(1, 1, 192001, 16) + data4), false},
        {"192000 Hz", Riff(Fmt(1, 1, 192000, 16) + data4), true},
        {"8 bits", Riff(Fmt(1, 1, 8000, 8) + data4), true, 0x3F800, 8, -127 * 2048},
        {"12 bits read as 16", Riff(Fmt(1, 1, 8000, 12) + data4), true},
        {"24 bits at their width", Riff(Fmt(1, 1, 8000, 24) + data4), true, 0x7FFF0, 2,
         (0x020001 + 8) >> 4},
        {"32 bits", Riff(Fmt(1, 1, 8000, 32) + data4), true, 0x7FFF0, 2, 32},
        {"data larger than the file ends at its last whole frame",
         Riff(Fmt(1, 2, 8000, 16) + ChunkClaiming("data", 1000, Samples16({1, 2, 3}))), true,
         0x7FFF0, 1},
        {"empty file", "", false},
        {"text", "just some text, not a wave file at all", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LSoundSource s = LSRCOpenWaveFile(dir.Write("walk.wav", c.bytes));
        ASSERT_EQ(bool(s), c.opens);
        if (!s) continue;
        EXPECT_FALSE(s->failed());
        EXPECT_EQ(s->peak, c.peak);
        EXPECT_EQ(s->GetLength(), c.length);
        // With no whole frame in the data there is no first sample to compare.
        if (c.length == 0) continue;
        std::vector<int32_t> b(s->channels * 2);
        s->Read(b.data(), 2);
        EXPECT_EQ(b[0], c.firstSample);
    }
}

// Only the channel count and rate from the format chunk are checked, because data4 holds plain
// samples and no compressed stream.
TEST_F(ChunkWalk, OtherFormatTagsGoToTheCompressedReader) {
    LSoundSource s = LSRCOpenWaveFile(dir.Write("c.wav", Riff(Fmt(0x55, 2, 22050, 0) + data4)));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->channels, 2);
    EXPECT_EQ(s->sampleRate, 22050);
}

// The headers of valid take 44 bytes, so each shorter prefix must be refused. The prefix of 46
// bytes keeps exactly one 2-byte frame, although the data chunk still claims 8 bytes.
TEST_F(ChunkWalk, EveryTruncationOfTheHeadersFails) {
    for (size_t n = 0; n < 44; ++n)
        ASSERT_FALSE(LSRCOpenWaveFile(dir.Write("t.wav", valid.substr(0, n)))) << n;
    LSoundSource s = LSRCOpenWaveFile(dir.Write("t.wav", valid.substr(0, 46)));
    ASSERT_TRUE(s); // the data chunk claims more than is there: silence after frame 0
    std::vector<int32_t> b(4, 7);
    s->Read(b.data(), 4);
    EXPECT_EQ(b, (std::vector<int32_t>{16, 0, 0, 0}));
}

TEST_F(ChunkWalk, FormatSizesFrom0To8192) {
    std::vector<size_t> sizes;
    for (size_t size = 0; size <= 8193; size += size < 40 || size > 8180 ? 1 : 61)
        sizes.push_back(size);
    for (size_t size : sizes) {
        // The format fields up to the block align end at byte 14, which is why 14 is the smallest
        // size that opens. The width field behind them may be missing or cut. Chunk pads the odd
        // sizes, so the data chunk is still found after them.
        std::string body = FormatBody(1, 2, 44100, 16, size);
        std::string file = Riff(Chunk("fmt ", body) + data4);
        bool opens = bool(LSRCOpenWaveFile(dir.Write("f.wav", file)));
        ASSERT_EQ(opens, size >= 14 && size <= 8192) << size;
    }
}

TEST_F(ChunkWalk, NoFileDirectoryOrPipeGivesNull) {
    EXPECT_FALSE(LSRCOpenWaveFile(dir.Path("missing.wav")));
    EXPECT_FALSE(LSRCOpenWaveFile(dir.dir));
    // Opening a pipe for reading normally blocks until a writer comes, so a reader that did that
    // would hang here instead of failing.
    ASSERT_EQ(mkfifo(dir.Path("pipe.wav").c_str(), 0600), 0);
    EXPECT_FALSE(LSRCOpenWaveFile(dir.Path("pipe.wav"))); // and does not wait for a writer
}

// A 1000-frame mono file whose frame k holds k - 500.
class PCMRead : public ::testing::Test {
protected:
    // Negative values wrap when converted to unsigned, and U16 keeps the low two bytes: -500 is
    // stored as 0xFE0C, its 16-bit two's complement form. A failed assertion here keeps the test
    // body from running with a null source.
    void SetUp() override {
        std::string data;
        for (int k = 0; k < 1000; ++k)
            data += U16(uint32_t(k - 500));
        source = LSRCOpenWaveFile(dir.Write("r.wav", Riff(fmt16 + Chunk("data", data))));
        ASSERT_TRUE(source);
    }
    // The working value a frame must read as, 0 outside the file: frame 0 gives -8000, frame 999
    // gives 7984, frame 1000 gives 0.
    static int32_t Expected(int64_t frame) {
        return frame >= 0 && frame < 1000 ? int32_t(frame - 500) * 16 : 0;
    }
    TempDir dir;
    // Declared after dir so that it is destroyed first, before the folder with its file is
    // removed.
    LSoundSource source;
};

TEST_F(PCMRead, SilenceOutsideTheDataAndPositionAlwaysAdvances) {
    // All cases share one source, so each Seek starts from wherever the last read ended, even
    // before the data or beyond it. From -8200, 9000 frames are 8200 of silence and then frames 0
    // to 799.
    const struct {
        int64_t seek;
        int frames;
    } cases[] = {{-30, 100}, {-500, 1000}, {0, 1000},   {990, 20},     {1000, 5},
                 {5000, 5},  {-10000, 50}, {100, 9000}, {-8200, 9000}, {400, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seek);
        source->Seek(c.seek);
        // The filler is neither silence nor a value in the file, so a frame that Read skips is
        // caught.
        std::vector<int32_t> b(size_t(c.frames), 12345);
        source->Read(b.data(), c.frames);
        EXPECT_EQ(source->GetPosition(), c.seek + c.frames);
        for (int j = 0; j < c.frames; ++j)
            ASSERT_EQ(b[j], Expected(c.seek + j)) << j;
    }
    EXPECT_EQ(source->GetLength(), 1000);
}

TEST_F(PCMRead, ConsecutiveReadsFollowOn) {
    std::vector<int32_t> b(300);
    // There is no Seek, so the reads rely on a new source starting at 0 and on each read moving
    // the position. The last one, from 900, gets 100 frames of data and 200 of silence.
    for (int64_t at = 0; at < 1200; at += 300) {
        source->Read(b.data(), 300);
        for (int j = 0; j < 300; ++j)
            ASSERT_EQ(b[j], Expected(at + j));
    }
}

TEST(PCMRead24, ReadsPackedSamplesOfEveryWidthFrom17To24) {
    TempDir dir;
    for (uint16_t bits : {17, 20, 24}) {
        // Two stereo frames: full scale, bottom, one step, minus one step.
        std::string data = std::string("\xFF\xFF\x7F", 3) + std::string("\x00\x00\x80", 3) +
                           std::string("\x10\x00\x00", 3) + std::string("\xF0\xFF\xFF", 3);
        // All these widths take 3 bytes a sample, and the low bits count even at 17 bits. Adding 8
        // and shifting right by 4 turns 16 into 1 and -16 into -1, while 0x7FFFFF would become
        // 524288 and is held at 524272.
        LSoundSource s = LSRCOpenWaveFile(
            dir.Write("p.wav", Riff(Fmt(1, 2, 96000, bits) + Chunk("data", data))));
        ASSERT_TRUE(s) << bits;
        EXPECT_EQ(s->GetLength(), 2);
        std::vector<int32_t> b(4);
        s->Read(b.data(), 2);
        // Full scale rounds up past the working scale's top: it saturates there.
        EXPECT_EQ(b, (std::vector<int32_t>{524272, -524288, 1, -1})) << bits;
    }
}

// A PCM format chunk, plain or WAVE_FORMAT_EXTENSIBLE with the PCM sub-format.
std::string PcmFormat(bool extensible, uint32_t ch, uint32_t rate, uint16_t bits) {
    if (!extensible) return Fmt(1, ch, rate, bits);
    // The 22 counts the bytes that follow it: 2 for the valid width, 4 for the speaker mask and 16
    // for the sub-format, whose first two bytes are the PCM tag. The last string needs its
    // explicit length because it contains zero bytes.
    std::string b = FormatBody(0xFFFE, ch, rate, bits, 16) + U16(22) + U16(bits) +
                    U32(ch == 2 ? 3 : 4) + U16(1) +
                    std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return Chunk("fmt ", b);
}

// Every byte value in every position of a sample, then the top and bottom codes of the
// width, so that its whole code range shows. Samples of `bytes`, a whole number of frames
// of two channels.
std::string EveryByte(size_t bytes) {
    // The step of 85 makes the bytes within a sample differ, so swapped bytes change the value.
    // 8-bit codes are unsigned, so their top is 0xFF, while wider ones are signed with the high
    // byte last. The order top, bottom, bottom, top takes both channels through both extremes, and
    // the whole makes 130 stereo frames.
    std::string d;
    for (int v = 0; v < 256; ++v)
        for (size_t i = 0; i < bytes; ++i)
            d += char((v + 85 * int(i)) & 0xFF);
    const std::string top = bytes == 1 ? "\xFF" : std::string(bytes - 1, '\xFF') + '\x7F';
    const std::string bottom =
        bytes == 1 ? std::string(1, '\0') : std::string(bytes - 1, '\0') + '\x80';
    d += top + bottom + bottom + top;
    return d;
}

// Reads from the current position in blocks of 100 frames, so a new source is expected. The last
// block may run past the end, and the resize drops that silence: 130 frames take two reads and
// keep 130 of 200.
std::vector<int32_t> ReadAll(LSoundSource& s) {
    std::vector<int32_t> out;
    std::vector<int32_t> b(size_t(100) * s->channels);
    // Bounded, so that a length of hours fails the test instead of holding it.
    for (int guard = 0; s->GetPosition() < s->GetLength() && guard < 1000; ++guard) {
        s->Read(b.data(), 100);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.resize(std::min(out.size(), size_t(s->GetLength()) * s->channels));
    return out;
}

TEST(PCMExtensible, ReadsExactlyAsThePlainFileOfEveryWidth) {
    TempDir dir;
    for (uint16_t bits : {8, 12, 16, 20, 24, 32}) {
        SCOPED_TRACE(bits);
        const size_t bytes = (bits + 7) / 8;
        const std::string data = Chunk("data", EveryByte(bytes));
        LSoundSource plain =
            LSRCOpenWaveFile(dir.Write("p.wav", Riff(PcmFormat(false, 2, 48000, bits) + data)));
        LSoundSource ext =
            LSRCOpenWaveFile(dir.Write("e.wav", Riff(PcmFormat(true, 2, 48000, bits) + data)));
        ASSERT_TRUE(plain && ext);
        ASSERT_FALSE(ext->failed());
        EXPECT_EQ(ext->peak, plain->peak);
        EXPECT_EQ(ext->GetLength(), plain->GetLength());
        std::vector<int32_t> p = ReadAll(plain), e = ReadAll(ext);
        ASSERT_EQ(e.size(), p.size());
        for (size_t i = 0; i < p.size(); ++i)
            ASSERT_EQ(e[i], p[i]) << "sample " << i;
        // Both keep the file's precision beyond 16 bits: a step of the 20th bit shows.
        if (bits >= 20) {
            // A 16-bit sample is a multiple of 16 on the working scale, so a remainder proves that
            // finer bits came through.
            EXPECT_TRUE(std::any_of(e.begin(), e.end(), [](int32_t x) { return x % 16 != 0; }));
        }
        // And both stay inside the peak they declare.
        for (int32_t x : e)
            ASSERT_LE(std::abs(x), 524288);
        // Only the positive side is held to the peak, because the bottom code lies one step
        // further out: -524288 against 524272 at 16 bits.
        EXPECT_LE(*std::max_element(e.begin(), e.end()), ext->peak);
    }
}

// Streaming tools write the header before they know the length: a placeholder data size
// (SoX 0x7FFFF000, ffmpeg 0xFFFFFFFF) and a RIFF size to match.
struct StreamedCase {
    const char* name;
    uint32_t riffSize;
    uint32_t dataSize;
    bool extensible;
    uint32_t channels;
    uint16_t bits;
    // Must stay below the size of one frame, or the expected length would grow.
    size_t partialBytes; // a cut-off frame at the end of the file
};

TEST(PCMStreamed, APlaceholderDataSizeEndsAtTheLastWholeFrame) {
    const StreamedCase cases[] = {
        {"sox", 0x7FFFF024, 0x7FFFF000, false, 2, 16, 0},
        {"ffmpeg", 0xFFFFFFFF, 0xFFFFFFFF, false, 2, 16, 0},
        {"ffmpeg 24-bit with a cut-off frame", 0xFFFFFFFF, 0xFFFFFFFF, false, 1, 24, 2},
        {"sox extensible 24-bit stereo", 0x7FFFF024, 0x7FFFF000, true, 2, 24, 5},
        {"ffmpeg 8-bit", 0xFFFFFFFF, 0xFFFFFFFF, false, 1, 8, 0},
        {"ffmpeg 32-bit", 0xFFFFFFFF, 0xFFFFFFFF, false, 2, 32, 7},
    };
    TempDir dir;
    const int64_t frames = 8000; // one second
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t frameBytes = size_t(c.channels) * ((c.bits + 7) / 8);
        std::string data(size_t(frames) * frameBytes + c.partialBytes, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 + 1);
        std::string inner = PcmFormat(c.extensible, c.channels, 8000, c.bits);
        // Put together by hand because Riff would write the true size instead of the placeholder.
        std::string file =
            "RIFF" + U32(c.riffSize) + "WAVE" + inner + ChunkClaiming("data", c.dataSize, data);
        LSoundSource s = LSRCOpenWaveFile(dir.Write("s.wav", file));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->GetLength(), frames);
        // Played as the player does: to the length, which stays where it is.
        std::vector<int32_t> all = ReadAll(s);
        // Holds because 8000 is a multiple of the 100 frames ReadAll takes at a time; another
        // frame count could leave the position past the length.
        EXPECT_EQ(s->GetPosition(), frames);
        EXPECT_EQ(s->GetLength(), frames);
        // The last frame is the file's last whole frame, not silence.
        std::vector<int32_t> last(c.channels), again(c.channels);
        s->Seek(frames - 1);
        s->Read(last.data(), 1);
        EXPECT_TRUE(std::any_of(last.begin(), last.end(), [](int32_t x) { return x != 0; }));
        EXPECT_EQ(std::vector<int32_t>(all.end() - c.channels, all.end()), last);
        // This read starts right at the length, where the bytes of a cut-off frame may lie, and
        // must give silence instead of them.
        s->Read(again.data(), 1);
        EXPECT_EQ(again, std::vector<int32_t>(c.channels, 0));
    }
}

TEST(PCMStreamed, AFileAWriterHoldsKeepsItsDataSizeAndIsFollowed) {
    TempDir dir;
    const std::string path = dir.Write(
        "w.wav", Riff(fmt16 + ChunkClaiming("data", 0x7FFFF000, Samples16({1, 2, 3, 4}))));
    // The lock the station's sinks hold while they write.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Zeroed start and length cover the whole file however far it grows, and this kind of lock
    // requires a zero process id. It belongs to the open file description and not to the process,
    // so it also counts against another open in this same test.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    LSoundSource s = LSRCOpenWaveFile(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetLength(), 0x7FFFF000 / 2);
    // Closing the only descriptor of that open releases the lock.
    close(fd);
    // Without the writer, the next look at the header ends it at the file's last frame.
    LSoundSource after = LSRCOpenWaveFile(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->GetLength(), 4);
}

} // namespace
