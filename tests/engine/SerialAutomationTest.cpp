/*
 * Drives the serial automation code from three sides: byte strings handed straight to the framer,
 * pseudo-terminals read by the real reader thread, and plain calls to the time decision and the
 * command queue. Commands that come out are gathered through a poster callback and compared as
 * whole lists, so an extra command fails a test just as a missing one does. Clock tests run on a
 * virtual clock, which makes differences exact to the second. Thread tests write the settings and
 * set the target before starting the thread, then poll with a time limit.
 */
#include "engine/SerialAutomation.h"

#include "config/ProfileValues.h"
#include "engine/Journal.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Posted {
    int code;
    std::string name;
    bool operator==(const Posted&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison prints
// code:name instead of raw bytes.
void PrintTo(const Posted& p, std::ostream* os) {
    *os << p.code << ":" << p.name;
}

// Stands in for the receiver of commands. The poster keeps a pointer to this object, so the object
// must outlive any posting; the lock is needed because the reader thread posts while the test
// thread takes.
struct Capture {
    std::mutex lock;
    std::vector<Posted> posted;
    Serial::CommandPoster Poster() {
        return [this](int code, std::string name) {
            std::lock_guard<std::mutex> hold(lock);
            posted.push_back({code, std::move(name)});
        };
    }
    std::vector<Posted> Take() {
        std::lock_guard<std::mutex> hold(lock);
        // The exchange leaves the list empty, so each call returns just what was posted since the
        // call before.
        return std::exchange(posted, {});
    }
};

void Feed(Serial& serial, const std::string& bytes) {
    serial.FeedBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct TempFolder {
    std::string path;
    TempFolder() {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array, not a literal.
        char tmpl[] = "/tmp/kelvora-serial-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempFolder() { std::system(("rm -rf " + path).c_str()); }
};

LDateTime At(int y, int mo, int d, int h, int mi, int s) {
    LDateTime v = 0;
    DateTimeFromFields(y, mo, d, h, mi, s, v);
    return v;
}

} // namespace

TEST(SerialFramer, FramesAndFileCommands) {
    // The prefix has 17 characters, so 238 n's make a frame body of 255, the longest accepted; one
    // more makes 256 and the frame is dropped.
    const std::string longName(255 - std::string("KelvoraPlayStart-").size(), 'n');
    const std::string tooLong(256 - std::string("KelvoraPlayStart-").size(), 'n');
    // A new '[' discards an unfinished frame, text outside brackets is skipped, and command words
    // are case-sensitive. After an overlong frame the framer picks up again at the next '[', so
    // "x]" behind it posts nothing.
    struct Case {
        std::string bytes;
        std::vector<Posted> posted;
    } cases[] = {
        {"xx[KelvoraPlayStart-News]yy", {{kPlayStart, "News"}}},
        {"[KelvoraPlay[KelvoraRecordStop-News]", {{kRecordStop, "News"}}},
        {"[kelvoraplaystart-News]", {}},
        {"[KelvoraRecordStart-Morning Show][KelvoraPlayStop-A]]]",
         {{kRecordStart, "Morning Show"}, {kPlayStop, "A"}}},
        {"KelvoraPlayStart-News]", {}},
        {"[KelvoraPlayStart-]", {{kPlayStart, ""}}}, // checked (and refused) by the receiver
        {"[Hello]", {}},
        {"[KelvoraPlayStart-" + longName + "]", {{kPlayStart, longName}}},
        {"[KelvoraPlayStart-" + tooLong + "][KelvoraPlayStop-B]", {{kPlayStop, "B"}}},
        {"[KelvoraPlayStart-" + tooLong + "]x]", {}},
    };
    for (const Case& c : cases) {
        // A new Serial for each case keeps a half-read frame from leaking into the next one.
        Serial serial;
        Capture capture;
        serial.SetTarget(capture.Poster());
        Feed(serial, c.bytes);
        EXPECT_EQ(capture.Take(), c.posted) << c.bytes.substr(0, 60);
    }
}

// Covers a target not yet set and one already cleared. The first frame must also not be kept and
// delivered once a target appears.
TEST(SerialFramer, NothingIsPostedWithoutATarget) {
    Serial serial;
    Capture capture;
    Feed(serial, "[KelvoraPlayStart-News]");
    serial.SetTarget(capture.Poster());
    serial.ClearTarget();
    Feed(serial, "[KelvoraPlayStart-News]");
    EXPECT_TRUE(capture.Take().empty());
}

// Separators, colons and the empty name are refused, while spaces and a "TEMP_" prefix pass.
TEST(SerialAutomation, PlainNamesOnly) {
    struct Case {
        const char* name;
        bool plain;
    } cases[] = {{"News", true}, {"Morning Show", true}, {"", false},          {"..\\x", false},
                 {"a/b", false}, {"C:news", false},      {"../../etc", false}, {"TEMP_x", true}};
    for (const Case& c : cases)
        EXPECT_EQ(IsPlainAutomationName(c.name), c.plain) << c.name;
}

TEST(SerialTimeSet, DecisionTable) {
    // d is the received time minus the clock, last the difference remembered from the previous
    // frame. A correction needs two nonzero differences of the same sign less than 30 s apart, and
    // the one nearer zero is applied. What remains is the next reference: 120 after 100 corrects
    // by 100 and keeps 20. A zero reference never agrees, so -10 after 0 only becomes the
    // reference.
    struct Case {
        int64_t d, last, correction, nextLast;
    } cases[] = {
        {100, 0, 0, 100},                        // first frame of a slow clock: only a reference
        {100, 100, 100, 0},                      // the second corrects
        {0, 0, 0, 0},        {-10, 0, 0, -10},   // fast clock: reference first
        {-10, -10, -10, 0},                      // then back by 10 s
        {55, 100, 0, 55},                        // 45 s disagreement: nothing, new reference
        {120, 100, 100, 20},                     // agree within 30 s: the smaller
        {-5, 10, 0, -5},                         // signs differ
        {129, 100, 100, 29}, {130, 100, 0, 130}, // exactly 30 s apart is not agreement
    };
    const int64_t now = 1'000'000'000;
    for (const Case& c : cases) {
        const TimeSetDecision r = DecideTimeSet(now + c.d, now, c.last);
        EXPECT_EQ(r.correction, c.correction) << c.d << " after " << c.last;
        EXPECT_EQ(r.lastDifference, c.nextLast) << c.d << " after " << c.last;
    }
}

TEST(SerialTimeSet, FramesMoveTheVirtualClock) {
    // The station's clock runs 100 s slow; the automation sends the true time every minute.
    const LDateTime trueTime = At(2026, 12, 17, 9, 30, 0);
    platform::UseVirtualClock(trueTime - 100, /*frozen=*/true);
    TempFolder folder;
    ASSERT_TRUE(TheJournal().Open(folder.path + "/journal.log", false));
    Serial serial;
    auto frame = [&](LDateTime t) { Feed(serial, "[KelvoraTimeSet-" + FormatStoredDate(t) + "]"); };
    frame(trueTime);
    // The first frame is 100 s ahead and only sets the reference, so the clock stays put.
    EXPECT_EQ(platform::LocalNow(), trueTime - 100);
    // Clock and sent time both move on 60 s, so the second frame is again 100 s ahead, agrees with
    // the first and corrects the clock.
    platform::AdvanceVirtualClockMs(60'000);
    frame(trueTime + 60);
    EXPECT_EQ(platform::LocalNow(), trueTime + 60);
    TheJournal().Flush();
    const auto told = ReadJournalTail(folder.path + "/journal.log", 5);
    // One line only: the first frame, which corrected nothing, must leave no journal entry.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(ParseJournalLine(told[0])->event.kind, "clock-set");
    EXPECT_EQ(ParseJournalLine(told[0])->event.outcome, "+100 s by the automation line");
    TheJournal().Close();
    platform::AdvanceVirtualClockMs(60'000);
    frame(trueTime + 120);
    EXPECT_EQ(platform::LocalNow(), trueTime + 120);
    EXPECT_EQ(serial.lastDifference(), 0);

    // Texts that are no second of the time base never reach the clock nor the reference.
    for (const char* text : {"[KelvoraTimeSet-NEVER]", "[KelvoraTimeSet-immediate]",
                             "[KelvoraTimeSet-25/12/YY-08:00:00]"}) {
        Feed(serial, text);
        EXPECT_EQ(platform::LocalNow(), trueTime + 120) << text;
        EXPECT_EQ(serial.lastDifference(), 0) << text;
    }
}

// The clock stands at 09:59:40. The frame says 09:00:00, the 60 minutes make it 10:00:00, and the
// difference is 20 s. A single frame corrects nothing, so the difference can be read back as the
// reference.
TEST(SerialTimeSet, MinuteOffsetFromTheSettings) {
    TempFolder folder;
    const std::string ini = folder.path + "/settings.ini";
    WriteProfileInt(ini, "auto", "timeoffsetmin", 60);
    const LDateTime tenOClock = At(2026, 12, 17, 10, 0, 0);
    platform::UseVirtualClock(tenOClock - 20, /*frozen=*/true);
    Serial serial;
    serial.SetSettingsPaths(ini, folder.path + "/settings.dcb");
    EXPECT_FALSE(serial.LoadSettings()); // mode 0
    Feed(serial, "[KelvoraTimeSet-17/12/26-09:00:00]");
    EXPECT_EQ(serial.lastDifference(), 20) << "09:00:00 is taken as 10:00:00";
}

TEST(SerialReader, ReadsFramesFromAPseudoTerminal) {
    // Without a port settings file, and with a damaged one (no speed, 0 data bits), the line
    // is read raw as the system set it up.
    for (const bool damagedBlock : {false, true}) {
        // The test writes to the master end as the device would; the slave's name goes into the
        // settings as the port to open.
        int master = -1, slave = -1;
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        TempFolder folder;
        const std::string ini = folder.path + "/settings.ini";
        WriteProfileInt(ini, "auto", "mode", 1);
        WriteProfileText(ini, "auto", "comport", name);
        if (damagedBlock) platform::WriteDcbFile(folder.path + "/settings.dcb", {});

        Serial serial;
        Capture capture;
        serial.SetSettingsPaths(ini, folder.path + "/settings.dcb");
        serial.SetTarget(capture.Poster());
        serial.StartThread(-2);
        const std::string bytes = "noise[KelvoraRecordStart-News]\r\n[KelvoraPlayStop-News]";
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        std::vector<Posted> got;
        // Waits at most about 3 s and stops as soon as both commands are in.
        for (int i = 0; i < 300 && got.size() < 2; ++i) {
            for (Posted& p : capture.Take())
                got.push_back(p);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Stopped before the descriptors close and before capture goes, which is declared after
        // serial and so destroyed first.
        serial.StopThread();
        EXPECT_EQ(got, (std::vector<Posted>{{kRecordStart, "News"}, {kPlayStop, "News"}}))
            << (damagedBlock ? "damaged block" : "no block");
        close(master);
        close(slave);
    }
}

TEST(SerialReader, MissingPortLeavesTheReaderIdle) {
    TempFolder folder;
    const std::string ini = folder.path + "/settings.ini";
    WriteProfileInt(ini, "auto", "mode", 1);
    WriteProfileText(ini, "auto", "comport", "/dev/kelvora-no-such-port");
    Serial serial;
    serial.SetSettingsPaths(ini, folder.path + "/settings.dcb");
    serial.StartThread(-2);
    // Allows about 2 s for the thread to find the port missing and end without being told to.
    for (int i = 0; i < 200 && serial.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(serial.Running()) << "the body returned by itself";
    serial.StopThread();
}

TEST(SerialReader, ReadsAgainOnceAPortThatWentAwayComesBack) {
    // The port is a name that leads to a pseudo-terminal, as /dev/serial/by-id names lead to
    // an adapter: the terminal closes and its name goes (unplugged), then a new one appears
    // under the same name (plugged in again), twice, the second time after a long absence.
    TempFolder folder;
    const std::string port = folder.path + "/ttyAdapter";
    struct Terminal {
        int master = -1, slave = -1;
        bool Open(const std::string& name) {
            char path[256] = {};
            if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return false;
            // The link is made under a side name in the same folder and renamed, so the port name
            // appears in one step and would replace one already there, where symlink alone would
            // fail.
            const std::string link = name + ".new";
            return symlink(path, link.c_str()) == 0 && rename(link.c_str(), name.c_str()) == 0;
        }
        void Unplug(const std::string& name) {
            // The name goes first, so that once the reader sees the hang-up it cannot reopen the
            // old terminal by it.
            unlink(name.c_str());
            close(master);
            close(slave);
        }
        bool Send(const std::string& bytes) const {
            return write(master, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        }
    };
    Terminal terminal;
    ASSERT_TRUE(terminal.Open(port));
    const std::string ini = folder.path + "/settings.ini";
    WriteProfileInt(ini, "auto", "mode", 1);
    WriteProfileText(ini, "auto", "comport", port);
    Serial serial;
    Capture capture;
    serial.SetSettingsPaths(ini, folder.path + "/settings.dcb");
    serial.SetTarget(capture.Poster());
    serial.StartThread(-2);
    // Everything posted until the wanted command comes (or a guard against a hang passes).
    auto postsUntil = [&](const Posted& wanted) {
        std::vector<Posted> got;
        for (int i = 0; i < 1000; ++i) {
            for (Posted& p : capture.Take())
                got.push_back(std::move(p));
            if (!got.empty() && got.back() == wanted) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    };
    ASSERT_TRUE(terminal.Send("[KelvoraPlayStart-Before]"));
    EXPECT_EQ(postsUntil({kPlayStart, "Before"}), (std::vector<Posted>{{kPlayStart, "Before"}}));

    for (const int awayMs : {300, 2500}) {
        ASSERT_TRUE(terminal.Send("[KelvoraPlayStart-Cut")); // the rest never comes
        // Gives the reader time to take in the half frame; if it were lost with the terminal, the
        // check below would prove nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        terminal.Unplug(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(awayMs));
        Terminal again;
        ASSERT_TRUE(again.Open(port));
        // Were the half frame kept across the reopening, this would complete it and post a play
        // start named "CutOff".
        ASSERT_TRUE(again.Send("Off]")); // not the end of the cut frame
        ASSERT_TRUE(again.Send("[KelvoraRecordStop-After]"));
        EXPECT_EQ(postsUntil({kRecordStop, "After"}), (std::vector<Posted>{{kRecordStop, "After"}}))
            << "away " << awayMs << " ms";
        // Copies the two descriptors. Terminal has no destructor, so nothing closes when again
        // leaves scope, and the next Unplug closes the new pair.
        terminal = again;
    }
    // One for each round; the first opening is not counted.
    EXPECT_EQ(serial.reopenCount(), 2);
    terminal.Unplug(port);
    serial.StopThread(); // while it waits for the port to come back
}

// Push returns true only when the receiver must be woken, which is for the first command after the
// queue was made or taken. When full, the queue gives up its oldest entry.
TEST(SerialCommandQueue, KeepsTheNewestCommandsAndCountsTheDropped) {
    SerialCommandQueue queue;
    EXPECT_TRUE(queue.Push(kPlayStart, "first")) << "the first command wakes the window thread";
    EXPECT_FALSE(queue.Push(kPlayStop, "second")) << "a wake-up is on its way already";
    ASSERT_EQ(queue.TakeAll().size(), 2u);

    constexpr int kSent = 1000;
    int wakeUps = 0;
    for (int i = 0; i < kSent; ++i)
        wakeUps += queue.Push(kRecordStop, std::to_string(i));
    // Overflow must not ask for a second wake-up: of 1000 pushes just the first returns true.
    EXPECT_EQ(wakeUps, 1);
    const std::vector<SerialCommand> kept = queue.TakeAll();
    ASSERT_EQ(kept.size(), SerialCommandQueue::kCapacity);
    // The survivors are the last ones sent, in order. With a capacity of 100, for example, they
    // would run from "900" to "999".
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].name, std::to_string(kSent - int(kept.size()) + int(i)));
    // The two commands taken earlier do not count as dropped; only those pushed out by newer ones
    // do.
    EXPECT_EQ(queue.dropped(), kSent - int64_t(SerialCommandQueue::kCapacity));
    EXPECT_TRUE(queue.TakeAll().empty());
    EXPECT_TRUE(queue.Push(kPlayStart, "later")) << "taken: the next one wakes again";
}
