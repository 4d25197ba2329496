/*
 * Tests reading, writing, visiting and stamping ini-style text files by comparing results, and for
 * writes the exact bytes left behind, with what is expected. The tests work on real files in a
 * fresh folder under /tmp, because much of what they check depends on the file system: inodes,
 * renames, file times, permissions and links. Calls in one process may share a parsed copy of a
 * file, so several tests read once to load that copy, change the file by other means and read
 * again. The tests of read groups, the index and the cache make their own folders instead of using
 * the fixture.
 */
#include "platform/profile/Profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <sstream>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using platform::GetProfileString;
using platform::WriteProfileString;

namespace {

class ProfileTest : public ::testing::Test {
protected:
    // mkdtemp writes the real name over the X's, so it needs a writable array, and dir_ is taken
    // after the call. A failed assertion here keeps the test body from running.
    void SetUp() override {
        char tmpl[] = "/tmp/kelvora-profile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Takes the whole tree, since tests also leave subfolders and links in it. A test that has
    // removed write permission from dir_ must give it back first.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // An existing file is truncated and refilled, so it keeps its inode; tests use this to play an
    // edit in place. The temporary stream closes at the end of its statement, so the text is in
    // the file before the path is returned.
    std::string Put(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    // Binary mode keeps CR LF pairs as they are, which the byte comparisons rely on. A file that
    // cannot be opened reads as an empty string.
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Shows whether a write has left a temporary file behind. readdir promises no order, so the
    // names are sorted before they are compared.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

// The longest value a read hands back: the cases below expect 259 characters to come back as these
// 258, whether they stand in the file or in the default.
const std::string k258(258, 'v');

TEST_F(ProfileTest, ReadsValuesAsTheStationExpects) {
    struct Case {
        const char* what;
        std::string file, section, key, def, expected;
    };
    // Order matters where rules meet. In "cut after unquoting" the raw value is 261 characters;
    // the quotes go first, leaving 259, and then the last one is cut, so no closing quote is lost
    // to the cut. In "first section of a name" the key j stands in the second [S] alone, so the
    // default comes back: sections of one name are not merged.
    const Case cases[] = {
        {"plain", "[auto]\nmode=1\n", "auto", "mode", "d", "1"},
        {"names ignore case", "[Auto]\nMODE=1\n", "aUTO", "Mode", "d", "1"},
        {"blanks trimmed", "  [ auto ]  \n\t mode \t=  a b \t\n", "auto", "mode", "d", "a b"},
        {"quotes dropped", "[s]\nk= \" a b \" \n", "s", "k", "d", " a b "},
        {"inner quotes kept", "[s]\nk=\"a\"b\"\n", "s", "k", "d", "a\"b"},
        {"lone quote kept", "[s]\nk=\"a\n", "s", "k", "d", "\"a"},
        {"single quotes kept", "[s]\nk='a'\n", "s", "k", "d", "'a'"},
        {"empty value is not the default", "[s]\nk=\n", "s", "k", "d", ""},
        {"empty quotes", "[s]\nk=\"\"\n", "s", "k", "d", ""},
        {"missing key", "[s]\nx=1\n", "s", "k", "d", "d"},
        {"missing section", "[t]\nk=1\n", "s", "k", "d", "d"},
        {"key of another section", "[t]\nk=1\n[s]\n", "s", "k", "d", "d"},
        {"value with '='", "[s]\nk=a=b\n", "s", "k", "d", "a=b"},
        {"first section of a name", "[s]\nk=1\n[S]\nk=2\nj=3\n", "s", "j", "d", "d"},
        {"first key of a name", "[s]\nk=1\nK=2\n", "s", "k", "d", "1"},
        {"key before any section", "k=1\n[s]\n", "s", "k", "d", "d"},
        {"comment is no key", "[s]\n;k=1\n", "s", "k", "d", "d"},
        {"unclosed bracket is no section", "[s\nk=1\n", "s", "k", "d", "d"},
        {"text after ]", "[s] ; note\nk=1\n", "s", "k", "d", "1"},
        {"CRLF", "[s]\r\nk=1\r\n", "s", "k", "d", "1"},
        {"no final line end", "[s]\nk=last", "s", "k", "d", "last"},
        {"byte order mark", "\xEF\xBB\xBF[s]\nk=1\n", "s", "k", "d", "1"},
        {"258 kept", "[s]\nk=" + k258 + "\n", "s", "k", "d", k258},
        {"259 cut", "[s]\nk=" + k258 + "w\n", "s", "k", "d", k258},
        {"cut after unquoting", "[s]\nk=\"" + k258 + "w\"\n", "s", "k", "d", k258},
        {"default cut", "", "s", "k", k258 + "w", k258},
    };
    // A new file name for each case, so no parsed copy from an earlier case can give the answer.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Put("r" + std::to_string(n++) + ".ini", c.file);
        EXPECT_EQ(GetProfileString(path, c.section, c.key, c.def), c.expected);
    }
    // A missing file and an empty path both give the default, just as a missing key does.
    EXPECT_EQ(GetProfileString(Path("missing.ini"), "s", "k", "dflt"), "dflt");
    EXPECT_EQ(GetProfileString("", "s", "k", "dflt"), "dflt");
}

TEST_F(ProfileTest, WriteKeepsEverythingElseOfAHandEditedFile) {
    struct Case {
        const char* what;
        std::string before, section, key, value, after;
    };
    // A changed line keeps all up to and including its '=', and the new value follows directly:
    // "SampleRate = 44100" becomes "SampleRate =48000". Added lines take the file's own line end
    // and go after the section's last key, before blank lines and comments that lead to the next
    // section. If the last line had no end, the new key has none either: "a=1" becomes "a=1\nb=2".
    // A new section is set off by one blank line, and none is added where one already stands.
    const Case cases[] = {
        {"in place, comments, blanks and unknown keys stay",
         "; station\n\n[settings]\n; rate\nSampleRate = 44100\nfoo=bar\n\n[auto]\nmode=0\n",
         "SETTINGS", "samplerate", "48000",
         "; station\n\n[settings]\n; rate\nSampleRate =48000\nfoo=bar\n\n[auto]\nmode=0\n"},
        {"CRLF kept in place", "[s]\r\na=1\r\nb=2\r\n", "s", "a", "x", "[s]\r\na=x\r\nb=2\r\n"},
        {"new key after the section's last key", "[s]\na=1\n\n; about t\n[t]\nb=2\n", "s", "c", "3",
         "[s]\na=1\nc=3\n\n; about t\n[t]\nb=2\n"},
        {"new key in a section without keys", "[s]\n[t]\n", "s", "c", "3", "[s]\nc=3\n[t]\n"},
        {"new key, CRLF file", "[s]\r\na=1\r\n", "s", "b", "2", "[s]\r\na=1\r\nb=2\r\n"},
        {"new key after a last line without end", "[s]\na=1", "s", "b", "2", "[s]\na=1\nb=2"},
        {"new section at the end", "[s]\na=1\n", "t", "b", "2", "[s]\na=1\n\n[t]\nb=2\n"},
        {"new section, no final line end", "[s]\r\na=1", "t", "b", "2",
         "[s]\r\na=1\r\n\r\n[t]\r\nb=2\r\n"},
        {"new section after a blank line", "[s]\na=1\n\n", "t", "b", "2", "[s]\na=1\n\n[t]\nb=2\n"},
        {"empty value", "[s]\na=1\n", "s", "a", "", "[s]\na=\n"},
        {"line break cut from a value", "[s]\n", "s", "a", "1\n[x]\ny=2", "[s]\na=1\n"},
        {"first of a duplicate section", "[s]\na=1\n[s]\na=2\n", "s", "a", "3",
         "[s]\na=3\n[s]\na=2\n"},
        {"byte order mark stays", "\xEF\xBB\xBF[s]\na=1\n", "s", "a", "2",
         "\xEF\xBB\xBF[s]\na=2\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Put("w" + std::to_string(n++) + ".ini", c.before);
        ASSERT_TRUE(WriteProfileString(path, c.section, c.key, c.value));
        EXPECT_EQ(Get(path), c.after);
    }
}

TEST_F(ProfileTest, WriteCreatesAMissingFileAndRefusesBadNames) {
    const std::string path = Path("new.ksf");
    ASSERT_TRUE(WriteProfileString(path, "file", "stereo", "true"));
    ASSERT_TRUE(WriteProfileString(path, "sch0", "type", "1"));
    // The second write adds its section to the file the first one made, with a blank line between.
    EXPECT_EQ(Get(path), "[file]\nstereo=true\n\n[sch0]\ntype=1\n");

    struct Bad {
        std::string section, key;
    };
    // None of these could be read back as written: "a=b" would read as key a, ";k" as a comment,
    // "[k" as the start of a section line, and a line break would split the name over two lines.
    const Bad bad[] = {{"s", "a=b"}, {"s", ""},   {"s]", "k"}, {"s\nt", "k"},
                       {"s", "k\n"}, {"s", ";k"}, {"s", "[k"}};
    for (const Bad& b : bad)
        EXPECT_FALSE(WriteProfileString(path, b.section, b.key, "v"));
    EXPECT_FALSE(WriteProfileString("", "s", "k", "v"));
    // A missing file is created, but a missing folder is not.
    EXPECT_FALSE(WriteProfileString(Path("no/such/folder.ini"), "s", "k", "v"));
    ASSERT_EQ(mkdir(Path("folder.ini").c_str(), 0755), 0);
    EXPECT_FALSE(WriteProfileString(Path("folder.ini"), "s", "k", "v"));
    EXPECT_EQ(GetProfileString(Path("folder.ini"), "s", "k", "d"), "d");
    // The refused names above were tried on this same path, so the unchanged text shows that
    // refusal comes before anything is written.
    EXPECT_EQ(Get(path), "[file]\nstereo=true\n\n[sch0]\ntype=1\n");
}

// The parsed copy must follow the file when someone else changes it, even within the same
// file-time tick and at the same size.
TEST_F(ProfileTest, NoticesChangesMadeBehindItsBack) {
    // The first read loads the parsed copy that the later steps try to make stale.
    const std::string path = Put("edit.ini", "[s]\nk=1\n");
    EXPECT_EQ(GetProfileString(path, "s", "k", "d"), "1");
    Put("edit.ini", "[s]\nk=2\n"); // same size, same inode
    EXPECT_EQ(GetProfileString(path, "s", "k", "d"), "2");
    Put("other.ini", "[s]\nk=3\n");
    // The rename puts another inode under the same path, again at the same size, so the path alone
    // cannot vouch for the parsed copy.
    ASSERT_EQ(rename(Path("other.ini").c_str(), path.c_str()), 0);
    EXPECT_EQ(GetProfileString(path, "s", "k", "d"), "3");
    // Here the copy comes from our own write, not from a read; the edit that follows must still be
    // noticed.
    ASSERT_TRUE(WriteProfileString(path, "s", "j", "4"));
    Put("edit.ini", "[s]\nk=5\nj=6\n");
    EXPECT_EQ(GetProfileString(path, "s", "j", "d"), "6");
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(GetProfileString(path, "s", "k", "d"), "d");
    // After the unlink the file starts from nothing. The key j, known from the earlier text, must
    // not come back with the new k.
    ASSERT_TRUE(WriteProfileString(path, "s", "k", "7"));
    EXPECT_EQ(Get(path), "[s]\nk=7\n");
}

// The serial reader reads [auto] while the window thread writes to the same file.
TEST_F(ProfileTest, ReadsAndWritesFromTwoThreads) {
    const std::string path = Put("settings.ini", "[auto]\nmode=1\ncomport=COM1\n");
    constexpr int kWrites = 200;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        // The writer counts n upwards, so a smaller number than the last one means an old copy was
        // served after a newer one. The start value -1 equals the default given while [settings]
        // does not exist yet. A half-written file would show as a missing comport.
        int last = -1;
        while (!done) {
            if (GetProfileString(path, "AUTO", "comport", "") != "COM1") ++bad;
            const int n = std::atoi(GetProfileString(path, "settings", "n", "-1").c_str());
            if (n < last) ++bad;
            last = n;
        }
    });
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_TRUE(WriteProfileString(path, "settings", "n", std::to_string(i)));
        // The first ten rounds add k0 to k9 and so lengthen the file; from i = 10 on the same keys
        // are written again in place.
        ASSERT_TRUE(WriteProfileString(path, "settings", "k" + std::to_string(i % 10), "x"));
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(GetProfileString(path, "settings", "n", ""), std::to_string(kWrites - 1));
    EXPECT_EQ(GetProfileString(path, "auto", "mode", ""), "1");
}

// A write that cannot complete leaves the old file whole and nothing beside it.
TEST_F(ProfileTest, FailedWriteLeavesTheOldFileIntact) {
    const std::string before = "; keep me\n[s]\nk=1\n";
    const std::string path = Put("s.ksf", before);
    ASSERT_TRUE(WriteProfileString(path, "s", "k", "2"));
    // With the write above already done, flushing reports success and changes neither the text nor
    // the folder's contents.
    EXPECT_TRUE(platform::FlushProfile(path));
    EXPECT_EQ(Get(path), "; keep me\n[s]\nk=2\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"s.ksf"});

    // A file size limit makes the new file's write fail part-way, as a full disk would.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error that the code under test can handle.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The file now holds 18 bytes and the new text would need 124 (18 + "long=" + 100 + a line
    // end), so writing stops at byte 24, after it has begun.
    small.rlim_cur = 24;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later, because the limit holds for the whole process: a
    // failure message sent to a log file could run into it too. Limit and handler are put back
    // first.
    const bool wrote = WriteProfileString(path, "s", "long", std::string(100, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(wrote);
    EXPECT_EQ(Get(path), "; keep me\n[s]\nk=2\n");
    // The value that never reached the file must not live on in the parsed copy either.
    EXPECT_EQ(GetProfileString(path, "s", "long", "d"), "d");
    EXPECT_EQ(Names(), std::vector<std::string>{"s.ksf"});

    if (geteuid() != 0) { // root writes into read-only folders anyway
        // The file itself may still be written, but no new file can be made beside it, so the
        // write has to fail and not fall back to overwriting in place.
        ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
        EXPECT_FALSE(WriteProfileString(path, "s", "k", "3"));
        chmod(dir_.c_str(), 0755);
        EXPECT_EQ(Get(path), "; keep me\n[s]\nk=2\n");
        // Unreadable is not empty: writing one key must not replace everything else.
        ASSERT_EQ(chmod(path.c_str(), 0200), 0);
        EXPECT_FALSE(WriteProfileString(path, "s", "k", "4"));
        // Get needs read permission again; without it the comparison would see an empty string.
        chmod(path.c_str(), 0644);
        EXPECT_EQ(Get(path), "; keep me\n[s]\nk=2\n");
    }
}

// Replacing a file by a rename onto the link's own path would turn the link into a plain file and
// leave the real one old. lstat looks at the link itself, where stat would follow it to the
// target.
TEST_F(ProfileTest, WritesThroughASymbolicLink) {
    const std::string real = Put("real.ini", "[s]\nk=1\n");
    ASSERT_EQ(symlink(real.c_str(), Path("link.ini").c_str()), 0);
    ASSERT_TRUE(WriteProfileString(Path("link.ini"), "s", "k", "2"));
    struct stat st {};
    ASSERT_EQ(lstat(Path("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Get(real), "[s]\nk=2\n");
    EXPECT_EQ(GetProfileString(real, "s", "k", "d"), "2");
}

} // namespace

// Within a group the first read of a file checks it for changes and later reads trust that check,
// so 333 stays unseen until the write looks at the file itself. The values have different lengths,
// so each edit changes the size as well as the inode.
TEST(ProfileReadGroup, ChecksEachFileOnceAndSeesChangesAgainAfterwards) {
    char dir[] = "/tmp/kelvora-group-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/x.ksf";
    auto handEdit = [&](const char* text) {
        // Another program's edit: a new file of another size, renamed over.
        const std::string temp = path + ".edit";
        FILE* f = std::fopen(temp.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        std::rename(temp.c_str(), path.c_str());
    };
    handEdit("[a]\nk=1\n");
    EXPECT_EQ(platform::GetProfileString(path, "a", "k", "?"), "1");
    handEdit("[a]\nk=22\n");
    {
        const platform::ProfileReadGroup group;
        EXPECT_EQ(platform::GetProfileString(path, "a", "k", "?"), "22") << "first read checks";
        handEdit("[a]\nk=333\n");
        EXPECT_EQ(platform::GetProfileString(path, "a", "k", "?"), "22") << "later reads do not";
        {
            // A nested group belongs to the outer one: opening it does not bring a new check, so
            // the answer is still 22.
            const platform::ProfileReadGroup inner;
            EXPECT_EQ(platform::GetProfileString(path, "a", "k", "?"), "22");
        }
        EXPECT_TRUE(platform::WriteProfileString(path, "a", "w", "x")) << "writes check anyway";
        EXPECT_EQ(platform::GetProfileString(path, "a", "k", "?"), "333");
    }
    handEdit("[a]\nk=4444\n");
    EXPECT_EQ(platform::GetProfileString(path, "a", "k", "?"), "4444");
    std::remove(path.c_str());
    rmdir(dir);
}

// The index over many sections and keys keeps the first of each name, whatever the letter case,
// and writes go where they went without it.
TEST(ProfileIndex, FirstOfEachNameAmongManyAndWritesInPlace) {
    char dir[] = "/tmp/kelvora-index-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/many.ksf";
    std::string text = "\xEF\xBB\xBF; hand made\r\n";
    // Each section has a second TYPE that differs from the first in case and value, so an index
    // that let later names win would return x instead of the number.
    for (int n = 0; n < 300; ++n)
        text += "[sch" + std::to_string(n) + "]\r\ntype=" + std::to_string(n) + "\r\nTYPE=x\r\n";
    text += "[big]\r\n";
    for (int k = 0; k < 40; ++k)
        text += "k" + std::to_string(k) + " = v" + std::to_string(k) + "\r\n";
    // K20 repeats a key within its section and [SCH7] repeats a section from far above. The key
    // new exists in the later one alone, so finding it would show that the two had been merged.
    text += "K20=dup\r\n[SCH7]\r\ntype=later\r\nnew=later\r\n";
    std::ofstream(path, std::ios::binary) << text;

    for (int n = 0; n < 300; ++n)
        ASSERT_EQ(platform::GetProfileString(path, "Sch" + std::to_string(n), "Type", "?"),
                  std::to_string(n));
    EXPECT_EQ(platform::GetProfileString(path, "sch7", "new", "?"), "?") << "a later [SCH7]";
    EXPECT_EQ(platform::GetProfileString(path, "sch300", "type", "?"), "?");
    for (int k = 0; k < 40; ++k)
        ASSERT_EQ(platform::GetProfileString(path, "BIG", "K" + std::to_string(k), "?"),
                  "v" + std::to_string(k));
    EXPECT_EQ(platform::GetProfileString(path, "big", "k40", "?"), "?");

    ASSERT_TRUE(platform::WriteProfileString(path, "SCH7", "new", "1"));
    ASSERT_TRUE(platform::WriteProfileString(path, "sch299", "type", "last"));
    ASSERT_TRUE(platform::WriteProfileString(path, "big", "K20", "w20"));
    ASSERT_TRUE(platform::WriteProfileString(path, "Big", "k40", "v40"));
    EXPECT_EQ(platform::GetProfileString(path, "big", "k40", "?"), "v40");
    std::ifstream in(path, std::ios::binary);
    const std::string after(std::istreambuf_iterator<char>(in), {});
    // Built by hand from the original text, so that every byte not named here must be unchanged.
    // The new keys go after the last key line of their section even when that line is a duplicate:
    // new=1 after TYPE=x, and k40 after K20=dup, 9 bytes with its line end. The value written for
    // K20 lands in the first k20, whose spelling and blank before '=' stay.
    std::string expected = text;
    const std::string sch7 = "[sch7]\r\ntype=7\r\nTYPE=x\r\n";
    expected.insert(expected.find(sch7) + sch7.size(), "new=1\r\n");
    expected.replace(expected.find("type=299"), 8, "type=last");
    expected.replace(expected.find("k20 = v20"), 9, "k20 =w20");
    expected.insert(expected.find("K20=dup\r\n") + 9, "k40=v40\r\n");
    // Compared as a bool, so a failure prints this message and not both long texts.
    EXPECT_TRUE(after == expected) << "the file differs where it should not";
    std::remove(path.c_str());
    rmdir(dir);
}

// A section read in one call gives each key the key-by-key read finds, with the same value,
// and nothing a read would not find.
TEST_F(ProfileTest, ASectionReadInOneCallGivesWhatKeyReadsGive) {
    struct Case {
        const char* what;
        std::string file, section;
        std::vector<std::string> asked; // names to read key by key, a missing one among them
    };
    const std::string k300(300, 'v');
    // The names in asked cover the other direction: a key that a visit left out would not show
    // from its own results. For "duplicate keys" the visit gives k=1 and j=3; asking for k and K
    // both gives 1, and x gives "?" on both sides. The section asked for as " s " shows that
    // blanks around the caller's name do not count.
    const Case cases[] = {
        {"duplicate keys", "[s]\nk=1\nK=2\nj=3\nk=4\n", "s", {"k", "K", "j", "x"}},
        {"odd case", "[Sch0]\nTyPe=4\nEXPIRE=NEVER\n", "SCH0", {"type", "Expire", "time"}},
        {"quotes and blanks",
         "[s]\n  k \t= \" a \" \nj=\"\"\ni='q'\nh=\"x\n",
         "s",
         {"k", "j", "i", "h"}},
        {"empty value", "[s]\nk=\n", "s", {"k"}},
        {"long values cut", "[s]\nk=" + k300 + "\nj=\"" + k258 + "w\"\n", "s", {"k", "j"}},
        {"first section of a name", "[s]\nk=1\n[S]\nk=2\nj=3\n", "s", {"k", "j"}},
        {"blanks around the section", "  [ s ] ; note\nk=1\n", " s ", {"k"}},
        {"comments and stray lines", "k=0\n[s]\n;k=1\nno equals\n=v\nk=2\n", "s", {"k"}},
        {"CRLF, no final line end", "[s]\r\nk=1\r\nj=2", "s", {"k", "j"}},
        {"empty section", "[s]\n[t]\nk=1\n", "s", {"k"}},
        {"missing section", "[t]\nk=1\n", "s", {"k"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Put("v" + std::to_string(n++) + ".ini", c.file);
        std::vector<std::pair<std::string, std::string>> seen;
        const bool found = platform::VisitProfileSection(
            path, c.section,
            [&](std::string_view key, std::string_view value) { seen.emplace_back(key, value); });
        auto same = [](const std::string& a, const std::string& b) {
            return strcasecmp(a.c_str(), b.c_str()) == 0;
        };
        // Each key is reported once whatever its letter case, and a read of that key gives the
        // very value the visit gave.
        for (size_t i = 0; i < seen.size(); ++i) {
            for (size_t j = 0; j < i; ++j)
                EXPECT_FALSE(same(seen[i].first, seen[j].first)) << seen[i].first << " twice";
            EXPECT_EQ(GetProfileString(path, c.section, seen[i].first, "?"), seen[i].second);
        }
        for (const std::string& name : c.asked) {
            std::string visited = "?";
            for (const auto& [key, value] : seen)
                if (same(key, name)) visited = value;
            EXPECT_EQ(visited, GetProfileString(path, c.section, name, "?")) << name;
        }
        // An empty section counts as found although no key is reported. The cast to std::string
        // makes this compare the text and not two pointers.
        EXPECT_EQ(found, std::string(c.what) != "missing section");
        if (!found) {
            EXPECT_TRUE(seen.empty());
        }
    }
    EXPECT_FALSE(platform::VisitProfileSection(Path("missing.ini"), "s", [](auto, auto) {}));
    EXPECT_FALSE(platform::VisitProfileSection("", "s", [](auto, auto) {}));
}

// A visit's stamp tells a later look, by one stat, that the file is as it was: any change to
// its text (in place at the same size, its time set back; by a rename over it; by a write of
// ours) shows, and a text read too soon after a change gives no stamp at all.
TEST_F(ProfileTest, AStampMatchesTheFileUntilItChanges) {
    // Turns down each section, so no keys are delivered; the visit is made just for its stamp.
    struct Nothing final : platform::ProfileVisitor {
        bool Section(std::string_view) override { return false; }
        void Key(std::string_view, std::string_view) override {}
        void End() override {}
    };
    // Each call opens its own group, so the file is checked anew and no earlier check is reused.
    // When the file is missing or was changed a moment ago, the stamp comes back not valid.
    const auto stampOf = [](const std::string& path) {
        const platform::ProfileReadGroup scan;
        Nothing nothing;
        platform::ProfileStamp stamp;
        platform::VisitProfile(path, nothing, nullptr, &stamp);
        return stamp;
    };
    // Lets the last change grow old enough for the next visit to give a stamp. Without the wait,
    // the checks for a valid stamp would fail as the first one below is meant to.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    const std::string path = Put("f.ini", "[s]\nk=1\n");
    EXPECT_FALSE(stampOf(path).valid()) << "read just after it was written";
    settle();
    platform::ProfileStamp stamp = stampOf(path);
    ASSERT_TRUE(stamp.valid());
    EXPECT_TRUE(platform::ProfileUnchanged(path, stamp));
    EXPECT_EQ(stampOf(path), stamp);

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The first change opens for reading and writing, which does not truncate, so inode and size
    // stay, and utimensat then restores the modification time. What still differs is the inode's
    // change time, which no such call can set back.
    const Change changes[] = {
        {"rewritten in place at the same size, its time set back",
         [&] {
             struct stat st {};
             ASSERT_EQ(stat(path.c_str(), &st), 0);
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "[s]\nk=2\n";
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
        {"replaced by a rename",
         [&] {
             Put("g.ini", "[s]\nk=3\n");
             ASSERT_EQ(rename(Path("g.ini").c_str(), path.c_str()), 0);
         }},
        {"written by us", [&] { ASSERT_TRUE(WriteProfileString(path, "s", "k", "4")); }},
    };
    // The stamp is taken again after each change, so each one is judged against the file just
    // before it and not against the first text.
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_FALSE(platform::ProfileUnchanged(path, stamp));
        settle();
        stamp = stampOf(path);
        EXPECT_TRUE(stamp.valid());
        EXPECT_TRUE(platform::ProfileUnchanged(path, stamp));
    }
    std::remove(path.c_str());
    EXPECT_FALSE(platform::ProfileUnchanged(path, stamp)) << "removed";
    EXPECT_FALSE(stampOf(path).valid()) << "missing";
    EXPECT_FALSE(platform::ProfileUnchanged(path, platform::ProfileStamp{}));
}

// Reading thousands of files keeps the parsed copies of a bounded number of them.
TEST(ProfileIndex, MemoryStaysFlatInTheNumberOfFilesRead) {
    char dir[] = "/tmp/kelvora-flat-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string text = "[file]\n";
    for (int n = 0; n < 20; ++n)
        text += "[sch" + std::to_string(n) +
                "]\ntype=3\nchan=-1\ndate=01/02/24-10:00:00\nduration= 0:10:00.000\n";
    constexpr int kFiles = 4000;
    std::vector<std::string> paths;
    for (int f = 0; f < kFiles; ++f) {
        paths.push_back(std::string(dir) + "/f" + std::to_string(f) + ".ksf");
        std::ofstream(paths.back()) << text;
    }
    // Taken after paths has been filled, so the list of names is not counted as growth.
    const size_t before = mallinfo2().uordblks;
    for (const std::string& path : paths) {
        const platform::ProfileReadGroup scan;
        for (int n = 0; n < 20; ++n)
            platform::GetProfileString(path, "sch" + std::to_string(n), "type", "");
    }
    // The difference is unsigned; taking the smaller of the two makes it 0, not a huge number, if
    // the heap has shrunk.
    const size_t grown = mallinfo2().uordblks - std::min(before, size_t(mallinfo2().uordblks));
    // 12 MiB over 4000 files would be about 3145 bytes each, while one file's text alone is 1357
    // bytes, before any records of its sections and keys.
    EXPECT_LT(grown, size_t(12) << 20) << kFiles << " files of " << text.size() << " bytes";
    for (const std::string& path : paths)
        std::remove(path.c_str());
    rmdir(dir);
}

// Once the cache holds all it may, a scan reads each further file afresh into one scratch copy:
// what it reads is the file as it is now, a file that cannot be read says why, and a large file
// leaves no memory behind.
TEST(ProfileIndex, AScanPastAFullCacheReadsEachFileAsItIsNow) {
    char dir[] = "/tmp/kelvora-scratch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = dir;
    // Fills the cache, so the count must stay above what the cache may hold; otherwise the files
    // below would be kept like these and the scratch copy would go untested.
    for (int f = 0; f < 2100; ++f) {
        const std::string path = folder + "/f" + std::to_string(f) + ".ksf";
        std::ofstream(path) << "[s]\nk=" << f << "\n";
        const platform::ProfileReadGroup scan;
        ASSERT_EQ(GetProfileString(path, "s", "k", "?"), std::to_string(f));
    }
    struct Seen final : platform::ProfileVisitor {
        std::string text;
        bool ended = false;
        // The name is noted before the answer, so a section that is turned down still shows in the
        // text, but without its keys.
        bool Section(std::string_view name) override {
            text += "[" + std::string(name) + "]";
            return name != "skip";
        }
        void Key(std::string_view key, std::string_view value) override {
            text += std::string(key) + "=" + std::string(value) + ";";
        }
        void End() override { ended = true; }
    };
    // Gives the visited text, a bar, and the reason why the file could not be read, if there is
    // one. The reason is asked for while the group is still open. End is expected even when
    // nothing was found.
    auto visit = [](const std::string& path, bool& found) {
        const platform::ProfileReadGroup scan;
        Seen seen;
        found = platform::VisitProfile(path, seen);
        EXPECT_TRUE(seen.ended);
        return seen.text + "|" + platform::ProfileReadProblem(path);
    };
    bool found = false;
    const std::string late = folder + "/late.ini";
    // K=x is dropped as a repeat of k, [skip] is announced but its k=2 is not, the second [S] is
    // not announced at all, and j loses its blanks and quotes.
    std::ofstream(late) << "[s]\nk=1\nK=x\n[skip]\nk=2\n[S]\nj=3\n[t]\n j = \"4\" \n";
    EXPECT_EQ(visit(late, found), "[s]k=1;[skip][t]j=4;|");
    EXPECT_TRUE(found);
    std::ofstream(late) << "[s]\nk=5\nK=x\n[skip]\nk=2\n[S]\nj=3\n[t]\n j = \"6\" \n";
    EXPECT_EQ(visit(late, found), "[s]k=5;[skip][t]j=6;|") << "the same size, read again";

    ASSERT_EQ(mkdir((folder + "/dir.ini").c_str(), 0700), 0);
    EXPECT_EQ(visit(folder + "/dir.ini", found), "|it cannot be read");
    EXPECT_FALSE(found);
    // A missing file is not found, yet it is no read problem, unlike the folder above: nothing
    // follows the bar.
    EXPECT_EQ(visit(folder + "/missing.ini", found), "|");
    EXPECT_FALSE(found);

    const std::string big = folder + "/big.ini";
    // One comment line of 3 MiB, so the text is large while just one key comes out of it. Keeping
    // the buffer would exceed the 1 MiB allowed below.
    std::ofstream(big) << "[s]\n" << std::string(3 << 20, ';') << "\nk=7\n";
    const size_t before = mallinfo2().uordblks;
    EXPECT_EQ(visit(big, found), "[s]k=7;|");
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + (size_t(1) << 20)) << "the scratch copy kept a large file";
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Key records keep a name's length in 16 bits; a longer name is measured again in the text, in a
// short section and in a long one alike.
TEST(ProfileIndex, NamesPast64KiBReadAndWriteAsAnyOther) {
    char dir[] = "/tmp/kelvora-longname-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/long.ini";
    // Two names that agree in their first 70000 characters, so a comparison that stops early would
    // mix them up. In 16 bits the length 70000 would wrap to 4464.
    const std::string name(70000, 'n'), other = name + "o";
    std::string text = "[short]\n" + name + " \t= 1\nk=2\n" + other + "=3\n[long]\n";
    for (int k = 0; k < 20; ++k)
        text += "k" + std::to_string(k) + "=" + std::to_string(k) + "\n";
    // 65535 is the largest length that fits in 16 bits, so this name tests the border between a
    // stored length and one measured again.
    text += name + "=x\n" + std::string(65535, 'm') + "=y\n";
    std::ofstream(path, std::ios::binary) << text;
    for (const char* section : {"short", "long"}) {
        SCOPED_TRACE(section);
        EXPECT_EQ(GetProfileString(path, section, name, "?"),
                  std::string(section) == "short" ? "1" : "x");
        EXPECT_EQ(GetProfileString(path, section, std::string(70000, 'N'), "?"),
                  GetProfileString(path, section, name, "?"));
        // One character shorter than the stored name; a match on part of a name would find it.
        EXPECT_EQ(GetProfileString(path, section, name.substr(1), "?"), "?");
    }
    EXPECT_EQ(GetProfileString(path, "short", other, "?"), "3");
    EXPECT_EQ(GetProfileString(path, "long", std::string(65535, 'm'), "?"), "y");
    EXPECT_EQ(GetProfileString(path, "long", "k19", "?"), "19");
    ASSERT_TRUE(WriteProfileString(path, "short", name, "one"));
    ASSERT_TRUE(WriteProfileString(path, "long", name, "ex"));
    std::ifstream in(path, std::ios::binary);
    const std::string after(std::istreambuf_iterator<char>(in), {});
    std::string expected = text;
    // The 3 skips the blank, the tab and the '='; the 2 characters replaced are the blank and the
    // 1, so the line ends in "=one". In the long section there are no blanks, so 1 skips the '='
    // and x alone is replaced.
    expected.replace(expected.find(name + " \t= 1") + name.size() + 3, 2, "one");
    expected.replace(expected.rfind(name + "=x") + name.size() + 1, 1, "ex");
    EXPECT_TRUE(after == expected) << "the file differs where it should not";
    std::remove(path.c_str());
    rmdir(dir);
}
