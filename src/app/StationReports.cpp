/*
 * Answers the command-line queries about a station folder on standard output, reading the
 * settings, schedule files and journal without starting an engine. TheSettings() must already be
 * initialised, as RunProgram does before it calls in here. The schedule reports load a fresh
 * AudioCollection and print its listing; the check then passes each file through ScheduleWarnings,
 * which looks first at the raw keys and then at the parsed items. The journal reports work on the
 * tail of the journal file, and the device report compares the default channels with the devices
 * found.
 */
#include "app/StationReports.h"

#include "config/ProfileValues.h"
#include "config/Settings.h"
#include "engine/AudioCollection.h"
#include "engine/Journal.h"
#include "engine/ScheduleFile.h"
#include "engine/ScheduleListing.h"
#include "platform/audio/Audio.h"
#include "platform/clock/Clock.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>

namespace {

// Folds ASCII letters alone, so the result does not depend on the locale and the bytes of UTF-8
// text pass through unchanged.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return is dropped at the end as well, so lines of a file with CRLF endings
    // compare like the others.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// Keys a person wrote that the station never reads: a typing mistake, most likely.
void UnknownKeys(const std::string& path, const std::string& prefix, std::string& out) {
    // Both sets are in lower case because the key goes through Lower before the lookup. A key
    // added to the schedule format has to be added here too, or the check reports it as unknown.
    static const std::set<std::string> fileKeys = {
        "defaultformat", "samplerate", "stereo", "autotrim", "automatedrecord", "automatedplay"};
    static const std::set<std::string> itemKeys = {"type", "chan",     "date",   "time",
                                                   "days", "commence", "expire", "duration"};
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == ';') continue;
        if (text[0] == '[') {
            const size_t end = text.find(']');
            // "[Sch3]" gives "sch3"; without a closing bracket the rest of the line is taken as
            // the name.
            section = Lower(text.substr(1, end == std::string::npos ? std::string::npos : end - 1));
            continue;
        }
        const size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Lower(Trimmed(text.substr(0, eq)));
        const bool item = section.rfind("sch", 0) == 0;
        // Keys in [file] are held against fileKeys and keys in sections starting with "sch"
        // against itemKeys; other sections are passed over without a warning.
        if (section == "file" ? fileKeys.count(key) == 0 : item && itemKeys.count(key) == 0)
            out += prefix + "unknown key \"" + key + "\" in [" + section + "]\n";
    }
}

} // namespace

std::string ScheduleWarnings(const std::string& path, const std::string& name, int playDevices,
                             int recordDevices, int defaultPlay, int defaultRecord) {
    std::string out;
    UnknownKeys(path, name + ": ", out);
    // Taken once, so that every item of the file is judged against the same moment.
    const LDateTime now = platform::LocalNow();
    for (int n = 0; n < kMaxScheduleItems; ++n) {
        const ScheduleItem item = ReadScheduleItem(path, n);
        // An end item stops the scan, whereas a retired one is just skipped: live items may follow
        // it.
        if (item.type == kItemEnd) break;
        const std::string at = name + " [" + ItemSection(n) + "]: ";
        if (item.type == kItemRetired) continue;
        // The range test relies on the item types being numbered without gaps from kPlayOnce to
        // kScheduledDelete. The checks below depend on the type, so an unknown one gets this
        // single warning.
        if (item.type < kPlayOnce || item.type > kScheduledDelete) {
            out += at + "unknown type " + std::to_string(item.type) + "; the item never fires\n";
            continue;
        }
        if (UsesDate(item.type)) {
            // Tested before the comparison with now, so that an item without a usable date is not
            // also reported as being in the past.
            if (item.date == kNever)
                out += at + "the date reads as never; the item never fires\n";
            else if (item.date < now)
                out += at + "the date " + FormatShownDate(item.date) + " is in the past\n";
        } else {
            if (item.expire < now) out += at + "expired on " + FormatShownDate(item.expire) + "\n";
            // Times are seconds of the day, so 86399 (23:59:59) is the last one accepted. This
            // check and its neighbours are independent: one item can collect several warnings.
            if (item.time >= 86400)
                out += at + "the time " + FormatTimeOfDay(item.time) +
                       " is past 24:00:00; the item never fires\n";
            // Masked first, so bits outside the weekdays do not count as a day being set.
            if ((item.days & kEveryDay) == 0)
                out += at + "no weekday is set; the item never fires\n";
        }
        if (UsesDuration(item.type)) {
            // Durations count ten-thousandths of a second: one hour is 36000000 and the 24-hour
            // limit 864000000. Exactly 24 hours passes without a warning.
            if (item.duration <= 0)
                out += at + "the duration is 0; nothing is recorded\n";
            else if (int64_t(item.duration) > int64_t(24) * 3600 * 10000)
                out += at + "the duration " + FormatDuration(item.duration) + " is over 24 hours\n";
        }
        // An item's own channel counts when it is 0 to 3; any other value selects the default for
        // its direction. With chan -1, a default play channel of 1 and one play device, channel 1
        // is not below the count of 1, so the warning says it has no play device.
        if (UsesChannel(item.type)) {
            const bool play = item.type == kPlayOnce || item.type == kPlayRegular;
            const int channel =
                item.chan >= 0 && item.chan <= 3 ? item.chan : (play ? defaultPlay : defaultRecord);
            const int devices = play ? playDevices : recordDevices;
            // Just a default can fail this test, since an item's own channel was used above only
            // when it lay in range.
            if (channel < 0 || channel > 3)
                out += at + "the default " + (play ? "play" : "record") + " channel " +
                       std::to_string(channel) + " is not a channel (0...3)\n";
            else if (channel >= devices)
                out += at + "channel " + std::to_string(channel) + " has no " +
                       (play ? "play" : "record") + " device (" + std::to_string(devices) +
                       " found)\n";
        }
    }
    return out;
}

int PrintJournal(int lines) {
    const std::string path = JournalPathBeside(TheSettings().settingsFile.path());
    for (const std::string& line : ReadJournalTail(path, size_t(lines < 0 ? 0 : lines)))
        std::printf("%s\n", line.c_str());
    // Output is buffered, so a full disk or a closed reader may first show at the flush; the exit
    // status passes that on.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int PrintMissed() {
    const std::string path = JournalPathBeside(TheSettings().settingsFile.path());
    // The missed events of the last start follow its "station-started" line.
    const std::vector<std::string> lines = ReadJournalTail(path, 200000);
    // Stays at the end when no start line is found, which leaves the second loop nothing to print.
    // With start lines at 2 and 6 the backward search stops at 6, so items missed before the
    // earlier start are left out.
    size_t start = lines.size();
    for (size_t i = lines.size(); i-- > 0;) {
        const auto parsed = ParseJournalLine(lines[i]);
        if (parsed && parsed->event.kind == "station-started") {
            start = i;
            break;
        }
    }
    int count = 0;
    for (size_t i = start; i < lines.size(); ++i) {
        const auto parsed = ParseJournalLine(lines[i]);
        if (parsed && parsed->event.kind == "missed") {
            std::printf("%s\n", lines[i].c_str());
            ++count;
        }
    }
    if (count == 0) std::printf("no missed items since the last start\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int ListDevices() {
    const std::string& ini = TheSettings().settingsFile.path();
    const int defaultPlay = ReadProfileInt(ini, "settings", "playdevice", 0);
    const int defaultRecord = ReadProfileInt(ini, "settings", "recorddevice", 0);
    struct Kind {
        const char* title;
        int count;
        std::string (*name)(int);
        int defaultChannel;
    };
    const Kind kinds[] = {
        {"Play devices (out)", platform::audio::WaveOutCount(), platform::audio::WaveOutName,
         defaultPlay},
        {"Record devices (in)", platform::audio::WaveInCount(), platform::audio::WaveInName,
         defaultRecord},
    };
    for (const Kind& kind : kinds) {
        std::printf("%s:\n", kind.title);
        if (kind.count == 0) std::printf("  none\n");
        for (int d = 0; d < kind.count; ++d) {
            std::string marks;
            // A channel number is the device's index, so devices from 4 upwards are listed without
            // a channel.
            if (d <= 3) marks += "  channel " + std::to_string(d);
            if (d == kind.defaultChannel) marks += " (default)";
            std::printf("  %3d  %-32s%s\n", d, kind.name(d).c_str(), marks.c_str());
        }
        // Checked after the list because such a default may have had no row to be marked on:
        // default 2 with two devices matches neither 0 nor 1.
        if (kind.defaultChannel < 0 || kind.defaultChannel > 3)
            std::printf("  the default channel %d is not a channel (0...3)\n", kind.defaultChannel);
        else if (kind.defaultChannel >= kind.count)
            std::printf("  the default channel %d has no device\n", kind.defaultChannel);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

namespace {

// The listing of every file's schedule on stdout, block by block: the whole listing of a large
// station would be held twice over.
void PrintListing(AudioCollection& collection) {
    std::fputs(ScheduleListingHeading().c_str(), stdout);
    ForEachScheduleListingBlock(collection, [](const std::string& block) {
        std::fwrite(block.data(), 1, block.size(), stdout);
    });
}

} // namespace

int PrintSchedules() {
    Settings& settings = TheSettings();
    AudioCollection collection(settings.schedulesFolder, settings.recordingsFolder);
    DueItemTable table;
    collection.RefreshFiles(table, "", 0);
    PrintListing(collection);
    // The flush covers just what was still buffered; ferror also catches a write that failed
    // earlier in a long listing.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int CheckSchedules() {
    Settings& settings = TheSettings();
    AudioCollection collection(settings.schedulesFolder, settings.recordingsFolder);
    DueItemTable table;
    collection.RefreshFiles(table, "", 0);
    PrintListing(collection);

    const std::string& ini = settings.settingsFile.path();
    const int defaultPlay = ReadProfileInt(ini, "settings", "playdevice", 0);
    const int defaultRecord = ReadProfileInt(ini, "settings", "recorddevice", 0);
    // Counted once for all files, as the device scan can be slow on some hosts.
    const int outs = platform::audio::WaveOutCount();
    const int ins = platform::audio::WaveInCount();
    // Gathered in full before printing, because the heading depends on whether there is any
    // warning at all.
    std::string warnings;
    for (const std::string& name : collection.files())
        warnings += ScheduleWarnings(collection.ScheduleFile(name), name, outs, ins, defaultPlay,
                                     defaultRecord);
    if (warnings.empty()) {
        std::printf("\nno warnings\n");
    } else {
        std::printf("\nWarnings:\n%s", warnings.c_str());
    }
    std::fflush(stdout);
    return warnings.empty() ? 0 : 1;
}
