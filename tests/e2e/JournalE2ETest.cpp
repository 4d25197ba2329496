// The journal of a real run: what an operator reads afterwards to learn what happened to each
// scheduled item, and why.
#include "MonoWave.h"
#include "StationRunner.h"

#include "engine/Journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <sys/mount.h>

namespace {

// The text is day first, and schedule dates below are set against it: 18/12/26-10:00:02 falls due
// two seconds into a run, 17/12/26 is already past.
constexpr const char* kClock = "18/12/26-10:00:00";

// The whole journal is read and parsed again at each call, so a caller that polls sees lines added
// since its last look. Lines that do not parse are dropped without notice.
std::vector<JournalLine> JournalOf(const StationRunner& station) {
    std::vector<JournalLine> lines;
    std::istringstream in(station.Read("journal.log"));
    std::string line;
    while (std::getline(in, line))
        if (auto parsed = ParseJournalLine(line)) lines.push_back(*parsed);
    return lines;
}

// The first line of that kind (and file, when given); null when there is none.
std::optional<JournalLine> Find(const StationRunner& station, const std::string& kind,
                                const std::string& file = "") {
    // An empty file name matches lines about any file. When several lines match, the earliest in
    // the journal wins, so a later repeat of the same event is not seen here.
    for (const JournalLine& l : JournalOf(station))
        if (l.event.kind == kind && (file.empty() || l.event.file == file)) return l;
    return std::nullopt;
}

// False means that the line had not appeared within maxMs. Each poll goes through Find and so
// reads the journal afresh.
bool WaitForLine(const StationRunner& station, const std::string& kind,
                 const std::string& file = "", int maxMs = 30000) {
    return StationRunner::WaitFor([&] { return Find(station, kind, file).has_value(); }, maxMs);
}

// The parse result is not checked, so pass only well-formed dates.
LDateTime Second(const char* stored) {
    LDateTime v = 0;
    ParseStoredDate(stored, v);
    return v;
}

// A square wave with a period of 20 frames: frames 0 to 9 are 9000, frames 10 to 19 are -9000, and
// so on. That is about -11 dB of full scale, far above the -60 dB named by the silence check. The
// count must not be negative, as it is cast to size_t.
std::vector<int16_t> Loud(int frames) {
    std::vector<int16_t> s(static_cast<size_t>(frames));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(i % 20 < 10 ? 9000 : -9000);
    return s;
}

} // namespace

TEST(JournalE2E, EachFailureOfARunIsTold) {
    StationRunner station;
    // 22050 zero samples of two bytes make one second at the rate set below, longer than the half
    // second that Quiet records.
    station.Write("in1.raw", std::string(22050 * 2, '\0')); // a silent line
    station.Write("settings.ini", "[settings]\nrecorddevice=1\nplaydevice=0\nsamplerate=22050\n"
                                  "stereo=false\n");
    WriteWave(station.Path("Recordings/Song.wav"), Loud(2205), 22050);
    // Both items fall due in the same second, one on a device that does not exist and one on
    // device 0, so the failure must not keep the other from playing.
    station.Write("Schedules/Song.ksf", "[file]\n[sch0]\ntype=1\nchan=3\ndate=18/12/26-10:00:02\n"
                                        "[sch1]\ntype=1\nchan=0\ndate=18/12/26-10:00:02\n");
    station.Write("Schedules/Quiet.ksf", "[file]\nautotrim=false\n[sch0]\ntype=3\nchan=1\n"
                                         "date=18/12/26-10:00:02\nduration=0:00:00.5\n");
    // No Nowhere.wav is written, so sch0 fails when due. The other sections test the load counts:
    // sch1 is past, and of the types 9 and -1 only one is counted as unknown.
    station.Write("Schedules/Nowhere.ksf", "[file]\n[sch0]\ntype=1\nchan=0\n"
                                           "date=18/12/26-10:00:03\n"
                                           "[sch1]\ntype=1\ndate=17/12/26-10:00:00\n"
                                           "[sch2]\ntype=9\n[sch3]\ntype=-1\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    // Nowhere is due a second after Song, whose play lasts 0.1 s (2205 frames at 22050 Hz), so
    // this wait also leaves time for Song to end.
    ASSERT_TRUE(WaitForLine(station, "play-failed", "Nowhere")) << station.Read("journal.log");
    ASSERT_TRUE(WaitForLine(station, "silent", "Quiet")) << station.Read("journal.log");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);

    struct Expect {
        const char* kind;
        const char* file;
        const char* outcome;
    };
    // Each outcome is a fragment to be found anywhere in the line's text, and the order of the
    // lines is not checked. The four items due are two from Song and one each from Quiet and
    // Nowhere.
    const Expect expected[] = {
        {"station-started", "", "clock=virtual"},
        {"schedules-loaded", "",
         "3 files, 4 items due now or later; left out: 1 past, 1 of an "
         "unknown type"},
        {"play-failed", "Song", "no play device 3"},
        {"play-started", "Song", "rate=22050 channels=1 frames=2205"},
        {"play-ended", "Song", "frames=2205 end of file"},
        {"record-started", "Quiet", "16-bit PCM rate=22050 channels=1"},
        {"record-ended", "Quiet", "duration reached"},
        {"silent", "Quiet", "never rose above -60dB"},
        {"play-failed", "Nowhere", "no wave file"},
        {"station-stopped", "", "signal SIGTERM (15)"},
    };
    for (const Expect& e : expected) {
        const auto line = Find(station, e.kind, e.file);
        // Has to be an ASSERT: the next check dereferences the optional.
        ASSERT_TRUE(line) << e.kind << " " << e.file << "\n" << station.Read("journal.log");
        EXPECT_NE(line->event.outcome.find(e.outcome), std::string::npos)
            << e.kind << ": " << line->event.outcome;
    }
    // The line must carry the exact second the item was due.
    EXPECT_EQ(Find(station, "play-started", "Song")->station, Second("18/12/26-10:00:02"));
    // The same lines reach stderr when it is no terminal, for a service manager's log.
    EXPECT_NE(station.Read("stderr.txt").find("play-failed file=\"Nowhere\""), std::string::npos);
}

TEST(JournalE2E, AScheduleFileDroppedIntoARunningStationPlaysOnTime) {
    StationRunner station;
    station.Write("settings.ini", "[settings]\nplaydevice=0\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    // Without this wait the file could be picked up by the first load, and no schedules-reloaded
    // line would be needed.
    ASSERT_TRUE(WaitForLine(station, "schedules-loaded"));
    WriteWave(station.Path("Recordings/Drop.wav"), Loud(2205), 22050);
    // Written beside and renamed in, as a careful copy does.
    station.Write("Drop.tmp", "[file]\n[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:04\n");
    // The rename stays within the station's folder, so the schedule shows up under its final name
    // with its content complete.
    std::filesystem::rename(station.Path("Drop.tmp"), station.Path("Schedules/Drop.ksf"));
    ASSERT_TRUE(WaitForLine(station, "play-ended", "Drop")) << station.Read("journal.log");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    EXPECT_EQ(Find(station, "play-started", "Drop")->station, Second("18/12/26-10:00:04"));
    EXPECT_NE(Find(station, "schedules-reloaded")->event.outcome.find("1 files, 1 items"),
              std::string::npos);
}

TEST(JournalE2E, AStationKilledBeforeItsItemsFindsThemMissedAtTheNextStart) {
    StationRunner station;
    // days=127 has the seven lowest bits set, which makes the daily item due on both days of this
    // test.
    station.Write("Schedules/Daily.ksf", "[file]\n[sch0]\ntype=2\ntime=12:00:00\ndays=127\n"
                                         "[sch1]\ntype=1\ndate=18/12/26-11:00:00\n"
                                         "[sch2]\ntype=1\ndate=19/12/26-09:00:00\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    ASSERT_TRUE(WaitForLine(station, "schedules-loaded"));
    // SIGKILL cannot be caught, so the station gets no chance to note its end.
    EXPECT_EQ(station.SignalAndWait(SIGKILL), -1);

    // A day and a half later: the once item at 11:00, the daily item twice.
    station.SetEnv("KELVORA_CLOCK", "19/12/26-23:00:00");
    ASSERT_GT(station.Start(), 0);
    ASSERT_TRUE(WaitForLine(station, "schedules-loaded", "", 30000));
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        int n = 0;
        for (const JournalLine& l : JournalOf(station))
            n += l.event.kind == "missed";
        // At least four, so that surplus lines do not time out here but fail the exact count
        // below.
        return n >= 4;
    })) << station.Read("journal.log");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    ASSERT_EQ(station.Run({"--missed"}), 0);
    const std::string missed = station.Read("stdout.txt");
    for (const char* due : {"[sch1] due", "[sch0] due", "[sch2] due"})
        EXPECT_NE(missed.find(due), std::string::npos) << due << "\n" << missed;
    size_t lines = 0;
    for (char c : missed)
        lines += c == '\n';
    EXPECT_EQ(lines, 4u) << missed; // 11:00, 12:00 twice, 09:00 the next day
}

TEST(JournalE2E, ADiskThatFillsIsToldBeforeTheRecordingAndAtItsEnd) {
    StationRunner station;
    // 200 kB for the recordings: not enough for 10 s of 22050 Hz mono (441 kB).
    if (::mount("tmpfs", station.Path("Recordings").c_str(), "tmpfs", 0, "size=200k") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    // Declared after station and so destroyed before it, also when an ASSERT leaves the test
    // early. MNT_DETACH lets the unmount succeed while files there are still open.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{station.Path("Recordings")};
    // Twelve seconds of input for a ten second recording, so the input cannot run out first. The
    // 200 kB are used up after less than five seconds.
    const std::vector<int16_t> loud = Loud(22050 * 12);
    station.WriteBytes("in1.raw", loud.data(), loud.size() * 2);
    station.Write("settings.ini", "[settings]\nrecorddevice=1\nsamplerate=22050\nstereo=false\n");
    station.Write("Schedules/Big.ksf", "[file]\n[sch0]\ntype=3\nchan=1\ndate=18/12/26-10:00:02\n"
                                       "duration=0:00:10\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    ASSERT_TRUE(WaitForLine(station, "record-ended", "Big")) << station.Read("journal.log");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    ASSERT_TRUE(Find(station, "disk-short", "Big")) << station.Read("journal.log");
    EXPECT_NE(Find(station, "record-ended", "Big")->event.outcome.find("disk full"),
              std::string::npos)
        << Find(station, "record-ended", "Big")->event.outcome;
}

TEST(JournalE2E, AMissingRecordingsFolderIsTold) {
    StationRunner station;
    // Removed before the start, so the station never sees the folder.
    std::filesystem::remove_all(station.Path("Recordings"));
    station.Write("settings.ini", "[settings]\nrecorddevice=1\n");
    station.Write("Schedules/Take.ksf", "[file]\n[sch0]\ntype=3\nchan=1\ndate=18/12/26-10:00:02\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    ASSERT_TRUE(WaitForLine(station, "record-failed", "Take")) << station.Read("journal.log");
    // A clean exit code shows that the failed recording did not bring the station down.
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    EXPECT_NE(Find(station, "record-failed", "Take")->event.outcome.find("is missing"),
              std::string::npos);
}
