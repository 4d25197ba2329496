/*
 * Builds setup files from generated bytes in a fresh temporary directory, unpacks them with
 * InstallCopy and compares what lands on disk. A copy is driven by Begin and then by Step until
 * that returns false, after which Intact gives the verdict. Each part is written under a
 * ".kelvora-new" name and takes its final name when complete, which the step and cancel tests
 * observe from outside. The directory is the state that the fixture's helpers share.
 */
#include "app/SetupFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// The same size and seed give the same bytes, so a test can call this again for the expected
// content instead of keeping a copy. The i >> 8 term shifts the pattern by one in each 256-byte
// block; without it the blocks would be identical and a misplaced block could go unnoticed. With
// seed 1, byte 0 is 7 and byte 256 is 8.
std::string Bytes(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xff); // many bytes above 127
    return s;
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SetupFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvora-setupfile-XXXXXX";
        dir_ = mkdtemp(pattern);
        fs::create_directory(dir_ / "to");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A setup file of the two parts; its path.
    fs::path Make(const std::string& program, const std::string& manual) {
        Write(dir_ / "program", program);
        Write(dir_ / "manual", manual);
        std::string why;
        EXPECT_TRUE(WriteSetupFile((dir_ / "program").string(), (dir_ / "manual").string(),
                                   (dir_ / "setup").string(), why))
            << why;
        return dir_ / "setup";
    }

    // Copies the whole of it; the number of steps taken.
    int64_t CopyAll(InstallCopy& copy, const fs::path& setup) {
        EXPECT_TRUE(copy.Begin(setup.string(), (dir_ / "to").string(), {"a", "b"}));
        while (copy.Step()) {
        }
        return copy.steps();
    }

    fs::path dir_;
};

TEST_F(SetupFileTest, LayoutIsProgramThenManualThenSizesAndByteSum) {
    const std::string program = Bytes(40000, 1), manual = Bytes(3000, 2);
    const std::string setup = Read(Make(program, manual));
    // The 12 bytes are three four-byte numbers: the two sizes, then the byte sum.
    ASSERT_EQ(setup.size(), program.size() + manual.size() + 12);
    EXPECT_EQ(setup.substr(0, program.size()), program);
    EXPECT_EQ(setup.substr(program.size(), manual.size()), manual);
    uint32_t sum = 0;
    // The cast matters where char is signed: a byte of 200 would otherwise count as -56.
    for (const char c : program + manual)
        sum += static_cast<unsigned char>(c);
    const auto trailer = SetupTrailerFromBytes(
        reinterpret_cast<const unsigned char*>(setup.data() + setup.size() - 12));
    EXPECT_EQ(trailer.size0, program.size());
    EXPECT_EQ(trailer.size1, manual.size());
    EXPECT_EQ(trailer.checksum, sum);
    // Little-endian on disk, whatever the machine.
    EXPECT_EQ(SetupTrailerBytes({0x01020304, 0, 0xA0B0C0D0}).substr(0, 4), "\x04\x03\x02\x01");
    // The byte sum starts at offset 8, behind the two sizes. None of the four bytes is zero, so a
    // plain literal can hold them.
    EXPECT_EQ(SetupTrailerBytes({0, 0, 0xA0B0C0D0}).substr(8, 4), "\xD0\xC0\xB0\xA0");
}

TEST_F(SetupFileTest, CopyGivesBothPartsBackIntact) {
    const std::string program = Bytes(70001, 3), manual = Bytes(5, 4);
    InstallCopy copy;
    CopyAll(copy, Make(program, manual));
    EXPECT_TRUE(copy.Intact());
    EXPECT_EQ(copy.Percent(), 100);
    EXPECT_EQ(Read(dir_ / "to/a"), program);
    EXPECT_EQ(Read(dir_ / "to/b"), manual);
    // Masking leaves just the owner's execute bit, so the other permissions, which depend on the
    // umask, don't affect the result.
    EXPECT_EQ(fs::status(dir_ / "to/a").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(dir_ / "to/a.kelvora-new"));
}

TEST_F(SetupFileTest, AnyDamageIsCaughtAfterTheCopy) {
    struct Case {
        const char* name;
        void (*damage)(std::string& setup);
    } cases[] = {
        {"a byte of the program", [](std::string& s) { s[100] = char(s[100] ^ 0x40); }},
        {"a byte of the manual", [](std::string& s) { s[s.size() - 20] ^= 1; }},
        {"a byte lost", [](std::string& s) { s.erase(500, 1); }},
        {"cut short", [](std::string& s) { s = s.substr(0, 30000) + s.substr(s.size() - 12); }},
        {"a byte added", [](std::string& s) { s.insert(500, 1, '\0'); }},
        {"the checksum", [](std::string& s) { s[s.size() - 1] ^= 1; }},
        // Moving the boundary keeps the byte sum; the sizes then no longer fit the file.
        {"sizes moved", [](std::string& s) { s[s.size() - 12] = char(s[s.size() - 12] + 1); }},
        {"no trailer", [](std::string& s) { s.resize(s.size() - 12); }},
    };
    // Two cases leave the byte sum as it was and so depend on the size check: the added byte is
    // zero, and so is the lost one, since 500 * 131 + 5 * 7 + 1 = 65536, whose low byte is 0.
    const fs::path good = Make(Bytes(40000, 5), Bytes(2000, 6));
    const std::string original = Read(good);
    for (const Case& c : cases) {
        std::string bad = original;
        c.damage(bad);
        Write(dir_ / "bad", bad);
        InstallCopy copy;
        // Begin may refuse a damaged file or the copy may run to its end; both are accepted, as
        // long as Intact is false afterwards.
        if (copy.Begin((dir_ / "bad").string(), (dir_ / "to").string(), {"a", "b"}))
            while (copy.Step()) {
            }
        EXPECT_FALSE(copy.Intact()) << c.name;
    }
}

TEST_F(SetupFileTest, AChunkAStepAndOneStepToMoveOn) {
    // The expected count is the program's chunks of 16384 bytes, one step to move on, the manual's
    // chunks, and one step to finish. For 16385 and 16384 bytes that is 2 + 1 + 1 + 1 = 5, and two
    // empty parts still take 2.
    struct Case {
        size_t size0, size1;
        int64_t steps;
    } cases[] = {
        {16384, 10, 1 + 1 + 1 + 1}, // exactly one chunk: copied at once, then the move on
        {16383, 0, 1 + 1 + 0 + 1},
        {16385, 16384, 2 + 1 + 1 + 1},
        {0, 0, 0 + 1 + 0 + 1},
    };
    for (const Case& c : cases) {
        InstallCopy copy;
        EXPECT_EQ(CopyAll(copy, Make(Bytes(c.size0, 7), Bytes(c.size1, 8))), c.steps)
            << c.size0 << "+" << c.size1;
        EXPECT_TRUE(copy.Intact()) << c.size0 << "+" << c.size1;
    }
    // Part by part: a 16384-byte program is all there after the first step, and the second
    // step closes it and opens the manual.
    InstallCopy copy;
    ASSERT_TRUE(copy.Begin(Make(Bytes(16384, 9), Bytes(10, 1)).string(), (dir_ / "to").string(),
                           {"a", "b"}));
    EXPECT_TRUE(copy.Step());
    // The file is read while the copy still has it open, so a step must not leave bytes behind in
    // a buffer.
    EXPECT_EQ(Read(dir_ / "to/a.kelvora-new"), Bytes(16384, 9));
    EXPECT_FALSE(fs::exists(dir_ / "to/b.kelvora-new"));
    EXPECT_TRUE(copy.Step());
    EXPECT_EQ(Read(dir_ / "to/a"), Bytes(16384, 9));
    EXPECT_TRUE(fs::exists(dir_ / "to/b.kelvora-new"));
    // None of the manual's 10 bytes is copied yet, and the integer division gives 99, not 100.
    EXPECT_EQ(copy.Percent(), 16384 * 100 / 16394);
}

TEST_F(SetupFileTest, ACancelledCopyLeavesTheOldFilesAlone) {
    Write(dir_ / "to/a", "the program installed before");
    InstallCopy copy;
    ASSERT_TRUE(copy.Begin(Make(Bytes(50000, 1), Bytes(10, 1)).string(), (dir_ / "to").string(),
                           {"a", "b"}));
    // 50000 bytes need four chunks, so one step stops in the middle of the program, before the old
    // file is replaced.
    copy.Step();
    copy.Cancel();
    EXPECT_FALSE(copy.Step());
    EXPECT_FALSE(copy.Intact());
    EXPECT_EQ(Read(dir_ / "to/a"), "the program installed before");
    EXPECT_FALSE(fs::exists(dir_ / "to/a.kelvora-new"));
}

} // namespace
