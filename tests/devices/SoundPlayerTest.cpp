#include "devices/SoundPlayer.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace audio = platform::audio;

namespace {

// 16-bit value of frame f, channel c of the test signal: never 0 inside the source, so that
// silence and misplaced frames both show.
int16_t Ramp(int64_t f, int c) {
    return int16_t(((f * 7 + c * 1000) % 20000) + 1);
}

// A source of `length` frames of Ramp (or of `value`), silent outside. A gate, when armed,
// lets only that many more reads through, so a test can hold the feeder between blocks.
class TestSource : public LSoundSourceBase {
public:
    TestSource(int32_t rate, int ch, int64_t length)
        : LSoundSourceBase(rate, ch, 0x7FFF0), length(length) {}

    void Read(int32_t* buffer, int frames) override {
        while (gated.load() && allowed.load() <= reads.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < frames; ++i) {
            const int64_t f = pos + i;
            for (int c = 0; c < channels; ++c)
                buffer[i * channels + c] =
                    f < 0 || f >= length ? 0 : (value ? value : int32_t(Ramp(f, c)) * 16);
        }
        pos += frames;
        reads.fetch_add(1);
    }
    void Seek(int64_t frame) override { pos = frame; }
    int64_t GetPosition() override { return pos; }
    int64_t GetLength() override {
        if (pos >= length) endLooks.fetch_add(1); // a file's reads its header and size then
        return length;
    }

    int64_t length;
    int64_t pos = 0;
    int32_t value = 0; // a constant sample instead of the ramp
    std::atomic<bool> gated{false};
    std::atomic<int> allowed{0};
    std::atomic<int> reads{0};
    std::atomic<int> endLooks{0}; // looks at the length once the source is at its end
};

std::vector<int16_t> Expected(int64_t from, int64_t frames, int ch, int64_t length) {
    std::vector<int16_t> v;
    for (int64_t f = from; f < from + frames; ++f)
        for (int c = 0; c < ch; ++c)
            v.push_back(f < 0 || f >= length ? 0 : Ramp(f, c));
    return v;
}

struct Recorder : LSoundPlayerNotify {
    std::string events; // one letter a notification
    std::vector<int64_t> positions;
    std::vector<LDBMC> levels;
    void PlayStarted(int32_t) override { events += 'S'; }
    void PlayStopped(int32_t) override { events += 'X'; }
    void PlayScrubbing(int32_t) override { events += 'C'; }
    void PlayPaused(int32_t) override { events += 'P'; }
    void PlayPosition(int64_t p, int32_t) override {
        events += 'p';
        positions.push_back(p);
    }
    void PlayLevels(const LDBMC* l, int32_t) override {
        events += 'L';
        levels.push_back(*l);
    }
};

class SoundPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::EnsureCoreApplication();
        devices = &audio::VirtualDevices::Install();
        out = devices->AddOutput("stepped", audio::Pace::Stepped);
        // Fast polls; no stall ends a test that only steps slowly.
        LSoundPlayer::SetFeederTimingForTest(1, 1 << 30);
        player = std::make_unique<LSoundPlayer>();
        player->device = int8_t(out);
        player->notify = &rec;
        player->notifyId = 3;
    }
    void TearDown() override {
        player.reset();
        LSoundPlayer::SetFeederTimingForTest(0, 0);
        audio::VirtualDevices::Uninstall();
    }

    TestSource* Start(int32_t rate, int ch, int64_t length) {
        auto* s = new TestSource(rate, ch, length);
        src = LSoundSource(s);
        EXPECT_TRUE(player->Play(src));
        return s;
    }
    bool Closed() const { return player->StateFlags() == 0; }
    // Plays one queued block and lets the window thread take the report it brings (a
    // position, or the stop after the last block). 1 when a block played.
    int Step() {
        const size_t before = rec.positions.size();
        int played = 0;
        platform::PumpUntil([&] { return (played = devices->StepOutput(out, 1)) || Closed(); });
        if (played) platform::PumpUntil([&] { return rec.positions.size() > before; });
        return played;
    }
    bool StepBlocks(int n) {
        for (int i = 0; i < n; ++i)
            if (!Step()) return false;
        return true;
    }
    // Blocks played until the player closes.
    int PlayOut() {
        int blocks = 0;
        while (!Closed()) {
            const int played = Step();
            if (!played && !Closed()) return -1;
            blocks += played;
        }
        return blocks;
    }
    // Steps n passes of whatever plays, without waiting for reports.
    bool StepRaw(int n) {
        int done = 0;
        return platform::PumpUntil([&] { return (done += devices->StepOutput(out, 1)) >= n; });
    }
    // Waits, without running the window thread, until the feeder has read n blocks in all.
    static bool WaitReads(TestSource* s, int n) {
        for (int i = 0; i < 10000 && s->reads.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return s->reads.load() >= n;
    }

    audio::VirtualDevices* devices = nullptr;
    int out = 0;
    Recorder rec;
    LSoundSource src;
    std::unique_ptr<LSoundPlayer> player;
};

// Block size, the device's format and what reaches it, the reports and the stop after the
// last block, for sources of several rates and lengths (0, and shorter than three blocks).
struct PlayCase {
    const char* name;
    int32_t rate;
    int channels;
    int blockFrames;
    int64_t length;
};

std::ostream& operator<<(std::ostream& os, const PlayCase& c) {
    return os << c.name;
}

class SoundPlayerPlayTest : public SoundPlayerTest,
                            public ::testing::WithParamInterface<PlayCase> {};

TEST_P(SoundPlayerPlayTest, PlaysEveryFrameThenStops) {
    const PlayCase c = GetParam();
    Start(c.rate, c.channels, c.length);
    EXPECT_EQ(player->BlockFrames(), c.blockFrames);
    const int blocks = PlayOut();
    ASSERT_TRUE(Closed());

    const int64_t whole = (c.length + c.blockFrames - 1) / c.blockFrames;
    EXPECT_EQ(blocks, whole);
    EXPECT_EQ(devices->LastFormat(out).channels, c.channels);
    EXPECT_EQ(devices->LastFormat(out).rate, c.rate);
    EXPECT_EQ(devices->Played(out), Expected(0, whole * c.blockFrames, c.channels, c.length));

    // Started, the start position, one position a block but the last (its end stops the
    // player), then the stop and position 0.
    const int64_t reported = whole > 0 ? whole - 1 : 0;
    EXPECT_EQ(rec.events, "Sp" + std::string(size_t(reported), 'p') + "Xp");
    ASSERT_EQ(rec.positions.size(), size_t(reported + 2));
    for (int64_t b = 1; b <= reported; ++b)
        EXPECT_EQ(rec.positions[size_t(b)],
                  LSoundPlayer::ToTenThousandths(b * c.blockFrames, c.rate));
    EXPECT_EQ(rec.positions.back(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SoundPlayerPlayTest,
    ::testing::Values(PlayCase{"StereoFiveBlocksAndABit", 44100, 2, 4410, 4410 * 5 + 7},
                      PlayCase{"UnderThreeBlocks", 8000, 1, 800, 1900},
                      PlayCase{"LowRateBlockClampedUp", 100, 1, 20, 45},
                      PlayCase{"HighRateBlockClampedDown", 96000, 2, 8192, 20000},
                      PlayCase{"EmptySource", 22050, 1, 2205, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoundPlayerPosition, TenThousandthsOfASecond) {
    struct {
        int64_t frames;
        int32_t rate;
        int64_t want;
    } cases[] = {{44100, 44100, 10000}, {22050, 44100, 5000},
                 {1, 3, 3333},          {-44100, 44100, -10000},
                 {123, 0, 0},           {int64_t(1) << 40, 48000, 229064922453}};
    for (auto& c : cases)
        EXPECT_EQ(LSoundPlayer::ToTenThousandths(c.frames, c.rate), c.want) << c.frames;
}

TEST_F(SoundPlayerTest, DeviceRunsOnceThreeBlocksAreQueued) {
    auto* s = new TestSource(8000, 1, 8000);
    s->gated = true;
    s->allowed = 2;
    src = LSoundSource(s);
    ASSERT_TRUE(player->Play(src));
    ASSERT_TRUE(WaitReads(s, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(devices->StepOutput(out, 1), 0) << "two blocks queued: still paused";
    s->allowed = 1000;
    s->gated = false;
    EXPECT_TRUE(StepRaw(1));
    EXPECT_EQ(player->StateFlags() & ~LSoundPlayer::stateRaiseWhenFull, LSoundPlayer::stateOpen);
}

TEST_F(SoundPlayerTest, StopOnAClosedPlayerSaysNothing) {
    player->Stop();
    EXPECT_FALSE(player->Play(LSoundSource()));
    auto* failed = new TestSource(0, 1, 100); // rate 0 marks it failed
    EXPECT_FALSE(player->Play(LSoundSource(failed)));
    player->device = 100; // no such device
    EXPECT_FALSE(player->Play(LSoundSource(new TestSource(8000, 1, 100))));
    player->Stop();
    platform::PumpWindowThread(10);
    EXPECT_EQ(rec.events, "");
    EXPECT_TRUE(Closed());
}

// SetPosition before the start plays silence up to frame 0, reporting negative positions;
// past the end it finishes playback.
TEST_F(SoundPlayerTest, SetPositionBeforeTheStartAndPastTheEnd) {
    struct {
        int64_t to;
        int blocks;
    } cases[] = {{-1200, 3}, {5000, 0}};
    for (auto& c : cases) {
        devices->ClearPlayed(out);
        rec = Recorder();
        Start(8000, 1, 1000); // blocks of 800
        player->SetPosition(c.to);
        EXPECT_EQ(rec.positions.back(), LSoundPlayer::ToTenThousandths(c.to, 8000));
        EXPECT_EQ(PlayOut(), c.blocks) << c.to;
        EXPECT_EQ(devices->Played(out), Expected(c.to, 800 * c.blocks, 1, 1000)) << c.to;
        if (c.to < 0) { // the position of the first block's end, still before the start
            EXPECT_EQ(rec.positions[2], LSoundPlayer::ToTenThousandths(c.to + 800, 8000));
        }
        EXPECT_EQ(rec.events.back(), 'p');
        EXPECT_NE(rec.events.find('X'), std::string::npos);
    }
}

TEST_F(SoundPlayerTest, PauseHoldsAndResumeContinues) {
    Start(8000, 2, 8000);
    ASSERT_TRUE(StepBlocks(2));
    player->Pause();
    player->Pause(); // once only
    EXPECT_EQ(player->StateFlags() & LSoundPlayer::statePaused, LSoundPlayer::statePaused);
    platform::PumpWindowThread(20);
    EXPECT_EQ(devices->StepOutput(out, 1), 0);
    player->Resume();
    PlayOut();
    EXPECT_EQ(devices->Played(out), Expected(0, 8000, 2, 8000));
    EXPECT_EQ(rec.events.substr(0, 2), "Sp");
    EXPECT_NE(rec.events.find("PS"), std::string::npos) << rec.events;
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), 'P'), 1);
}

// On a device that holds frames not yet played, the position is the end of the last block
// heard, not of the last one handed over; a Pause takes back what the device held and Resume
// plays it first, so every frame reaches the device once and in order; the end of the source
// plays it out, a Stop throws it away.
TEST_F(SoundPlayerTest, ThePositionIsTheLastBlockHeardAndAPauseLosesNoFrame) {
    player.reset();
    const int kDelay = 1000; // frames the device holds; blocks are of 800
    devices->SetOutputDelay(out, kDelay);
    player = std::make_unique<LSoundPlayer>();
    player->device = int8_t(out);
    player->notify = &rec;
    Start(8000, 1, 8000);
    auto settles = [&](int64_t want) { // the feeder's next passes tell no other position
        if (!platform::PumpUntil([&] { return player->Position() == want; }, 2000)) return false;
        platform::PumpWindowThread(20);
        return player->Position() == want;
    };
    for (int blocks = 1; blocks <= 5; ++blocks) {
        ASSERT_TRUE(StepRaw(1));
        const int64_t heard = std::max<int64_t>(0, 800 * blocks - kDelay);
        EXPECT_TRUE(settles(heard / 800 * 800)) << blocks << " blocks: " << player->Position();
    }
    EXPECT_EQ(rec.positions.back(), LSoundPlayer::ToTenThousandths(3 * 800, 8000));
    player->Pause();
    EXPECT_EQ(devices->Played(out), Expected(0, 5 * 800 - kDelay, 1, 8000));
    EXPECT_TRUE(settles(2400));
    player->Resume();
    ASSERT_TRUE(StepRaw(1)); // what the device held, then the next block
    EXPECT_EQ(devices->Played(out), Expected(0, 6 * 800, 1, 8000));
    ASSERT_TRUE(StepRaw(4));
    EXPECT_EQ(devices->Played(out), Expected(0, 8000, 1, 8000));
    // The end closes the device, which plays out what it held.
    ASSERT_TRUE(platform::PumpUntil([&] { return Closed(); }));
    EXPECT_EQ(devices->Played(out), Expected(0, 8000, 1, 8000));

    devices->ClearPlayed(out);
    Start(8000, 1, 8000);
    ASSERT_TRUE(StepRaw(3));
    player->Stop();
    EXPECT_EQ(devices->Played(out), Expected(0, 3 * 800 - kDelay, 1, 8000));
}

// No block back for 281 polls ends playback, whether a pause is held too long or the device
// stops taking blocks; a scrub loop never does.
TEST_F(SoundPlayerTest, IdlePollsEndPlaybackUnlessScrubbing) {
    LSoundPlayer::SetFeederTimingForTest(1, LSoundPlayer::stallPolls);
    for (const char* how : {"pause", "stall", "scrub"}) {
        rec = Recorder();
        Start(8000, 1, 80000);
        ASSERT_TRUE(StepBlocks(1));
        if (std::string(how) == "pause") player->Pause();
        if (std::string(how) == "scrub") player->Scrub();
        if (std::string(how) == "scrub") {
            // Well past 281 polls of 1 ms.
            platform::PumpWindowThread(800);
            EXPECT_FALSE(Closed()) << how;
            player->Stop();
            continue;
        }
        EXPECT_TRUE(platform::PumpUntil([&] { return Closed(); })) << how;
        EXPECT_EQ(rec.events.substr(rec.events.size() - 2), "Xp") << how;
    }
}

TEST_F(SoundPlayerTest, PlayStopsWhatPlaysAndOpensAMappedDevice) {
    Start(8000, 1, 80000);
    ASSERT_TRUE(StepBlocks(1));
    rec = Recorder();
    // A device that runs only at 48 kHz takes 44.1 kHz on the second, mapped open.
    player->device = int8_t(devices->AddOutput("48k only", audio::Pace::Stepped, {48000}));
    Start(44100, 2, 4410);
    EXPECT_EQ(rec.events, "XpSp");
    EXPECT_FALSE(devices->OutputOpen(out));
    EXPECT_EQ(devices->LastFormat(player->device).rate, 48000);
    // Destroying a playing player stops it without waiting for the device.
    player.reset();
    EXPECT_FALSE(devices->OutputOpen(1));
    EXPECT_EQ(rec.events, "XpSpXp");
}

// 44100 Hz stereo: blocks of 4410 frames; the snippet is 1103 frames at frames 0, 1103,
// 2206 and 3309, the last copy 1101 frames long.
TEST_F(SoundPlayerTest, ScrubLoopsAQuarterBlockAndResumeFollowsOnFromIt) {
    Start(44100, 2, 44100);
    player->SetPosition(500);
    player->Scrub();
    player->Scrub(); // already scrubbing: nothing
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), 'C'), 1);
    EXPECT_EQ(player->StateFlags() & ~LSoundPlayer::stateRaiseWhenFull,
              LSoundPlayer::stateOpen | LSoundPlayer::stateScrubbing);
    ASSERT_TRUE(StepRaw(2)); // two passes of the loop

    std::vector<int16_t> snippet;
    for (int at : {0, 1103, 2206, 3309}) {
        auto part = Expected(500, at == 3309 ? 1101 : 1103, 2, 44100);
        snippet.insert(snippet.end(), part.begin(), part.end());
    }
    std::vector<int16_t> played = devices->Played(out);
    ASSERT_EQ(played.size(), 2 * snippet.size());
    EXPECT_EQ(std::vector<int16_t>(played.begin(), played.begin() + 8820), snippet);
    EXPECT_EQ(std::vector<int16_t>(played.begin() + 8820, played.end()), snippet);

    // Pause and Scrub again restart the paused loop.
    player->Pause();
    EXPECT_EQ(devices->StepOutput(out, 1), 0);
    player->Scrub();
    EXPECT_TRUE(StepRaw(1));

    devices->ClearPlayed(out);
    player->Resume();
    PlayOut();
    played = devices->Played(out);
    // Whatever passes of the loop were under way, then the source from the snippet's end.
    size_t loops = 0;
    while (played.size() >= (loops + 1) * 8820 &&
           std::equal(snippet.begin(), snippet.end(), played.begin() + loops * 8820))
        ++loops;
    EXPECT_LE(loops, 1u);
    const std::vector<int16_t> rest(played.begin() + loops * 8820, played.end());
    const int64_t after = 500 + 1103;
    const int64_t blocks = (44100 - after + 4409) / 4410;
    EXPECT_EQ(rest, Expected(after, blocks * 4410, 2, 44100));
}

TEST_F(SoundPlayerTest, SetPositionWhileScrubbingMovesTheSnippet) {
    Start(8000, 1, 8000); // blocks of 800, snippet of 200
    player->Scrub();
    player->SetPosition(3000);
    EXPECT_EQ(rec.positions.back(), LSoundPlayer::ToTenThousandths(3000, 8000));
    ASSERT_TRUE(StepRaw(1));
    std::vector<int16_t> want;
    for (int i = 0; i < 4; ++i) {
        auto part = Expected(3000, 200, 1, 8000);
        want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_EQ(devices->Played(out), want);
}

// The feeder ends by itself at the end; a SetPosition or Scrub that comes before the window
// thread handled that end must not leave the player open without a feeder.
TEST_F(SoundPlayerTest, SeekAfterTheFeederEndedPlaysOn) {
    for (bool scrub : {false, true}) {
        devices->ClearPlayed(out);
        Start(8000, 1, 800);
        int done = 0;
        for (int i = 0; i < 10000 && (done < 1 || player->Feeding()); ++i) {
            done += devices->StepOutput(out, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(player->Feeding()) << "the feeder ends after the last block";
        if (scrub)
            player->Scrub();
        else
            player->SetPosition(0);
        platform::PumpWindowThread(20);
        ASSERT_FALSE(Closed()) << scrub;
        EXPECT_TRUE(player->Feeding()) << scrub;
        if (scrub) { // once round the loop, then on (nothing is left to follow it)
            ASSERT_TRUE(StepRaw(1));
            player->Resume();
        }
        PlayOut();
        EXPECT_TRUE(Closed());
        EXPECT_GE(devices->PlayedFrames(out), 1600) << scrub;
    }
}

// The feeder is one thread for the player's life: every play, stopped or played out, is fed
// by the same thread, which waits between plays, and the process's thread count stays flat.
TEST_F(SoundPlayerTest, OneFeederThreadFeedsEveryPlay) {
    auto feeders = [] {
        std::vector<std::string> tids;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(dir)) {
                std::string name;
                std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"),
                             name);
                if (name == "kv-feeder") tids.push_back(e->d_name);
            }
            closedir(dir);
        }
        return tids;
    };
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    Start(8000, 1, 800);
    ASSERT_TRUE(platform::PumpUntil([&] { return feeders().size() == 1; }));
    const std::vector<std::string> first = feeders();
    const auto before = threads();
    for (int i = 0; i < 100; ++i) {
        Start(8000, 1, 800);
        if (i % 2)
            player->Stop();
        else
            ASSERT_EQ(PlayOut(), 1) << i;
        ASSERT_TRUE(Closed()) << i;
    }
    EXPECT_FALSE(player->Feeding());
    EXPECT_EQ(feeders(), first) << "the feeder of the first play waits for the next";
    EXPECT_LE(threads(), before);
}

TEST_F(SoundPlayerTest, AnUnpluggedDeviceStopsThePlayer) {
    Start(8000, 1, 80000);
    ASSERT_TRUE(StepBlocks(1));
    devices->Unplug(false, out);
    EXPECT_TRUE(platform::PumpUntil([&] { return Closed(); }));
    EXPECT_NE(rec.events.find('X'), std::string::npos);
}

TEST_F(SoundPlayerTest, MeteringOnAndOff) {
    for (bool on : {true, false}) {
        rec = Recorder();
        player->metering = on;
        auto* s = new TestSource(8000, 2, 2400);
        s->value = 92682; // the mean square of a 0 dB sine
        src = LSoundSource(s);
        ASSERT_TRUE(player->Play(src));
        PlayOut();
        const size_t levels = std::count(rec.events.begin(), rec.events.end(), 'L');
        if (!on) {
            EXPECT_EQ(levels, 0u);
            continue;
        }
        // Three blocks: the first two report, the last one's end stops the player, which
        // reports empty levels.
        ASSERT_EQ(levels, 3u) << rec.events;
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(rec.levels[i].count, 2);
            EXPECT_EQ(rec.levels[i].values[0], 0);
            EXPECT_EQ(rec.levels[i].values[1], 0);
        }
        EXPECT_EQ(rec.levels[2].count, 0);
        EXPECT_EQ(rec.events.back(), 'L');
    }
}

// A headless owner shows no meter: the player tells it only the start and the end, and plays
// every frame all the same, the feeder refilling the ring in batches.
TEST_F(SoundPlayerTest, WithoutProgressNewsOnlyTheStartAndTheEndAreTold) {
    player->progressNews = false;
    player->metering = true;
    const int64_t length = 800 * 150; // 150 blocks, the ring refilled more than once
    Start(8000, 1, length);
    std::vector<int16_t> heard;
    while (!Closed()) {
        devices->StepOutput(out, 1);
        platform::PumpWindowThread(1);
        ASSERT_LT(devices->PlayedFrames(out), length + 8000) << "no end";
    }
    EXPECT_EQ(rec.events, "SpXpL"); // Play; then Stop's stopped, position 0, empty levels
    const std::vector<int16_t> frames = devices->Played(out);
    ASSERT_GE(frames.size(), size_t(length));
    EXPECT_EQ(std::vector<int16_t>(frames.begin(), frames.begin() + length),
              Expected(0, length, 1, length));
}

// At the source's end the feeder takes the blocks that came back in one pass a wake: a look at
// a file's length there reads its header and size again, and a look for each slot of the ring
// cost every play about seventy. A source shorter than the three blocks a start waits for
// starts the device all the same.
TEST_F(SoundPlayerTest, TheSourcesEndCostsTheFeederAFewLooksAtItsLength) {
    LSoundPlayer::SetFeederTimingForTest(20, 1 << 30);
    player->progressNews = false; // as the headless station plays
    for (const int blocks : {1, 2, 25}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        const int64_t length = 800 * blocks;
        devices->ClearPlayed(out);
        TestSource* s = Start(8000, 1, length);
        ASSERT_TRUE(platform::PumpUntil(
            [&] {
                devices->StepOutput(out, 1);
                return devices->PlayedFrames(out) >= length;
            },
            5000));
        ASSERT_TRUE(platform::PumpUntil([&] { return Closed(); }, 5000));
        EXPECT_LE(s->endLooks.load(), 6);
        const std::vector<int16_t> frames = devices->Played(out);
        ASSERT_GE(frames.size(), size_t(length));
        EXPECT_EQ(std::vector<int16_t>(frames.begin(), frames.begin() + length),
                  Expected(0, length, 1, length));
    }
}

// A feeder sleeping between refills (no progress news) still hears the window thread at once.
TEST_F(SoundPlayerTest, AFeederBetweenRefillsHearsStopAndSetPositionAtOnce) {
    LSoundPlayer::SetFeederTimingForTest(90, 1 << 30); // refills about 2 s apart
    player->progressNews = false;
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "Stop" : "SetPosition");
        Start(8000, 1, 800 * 1000);
        // The ring is full and the device runs: the feeder sleeps until its next refill.
        ASSERT_TRUE(
            platform::PumpUntil([&] { return player->StateFlags() == LSoundPlayer::stateOpen; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto t0 = std::chrono::steady_clock::now();
        if (stop) {
            player->Stop();
        } else {
            player->SetPosition(400000);
            // The new place's first block reaches the device without waiting for the refill.
            ASSERT_TRUE(platform::PumpUntil([&] { return devices->StepOutput(out, 1) > 0; }));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
        player->Stop();
    }
}

TEST(SoundPlayerDevices, NamesOfOutputs) {
    platform::EnsureCoreApplication();
    auto& devices = audio::VirtualDevices::Install();
    devices.AddOutput("First output");
    devices.AddOutput(std::string(40, 'n'));
    char text[32];
    int8_t d = 1;
    GetWaveOutDeviceName(&d, text);
    EXPECT_EQ(std::string(text), std::string(31, 'n'));
    d = 0;
    GetWaveOutDeviceName(&d, text);
    EXPECT_STREQ(text, "First output");
    d = 9;
    GetWaveOutDeviceName(&d, text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(WaveOutDeviceCount(), 2);
    audio::VirtualDevices::Uninstall();
}

} // namespace
