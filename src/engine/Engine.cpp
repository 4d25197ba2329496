#include "engine/Engine.h"

#include "config/LDatFile.h"
#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "engine/AudioFiles.h"
#include "engine/EngineJournal.h"
#include "engine/Journal.h"
#include "engine/MissedItems.h"
#include "engine/ScheduleFile.h"
#include "engine/SerialAutomation.h"
#include "platform/audio/Audio.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"
#include "sound/WaveRepair.h"

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFirstBannerMs = 2000;
constexpr int kBannerMs = 7000;
constexpr int kPollMs = 100;               // the longest wait while the second has not changed
constexpr int kPastBoundaryMs = 1;         // steps come this long after a second begins
constexpr int32_t kMaxSilence = 216000000; // six hours: silences are cut only when absurd
constexpr LDuration kDefaultMaxRec = 144000000;
constexpr int32_t kMinRecordRate = 6000;
constexpr int32_t kMaxRecordRate = 96000;

bool IsChannel(int c) {
    return c >= 0 && c < kChannelCount;
}

constexpr int kScheduleQuietMs = 300;
// Schedule files read by one scan from which the heap is trimmed after it.
constexpr size_t kTrimAfterFilesRead = 64;

// What an operator must hear of even where no journal is read: on stderr as well, once.
void Tell(const char* kind, const std::string& file, int channel, int device, std::string outcome,
          const std::string& lead = "") {
    const std::string plain = lead + outcome;
    TheJournal().Tell({kind, file, channel, device, std::move(outcome)}, plain);
}

void Note(const char* kind, const std::string& file, int channel, int device, std::string outcome) {
    TheJournal().Write(kind, file, channel, device, std::move(outcome));
}

std::string Trimmed(std::string text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string NoChannelText(const char* kind, int defaultChannel) {
    return std::string("no ") + kind + " channel: the default " + kind + " channel " +
           std::to_string(defaultChannel) + " is not 0...3";
}

std::string DeviceText(const char* kind, int device, int count) {
    if (device >= count)
        return std::string("no ") + kind + " device " + std::to_string(device) + " (" +
               std::to_string(count) + " found)";
    return std::string("the ") + kind + " device " + std::to_string(device) + " did not open";
}

// The wait until just after the next second of the station's clock begins. Fixed periods drift
// against the second (a step 980 ms after a rebuild lands late in a second, and every later
// one with it); aiming at the boundary starts an action within a few milliseconds of its
// second.
int MsToNextSecond() {
    const int64_t ms = platform::LocalNowMs();
    const int into = int(((ms % 1000) + 1000) % 1000);
    return 1000 - into + kPastBoundaryMs;
}

// A wave file as the record channels write it: 16-bit PCM, mono or stereo, at a rate they
// record at, with at least one whole frame stored.
bool IsWholeRecording(const std::string& path) {
    const LSoundSource source = LSRCOpenWaveFile(path);
    const auto* pcm = dynamic_cast<const LSRCPCMFile<LSF16>*>(source.get());
    struct stat st = {};
    if (!pcm || pcm->failed() || pcm->channels > 2 || pcm->sampleRate < kMinRecordRate ||
        pcm->sampleRate > kMaxRecordRate || ::stat(path.c_str(), &st) != 0)
        return false;
    const int64_t frameBytes = int64_t(pcm->channels) * 2;
    return source->GetLength() >= 1 && int64_t(st.st_size) - pcm->FirstSampleOffset() >= frameBytes;
}

// What stands in a recording's way, in words for the message.
const char* WhatIsAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "out of reach";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    return "not a regular file";
}

// Why a recording may not go to the path; empty when it may. It goes only where nothing or a
// regular file is: a link there is neither written through nor replaced, since either would put
// the take somewhere the user did not choose.
std::string RecordingPlaceProblem(const std::string& path) {
    if (PathKindOf(path) != PathKind::Other) return {};
    return path + " is " + WhatIsAt(path);
}

// The side file's name is the station's own; whatever already has it is a leftover of a start
// cut off by a crash, or was put there by someone else. It is removed (a link only unlinked,
// never followed) and the side file made afresh, exclusively.
LSoundSink CreateSideFile(const std::string& side, int32_t rate, int channels) {
    switch (PathKindOf(side)) {
    case PathKind::Absent:
        break;
    case PathKind::RegularFile:
        if (LSNKFileIsLockedByWriter(side)) {
            errno = EBUSY;
            return LSoundSink();
        }
        ::unlink(side.c_str());
        break;
    case PathKind::Other:
        Tell("side-file-removed", "", kNoJournalNumber, kNoJournalNumber,
             side + " was " + WhatIsAt(side) + "; removed, not followed");
        ::unlink(side.c_str());
        break;
    }
    return LSNKCreateNewPCMFile(side, rate, channels, 16);
}

// Readiness that no step has taken this long after it was made is given back: the clock went
// back, or it stands still.
constexpr int64_t kReadinessMs = 2500;

} // namespace

Engine::Engine(const Settings& settings)
    : settings_(settings), collection_(settings.schedulesFolder, settings.recordingsFolder),
      table_(std::make_unique<DueItemTable>()), lastActed_(settings.LastSecondPath()),
      window_(std::make_unique<platform::NotifyWindow>()) {}

Engine::~Engine() {
    CleanUp();
}

const std::vector<std::string>& Engine::BannerLines() {
    static const std::vector<std::string> lines = {
        "Kelvora " KELVORA_VERSION " - unattended recording and playback",
        "Schedules play, record and delete files on four channels of each kind",
        "Recordings wait for sound, cut long silences and trim their ends",
        "Automation: framed commands on a serial line start, stop and set the clock",
        "Kelvora keeps its files beside the program: settings.ini, Recordings, Schedules",
    };
    return lines;
}

void Engine::AddObserver(EngineObserver* observer) {
    if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
    ProgressNewsToViews();
}

void Engine::ProgressNewsToViews() {
    // A station without a view (headless) shows no meter or position: its players keep the
    // window thread asleep while they play.
    const bool shown = std::any_of(observers_.begin(), observers_.end(),
                                   [](const EngineObserver* o) { return o->ShowsPlayLevels(); });
    for (auto& p : players_)
        p.progressNews = shown;
}

void Engine::RemoveObserver(EngineObserver* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
    ProgressNewsToViews();
}

void Engine::SetUp() {
    for (int i = 0; i < kChannelCount; ++i) {
        players_[i].device = int8_t(i);
        players_[i].notify = this;
        players_[i].notifyId = i;
        players_[i].metering = true;
        recorders_[i].device = int8_t(i);
        recorders_[i].notify = this;
        recorders_[i].notifyId = i;
    }
    ProgressNewsToViews();
    ReadDefaultChannels();
    // The first step catches up only after what the last run acted on (still at most the
    // minute before now), so a quick restart does not start a take again over itself.
    schedule_ = SchedulerState{};
    schedule_.lastSecond = lastActed_.Read();
    window_->SetTimer(kBannerTimer, kFirstBannerMs, [this] { BannerTick(); });
    RefreshFiles("", 0);
    Note("schedules-loaded", "", kNoJournalNumber, kNoJournalNumber, LoadedText());
    FinishRecordingsOfAnEarlierRun();
    // Schedule files copied in, edited or removed while the station runs count at once, as a
    // refresh of the window would make them.
    if (!schedulesWatch_.Watch(collection_.schedulesFolder(), kScheduleQuietMs,
                               HasScheduleExtension,
                               [this] { ReloadSchedules("a schedule file changed"); }))
        Note("schedules-unwatched", "", kNoJournalNumber, kNoJournalNumber,
             "changes to " + collection_.schedulesFolder() +
                 " are not seen until a reload (SIGHUP) or a refresh");
}

std::string Engine::LoadedText() const {
    std::string text = std::to_string(collection_.files().size()) + " files, " +
                       std::to_string(table_->count()) + " items due now or later";
    const DueItemsLeftOut& out = collection_.itemsLeftOut();
    std::string left;
    auto add = [&left](int n, const char* what) {
        if (n) left += (left.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(out.past, "past");
    add(out.never, "dated never");
    add(out.unknownType, "of an unknown type");
    return left.empty() ? text : text + "; left out: " + left;
}

void Engine::ReloadSchedules(const std::string& why) {
    const int row = collection_.FirstSelectedFile();
    const std::string selected = row >= 0 ? collection_.files()[size_t(row)] : std::string();
    RefreshFiles(selected, -1);
    Note("schedules-reloaded", "", kNoJournalNumber, kNoJournalNumber, why + ": " + LoadedText());
}

void Engine::FinishRecordingsOfAnEarlierRun() {
    // A temporary recording whose move was still waiting when the station last stopped is the
    // newest take of its file; the next temporary recording of that name would overwrite it.
    // Nothing plays or records yet, so it can go into place now.
    for (const std::string& name : collection_.files()) {
        const std::string temp = collection_.TempWaveFile(name);
        const std::string wave = collection_.WaveFile(name);
        // A recording cut off by a crash or a power cut: its header is made whole first.
        for (const std::string& path : {wave, temp})
            LSNKRepairPCMFile(path);
        struct stat t = {};
        struct stat w = {};
        // Links by either name are left as they are.
        if (PathKindOf(temp) != PathKind::RegularFile || PathKindOf(wave) == PathKind::Other ||
            ::lstat(temp.c_str(), &t) != 0 || FileInUse(temp))
            continue;
        const bool waveThere = ::lstat(wave.c_str(), &w) == 0;
        const bool newer =
            !waveThere || t.st_mtim.tv_sec > w.st_mtim.tv_sec ||
            (t.st_mtim.tv_sec == w.st_mtim.tv_sec && t.st_mtim.tv_nsec > w.st_mtim.tv_nsec);
        // Only a take of ours may replace the wave file: anything else under that name (another
        // program's file, an empty or broken take) would put a good recording beyond reach.
        const char* left = !newer                    ? "is older than its wave file"
                           : !IsWholeRecording(temp) ? "is no recording of this station's format"
                                                     : nullptr;
        if (left) {
            Tell("temporary-left", name, kNoJournalNumber, kNoJournalNumber,
                 temp + " " + left + "; it stays where it is");
        } else if (::rename(temp.c_str(), wave.c_str()) != 0) {
            Tell("temporary-left", name, kNoJournalNumber, kNoJournalNumber,
                 temp + " could not replace " + wave + ": " + std::strerror(errno));
        } else {
            Note("temporary-moved", name, kNoJournalNumber, kNoJournalNumber,
                 temp + " replaced the wave file (a recording of an earlier run)");
        }
    }
}

void Engine::CleanUp() {
    schedulesWatch_.Stop();
    window_->KillTimer(kBannerTimer);
    window_->KillTimer(kSchedulerTimer);
    window_->KillTimer(kTimedStartTimer);
    for (int i = 0; i < kChannelCount; ++i) {
        timed_[i] = {};
        DropReadiness(i);
        players_[i].StopBy("the station's stop");
        players_[i].notify = nullptr;
        players_[i].metering = false;
        recorders_[i].StopBy("the station's stop");
        recorders_[i].notify = nullptr;
    }
}

void Engine::ReadDefaultChannels() {
    const std::string& ini = settings_.settingsFile.path();
    defaultPlay_ = ReadProfileInt(ini, "settings", "playdevice", 0);
    defaultRecord_ = ReadProfileInt(ini, "settings", "recorddevice", 0);
}

void Engine::StartPlay(const std::string& name, int channel) {
    const int c = IsChannel(channel) ? channel : defaultPlay_;
    if (!IsChannel(c)) {
        Note("play-refused", name, channel, kNoJournalNumber, NoChannelText("play", defaultPlay_));
        return;
    }
    if (TakeTimedStart(c, name)) return;
    PlayerChan& player = players_[c];
    const std::string wave = collection_.WaveFile(name);
    LSoundSource source = PlaySource(c, wave);
    if (!source || source->failed()) {
        Note("play-failed", name, c, player.device,
             FileExists(wave) ? wave + " is no wave file this station can play"
                              : "no wave file " + wave);
        UpdateStatus();
        return;
    }
    const std::string format = "rate=" + std::to_string(source->sampleRate) +
                               " channels=" + std::to_string(int(source->channels)) +
                               " frames=" + std::to_string(source->GetLength());
    if (!player.name.empty()) player.stopBy = "the next play on its channel (" + name + ")";
    const bool playing = player.Play(source);
    player.stopBy.clear();
    source.reset();
    if (playing) {
        player.name = name;
        Note("play-started", name, c, player.device, format);
    } else {
        Note("play-failed", name, c, player.device,
             DeviceText("play", player.device, platform::audio::WaveOutCount()));
    }
    UpdateStatus();
}

void Engine::StartRecord(const std::string& name, int channel, LDuration duration) {
    if (duration <= 0) {
        Note("record-refused", name, channel, kNoJournalNumber, "the duration is 0");
        return;
    }
    const int c = IsChannel(channel) ? channel : defaultRecord_;
    if (!IsChannel(c)) {
        Note("record-refused", name, channel, kNoJournalNumber,
             NoChannelText("record", defaultRecord_));
        return;
    }
    for (int k = 0; k < kChannelCount; ++k)
        if (SameFileName(recorders_[k].name, name)) { // one channel records a file at a time
            Note("record-refused", name, c, recorders_[c].device,
                 "already recording on channel " + std::to_string(k));
            return;
        }
    RecorderChan& recorder = recorders_[c];
    if (recorder.state != LSoundRecorder::stateClosed)
        recorder.StopBy("the next recording on its channel (" + name + ")");

    const std::string& ini = settings_.settingsFile.path();
    LDatFile scheduleFile(collection_.ScheduleFile(name)); // flushed when this start is done
    const std::string& ksf = scheduleFile.path();
    int32_t rate;
    int channels;
    if (ReadProfileBool(ksf, "file", "defaultformat", true)) {
        rate = ReadProfileInt(ini, "settings", "samplerate", 44100);
        channels = ReadProfileBool(ini, "settings", "stereo", true) ? 2 : 1;
    } else {
        rate = ReadProfileInt(ksf, "file", "samplerate", 44100);
        channels = ReadProfileBool(ksf, "file", "stereo", true) ? 2 : 1;
    }
    if (rate < kMinRecordRate || rate > kMaxRecordRate) rate = 44100;

    const std::string wave = collection_.WaveFile(name);
    std::string inTheWay = RecordingPlaceProblem(wave);
    bool temporary = inTheWay.empty() && FileInUse(wave);
    for (const PlayerChan& p : players_)
        temporary = temporary || SameFileName(p.name, name);
    const std::string target = temporary ? collection_.TempWaveFile(name) : wave;
    if (inTheWay.empty() && temporary) inTheWay = RecordingPlaceProblem(target);
    if (!inTheWay.empty()) {
        Tell("record-refused", name, c, recorder.device, inTheWay, name + " not recorded: ");
        UpdateStatus();
        return;
    }
    const int8_t trim = ReadProfileBool(ksf, "file", "autotrim", true)
                            ? ReadProfileDB(ini, "settings", "autotrim", -21)
                            : int8_t(-127);

    // The recording starts in a side file and takes the target's place only once frames are
    // in, so a start that fails, or a recording that ends before any sound came, leaves the
    // earlier recording as it was. The side file is made afresh and exclusively; the rename
    // replaces whatever name is there and writes through nothing.
    const std::string side = target + ".part";
    const std::string format =
        "16-bit PCM rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
        " duration=" + Trimmed(FormatDuration(duration)) + " trim=" + LevelText(trim);
    // Told at once, while there is still time to make room; the recording starts all the same
    // and ends cleanly should the disk fill.
    const int64_t needed = int64_t(rate) * channels * 2 * (int64_t(duration) / 10000 + 1);
    const int64_t free = FreeBytes(collection_.recordingsFolder());
    if (free >= 0 && free < needed)
        Note("disk-short", name, c, recorder.device,
             std::to_string(free / 1048576) + " MiB free in " + collection_.recordingsFolder() +
                 ", " + std::to_string(needed / 1048576) + " MiB needed for " +
                 Trimmed(FormatDuration(duration)));
    LSoundSink sink = CreateSideFile(side, rate, channels);
    const bool sinkFailed = !sink || sink->failed();
    const int sinkErrno = errno;
    // Set before the device runs, for the first frames to find.
    recorder.target = target;
    recorder.side = side;
    const bool recording = !sinkFailed && recorder.Record(sink, duration, trim, kMaxSilence);
    sink.reset();
    if (sinkFailed)
        Note("record-failed", name, c, recorder.device,
             ::access(collection_.recordingsFolder().c_str(), F_OK) != 0
                 ? "the recordings folder " + collection_.recordingsFolder() + " is missing"
                 : "cannot create " + side + ": " + std::strerror(sinkErrno));
    else if (!recording)
        Note("record-failed", name, c, recorder.device,
             DeviceText("record", recorder.device, platform::audio::WaveInCount()));
    if (recording) {
        recorder.name = name;
        recorder.temporary = temporary;
        recorder.target = target;
        recorder.trimLevel = trim;
        Note("record-started", name, c, recorder.device, "target=" + target + " " + format);
    } else {
        recorder.target.clear();
        recorder.side.clear();
        ::unlink(side.c_str());
    }
    UpdateStatus();
}

void Engine::StopFileChannels(const std::string& name) {
    for (int i = 0; i < kChannelCount; ++i) {
        if (!recorders_[i].name.empty() && SameFileName(recorders_[i].name, name))
            recorders_[i].StopBy("a change to its file");
        if (!players_[i].name.empty() && SameFileName(players_[i].name, name))
            players_[i].StopBy("a change to its file");
    }
}

void Engine::FinishPendingRecording() {
    auto waits = [this](const std::string& name) {
        for (const PlayerChan& p : players_)
            if (SameFileName(p.name, name)) return true; // the wave file may still be playing
        for (const TimedPlay& t : timed_)
            if (t.second && SameFileName(t.name, name)) return true; // or be about to
        const std::string temp = collection_.TempWaveFile(name);
        if (PathKindOf(temp) != PathKind::RegularFile) return false; // none, or not our take
        if (FileInUse(temp)) return true; // still being written; retried at the next change
        // The rename replaces the wave file in one step; a failure leaves the temporary file.
        ::rename(temp.c_str(), collection_.WaveFile(name).c_str());
        return false;
    };
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const std::string& name) { return !waits(name); }),
                   pending_.end());
}

std::string Engine::RecordStatusText() const {
    std::string text;
    for (const RecorderChan& r : recorders_)
        text += r.name;
    return text.empty() ? text : "[rec] " + text;
}

std::string Engine::PlayStatusText() const {
    std::string text;
    for (const PlayerChan& p : players_)
        text += p.name;
    return text.empty() ? text : "[play] " + text;
}

void Engine::UpdateStatus() {
    const std::string record = RecordStatusText();
    const std::string play = PlayStatusText();
    ForEachObserver([&](EngineObserver& o) { o.StatusChanged(record, play); });
    ForEachObserver([](EngineObserver& o) { o.MetersCleared(); });
    FinishPendingRecording();
    ForEachObserver([](EngineObserver& o) { o.ChannelsChanged(); });
}

void Engine::DeleteAudioFile(const std::string& name) {
    collection_.DeleteAudioFile(name, *this);
    Note("file-deleted", name, kNoJournalNumber, kNoJournalNumber,
         FileExists(collection_.ScheduleFile(name)) ? "by its schedule; the schedule file stayed"
                                                    : "by its schedule");
}

void Engine::RefreshFiles(std::string_view select, int selectItem) {
    window_->KillTimer(kSchedulerTimer);
    // A rebuild in the middle of a walk (a delete while the skipped seconds of a clock step
    // are run) keeps what the walk has still to reach.
    table_->KeepFrom(schedule_.measured ? schedule_.lastSecond + 1 : kNever);
    // What the folder's watch noticed until now this read sees: a change the station made
    // itself and read at once (a schedule command) is not read a second time.
    schedulesWatch_.Seen();
    collection_.RefreshFiles(*table_, select, selectItem);
#ifdef __GLIBC__
    // A scan of a large collection leaves its parsing's memory free but resident; give it back.
    // A scan that read a few files (a schedule command's, a changed file's) left little, and
    // the trim would cost more than it gives: the pages it hands back are faulted in again by
    // the next allocations (the play that such a change usually schedules).
    if (collection_.filesRead() >= kTrimAfterFilesRead) malloc_trim(0);
#endif
    window_->SetTimer(kSchedulerTimer, MsToNextSecond(), [this] { SchedulerTick(); });
    RecheckTimedStarts();
    ForEachObserver([](EngineObserver& o) { o.FilesChanged(); });
}

void Engine::ShowSecond(LDateTime second) {
    shownSecond_ = second;
    const std::string text = FormatTimeOfDate(second);
    ForEachObserver([&](EngineObserver& o) { o.ClockChanged(text); });
}

void Engine::ActingOn(LDateTime second) {
    acting_ = second;
    // Before the action: a crash inside it must not start it again at the next start.
    const bool written = lastActed_.Write(second);
    if (!written && !lastActedUnwritten_)
        Note("last-second-unwritten", "", kNoJournalNumber, kNoJournalNumber,
             "cannot write " + lastActed_.path() + ": " + std::strerror(errno) +
                 "; a start within the minute may act on this second again");
    lastActedUnwritten_ = !written;
}

bool Engine::StepInterrupted() {
    return platform::QuitRequested();
}

void Engine::ClockStepped(int64_t bySeconds, LDateTime now) {
    const int64_t size = bySeconds < 0 ? -bySeconds : bySeconds;
    std::string how;
    if (size >= kLongClockStep)
        how = bySeconds < 0 ? "3 h or more back: the minute before now is done again"
                            : "3 h or more ahead: the seconds skipped before the last minute "
                              "are passed over";
    else
        how = bySeconds < 0 ? "back: nothing already done is done again; the schedule goes on "
                              "once the clock passes the last second processed"
                            : "ahead: the items of the skipped seconds run at once, in order";
    Note("clock-step", "", kNoJournalNumber, kNoJournalNumber,
         "the clock moved " + std::string(bySeconds < 0 ? "-" : "+") + std::to_string(size) +
             " s to " + FormatShownDate(now) + ", " + how);
}

void Engine::SecondsPassedOver(LDateTime after, LDateTime upTo, bool clockStep) {
    // Told item by item, as the start-up tells what fell due while no station ran; a clock
    // set years ahead is not walked day by day.
    constexpr LDateTime kReach = 31 * 86400;
    constexpr size_t kLimit = 10000;
    size_t more = 0;
    const auto missed =
        MissedItems(collection_, std::max(after, upTo - kReach), upTo, kLimit, &more);
    const char* why = clockStep ? "; the clock was set ahead past it"
                                : "; the station was held up or suspended past it";
    for (const MissedItem& m : missed)
        Note("missed", m.name, kNoJournalNumber, kNoJournalNumber,
             std::string(ItemTypeWord(m.type)) + " [sch" + std::to_string(m.item) + "] due " +
                 FormatShownDate(m.at) + " " + FormatTimeOfDate(m.at) + why);
    if (more)
        Note("missed", "", kNoJournalNumber, kNoJournalNumber,
             std::to_string(more) + " more missed items not listed");
}

int Engine::PlayChannelFor(int channel) {
    const int c = IsChannel(channel) ? channel : defaultPlay_;
    return IsChannel(c) ? c : -1;
}

int Engine::RecordChannelFor(int channel) {
    const int c = IsChannel(channel) ? channel : defaultRecord_;
    return IsChannel(c) ? c : -1;
}

std::string Engine::RecordingOn(int c) {
    return IsChannel(c) ? recorders_[c].name : std::string();
}

void Engine::StartReplaced(const DueItem& item, const DueItem& by) {
    const bool play = item.type == kPlayOnce || item.type == kPlayRegular;
    const int c = play ? PlayChannelFor(item.channel) : RecordChannelFor(item.channel);
    Note(play ? "play-replaced" : "record-replaced", item.name, c,
         play ? players_[c].device : recorders_[c].device,
         "not started: " + by.name.str() + " takes the channel in the same second");
}

bool Engine::SchedulerTick() {
    window_->KillTimer(kSchedulerTimer);
    // A clock set back before the second of a start made ahead: that second comes later.
    for (int c = 0; c < kChannelCount; ++c)
        if (timed_[c].second && platform::LocalNow() < timed_[c].second - 1) CancelTimedStart(c);
    bool processed;
    {
        // Other programs' writers are looked for once for all the record starts of the step.
        const FileUseScan scan;
        stepping_ = true;
        processed = SchedulerStep(*table_, schedule_, *this);
        stepping_ = false;
    }
    // What the step passed without taking is called off.
    for (int c = 0; c < kChannelCount; ++c)
        if (timed_[c].second && timed_[c].second <= schedule_.lastSecond) CancelTimedStart(c);
    if (!processed) {
        // Seconds passed over after the clock went back still show on the clock.
        const LDateTime now = platform::LocalNow();
        if (now != shownSecond_ && now != schedule_.lastSecond) ShowSecond(now);
    }
    // A device open costs tens of milliseconds on some hosts (a JACK client each): the plays
    // of the next second should not wait for it.
    if (!processed)
        for (int c = 0; c < kChannelCount; ++c)
            if (ready_[c].source && platform::BootTimeMs() - ready_[c].atMs > kReadinessMs)
                DropReadiness(c);
    if (processed && ReadyPlayDevices(schedule_.lastSecond + 1)) {
        const int64_t lead =
            (schedule_.lastSecond + 1) * 1000 - timedLeadMs_ - platform::LocalNowMs();
        window_->SetTimer(kTimedStartTimer, int(std::clamp<int64_t>(lead, 0, 1000)),
                          [this] { TimedStartTick(); });
    }
    // After an unchanged second the wait is bounded, so that a clock set meanwhile is seen.
    const int wait = processed ? MsToNextSecond() : std::min(MsToNextSecond(), kPollMs);
    window_->SetTimer(kSchedulerTimer, wait, [this] { SchedulerTick(); });
    return processed;
}

bool Engine::ReadyPlayDevices(LDateTime second) {
    table_->DueAt(second, dueScratch_);
    bool any = false;
    // Of several plays on one channel in a second, the last is the one that plays.
    int entry[kChannelCount] = {-1, -1, -1, -1};
    for (int i : dueScratch_) {
        const DueItem& item = (*table_)[i];
        if (item.type != kPlayOnce && item.type != kPlayRegular) continue;
        const int c = PlayChannelFor(item.channel);
        if (c >= 0) entry[c] = i;
        any = any || c >= 0;
    }
    int lead = kTimedLeadMs;
    for (int c = 0; c < kChannelCount; ++c) {
        if (entry[c] < 0 || players_[c].StateFlags() != 0) DropReadiness(c);
        if (entry[c] < 0) continue;
        // A channel that plays keeps its device until the next play stops it; its device's
        // last answer stands.
        if (players_[c].StateFlags() == 0) {
            ReadySource r;
            r.wave = collection_.WaveFile((*table_)[entry[c]].name);
            // Before the open: a file replaced meanwhile is not taken.
            r.stamp = platform::FileStampOf(r.wave);
            r.source = LSRCOpenWaveFile(r.wave);
            if (r.source && !r.source->failed()) {
                players_[c].ReadyDevice(r.source->channels, r.source->sampleRate, &startLeadMs_[c]);
                r.atMs = platform::BootTimeMs();
                ready_[c] = std::move(r);
            } else {
                DropReadiness(c);
            }
        }
        lead = std::max(lead, startLeadMs_[c]);
    }
    timedLeadMs_ = std::min(lead, kTimedMostLeadMs);
    return any;
}

LSoundSource Engine::PlaySource(int c, const std::string& wave) {
    ReadySource r = std::move(ready_[c]);
    ready_[c] = {};
    if (r.source && r.stamp.valid() && r.wave == wave && platform::FileStampOf(wave) == r.stamp)
        return std::move(r.source);
    return LSRCOpenWaveFile(wave);
}

void Engine::DropReadiness(int c) {
    ready_[c] = {};
    players_[c].DropReadyDevice();
}

void Engine::TimedStartTick() {
    window_->KillTimer(kTimedStartTimer);
    const LDateTime second = schedule_.lastSecond + 1;
    const int64_t left = second * 1000 - platform::LocalNowMs();
    if (left > timedLeadMs_) { // early: a timer's slack, or a clock that stands still
        window_->SetTimer(kTimedStartTimer, int(std::min<int64_t>(left - timedLeadMs_, 1000)),
                          [this] { TimedStartTick(); });
        return;
    }
    if (left < kTimedLeastMs) return;
    PlaysDueAlone(*table_, second, *this, aloneScratch_);
    for (const auto& [c, item] : aloneScratch_) {
        PlayerChan& player = players_[c];
        if (timed_[c].second || player.StateFlags() != 0 || !player.name.empty()) continue;
        LSoundSource source = PlaySource(c, collection_.WaveFile(item.name));
        if (!source || source->failed()) continue; // the step tells why
        std::string format = "rate=" + std::to_string(source->sampleRate) +
                             " channels=" + std::to_string(int(source->channels)) +
                             " frames=" + std::to_string(source->GetLength());
        if (player.PlayAt(std::move(source), second * 1000))
            timed_[c] = {item.name, second, std::move(format), false};
    }
}

bool Engine::TakeTimedStart(int c, const std::string& name) {
    TimedPlay& t = timed_[c];
    if (!t.second) return false;
    PlayerChan& player = players_[c];
    const bool ours = stepping_ && t.second == acting_ && t.name == name;
    if (ours && t.ended) { // told when it ended
        t = {};
        return true;
    }
    if (ours && player.StateFlags() != 0 && player.TimedStartAt() == t.second * 1000 &&
        player.TimedStartHolds()) {
        player.name = name;
        Note("play-started", name, c, player.device, t.format);
        t = {};
        UpdateStatus();
        return true;
    }
    CancelTimedStart(c); // what comes now is another start
    return false;
}

void Engine::CancelTimedStart(int c) {
    const LDateTime second = timed_[c].second;
    timed_[c] = {};
    PlayerChan& player = players_[c];
    if (second && player.name.empty() && player.TimedStartAt() == second * 1000)
        player.StopBy("a change before its second");
}

void Engine::RecheckTimedStarts() {
    for (int c = 0; c < kChannelCount; ++c) {
        if (!timed_[c].second) continue;
        PlaysDueAlone(*table_, timed_[c].second, *this, aloneScratch_);
        const bool still = std::any_of(aloneScratch_.begin(), aloneScratch_.end(), [&](auto& p) {
            return p.first == c && p.second.name == timed_[c].name;
        });
        if (!still) CancelTimedStart(c);
    }
}

void Engine::BannerTick() {
    window_->KillTimer(kBannerTimer);
    const auto& lines = BannerLines();
    // The latest event of the journal takes a turn between banner lines, once for each new one.
    const Journal::Latest latest = TheJournal().LatestEvent();
    if (latest.number != shownEvent_ && !eventShownLast_) {
        shownEvent_ = latest.number;
        eventShownLast_ = true;
        ForEachObserver([&](EngineObserver& o) { o.BannerChanged(latest.text); });
        window_->SetTimer(kBannerTimer, kBannerMs, [this] { BannerTick(); });
        return;
    }
    eventShownLast_ = false;
    if (bannerIndex_ < int(lines.size())) {
        const std::string& line = lines[size_t(bannerIndex_++)];
        ForEachObserver([&](EngineObserver& o) { o.BannerChanged(line); });
    } else {
        bannerIndex_ = 0;
        FinishPendingRecording();
    }
    window_->SetTimer(kBannerTimer, kBannerMs, [this] { BannerTick(); });
}

std::string Engine::CollectionName(const std::string& name) const {
    if (FileExists(collection_.ScheduleFile(name))) return name;
    // Names match ignoring letter case, as the station always has; the folders here do not.
    const int row = collection_.FindFileIgnoringCase(name);
    return row < 0 ? std::string() : collection_.files()[size_t(row)];
}

void Engine::OnAutomationCommand(int code, const std::string& lineName) {
    const char* command = code == kPlayStart     ? "play start"
                          : code == kRecordStart ? "record start"
                          : code == kPlayStop    ? "play stop"
                          : code == kRecordStop  ? "record stop"
                                                 : "unknown command";
    auto refuse = [&](const std::string& file, const std::string& why) {
        Note("automation-refused", file, kNoJournalNumber, kNoJournalNumber,
             std::string(command) + ": " + why);
    };
    if (!IsPlainAutomationName(lineName)) {
        refuse(lineName, "not a plain file name");
        return;
    }
    const std::string name = CollectionName(lineName);
    if (name.empty()) {
        refuse(lineName, "no such file in the collection");
        return;
    }
    const std::string ksf = collection_.ScheduleFile(name);
    auto accept = [&] {
        Note("automation", name, kNoJournalNumber, kNoJournalNumber,
             std::string(command) + " accepted");
    };
    bool any = false;
    switch (code) {
    case kPlayStart:
        for (const PlayerChan& p : players_)
            if (SameFileName(p.name, name)) return refuse(name, "the file is already playing");
        if (ReadProfileInt(ksf, "file", "automatedplay", 0) != 1)
            return refuse(name, "the file does not allow automated play");
        accept();
        StartPlay(name, -1);
        break;
    case kRecordStart:
        for (const RecorderChan& r : recorders_)
            if (SameFileName(r.name, name)) return refuse(name, "the file is already recording");
        if (ReadProfileInt(ksf, "file", "automatedrecord", 0) != 1)
            return refuse(name, "the file does not allow automated recording");
        accept();
        StartRecord(
            name, -1,
            ReadProfileDuration(settings_.settingsFile.path(), "auto", "maxrec", kDefaultMaxRec));
        break;
    case kPlayStop:
        for (PlayerChan& p : players_)
            if (!p.name.empty() && SameFileName(p.name, name)) {
                if (!any) accept();
                any = true;
                p.StopBy("automation");
            }
        if (!any) refuse(name, "the file is not playing");
        break;
    case kRecordStop:
        for (RecorderChan& r : recorders_)
            if (!r.name.empty() && SameFileName(r.name, name)) {
                if (!any) accept();
                any = true;
                r.StopBy("automation");
            }
        if (!any) refuse(name, "the file is not recording");
        break;
    default:
        refuse(name, "unknown command");
        break;
    }
}

void Engine::PlayStopped(int32_t id) {
    if (!IsChannel(id)) return;
    TimedPlay& t = timed_[id];
    if (t.second && players_[id].name.empty() && !t.ended &&
        players_[id].LastEnd() != LSoundPlayer::EndReason::Stopped) {
        // Played through (or its device went) before the step of its second came to it: the
        // step takes it as started and ended.
        t.ended = true;
        Note("play-started", t.name, id, players_[id].device, t.format);
        Note("play-ended", t.name, id, players_[id].device, PlayEndText(players_[id]));
    }
    if (!players_[id].name.empty())
        Note("play-ended", players_[id].name, id, players_[id].device, PlayEndText(players_[id]));
    players_[id].name.clear();
    UpdateStatus();
}

void Engine::PlayLevels(const LDBMC* levels, int32_t id) {
    if (id != defaultPlay_ || !levels) return;
    ForEachObserver([&](EngineObserver& o) { o.PlayLevels(*levels); });
}

void Engine::TakeTargetPlace(RecorderChan& r) {
    if (r.side.empty() || !r.sink || r.sink->length <= 0) return;
    // A failure keeps the recording where it is: its frames are never thrown away.
    if (::rename(r.side.c_str(), r.target.c_str()) == 0) r.side.clear();
}

void Engine::RecordStarted(int32_t id) {
    if (IsChannel(id)) TakeTargetPlace(recorders_[id]);
}

void Engine::RecordLength(int64_t elapsed, int32_t id) {
    if (elapsed > 0 && IsChannel(id)) TakeTargetPlace(recorders_[id]);
}

void Engine::RecordStopped(int32_t id) {
    if (!IsChannel(id)) return;
    RecorderChan& r = recorders_[id];
    if (!r.name.empty()) {
        Note("record-ended", r.name, id, r.device,
             RecordEndText(r, collection_.recordingsFolder()));
        const std::string silent = SilentRecordingText(r);
        if (!silent.empty()) Note("silent", r.name, id, r.device, silent);
    }
    bool taken = r.side.empty();
    if (!taken && r.lastFrames > 0) {
        // Frames came after all (the last block went in at the stop): they take their place.
        taken = ::rename(r.side.c_str(), r.target.c_str()) == 0;
        if (!taken)
            Note("record-left", r.name, id, r.device,
                 r.side + " could not replace " + r.target + ": " + std::strerror(errno));
    } else if (!taken) {
        ::unlink(r.side.c_str());
        if (!r.name.empty())
            Note("take-kept", r.name, id, r.device,
                 FileExists(r.target)
                     ? "no frames were recorded; " + r.target + " keeps its earlier take"
                     : "no frames were recorded; nothing was written");
    }
    if (r.temporary && taken) {
        const bool known = std::any_of(pending_.begin(), pending_.end(), [&](const std::string& p) {
            return SameFileName(p, r.name);
        });
        if (!known) pending_.push_back(r.name);
    }
    r.temporary = false;
    r.side.clear();
    r.target.clear();
    r.name.clear();
    UpdateStatus();
}

void Engine::RecordLevels(const LDBMC* levels, int32_t id) {
    if (id != defaultRecord_ || !levels) return;
    ForEachObserver([&](EngineObserver& o) { o.RecordLevels(*levels); });
}
