/*
 * Tests LSNKRepairPCMFile, which makes a wave header count frames that reached the disk after the
 * header was last written. A real sink creates each file, and bytes are then appended behind its
 * back to imitate a crash. The result is checked through the returned flag and the length a reader
 * sees. Files that do not fit the pattern, or that a sink still has open, must be left as they
 * are.
 */
#include "sound/WaveRepair.h"

#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A file as the sink leaves it after a crash: its header counts `described` frames of 16-bit
// stereo, the file holds `extraBytes` more after them.
std::string CrashedFile(const std::string& dir, int described, size_t extraBytes,
                        const char* after = nullptr) {
    const std::string path = dir + "/take.wav";
    {
        // The inner scope destroys the sink before anything is appended, so the header already
        // counts the described frames.
        LSoundSink sink = LSNKCreatePCMFile(path, 44100, 2, 16, 0);
        std::vector<int32_t> block(size_t(described) * 2, 16 * 1000);
        sink->Write(block.data(), described);
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    std::string tail(extraBytes, '\x07');
    // Overwrites the start of the tail without changing its length, provided extraBytes is at
    // least as long as the text.
    if (after) tail.replace(0, std::strlen(after), after);
    out << tail;
    return path;
}

int64_t Frames(const std::string& path) {
    LSoundSource s = LSRCOpenWaveFile(path);
    // Gives -1 for a file that does not open, which no expected count can match.
    return s ? s->GetLength() : -1;
}

} // namespace

TEST(WaveRepair, HeaderComesToDescribeEveryWholeFrameOnDiskOfTheSinksOwnFilesOnly) {
    char tmpl[] = "/tmp/kelvora-repair-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char* name;
        size_t extraBytes;
        const char* after;
        bool repaired;
        int64_t frames;
    } cases[] = {
        {"frames written after the last header refresh", 4000, nullptr, true, 1000 + 1000},
        {"a partial frame at the end is no crash of the sink", 4002, nullptr, false, 1000},
        {"nothing after the data", 0, nullptr, false, 1000},
        {"less than a frame after the data", 3, nullptr, false, 1000},
        {"a chunk of its own after the data", 64, "LIST\x38", false, 1000},
        {"more than a crash can leave", size_t(4) * 460000, nullptr, false, 1000},
    };
    for (const Case& c : cases) {
        const std::string path = CrashedFile(dir, 1000, c.extraBytes, c.after);
        EXPECT_EQ(LSNKRepairPCMFile(path), c.repaired) << c.name;
        EXPECT_EQ(Frames(path), c.frames) << c.name;
        EXPECT_FALSE(LSNKRepairPCMFile(path)) << c.name << ": a second repair finds nothing";
        std::remove(path.c_str());
    }
    // Another layout (a 16-byte format chunk, as many tools write) is never touched.
    const std::string other = CrashedFile(dir, 10, 400);
    {
        // Opening for both reading and writing keeps the contents, where writing alone would empty
        // the file. Byte 16 is the low byte of the format chunk's size, after 12 bytes of RIFF
        // header and the 4-byte id. The 400 extra bytes are whole frames, so the refusal comes
        // from the layout.
        std::fstream f(other, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(16);
        f.put(16);
    }
    EXPECT_FALSE(LSNKRepairPCMFile(other));
    EXPECT_FALSE(LSNKRepairPCMFile(dir + "/missing.wav"));
    std::system(("rm -rf " + dir).c_str());
}

TEST(WaveRepair, AFileASinkIsWritingIsLeftAlone) {
    char tmpl[] = "/tmp/kelvora-repair-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/live.wav";
    LSoundSink sink = LSNKCreatePCMFile(path, 44100, 1, 16, 0);
    std::vector<int32_t> block(4410, 16 * 500);
    sink->Write(block.data(), 4410); // on disk, the header still says 0 frames
    EXPECT_FALSE(LSNKRepairPCMFile(path));
    // Destroying the sink completes the header, so the full length appears without any repair.
    sink.reset();
    EXPECT_EQ(LSRCOpenWaveFile(path)->GetLength(), 4410);
    std::system((std::string("rm -rf ") + tmpl).c_str());
}
