// The station as a user runs it: schedule files in, wave files and device output out.
#include "MonoWave.h"
#include "StationRunner.h"

#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Runs the station as a separate process and judges it by what it leaves behind: files, exit codes
// and journal text. A test lays down waves, settings, schedules and environment through a
// StationRunner, starts the process, then polls with WaitFor until the outcome shows. Setup has to
// come before the start, and final wave bytes are mostly read after a stop signal has ended the
// process. This clock start is paired with schedule dates one or two seconds later, so items fall
// due almost at once. The helpers turn raw device bytes and wave files into 16-bit samples that
// can be compared exactly.
constexpr const char* kClock = "18/12/26-10:00:00";

// Copies the bytes in the machine's own byte order. An odd last byte is dropped by the division,
// so 5 bytes give 2 samples.
std::vector<int16_t> ReadRaw(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// All frames of a wave file, back on the 16-bit scale.
std::vector<int16_t> ReadWave(const std::string& path, int32_t* rate = nullptr,
                              int* channels = nullptr) {
    // A file that does not open gives an empty vector and leaves rate and channels as the caller
    // set them, so callers start them at 0.
    LSoundSource wave = LSRCOpenWaveFile(path);
    if (!wave) return {};
    if (rate) *rate = wave->sampleRate;
    if (channels) *channels = wave->channels;
    const int64_t frames = wave->GetLength();
    // Channels are interleaved, so the result holds frames times channels values; a caller wanting
    // frames of a stereo file must halve its size.
    std::vector<int32_t> work(size_t(frames) * wave->channels);
    // Reads in blocks of 4096 frames, with the last one cut to what is left: 44100 frames take ten
    // full blocks and one of 3140. The write position counts samples, hence the multiplication by
    // channels.
    for (int64_t at = 0; at < frames; at += 4096)
        wave->Read(work.data() + at * wave->channels, int(std::min<int64_t>(4096, frames - at)));
    std::vector<int16_t> out(work.size());
    for (size_t i = 0; i < work.size(); ++i)
        out[i] = int16_t(work[i] >> 4);
    return out;
}

// A 1 kHz sine with peak 8000. Frame 0 is exactly 0 and frame 1 at 22050 Hz is already about 2249,
// which the recording test relies on when it looks for the start of the tone.
int16_t Tone(int64_t frame, int32_t rate) {
    return int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * double(frame) / rate)));
}

// The 46-byte header's sizes agree with the file's length.
void ExpectExactHeader(const std::string& bytes) {
    // Guards the copies below, which reach up to byte 45. A failed ASSERT leaves only this helper,
    // not the test that called it.
    ASSERT_GE(bytes.size(), 46u);
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    // The data size sits at offset 42, which is not a multiple of 4, so it is copied out instead
    // of read through a pointer.
    std::memcpy(&data, bytes.data() + 42, 4);
    EXPECT_EQ(data, bytes.size() - 46);
    // The RIFF size counts everything after its own first 8 bytes: 46 - 8 = 38 header bytes plus
    // the data. With 88200 data bytes it must be 88238.
    EXPECT_EQ(riff, data + 38);
}

} // namespace

// The device input comes from in1.raw, so the expected samples are known exactly and the take can
// be compared sample by sample instead of by loudness or length.
TEST(StationE2E, RecordOnceTakesTheToneTrimmedInTheSettingsFormat) {
    StationRunner station;
    constexpr int32_t rate = 22050;
    std::vector<int16_t> input(size_t(rate) * 9 / 2, 0); // 0.5 s silence, 1 s tone, 3 s silence
    for (int64_t f = 0; f < rate; ++f)
        input[size_t(rate / 2 + f)] = Tone(f, rate);
    station.WriteBytes("in1.raw", input.data(), input.size() * 2);
    station.Write("settings.ini",
                  "[settings]\nrecorddevice=1\nplaydevice=0\nsamplerate=22050\nstereo=false\n");
    // Due two seconds after the clock's start. The two seconds of recording cover the half second
    // of silence and the whole tone, and leave silence at the end for the trim to remove.
    station.Write("Schedules/News.ksf", "[file]\n[sch0]\ntype=3\nchan=1\n"
                                        "date=18/12/26-10:00:02\nduration= 0:00:02.000\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    const std::string wave = station.Path("Recordings/News.wav");
    // The file exists while it is still being written, so existence alone is not enough; the take
    // is finished once the writer's lock is gone too.
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return std::filesystem::exists(wave) && !LSNKFileIsLockedByWriter(wave);
    })) << station.Read("stderr.txt");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);

    int32_t gotRate = 0;
    int gotChannels = 0;
    const std::vector<int16_t> got = ReadWave(wave, &gotRate, &gotChannels);
    EXPECT_EQ(gotRate, rate);
    EXPECT_EQ(gotChannels, 1);
    // The tone whole, a moment of the silence before it, 0.05 s of the silence after it.
    ASSERT_GE(got.size(), size_t(rate));
    // At most 26460 samples for a tone of 22050. The 0.2 s of slack holds the 0.05 s tail and up
    // to 0.15 s of lead-in.
    EXPECT_LE(got.size(), size_t(rate + rate / 5));
    // The lead-in's length is not fixed, so the comparison is aligned on the first sample that is
    // not zero.
    size_t first = 0;
    while (first < got.size() && got[first] == 0)
        ++first;
    ASSERT_LT(first, got.size());
    size_t bad = 0;
    // The tone's own first sample is 0 and is skipped with the silence, so got[first] matches tone
    // frame 1; hence the + 1. Mismatches are counted so that a shifted take gives one failure, not
    // thousands.
    for (size_t i = 0; i < size_t(rate) && first + i < got.size(); ++i)
        bad += got[first + i] != input[size_t(rate / 2) + i + 1];
    EXPECT_EQ(bad, 0u) << "the tone arrives unchanged";
    ExpectExactHeader(station.Read("Recordings/News.wav"));
}

// Compares the device output with the song sample for sample, so a lost, repeated or rescaled
// frame fails the test.
TEST(StationE2E, PlayOnceDeliversTheWaveFramesToTheDevice) {
    StationRunner station;
    constexpr int32_t rate = 22050;
    std::vector<int16_t> song(size_t(rate) * 3 / 2);
    // Values run from 1 to 20000 and are never 0, so silence before the song cannot be mistaken
    // for it. Since 37 shares no factor with 20000, the pattern repeats only after 20000 frames,
    // and a misplaced block shows.
    for (size_t f = 0; f < song.size(); ++f)
        song[f] = int16_t(1 + (f * 37) % 20000);
    WriteWave(station.Path("Recordings/Song.wav"), song, rate);
    station.Write("settings.ini", "[settings]\nplaydevice=0\n");
    station.Write("Schedules/Song.ksf",
                  "[file]\n[sch0]\ntype=1\nchan=-1\ndate=18/12/26-10:00:02\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    // Waits for at least 66150 bytes, the size of the song; leading silence counts towards that as
    // well, so the samples are checked only after the station has ended.
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return station.Read("out0.raw").size() >= song.size() * 2;
    })) << station.Read("stderr.txt");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);

    const std::vector<int16_t> out = ReadRaw(station.Read("out0.raw"));
    size_t first = 0;
    while (first < out.size() && out[first] == 0)
        ++first; // the device's priming silence
    // Must be fatal: std::equal below reads song.size() samples from first onwards and does not
    // check the end of out.
    ASSERT_GE(out.size() - first, song.size());
    EXPECT_TRUE(std::equal(song.begin(), song.end(), out.begin() + long(first)));
}

// The play runs from 10:00:02 to about 10:00:05 and the recording from 10:00:03 to 10:00:04, so
// the recording ends while its target is still being played.
TEST(StationE2E, RecordingOfAPlayingFileReplacesItOnceBothEnded) {
    StationRunner station;
    station.SetEnv("KELVORA_AUDIO", "virtual"); // real-time devices: the play lasts 3 s
    // One channel at a constant 1000. The recording comes out in stereo, so the channel count
    // alone tells the old file from its replacement.
    std::vector<int16_t> loop(size_t(44100) * 3, 1000);
    WriteWave(station.Path("Recordings/Loop.wav"), loop, 44100);
    station.Write("settings.ini", "[settings]\nrecorddevice=1\n");
    // Both items belong to the same file, one playing and one recording it. Trimming is off so
    // that the take keeps its full second whatever the virtual input delivers.
    station.Write("Schedules/Loop.ksf",
                  "[file]\nautotrim=false\n"
                  "[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:02\n"
                  "[sch1]\ntype=4\nchan=1\ntime=10:00:03\ndays=127\ncommence=IMMEDIATE\n"
                  "expire=NEVER\nduration= 0:00:01.000\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    const std::string temp = station.Path("Recordings/TEMP_Loop.wav");
    // The two waits belong in this order: the temporary file has to be seen first, or its absence
    // before the recording starts would pass for a finished replacement.
    ASSERT_TRUE(StationRunner::WaitFor([&] { return std::filesystem::exists(temp); }))
        << station.Read("stderr.txt");
    ASSERT_TRUE(StationRunner::WaitFor([&] { return !std::filesystem::exists(temp); }));
    EXPECT_TRUE(station.Alive());
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    int channels = 0;
    const std::vector<int16_t> now =
        ReadWave(station.Path("Recordings/Loop.wav"), nullptr, &channels);
    EXPECT_EQ(channels, 2) << "the recording, in the default format";
    // Halved because the samples are stereo. One second is 44100 frames, and 4410 allows 0.1 s
    // either way.
    EXPECT_NEAR(double(now.size()) / 2, 44100.0, 4410.0);
}

TEST(StationE2E, ScheduledFileDeleteRemovesThePair) {
    StationRunner station;
    WriteWave(station.Path("Recordings/Old.wav"), std::vector<int16_t>(100, 5), 44100);
    station.Write("Schedules/Old.ksf", "[file]\n[sch0]\ntype=5\ndate=18/12/26-10:00:02\n");
    // A schedule without items, there to show that the deletion touches only the file whose item
    // fell due.
    station.Write("Schedules/Keep.ksf", "[file]\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    EXPECT_TRUE(StationRunner::WaitFor([&] {
        return !std::filesystem::exists(station.Path("Schedules/Old.ksf")) &&
               !std::filesystem::exists(station.Path("Recordings/Old.wav"));
    }));
    // Checked after the wait, when the deletion has already happened; earlier it would prove
    // nothing.
    EXPECT_TRUE(std::filesystem::exists(station.Path("Schedules/Keep.ksf")));
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

// A station recording one long take into Recordings/Long.wav on a virtual device.
void StartLongRecording(StationRunner& station) {
    station.SetEnv("KELVORA_AUDIO", "virtual");
    // An hour is far longer than any test that uses this helper, so the take ends by the caller's
    // signal and not by its duration.
    station.Write("Schedules/Long.ksf", "[file]\nautotrim=false\n[sch0]\ntype=3\nchan=0\n"
                                        "date=18/12/26-10:00:01\nduration= 1:00:00.000\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    const std::string wave = station.Path("Recordings/Long.wav");
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        // Waits for the header plus one second of 16-bit stereo at 44100 Hz, 46 + 176400 bytes.
        // The existence check has to come first, because file_size throws for a missing file.
        return std::filesystem::exists(wave) && std::filesystem::file_size(wave) > 46 + 44100 * 4;
    })) << station.Read("stderr.txt");
}

TEST(StationE2E, SigtermSigintOrSigquitDuringARecordingLeavesAnExactHeader) {
    // Each signal ends the process, so each round needs its own station and its own take.
    for (const int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        StationRunner station;
        StartLongRecording(station);
        EXPECT_EQ(station.SignalAndWait(sig), 0) << strsignal(sig);
        const std::string bytes = station.Read("Recordings/Long.wav");
        ExpectExactHeader(bytes);
        // The second of audio seen before the signal must still be there: an exact header over a
        // truncated file would satisfy the check above.
        EXPECT_GT(bytes.size(), 46u + 44100 * 4) << strsignal(sig);
    }
}

TEST(StationE2E, OtherSignalsLeaveARecordingRunningAndAHangUpReadsTheSchedulesAgain) {
    StationRunner station;
    StartLongRecording(station);
    const std::string wave = station.Path("Recordings/Long.wav");
    // The default action of all four is to end the process, so a station that did not handle or
    // ignore them would die here.
    for (const int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP}) {
        // Measured anew for each signal. One more second of audio beyond this size shows that the
        // writer went on after the signal, not merely that the file remained.
        const auto before = std::filesystem::file_size(wave);
        kill(station.pid(), sig);
        EXPECT_TRUE(StationRunner::WaitFor([&] {
            return std::filesystem::file_size(wave) > before + 44100 * 4;
        })) << strsignal(sig)
            << ": the take goes on";
        EXPECT_TRUE(station.Alive()) << strsignal(sig);
        EXPECT_TRUE(LSNKFileIsLockedByWriter(wave)) << strsignal(sig);
    }
    // The hang-up read the schedules again, and the journal says so.
    EXPECT_TRUE(StationRunner::WaitFor([&] {
        const std::string journal = station.Read("journal.log");
        const size_t at = journal.find("schedules-reloaded");
        // The second search starts at the event's name, so a SIGHUP that stands only before it
        // does not count.
        return at != std::string::npos && journal.find("SIGHUP", at) != std::string::npos;
    })) << station.Read("journal.log");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    ExpectExactHeader(station.Read("Recordings/Long.wav"));
}

// At one frame a second a device call paces for a minute; the play under way must not hold
// the end of the station.
TEST(StationE2E, SigtermDuringAPlayAtOneFrameASecondEndsAtOnce) {
    StationRunner station;
    station.SetEnv("KELVORA_AUDIO", "virtual");
    // 600 samples at one frame a second last ten minutes, so the play cannot end by itself during
    // the test.
    WriteWave(station.Path("Recordings/Slow.wav"), std::vector<int16_t>(600, 3000), 1);
    station.Write("Schedules/Slow.ksf", "[file]\n[sch0]\ntype=1\nchan=0\ndate=18/12/26-10:00:01\n");
    station.SetEnv("KELVORA_CLOCK", kClock);
    ASSERT_GT(station.Start(), 0);
    ASSERT_TRUE(StationRunner::WaitFor([&] {
        return station.Read("journal.log").find("play-started") != std::string::npos;
    })) << station.Read("stderr.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the device call paces now
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
    // Three seconds is well below the minute a device call paces, so a stop that waited for the
    // call to return would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(StationE2E, PrintSchedulesListsTheItemsInFilesListOrder) {
    StationRunner station;
    station.SetEnv("LC_ALL", "en_GB.UTF-8"); // day/month/year
    station.Write("Schedules/News.ksf",
                  "[file]\n[sch0]\ntype=1\nchan=-1\ndate=05/03/24-14:30:00\n");
    // Covers several cases in one file: no [file] section, an item of type -1 that is left out of
    // the listing, and a later section with an earlier time of day.
    station.Write("Schedules/breakfast.ksf",
                  "[sch0]\ntype=4\nchan=1\ntime=06:00:00\ndays=62\ncommence=01/01/24-00:00:00\n"
                  "expire=NEVER\nduration= 0:30:00.000\n[sch1]\ntype=-1\n"
                  "[sch2]\ntype=5\ndate=01/04/24-00:00:00\n");
    station.Write("Schedules/Empty.ksf", "");
    ASSERT_EQ(station.Run({"--print-schedules"}), 0) << station.Read("stderr.txt");
    // Names sort without regard to case, as byte order would put News before breakfast. The
    // 00:00:00 deletion precedes the 06:00:00 recording although its section comes later. days=62
    // is 2+4+8+16+32, the five middle days, shown as capitals in sMTWTFs. Channel 1 prints as #1,
    // channel -1 prints nothing, and a file without items keeps its heading.
    EXPECT_EQ(station.Read("stdout.txt"), "Kelvora Schedules\n"
                                          "\n[breakfast]\n"
                                          "00:00:00 Delete file on 01/04/24\n"
                                          "06:00:00 Record #1 0:30:00.0 on sMTWTFs from 01/01/24\n"
                                          "\n[Empty]\n"
                                          "\n[News]\n"
                                          "14:30:00 Play file on 05/03/24\n");
}

// The same listing as a PDF file, without a display, on the system's paper.
TEST(StationE2E, PrintSchedulesWritesThePrintedLayoutToAPdfFile) {
    StationRunner station;
    // Both variables are removed, so the program has to get by without a platform or a display
    // chosen by the environment.
    station.UnsetEnv("QT_QPA_PLATFORM");
    station.UnsetEnv("DISPLAY");
    station.SetEnv("PAPERSIZE", "letter");
    station.Write("Schedules/News.ksf",
                  "[file]\n[sch0]\ntype=1\nchan=-1\ndate=05/03/24-14:30:00\n");
    ASSERT_EQ(station.Run({"--print-schedules=" + station.Path("out.pdf")}), 0)
        << station.Read("stderr.txt");
    // With a file name given, the listing goes there and standard output stays empty.
    EXPECT_EQ(station.Read("stdout.txt"), "");
    // Needs pdftotext and pdfinfo on the path. The first writes the page text and the second the
    // page count and paper size into the same pipe; && keeps pdfinfo from running if the text
    // cannot be extracted.
    FILE* pipe = popen(("pdftotext -layout '" + station.Path("out.pdf") + "' - && pdfinfo '" +
                        station.Path("out.pdf") + "'")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[4096];
    // fread may return less than a full buffer; only 0 ends the loop.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        text.append(buf, n);
    pclose(pipe);
    EXPECT_NE(text.find("Kelvora Schedules"), std::string::npos) << text;
    EXPECT_NE(text.find("[News]"), std::string::npos) << text;
    EXPECT_NE(text.find("14:30:00 Play"), std::string::npos) << text;
    EXPECT_NE(text.find("Pages:           1"), std::string::npos) << text;
    EXPECT_NE(text.find("(letter)"), std::string::npos) << text;
    // A file that cannot be written is said so.
    EXPECT_EQ(station.Run({"--print-schedules=" + station.Path("no/such/folder/out.pdf")}), 1);
    EXPECT_NE(station.Read("stderr.txt").find("cannot write"), std::string::npos);
}

TEST(StationE2E, ASecondStartHandsOverAndLeavesTheFirstRunning) {
    StationRunner station;
    ASSERT_GT(station.Start(), 0);
    // Gives the first process time to be ready for a handover before the next start looks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* arg : {"", "/logon"}) {
        // The empty string stands for a start with no arguments at all; passing it on would hand
        // the program one empty argument.
        const int code = station.Run(std::string(arg).empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{arg});
        EXPECT_EQ(code, 0) << arg;
        EXPECT_TRUE(station.Alive()) << arg;
    }
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

// Neither process gets a head start, so either may become the station, and the checks accept both
// outcomes.
TEST(StationE2E, TwoStartsAtOnceLeaveExactlyOneStation) {
    StationRunner station;
    const pid_t a = station.StartAnother();
    const pid_t b = station.StartAnother();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // One hands over and ends with 0; the other is the station and keeps running.
    const int first = StationRunner::WaitExit(a, 5000);
    // WaitExit gives -4 for a process still running when the time is up. If the first is still
    // running, the second gets the full 5 s to hand over; if the first has ended, 1 s is enough to
    // see the second stay up.
    const int second = StationRunner::WaitExit(b, first == -4 ? 5000 : 1000);
    EXPECT_TRUE((first == 0 && second == -4) || (first == -4 && second == 0))
        << first << " " << second;
    // The survivor is the one whose wait gave -4; it must still stop cleanly with 0.
    kill(first == -4 ? a : b, SIGTERM);
    EXPECT_EQ(StationRunner::WaitExit(first == -4 ? a : b, 10000), 0);
}

TEST(StationE2E, AStationThatCrashedLeavesNothingInTheWay) {
    StationRunner station;
    const pid_t crashed = station.StartAnother();
    ASSERT_GT(crashed, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Proves that the first process really serves as the station before it is killed; otherwise
    // the crash would leave nothing behind to test.
    ASSERT_EQ(StationRunner::WaitExit(station.StartAnother(), 5000), 0) << "handed over";
    // SIGKILL cannot be caught, so no cleanup code runs. The wait below reports such a death as
    // -1.
    kill(crashed, SIGKILL); // its socket file stays behind
    EXPECT_EQ(StationRunner::WaitExit(crashed, 5000), -1);
    ASSERT_GT(station.Start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(station.Alive()) << "the new start became the station";
    EXPECT_EQ(StationRunner::WaitExit(station.StartAnother(), 5000), 0)
        << "and a later start hands over to it";
    EXPECT_TRUE(station.Alive());
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}

// A restart within the minute after a recording started, after a crash or a clean stop: the
// new run does not start that recording again over the take it made, and still acts on what
// fell due while no station ran.
TEST(StationE2E, ARestartWithinTheMinuteLeavesTheLastTakeAlone) {
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        StationRunner station;
        constexpr int32_t rate = 22050;
        std::vector<int16_t> input(size_t(rate) * 2);
        for (size_t f = 0; f < input.size(); ++f)
            input[f] = Tone(int64_t(f), rate);
        station.WriteBytes("in1.raw", input.data(), input.size() * 2);
        WriteWave(station.Path("Recordings/Cue.wav"), std::vector<int16_t>(2205, 700), rate);
        station.Write("settings.ini", "[settings]\nrecorddevice=1\nplaydevice=0\n"
                                      "samplerate=22050\nstereo=false\n");
        // Half a second from 10:00:02, so the take is complete long before the restart's clock of
        // 10:00:25, which is still in the same minute.
        station.Write("Schedules/Take.ksf", "[file]\nautotrim=false\n[sch0]\ntype=3\nchan=1\n"
                                            "date=18/12/26-10:00:02\nduration= 0:00:00.500\n");
        // Due while the station is down, and after the restart: the second run reaches it.
        station.Write("Schedules/Cue.ksf", "[file]\n[sch0]\ntype=1\nchan=0\n"
                                           "date=18/12/26-10:00:27\n");
        station.SetEnv("KELVORA_CLOCK", "18/12/26-10:00:00");
        ASSERT_GT(station.Start(), 0);
        const std::string wave = station.Path("Recordings/Take.wav");
        ASSERT_TRUE(StationRunner::WaitFor([&] {
            return std::filesystem::exists(wave) && !LSNKFileIsLockedByWriter(wave);
        })) << station.Read("stderr.txt");
        // The whole file is kept, header included, to be compared byte for byte after the second
        // run.
        const std::string take = station.Read("Recordings/Take.wav");
        ASSERT_GT(take.size(), 46u);
        // The exit code is not checked, as a killed process cannot return the 0 of a clean stop.
        station.SignalAndWait(sig);

        // A take made again now would differ from the first.
        const std::vector<int16_t> other(input.size(), 1234);
        station.WriteBytes("in1.raw", other.data(), other.size() * 2);
        station.SetEnv("KELVORA_CLOCK", "18/12/26-10:00:25");
        ASSERT_GT(station.Start(), 0);
        // The cue is due two seconds into the second run. Once it has sounded, that run has worked
        // through due items, so an untouched take means it was passed over and not merely not
        // reached yet.
        EXPECT_TRUE(StationRunner::WaitFor([&] { return !station.Read("out0.raw").empty(); }))
            << "the cue due after the restart plays";
        EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
        // Compared inside EXPECT_TRUE so that a failure does not print two wave files.
        EXPECT_TRUE(station.Read("Recordings/Take.wav") == take) << "the take was recorded over";
        for (const auto& entry : std::filesystem::directory_iterator(station.Path("Recordings")))
            EXPECT_EQ(entry.path().extension(), ".wav") << entry.path();
    }
}

// The spring change in Europe/London skips 01:00 to 02:00: an item in the skipped hour plays
// at once when the clock passes it, not never.
TEST(StationE2E, AnItemInTheSkippedHourOfTheSpringChangePlaysAtOnce) {
    StationRunner station;
    WriteWave(station.Path("Recordings/Chime.wav"), std::vector<int16_t>(2205, 900), 22050);
    station.Write("settings.ini", "[settings]\nplaydevice=0\n");
    // 01:30 does not exist on this day in this zone: local time goes from 00:59:59 straight to
    // 02:00:00.
    station.Write("Schedules/Chime.ksf",
                  "[file]\n[sch0]\ntype=1\nchan=0\ndate=31/03/24-01:30:00\n");
    station.SetEnv("TZ", "Europe/London");
    station.SetEnv("KELVORA_CLOCK", "31/03/24-00:59:58"); // two seconds before the change
    ASSERT_GT(station.Start(), 0);
    // The 15 s limit matters: 01:30 carried forward by an hour would be 02:30, half an hour after
    // the change, and a station that waited for that would fail here.
    EXPECT_TRUE(StationRunner::WaitFor([&] { return !station.Read("out0.raw").empty(); }, 15000))
        << station.Read("stderr.txt");
    EXPECT_EQ(station.SignalAndWait(SIGTERM), 0);
}
