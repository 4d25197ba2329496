// What the station does at start to the files it finds in Recordings/: a recording cut off by a
// crash gets a whole header, a temporary recording left waiting takes its file's place; every
// other file stays exactly as it was, and a temporary file left waiting is told of on stderr and
// in the journal.
#include "engine/Engine.h"

#include "StationFolder.h"
#include "config/Settings.h"
#include "engine/Journal.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>

using platform::audio::VirtualDevices;

namespace {

// Writes the low byte first, as WAVE files store numbers, over bytes already in s; s must reach at
// least to at + 2.
void Put16(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char((v >> 8) & 0xFF);
}
// Low half first, so the whole value is little-endian: 8858 (0x229A) becomes 9A 22 00 00.
void Put32(std::string& s, size_t at, uint32_t v) {
    Put16(s, at, v & 0xFFFF);
    Put16(s, at + 2, v >> 16);
}

// The 46-byte header the station writes, declaring dataBytes of data.
std::string Header(uint32_t dataBytes, int bits = 16, int channels = 1, uint32_t rate = 44100) {
    // The dots and zeros hold places for the numbers put in below: 16 bytes up to the fmt size, 22
    // for that size and its 18-byte body, then 8 for the data chunk's name and size, 46 in all.
    // The two bytes at 36 stay zero.
    std::string h = std::string("RIFF....WAVEfmt ") + std::string(4 + 18, '\0') + "data....";
    // The RIFF size leaves out its own first 8 bytes, so it is the data plus 46 - 8 = 38.
    Put32(h, 4, dataBytes + 38);
    Put32(h, 16, 18);
    Put16(h, 20, 1);
    Put16(h, 22, uint32_t(channels));
    Put32(h, 24, rate);
    // Bytes in one frame over all channels: 2 for 16-bit mono, 4 for 16-bit stereo.
    const uint32_t align = uint32_t(channels * bits / 8);
    Put32(h, 28, align * rate);
    Put16(h, 32, align);
    Put16(h, 34, uint32_t(bits));
    Put32(h, 42, dataBytes);
    return h;
}

// n bytes of a loud square wave in 16-bit samples: frames as a recording holds them.
std::string Frames(size_t bytes) {
    // With an odd count the last byte stays zero, as no whole sample fits there: Frames(1001)
    // writes 500 samples and leaves one byte over.
    std::string s(bytes, '\0');
    for (size_t i = 0; i + 1 < bytes; i += 2)
        Put16(s, i, (i / 200) % 2 ? 0x1F40 : 0xE0C0);
    return s;
}

// A whole recording in 16-bit mono, two bytes to a frame: Wave(4410) declares and holds 8820
// bytes.
std::string Wave(uint32_t frames) {
    return Header(frames * 2) + Frames(frames * 2);
}

std::string RandomBytes(size_t n) {
    // The fixed seed gives the same bytes at each call, so a case can build its before and its
    // after separately and still compare them equal.
    std::mt19937 gen(23);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen());
    return s;
}

// Recordings/ as a map of file name to contents.
using Files = std::map<std::string, std::string>;

struct Case {
    const char* name;
    Files before; // TEMP_ files are given a later modification time than the rest
    // The complete folder expected, so a file left over or missing fails the case as well as a
    // changed one.
    Files after;
    // Left empty, it demands that the start writes nothing at all on stderr.
    const char* saysOnStderr = ""; // a part of what the start writes there, if anything
};

std::vector<Case> Cases() {
    const std::string good = Wave(4410);
    const std::string take = Wave(8820);
    static const char kId3v2[] = "ID3\x03\0\0\0\0\0\x16TIT2\0\0\0\x0c\0\0\0Morning news";
    // The length is given because the tag holds zero bytes, at which a plain C string would end;
    // the - 1 drops the literal's own terminator.
    const std::string id3v2(kId3v2, sizeof kId3v2 - 1);
    // 128 bytes, which would also be 64 whole mono frames: the length alone does not tell the tag
    // from sound.
    const std::string id3v1 = "TAG" + std::string(125, '\0');
    const std::string junk = std::string("junk\x1c\0\0\0", 8) + std::string(28, '\0');
    // The header counts 2000 bytes but 3000 follow, so 500 mono frames are uncounted.
    const std::string cut = Header(2000) + Frames(2000 + 1000);
    std::string cutWhole = Header(3000) + Frames(3000);
    // A write that a kill stopped half-way through a frame, where a page of the file ends.
    const std::string torn = Header(4000, 16, 2) + Frames(8192 - 46);
    // The 8146 bytes after the header make 2036 stereo frames of 4 bytes and a half one. The
    // header counts 2036 * 4 = 8144, and the two odd bytes stay in the file.
    const std::string tornWhole = Header(8144, 16, 2) + Frames(8192 - 46);
    // The first five cases keep the temporary file and name it on stderr, the next three end with
    // its take in Bad.wav, and the rest have no temporary file.
    return {
        {"a garbage temporary file stays beside the good take",
         {{"Bad.wav", good}, {"TEMP_Bad.wav", RandomBytes(5000)}},
         {{"Bad.wav", good}, {"TEMP_Bad.wav", RandomBytes(5000)}},
         "TEMP_Bad.wav is no recording"},
        {"a temporary recording with no frames stays",
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(0)}},
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(0)}},
         "TEMP_Bad.wav is no recording"},
        {"a temporary file whose header counts frames it does not hold stays",
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(4000)}},
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(4000)}},
         "TEMP_Bad.wav is no recording"},
        {"an 8-bit temporary file stays",
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(4000, 8) + Frames(4000)}},
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(4000, 8) + Frames(4000)}},
         "TEMP_Bad.wav is no recording"},
        {"a temporary file at a rate the station does not record at stays",
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(4000, 16, 1, 192000) + Frames(4000)}},
         {{"Bad.wav", good}, {"TEMP_Bad.wav", Header(4000, 16, 1, 192000) + Frames(4000)}},
         "TEMP_Bad.wav is no recording"},
        {"a waiting take of the station replaces its wave file",
         {{"Bad.wav", good}, {"TEMP_Bad.wav", take}},
         {{"Bad.wav", take}}},
        {"a waiting take with no wave file beside it takes its place",
         {{"TEMP_Bad.wav", take}},
         {{"Bad.wav", take}}},
        {"a waiting take cut off by a crash is made whole and replaces its wave file",
         {{"Bad.wav", good}, {"TEMP_Bad.wav", cut}},
         {{"Bad.wav", cutWhole}}},
        {"a recording cut off by a crash gets a header for every frame",
         {{"Bad.wav", cut}},
         {{"Bad.wav", cutWhole}}},
        {"a write cut off at a page boundary: the whole frames are counted",
         {{"Bad.wav", torn}},
         {{"Bad.wav", tornWhole}}},
        {"an ID3v2 tag after the data is left as it is",
         {{"Bad.wav", good + id3v2}},
         {{"Bad.wav", good + id3v2}}},
        {"an ID3v1 tag at the end is left as it is",
         {{"Bad.wav", good + id3v1}},
         {{"Bad.wav", good + id3v1}}},
        {"a lower-case chunk after the data is left as it is",
         {{"Bad.wav", good + junk}},
         {{"Bad.wav", good + junk}}},
        {"trailing bytes that are not whole frames are left as they are",
         {{"Bad.wav", good + Frames(1001)}},
         {{"Bad.wav", good + Frames(1001)}}},
        {"a data size of no whole frames is left as it is",
         {{"Bad.wav", Header(4001, 16, 2) + Frames(8000)}},
         {{"Bad.wav", Header(4001, 16, 2) + Frames(8000)}}},
        {"a RIFF size that counts more than the data chunk is left as it is",
         {{"Bad.wav",
           [&] {
               std::string s = good + Frames(400);
               // The RIFF size now takes in the 400 extra bytes while the data size stays 8820. In
               // the cut-off recordings above the two sizes agree with each other and both fall
               // short of the file.
               Put32(s, 4, 8820 + 38 + 400);
               return s;
           }()}},
         {{"Bad.wav",
           [&] {
               std::string s = good + Frames(400);
               Put32(s, 4, 8820 + 38 + 400);
               return s;
           }()}}},
    };
}

// The map sorts by name, so the order in which the directory lists its files does not matter.
Files Contents(const std::string& folder) {
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = StationFolder::Read(entry.path().string());
    return files;
}

// Gives sizes only, as the contents are binary. A wrong header alone shows equal sizes: a cut-off
// recording and its repaired form are both 3046 bytes.
std::string Shown(const Files& files) {
    std::string text;
    for (const auto& [name, bytes] : files)
        text += name + " (" + std::to_string(bytes.size()) + " bytes) ";
    return text;
}

} // namespace

TEST(StartupRecordings, OnlyCutOffRecordingsAreRepairedAndOnlyWholeTakesReplaceAWaveFile) {
    platform::EnsureCoreApplication();
    VirtualDevices::Install();
    for (const Case& c : Cases()) {
        // A new folder for each case, so no file of one case is found by the next.
        StationFolder folder;
        StationFolder::Write(folder.schedule("Bad"), "[file]\n");
        for (const auto& [name, bytes] : c.before) {
            const std::string path = folder.recordings() + name;
            StationFolder::Write(path, bytes);
            // Searching back from position 0 can match only there, which makes this a test for the
            // prefix.
            const bool temp = name.rfind("TEMP_", 0) == 0;
            // Set times, 60 seconds apart, keep the temporary file the later one however fast the
            // files are written.
            const timespec times[2] = {{1700000000 + (temp ? 60 : 0), 0},
                                       {1700000000 + (temp ? 60 : 0), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        Settings settings;
        settings.InitFromProgramPath(folder.root() + "/kelvo");
        // Beside Recordings/, not in it, or the journal would turn up among the files compared.
        const std::string journalPath = folder.root() + "/journal.log";
        TheJournal().Open(journalPath, false);
        testing::internal::CaptureStderr();
        {
            // The inner block destroys the engine before stderr, the journal and the folder are
            // read, so what its shutdown does is checked too.
            Engine engine(settings);
            engine.SetUp();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        TheJournal().Close();
        const std::string journal = StationFolder::Read(journalPath);
        const Files after = Contents(folder.recordings());
        // Compared inside EXPECT_TRUE so that a failure prints the short summary and not the
        // binary contents.
        EXPECT_TRUE(after == c.after)
            << c.name << "\n  found:    " << Shown(after) << "\n  expected: " << Shown(c.after);
        // An empty text begins with its terminating zero, which sends the case to the silent
        // branch.
        if (*c.saysOnStderr) {
            EXPECT_NE(said.find(c.saysOnStderr), std::string::npos) << c.name << ": " << said;
            EXPECT_NE(journal.find("temporary-left file=\"Bad\""), std::string::npos)
                << c.name << ": " << journal;
            EXPECT_NE(journal.find(c.saysOnStderr), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(said, "") << c.name;
            EXPECT_EQ(journal.find("temporary-left"), std::string::npos) << c.name;
        }
    }
    VirtualDevices::Uninstall();
}
