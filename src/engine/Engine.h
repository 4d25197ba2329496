// The station's engine: the collection, the due-item table, the four play and four record
// channels and the timers that drive them. It runs with or without a window; views observe
// it and drive it through the same operations. Create, drive and destroy it on the window
// thread.
#pragma once

#include "config/DateTimeText.h"
#include "engine/AudioCollection.h"
#include "engine/Channels.h"
#include "engine/LastActedSecond.h"
#include "engine/Scheduler.h"
#include "platform/files/FileStamp.h"
#include "platform/files/FolderWatch.h"

#include <memory>
#include <string>
#include <vector>

class Settings;
namespace platform {
class NotifyWindow;
}

// What the engine tells its views. Every call has an empty default; there may be no view.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    // "[rec] ..." and "[play] ...", or empty texts when no channel of the kind works.
    virtual void StatusChanged(const std::string& record, const std::string& play) {
        (void)record;
        (void)play;
    }
    virtual void MetersCleared() {}
    virtual void RecordLevels(const LDBMC& levels) { (void)levels; }
    virtual void PlayLevels(const LDBMC& levels) { (void)levels; }
    virtual void ClockChanged(const std::string& text) { (void)text; }
    virtual void BannerChanged(const std::string& text) { (void)text; }
    // The files list or the schedule rows were rebuilt.
    virtual void FilesChanged() {}
    // A channel started or stopped: buttons that depend on the channels need a refresh.
    virtual void ChannelsChanged() {}
    // Whether it shows the play meter: only then do the players wake the window thread with
    // every block's levels while they play.
    virtual bool ShowsPlayLevels() const { return true; }
};

class Engine : public LSoundPlayerNotify,
               public LSoundRecorderNotify,
               public SchedulerActions,
               public FileChannels {
public:
    static constexpr int kBannerTimer = 1;
    static constexpr int kSchedulerTimer = 2;
    static constexpr int kTimedStartTimer = 3;
    // Plays due in the next second start ahead of it, their first frames placed at the second
    // itself: as long ahead as the slowest of their devices asks (WaveOut::StartLeadMs),
    // within kTimedLeadMs ... kTimedMostLeadMs. One that cannot be started at least
    // kTimedLeastMs ahead is left to the step of its second.
    static constexpr int kTimedLeadMs = 60;
    static constexpr int kTimedMostLeadMs = 400;
    static constexpr int kTimedLeastMs = 20;

    explicit Engine(const Settings& settings);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Binds the channels to their devices, reads the default channels, arms the banner timer
    // and rebuilds the collection, which starts the scheduler.
    void SetUp();
    // Stops every channel (recordings are finished with exact headers) and the timers.
    void CleanUp();
    void AddObserver(EngineObserver* observer);
    void RemoveObserver(EngineObserver* observer);

    // Channel operations. A channel number outside 0...3 means the default channel of the
    // kind; a default outside 0...3 means none.
    void StartPlay(const std::string& name, int channel) override;
    void StartRecord(const std::string& name, int channel, LDuration duration) override;
    void StopFileChannels(const std::string& name) override;
    void FinishPendingRecording();
    // At set-up: recordings cut off by a crash get whole headers, and temporary recordings left
    // waiting by an earlier run that are newer than their wave file take its place.
    void FinishRecordingsOfAnEarlierRun();
    void UpdateStatus();
    void ReadDefaultChannels();

    // Scheduler side.
    void DeleteAudioFile(const std::string& name) override;
    void RefreshFiles() override { RefreshFiles("", 0); }
    void RefreshFiles(std::string_view select, int selectItem);
    // Reads the schedules folder afresh, keeping the files list's selection, and tells the
    // journal why and what it found (a changed schedule file, a reload signal).
    void ReloadSchedules(const std::string& why);
    void ShowSecond(LDateTime second) override;
    void ActingOn(LDateTime second) override;
    bool StepInterrupted() override;
    int PlayChannelFor(int channel) override;
    int RecordChannelFor(int channel) override;
    std::string RecordingOn(int c) override;
    void StartReplaced(const DueItem& item, const DueItem& by) override;
    void SecondsPassedOver(LDateTime after, LDateTime upTo, bool clockStep) override;
    void ClockStepped(int64_t bySeconds, LDateTime now) override;
    // One step of the scheduler, as its timer runs it; re-arms the timer. True when a second
    // was processed.
    bool SchedulerTick();
    // Opens ahead, for the plays due at `second`, the devices of their channels (see
    // LSoundPlayer::ReadyDevice) and their files, which the starts then take; the step of the
    // second before calls it. Channels with no play then give back what an earlier call kept.
    // False when no play falls due then.
    bool ReadyPlayDevices(LDateTime second);
    // How long before the next second TimedStartTick comes (ms), as ReadyPlayDevices chose.
    int TimedLeadMs() const { return timedLeadMs_; }
    // TimedLeadMs() before the next second: starts the plays due then that nothing else of the
    // second touches, on idle channels, at the second itself (LSoundPlayer::PlayAt). The step
    // of the second takes them as its own starts, as if it had started them then; whatever
    // comes between (a start or stop on the channel, a rebuild that drops the item, the clock
    // set) calls them off first.
    void TimedStartTick();
    void BannerTick();

    // A command of the automation line, on the window thread.
    void OnAutomationCommand(int code, const std::string& lineName);
    // The collection's own spelling of a name given in any letter case; empty when the
    // collection has no such file.
    std::string CollectionName(const std::string& name) const;

    // Notifications from the channels.
    void PlayStopped(int32_t id) override;
    void PlayLevels(const LDBMC* levels, int32_t id) override;
    void RecordStarted(int32_t id) override;
    void RecordLength(int64_t elapsed, int32_t id) override;
    void RecordStopped(int32_t id) override;
    void RecordLevels(const LDBMC* levels, int32_t id) override;

    PlayerChan& player(int i) { return players_[i]; }
    RecorderChan& recorder(int i) { return recorders_[i]; }
    AudioCollection& collection() { return collection_; }
    const DueItemTable& dueItems() const { return *table_; }
    // Files whose temporary recording waits to be moved into place, oldest first.
    const std::vector<std::string>& pendingRecordings() const { return pending_; }
    const SchedulerState& schedulerState() const { return schedule_; }
    const Settings& settings() const { return settings_; }
    int defaultPlayChannel() const { return defaultPlay_; }
    int defaultRecordChannel() const { return defaultRecord_; }
    std::string RecordStatusText() const;
    std::string PlayStatusText() const;
    static const std::vector<std::string>& BannerLines();

private:
    std::vector<int> dueScratch_; // entries of a second, for ReadyPlayDevices
    // A wave file ReadyPlayDevices opened for a play on its channel, and its stamp then.
    struct ReadySource {
        std::string wave;
        platform::FileStamp stamp;
        LSoundSource source;
        int64_t atMs = 0; // boot clock
    };
    ReadySource ready_[kChannelCount];
    // For a play of the wave file on channel c: the source ReadyPlayDevices kept, when it is
    // still of the file the name leads to, or the file opened now.
    LSoundSource PlaySource(int c, const std::string& wave);
    void DropReadiness(int c);
    // A start ahead of its second, not yet taken by the step.
    struct TimedPlay {
        std::string name;
        LDateTime second = 0; // 0: none
        std::string format;   // for the journal
        bool ended = false;   // it played through before the step came to it
    };
    TimedPlay timed_[kChannelCount];
    // What each channel's device asked for when it was last readied, and the lead of the next
    // TimedStartTick.
    int startLeadMs_[kChannelCount] = {kTimedLeadMs, kTimedLeadMs, kTimedLeadMs, kTimedLeadMs};
    int timedLeadMs_ = kTimedLeadMs;
    std::vector<std::pair<int, DueItem>> aloneScratch_;
    bool stepping_ = false;
    LDateTime acting_ = 0; // the second the step acts on
    // Whether StartPlay on channel c is the step taking the start made ahead for it.
    bool TakeTimedStart(int c, const std::string& name);
    void CancelTimedStart(int c);
    // After a rebuild: starts ahead that the step would no longer make are called off.
    void RecheckTimedStarts();
    std::string LoadedText() const;
    // Moves a recording from its side file to its target once frames are in.
    void TakeTargetPlace(RecorderChan& r);
    // Players tell positions and levels as blocks finish only when a view shows them.
    void ProgressNewsToViews();
    template <class F> void ForEachObserver(F&& f) {
        for (EngineObserver* o : observers_)
            f(*o);
    }

    const Settings& settings_;
    AudioCollection collection_;
    std::unique_ptr<DueItemTable> table_;
    PlayerChan players_[kChannelCount];
    RecorderChan recorders_[kChannelCount];
    std::vector<std::string> pending_;
    int bannerIndex_ = 0;
    uint64_t shownEvent_ = 0;     // the journal event the message line showed last
    bool eventShownLast_ = false; // the last banner tick showed an event, not a banner line
    int defaultPlay_ = 0;
    int defaultRecord_ = 0;
    SchedulerState schedule_;
    LastActedSecond lastActed_;
    bool lastActedUnwritten_ = false; // told once until a write succeeds again
    LDateTime shownSecond_ = 0;
    std::unique_ptr<platform::NotifyWindow> window_;
    platform::FolderWatch schedulesWatch_;
    std::vector<EngineObserver*> observers_;
};
