/*
 * Exercises the PCM wave file sink by writing known samples, then checking the bytes on disk, the
 * sink's counters and flags, and what a wave source reads back. Ramp makes samples that survive
 * the round trip unchanged, WriteBlocks feeds them in pieces, and ReadAll fetches them once the
 * sink is gone. FieldAt looks at the header while a sink is still open, which is how the tests
 * tell a periodic header refresh from the final one at destruction. The FullDisk fixture changes
 * process-wide settings and puts them back afterwards.
 */
#include "WaveBytes.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace wavebytes;

namespace {

// Reads a little-endian 32-bit header field straight from the disk, past any state the sink holds.
// Offset 4 is the RIFF size and 42 the data size. A file that cannot be opened gives 0, while a
// short read gives 0xEEEEEEEE so that it cannot pass for an empty recording.
uint32_t FieldAt(const std::string& path, off_t offset) {
    uint8_t b[4] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, b, 4, offset) != 4) b[0] = b[1] = b[2] = b[3] = 0xEE;
        close(fd);
    }
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A missing file gives -1, which keeps it apart from an empty one.
int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Working values that every width stores exactly: multiples of its step.
std::vector<int32_t> Ramp(size_t samples, int bits, uint32_t seed = 1) {
    const int32_t step = bits == 8 ? 2048 : bits == 16 ? 16 : 1;
    // The highest multiple of the step that fits: 127 * 2048 = 260096 for 8 bits, and 32767 * 16 =
    // 524272 for 16.
    const int32_t top = bits == 8 ? 127 * 2048 : 524272;
    std::vector<int32_t> v(samples);
    for (size_t i = 0; i < samples; ++i) {
        seed = seed * 1103515245u + 12345u;
        int32_t x = int32_t(seed >> 8) % (top / step + 1) * step;
        // The negative side reaches one step further, as two's complement does: for 8 bits x is 0
        // to 127 steps, so -x - step is -1 to -128 steps. The generator's lowest bit flips on
        // every round, so the signs alternate.
        v[i] = (seed & 1) ? x : -x - step;
    }
    return v;
}

// Leaves *frames untouched when the file does not open, so callers set it to 0 first.
std::vector<int32_t> ReadAll(const std::string& path, int64_t* frames) {
    LSoundSource s = LSRCOpenWaveFile(path);
    if (!s) return {};
    *frames = s->GetLength();
    std::vector<int32_t> v(size_t(*frames) * s->channels);
    for (int64_t at = 0; at < *frames; at += LSMaxFrames)
        s->Read(v.data() + at * s->channels, int(std::min<int64_t>(LSMaxFrames, *frames - at)));
    return v;
}

void WriteBlocks(LSoundSink& sink, const std::vector<int32_t>& samples, int block) {
    int64_t frames = int64_t(samples.size()) / sink->channels;
    // The last block may be short: 20000 frames in blocks of 3000 make six full writes and one of
    // 2000.
    for (int64_t at = 0; at < frames; at += block)
        sink->Write(samples.data() + at * sink->channels,
                    int(std::min<int64_t>(block, frames - at)));
}

class WaveWrite : public ::testing::Test {
protected:
    TempDir dir;
};

// bytes is the size of a stored sample, which can exceed bits: 12 bits take 2 bytes and 24 bits
// take 4. peak is the highest working value the sink reports for that width.
struct Width {
    int bits, channels, bytes;
    int32_t peak;
};
const Width widths[] = {{8, 1, 1, 0x3F800},
                        {16, 2, 2, 0x7FFF0},
                        {32, 2, 4, 0x7FFF0},
                        {12, 1, 2, 0x7FFF0},
                        {24, 3, 4, 0x7FFF0}};

TEST_F(WaveWrite, ReadsBackBitExactWithTheFixedHeader) {
    for (const auto& w : widths) {
        SCOPED_TRACE(w.bits);
        std::string path = dir.Path("w" + std::to_string(w.bits) + ".wav");
        const int64_t frames = 20000;
        // The ramp follows the stored size, not the nominal one, so the 12-bit file gets 16-bit
        // steps and the 24-bit file gets steps of 1.
        std::vector<int32_t> in = Ramp(size_t(frames) * w.channels, w.bytes * 8);
        {
            LSoundSink sink = LSNKCreatePCMFile(path, 32000, w.channels, w.bits, 0);
            ASSERT_FALSE(sink->failed());
            EXPECT_EQ(sink->peak, w.peak);
            WriteBlocks(sink, in, 3000);
            EXPECT_EQ(sink->length, frames);
        }
        const uint32_t align = uint32_t(w.channels * w.bytes);
        const uint32_t data = uint32_t(frames) * align;
        std::string h = ReadWhole(path).substr(0, 46);
        // The header is 46 bytes: 12 for RIFF and WAVE, 26 for the fmt chunk and 8 for the data
        // chunk's head. The RIFF size leaves out its own first 8 bytes, hence data + 38. Two
        // 16-bit channels give 20000 * 4 = 80000 data bytes and a RIFF size of 80038.
        std::string want = "RIFF" + U32(data + 38) + "WAVEfmt " + U32(18) + U16(1) +
                           U16(w.channels) + U32(32000) + U32(32000 * align) + U16(align) +
                           U16(w.bytes * 8) + U16(0) + "data" + U32(data);
        EXPECT_EQ(h, want);
        EXPECT_EQ(FileSize(path), 46 + int64_t(data));
        int64_t got = 0;
        EXPECT_EQ(ReadAll(path, &got), in);
        EXPECT_EQ(got, frames);
    }
}

TEST_F(WaveWrite, SoxAcceptsWhatItWrites) {
    if (system("command -v soxi >/dev/null 2>&1") != 0) GTEST_SKIP() << "no soxi";
    for (const auto& w : widths) {
        std::string path = dir.Path("sox" + std::to_string(w.bits) + ".wav");
        {
            LSoundSink sink = LSNKCreatePCMFile(path, 22050, w.channels, w.bits, 0);
            WriteBlocks(sink, Ramp(size_t(1234) * w.channels, w.bytes * 8), 1000);
        }
        std::string answers;
        for (const char* flag : {"-r", "-c", "-b", "-s", "-e"}) {
            // Error output is merged in, so a complaint from soxi lands in the answers and fails
            // the comparison below.
            std::string cmd = std::string("soxi ") + flag + " '" + path + "' 2>&1";
            FILE* p = popen(cmd.c_str(), "r");
            ASSERT_TRUE(p);
            char out[256] = {};
            size_t n = fread(out, 1, sizeof out - 1, p);
            EXPECT_EQ(pclose(p), 0) << out;
            answers += std::string(out, n);
        }
        const char* encoding = w.bytes == 1 ? "Unsigned Integer PCM" : "Signed Integer PCM";
        EXPECT_EQ(answers, "22050\n" + std::to_string(w.channels) + "\n" +
                               std::to_string(w.bytes * 8) + "\n1234\n" + encoding + "\n");
    }
}

TEST_F(WaveWrite, HeaderIsRefreshedAfterMoreThan441000Frames) {
    std::string path = dir.Path("refresh.wav");
    LSoundSink sink = LSNKCreatePCMFile(path, 44100, 1, 16, 0);
    std::vector<int32_t> block(4410, 160);
    // A refresh needs more than 441000 frames since the last one. The first 100 writes reach
    // exactly 441000 and leave the header at 0; one more frame writes 441001. Another 441000 give
    // 882001, still unrefreshed, and the next frame writes 882002. The final 4410 frames show up
    // only when the sink is destroyed.
    const struct {
        int writes, frames; // writes of that many frames each
        uint32_t headerFrames;
    } steps[] = {
        {100, 4410, 0}, {1, 1, 441001}, {100, 4410, 441001}, {1, 1, 882002}, {1, 4410, 882002}};
    for (const auto& s : steps) {
        for (int i = 0; i < s.writes; ++i)
            sink->Write(block.data(), s.frames);
        EXPECT_EQ(FieldAt(path, 42), s.headerFrames * 2) << sink->length;
        EXPECT_EQ(FieldAt(path, 4), s.headerFrames * 2 + 38);
    }
    int64_t total = sink->length;
    sink.reset();
    EXPECT_EQ(FieldAt(path, 42), uint32_t(total) * 2);
}

TEST_F(WaveWrite, SetLengthCutsBackAndWritingContinuesThere) {
    const struct {
        int64_t cut, length;
    } cases[] = {{2000, 1000}, {1000, 1000}, {400, 400}, {0, 0}, {-5, 0}};
    const std::vector<int32_t> first = Ramp(2000, 16, 7), more = Ramp(20, 16, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        std::string path = dir.Path("cut.wav");
        {
            LSoundSink sink = LSNKCreatePCMFile(path, 8000, 2, 16, 0);
            sink->Write(first.data(), 1000);
            sink->SetLength(c.cut);
            EXPECT_EQ(sink->length, c.length);
            // An ignored cut leaves the header until its next refresh.
            EXPECT_EQ(FieldAt(path, 42), c.cut > 1000 ? 0u : uint32_t(c.length * 4));
            EXPECT_EQ(FileSize(path), 46 + c.length * 4);
            sink->Write(more.data(), 10);
            EXPECT_EQ(sink->length, c.length + 10);
        }
        int64_t frames = 0;
        std::vector<int32_t> got = ReadAll(path, &frames);
        // What survives the cut has to be followed directly by the ten new frames, with no gap and
        // no leftovers of the old ones.
        std::vector<int32_t> want(first.begin(), first.begin() + c.length * 2);
        want.insert(want.end(), more.begin(), more.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(WaveWrite, FramesToKeepKeepsTheStartOfAnExistingFile) {
    const std::vector<int32_t> old = Ramp(2000, 16, 3);
    const struct { int64_t keep, length; } cases[] = {{0, 0}, {-5, 0}, {300, 300}, {1000, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        std::string path = dir.Path("keep.wav");
        // The temporary sink is destroyed at the end of this statement, so the file is complete
        // and its lock released before the next line opens it again.
        LSNKCreatePCMFile(path, 8000, 2, 16, 0)->Write(old.data(), 1000);
        LSoundSink sink = LSNKCreatePCMFile(path, 8000, 2, 16, c.keep);
        EXPECT_EQ(sink->length, c.length);
        EXPECT_EQ(FileSize(path), 46 + c.length * 4);
        sink.reset();
        int64_t frames = 0;
        EXPECT_EQ(ReadAll(path, &frames),
                  std::vector<int32_t>(old.begin(), old.begin() + c.length * 2));
    }
}

TEST_F(WaveWrite, HoldsAWriteLockWhileOpen) {
    std::string path = dir.Path("lock.wav");
    EXPECT_FALSE(LSNKFileIsLockedByWriter(path));
    {
        LSoundSink sink = LSNKCreatePCMFile(path, 8000, 1, 16, 0);
        ASSERT_FALSE(sink->failed());
        EXPECT_TRUE(LSNKFileIsLockedByWriter(path));
        EXPECT_TRUE(LSRCOpenWaveFile(path)); // readers may still open it
        // A second writer on the same path fails while the first holds the lock, and an empty
        // write on that failed sink has to be harmless.
        LSoundSink second = LSNKCreatePCMFile(path, 8000, 1, 16, 0);
        EXPECT_TRUE(second->failed());
        second->Write(nullptr, 0);
    }
    EXPECT_FALSE(LSNKFileIsLockedByWriter(path));
}

TEST_F(WaveWrite, ASinkThatCannotOpenCountsFramesAndWritesNothing) {
    std::string path = dir.Path("no/such/folder.wav");
    LSoundSink sink = LSNKCreatePCMFile(path, 8000, 1, 16, 0);
    EXPECT_TRUE(sink->failed());
    std::vector<int32_t> b(100);
    sink->Write(b.data(), 100);
    sink->SetLength(10);
    // SetLength has no effect on a failed sink: the count stays at the 100 frames written, not 10.
    // Nor does a failed open count as stopped.
    EXPECT_EQ(sink->length, 100);
    EXPECT_FALSE(sink->stopped());
    EXPECT_EQ(FileSize(path), -1);
}

TEST_F(WaveWrite, AGrowingFileIsFollowedAtEachHeaderRefresh) {
    std::string path = dir.Path("grow.wav");
    std::vector<int32_t> all = Ramp(size_t(4410) * 210, 16, 5);
    LSoundSink sink = LSNKCreatePCMFile(path, 44100, 1, 16, 0);
    auto write_blocks = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            sink->Write(all.data() + size_t(i) * 4410, 4410);
    };
    write_blocks(0, 110); // refreshed once, after block 101
    LSoundSource reader = LSRCOpenWaveFile(path);
    ASSERT_TRUE(reader);
    // The refresh came with block 101, the first to pass 441000 frames: 101 * 4410 = 445410. The
    // nine blocks after it are on disk but not yet in the header.
    EXPECT_EQ(reader->GetLength(), 445410);
    std::vector<int32_t> b(1000);
    reader->Seek(445400); // the header lags the samples on disk: silence past it
    reader->Read(b.data(), 20);
    for (int j = 0; j < 20; ++j)
        EXPECT_EQ(b[j], j < 10 ? all[445400 + j] : 0) << j;

    write_blocks(110, 210); // refreshed again after block 202
    reader->Seek(445000);
    reader->Read(b.data(), 1000); // reaching the known end re-reads the size
    for (int j = 0; j < 1000; ++j)
        ASSERT_EQ(b[j], all[445000 + j]) << j;
    // Counting starts again at each refresh, so the second takes 101 more blocks: 202 * 4410 =
    // 890820.
    EXPECT_EQ(reader->GetLength(), 890820);

    sink.reset();
    // From the old known end the reader finds the final size left by the destroyed sink, 210 *
    // 4410 = 926100.
    reader->Seek(890820);
    EXPECT_EQ(reader->GetLength(), 926100);
}

// Writes fail short at a file size limit, as on a full disk.
class FullDisk : public WaveWrite {
protected:
    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write come back short or fail, which is what the sink has to handle.
        oldHandler = signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
    }
    void LimitFileSize(rlim_t bytes) {
        rlimit r = saved;
        // Lowers just the soft limit. With the hard limit unchanged, TearDown may raise it again
        // without privileges.
        r.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    rlimit saved{};
    void (*oldHandler)(int) = SIG_DFL;
};

TEST_F(FullDisk, AShortWriteKeepsOnlyWholeFramesAndStops) {
    std::string path = dir.Path("full.wav");
    std::vector<int32_t> in = Ramp(size_t(8192) * 2, 16, 11);
    LimitFileSize(46 + 1000 * 4 + 2); // room for 1000 frames and half of the next
    {
        LSoundSink sink = LSNKCreatePCMFile(path, 8000, 2, 16, 0);
        ASSERT_FALSE(sink->failed());
        sink->Write(in.data(), 600);
        EXPECT_FALSE(sink->stopped());
        // The offset counts samples: 600 stereo frames are 1200. Of these 7592 frames, 400 and a
        // 2-byte piece fit under the limit.
        sink->Write(in.data() + 1200, 8192 - 600);
        EXPECT_TRUE(sink->writeFailed());
        EXPECT_TRUE(sink->stopped());
        EXPECT_FALSE(sink->full());
        EXPECT_EQ(sink->length, 1000);
        // The header is put right as soon as the write fails, not at destruction, and the 2 stray
        // bytes are cut off the file.
        EXPECT_EQ(FieldAt(path, 42), 4000u);
        EXPECT_EQ(FileSize(path), 46 + 4000);
        sink->Write(in.data(), 100); // dropped: the recording has to end
        EXPECT_EQ(sink->length, 1000);
    }
    int64_t frames = 0;
    EXPECT_EQ(ReadAll(path, &frames), std::vector<int32_t>(in.begin(), in.begin() + 2000));
}

// The RIFF size field limits a file to 4 GiB; sparse files stand in for long recordings.
TEST_F(WaveWrite, StopsFullAtTheRiffLimitWithAValidHeader) {
    // Each maxFrames is (0xFFFFFFFF - 38) / align rounded down, since the RIFF size is data + 38.
    // For 16-bit stereo, 4294967257 / 4 gives 1073741814.
    const struct {
        int bits, channels;
        int64_t maxFrames;
    } cases[] = {{8, 1, 4294967257}, {16, 2, 1073741814}, {32, 2, 536870907}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        std::string path = dir.Path("big.wav");
        const int align = c.channels * (c.bits / 8);
        std::vector<int32_t> in = Ramp(size_t(100) * c.channels, c.bits, 13);
        {
            // Keeping more frames than the new file has extends it without writing them, which
            // leaves room for ten more.
            LSoundSink sink = LSNKCreatePCMFile(path, 44100, c.channels, c.bits, c.maxFrames - 10);
            ASSERT_FALSE(sink->failed());
            EXPECT_FALSE(sink->full());
            sink->Write(in.data(), 100);
            EXPECT_TRUE(sink->full());
            EXPECT_TRUE(sink->stopped());
            EXPECT_FALSE(sink->writeFailed());
            // Ten of the 100 frames fit. This is the planned end of a file, so full is set and
            // writeFailed is not.
            EXPECT_EQ(sink->length, c.maxFrames);
            const uint64_t data = uint64_t(c.maxFrames) * align;
            EXPECT_EQ(FieldAt(path, 42), data);
            EXPECT_LE(data + 38, 0xFFFFFFFFu);
            EXPECT_EQ(FieldAt(path, 4), uint32_t(data + 38));
            EXPECT_EQ(FileSize(path), int64_t(46 + data));
            sink->Write(in.data(), 100);
            EXPECT_EQ(sink->length, c.maxFrames);
        }
        LSoundSource s = LSRCOpenWaveFile(path);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->GetLength(), c.maxFrames);
        std::vector<int32_t> tail(size_t(10) * c.channels);
        s->Seek(c.maxFrames - 10);
        s->Read(tail.data(), 10);
        EXPECT_EQ(tail, std::vector<int32_t>(in.begin(), in.begin() + 10 * c.channels));
        // Asking to keep more than fits is cut to the limit, and the sink is full at once.
        LSoundSink over = LSNKCreatePCMFile(path, 44100, c.channels, c.bits, c.maxFrames + 5);
        EXPECT_EQ(over->length, c.maxFrames);
        EXPECT_TRUE(over->full());
        over.reset();
        // The cases share one path, so the file is removed to let the next width start from
        // nothing.
        unlink(path.c_str());
    }
}

} // namespace
