#include "engine/Scheduler.h"

#include "config/ProfileValues.h"
#include "engine/AudioFiles.h"
#include "engine/ScheduleFile.h"
#include "platform/clock/Clock.h"
#include "platform/profile/Profile.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>
#include <set>

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
int64_t FloorMod(int64_t a, int64_t b) {
    return a - FloorDiv(a, b) * b;
}

} // namespace

struct ItemName::Rep {
    std::atomic<uint32_t> refs;
    std::string text;
};

ItemName::ItemName(std::string_view name) : rep_(new Rep{{1}, std::string(name)}) {}

ItemName::ItemName(const ItemName& other) noexcept : rep_(other.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

ItemName::~ItemName() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
}

const std::string& ItemName::str() const {
    static const std::string none;
    return rep_ ? rep_->text : none;
}

DueItem DueItemTable::operator[](int i) const {
    DueItem item;
    if (i < 0 || i >= count()) return item;
    const Entry& e = entries_[size_t(i)];
    item.type = e.type;
    item.channel = e.channel;
    item.days = e.days;
    item.timeOfDay = e.timeOfDay;
    item.duration = e.duration;
    (IsRegularType(e.type) ? item.commence : item.at) = e.from;
    item.expire = e.expire;
    item.name = names_[e.name];
    return item;
}

void DueItemTable::Clear() {
    entries_.clear();
    names_.clear();
    once_.clear();
    regular_.clear();
    indexed_ = true;
    mark_ = 0;
}

DueItemTable DueItemTable::TakeEntries() {
    DueItemTable taken;
    taken.entries_.swap(entries_);
    taken.names_.swap(names_);
    taken.once_.swap(once_);
    taken.regular_.swap(regular_);
    taken.indexed_ = indexed_;
    Clear();
    return taken;
}

void DueItemTable::Append(const DueItem& item) {
    const int32_t i = int32_t(entries_.size());
    const bool regular = IsRegularType(item.type);
    if (regular)
        regular_.push_back(i);
    else
        once_.push_back(i);
    // The entries of a file come together: its name is the last one held, mostly.
    if (names_.empty() || !(names_.back() == item.name)) names_.push_back(item.name);
    entries_.push_back(Entry{regular ? item.commence : item.at, item.expire, item.timeOfDay,
                             item.duration, uint32_t(names_.size() - 1), item.type, item.channel,
                             item.days});
    indexed_ = false;
    mark_ = 0;
}

uint64_t DueItemTable::Mark() {
    static std::atomic<uint64_t> marks{0};
    mark_ = marks.fetch_add(1, std::memory_order_relaxed) + 1;
    return mark_;
}

LDateTime LoadedSince(const DueItemTable& table, LDateTime now) {
    return std::max(std::min(now - 60, table.keepFrom()), now - 60 - kLongClockStep);
}

bool IsPastAt(const DueItem& item, LDateTime since) {
    return IsRegularType(item.type) ? item.expire < since : item.at < since;
}

void DueItemTable::Index() const {
    if (indexed_) return;
    std::sort(once_.begin(), once_.end(), [this](int32_t a, int32_t b) {
        const LDateTime ka = entries_[size_t(a)].from, kb = entries_[size_t(b)].from;
        return ka < kb || (ka == kb && a < b);
    });
    std::sort(regular_.begin(), regular_.end(), [this](int32_t a, int32_t b) {
        const LTimeOfDay ka = entries_[size_t(a)].timeOfDay, kb = entries_[size_t(b)].timeOfDay;
        return ka < kb || (ka == kb && a < b);
    });
    indexed_ = true;
}

namespace {

// Orders entry numbers by their key, against a key, both ways round (std::equal_range).
template <class KeyOf> struct Before {
    KeyOf keyOf;
    bool operator()(int32_t e, LDateTime key) const { return keyOf(e) < key; }
    bool operator()(LDateTime key, int32_t e) const { return key < keyOf(e); }
};
template <class KeyOf> Before(KeyOf) -> Before<KeyOf>;

} // namespace

void DueItemTable::DueAt(LDateTime t, std::vector<int>& out) const {
    out.clear();
    Index();
    const auto onceAt =
        std::equal_range(once_.begin(), once_.end(), t,
                         Before{[this](int32_t e) { return LDateTime(entries_[size_t(e)].from); }});
    const LTimeOfDay timeOfDay = LTimeOfDay(FloorMod(t, 86400));
    const unsigned dayBit = 1u << WeekdayOf(t);
    const auto regularAt = std::equal_range(
        regular_.begin(), regular_.end(), LDateTime(timeOfDay),
        Before{[this](int32_t e) { return LDateTime(entries_[size_t(e)].timeOfDay); }});
    // Both runs are in table order; merged, the regular ones that are not due left out.
    auto once = onceAt.first;
    for (auto r = regularAt.first; r != regularAt.second; ++r) {
        const Entry& e = entries_[size_t(*r)];
        if (!(e.days & dayBit) || e.from > t || t > e.expire) continue;
        for (; once != onceAt.second && *once < *r; ++once)
            out.push_back(*once);
        out.push_back(*r);
    }
    for (; once != onceAt.second; ++once)
        out.push_back(*once);
}

namespace {

// The keys of an item section that loading uses.
enum ItemKey {
    kTypeKey,
    kDateKey,
    kTimeKey,
    kDaysKey,
    kCommenceKey,
    kExpireKey,
    kChanKey,
    kDurationKey,
    kItemKeys
};
// The first N bytes of the text as a word (in memory order, the rest zero), each byte's bit 5
// set: bit 5 is all that tells the cases of a letter apart, so a name gives the word of a
// lower-case name of letters exactly when it is that name in some letter case.
template <size_t N> uint64_t Folded(const char* text) {
    static_assert(N <= 8);
    uint64_t w = 0, fold = 0;
    std::memcpy(&w, text, N);
    std::memset(&fold, 0x20, N);
    return w | fold;
}

// Which of the item keys the name is, in any letter case; kItemKeys for none. Every key of
// every item of every file comes through here.
const uint64_t kType = Folded<4>("type"), kDate = Folded<4>("date"), kTime = Folded<4>("time"),
               kDays = Folded<4>("days"), kChan = Folded<4>("chan"), kExpire = Folded<6>("expire"),
               kCommence = Folded<8>("commence"), kDuration = Folded<8>("duration"),
               kSch = Folded<3>("sch");

int ItemKeyOf(std::string_view name) {
    switch (name.size()) {
    case 4: {
        const uint64_t w = Folded<4>(name.data());
        if (w == kType) return kTypeKey;
        if (w == kDate) return kDateKey;
        if (w == kChan) return kChanKey;
        if (w == kTime) return kTimeKey;
        if (w == kDays) return kDaysKey;
        return kItemKeys;
    }
    case 6:
        return Folded<6>(name.data()) == kExpire ? kExpireKey : kItemKeys;
    case 8: {
        const uint64_t w = Folded<8>(name.data());
        if (w == kDuration) return kDurationKey;
        if (w == kCommence) return kCommenceKey;
        return kItemKeys;
    }
    default:
        return kItemKeys;
    }
}

// The item number n of a section named "sch<n>" in any letter case (n decimal without leading
// zeros, as ItemSection writes it, and below kMaxScheduleItems); -1 for any other name.
int ItemNumberOf(std::string_view name) {
    if (name.size() < 4 || name.size() > 6 || Folded<3>(name.data()) != kSch) return -1;
    if (name[3] == '0' && name.size() > 4) return -1;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n < kMaxScheduleItems ? n : -1;
}

// A whole schedule file in one visit of the profile layer (a scan reads thousands of files; a
// read a key cost more than the file's bytes): each item section's values as reads of its keys
// give them, held as views into the parsed copy and turned into due items at the end of the
// visit, in item order, as the key-by-key reads would.
class ItemLoader final : public platform::ProfileVisitor {
public:
    ItemLoader(DueItemTable& table, const std::string& name, DueItemsLeftOut& out,
               const LDateTime* now)
        : table_(table), name_(name), out_(out), now_(now) {
        std::fill(std::begin(slot_), std::end(slot_), uint16_t(0));
    }

    bool Section(std::string_view name) override {
        const int n = ItemNumberOf(name);
        if (n < 0) return false;
        current_ = &items_[count_];
        current_->found = 0;
        slot_[n] = uint16_t(++count_);
        return true;
    }
    void Key(std::string_view key, std::string_view value) override {
        const int k = ItemKeyOf(key);
        // The profile layer gives the first of each name only; the first wins here too.
        if (k == kItemKeys || (current_->found & (1u << k))) return;
        current_->value[k] = value;
        current_->found |= uint8_t(1u << k);
    }
    void End() override;

private:
    // Left uninitialised but for what a section sets: a file has a few of its 256.
    struct Item {
        std::string_view value[kItemKeys];
        uint8_t found; // a bit per key
        // Null for a missing key, as the typed parsers take it.
        const std::string_view* operator[](ItemKey k) const {
            return (found & (1u << k)) ? &value[k] : nullptr;
        }
    };
    union Items {
        Items() {}
        Item at[kMaxScheduleItems];
    };
    DueItemTable& table_;
    const std::string& name_;
    ItemName shared_; // made at the first item kept, then shared by all the file's items
    bool named_ = false;
    DueItemsLeftOut& out_;
    const LDateTime* now_;
    uint16_t slot_[kMaxScheduleItems]; // item n's place in items_ + 1; 0 for none
    Items storage_;
    Item* const items_ = storage_.at;
    int count_ = 0;
    Item* current_ = nullptr;
};

void ItemLoader::End() {
    static const Item missing = [] {
        Item m;
        m.found = 0;
        return m;
    }();
    // Read at the first item that needs it: the local time costs a time zone conversion.
    LDateTime since = 0;
    bool sinceRead = false;
    for (int n = 0; n < kMaxScheduleItems; ++n) {
        const Item& v = slot_[n] ? items_[slot_[n] - 1] : missing;
        const int32_t type = ProfileIntOf(v[kTypeKey], kItemEnd);
        if (type == kItemEnd) break;
        if (type < kPlayOnce || type > kScheduledDelete) {
            out_.unknownType += type != kItemRetired;
            continue;
        }

        if (!sinceRead) {
            since = LoadedSince(table_, now_ ? *now_ : platform::LocalNow());
            sinceRead = true;
        }
        // What decides whether the item can still happen is parsed first, so that the many
        // past items of a long-running station cost little.
        DueItem item;
        if (IsRegularType(type)) {
            item.expire = ProfileDateOf(v[kExpireKey], kNever);
            if (item.expire < since) {
                ++out_.past;
                continue;
            }
            item.timeOfDay = ProfileTimeOf(v[kTimeKey], kDefaultItemTime);
            item.days = uint8_t(ProfileIntOf(v[kDaysKey], kEveryDay) & kEveryDay);
            item.commence = ProfileDateOf(v[kCommenceKey], kImmediate);
        } else {
            item.at = ProfileDateOf(v[kDateKey], kNever);
            // A once item at NEVER can never fire; it would only take a place in the table.
            if (item.at < since || item.at == kNever) {
                ++(item.at == kNever ? out_.never : out_.past);
                continue;
            }
        }
        item.type = uint8_t(type);
        if (!named_) {
            shared_ = ItemName(name_);
            named_ = true;
        }
        item.name = shared_;
        item.channel = int8_t(ProfileIntOf(v[kChanKey], -1));
        if (UsesDuration(type))
            item.duration = ProfileDurationOf(v[kDurationKey], kDefaultRecordDuration);
        table_.Append(item);
    }
}

} // namespace

void LoadDueItems(DueItemTable& table, const std::string& path, const std::string& name,
                  DueItemsLeftOut* leftOut, const LDateTime* now, const platform::ProfileAt* at,
                  platform::ProfileStamp* stamp) {
    if (path.empty()) {
        if (stamp) *stamp = {};
        return;
    }
    DueItemsLeftOut ignored;
    ItemLoader visit(table, name, leftOut ? *leftOut : ignored, now);
    platform::VisitProfile(path, visit, at, stamp);
}

SchedulerClock SchedulerClock::Read() {
    SchedulerClock c;
    c.bootMs = platform::BootTimeMs();
    c.wallMs = platform::LocalNowMs();
    c.now = FloorDiv(c.wallMs, 1000);
    return c;
}

bool SchedulerStep(const DueItemTable& table, SchedulerState& state, SchedulerActions& actions) {
    return SchedulerStepAt(table, state, SchedulerClock::Read(), actions);
}

namespace {

// Where the walk starts: the last second already processed (the walk begins after it).
// Nothing is ever processed twice unless the clock went back by kLongClockStep or more.
// Returns false when the step is to process nothing (the clock is behind, by a short step).
bool WalkFrom(SchedulerState& state, const SchedulerClock& clock, SchedulerActions& actions) {
    const bool running = state.measured; // not the first step after a start
    // How far the wall clock moved beyond the time that passed: a step of the clock.
    int64_t stepMs = 0;
    if (state.measured) stepMs = (clock.wallMs - state.wallMs) - (clock.bootMs - state.bootMs);
    state.wallMs = clock.wallMs;
    state.bootMs = clock.bootMs;
    state.measured = true;

    const LDateTime now = clock.now;
    LDateTime& last = state.lastSecond;
    // A whole second or more of drift between the clocks since the last step.
    if (running && (stepMs >= 1000 || stepMs <= -1000)) actions.ClockStepped(stepMs / 1000, now);
    if (now == last) return false;
    if (now < last) {
        if (last - now < kLongClockStep) return false; // resumes once the clock passes last
        last = now - 60;
        return true;
    }
    if (now - last <= 20) return true;
    // A stall or a suspend: its seconds beyond the last minute are missed. The seconds a short
    // forward step of the clock skipped are walked on top of that minute.
    const LDateTime step = stepMs / 1000;
    const LDateTime caughtUp = step > 0 && step < kLongClockStep ? 60 + step : 60;
    // What a start passes over is the start's to tell.
    if (running && last < now - caughtUp)
        actions.SecondsPassedOver(last, now - caughtUp, step >= kLongClockStep);
    last = std::max(last, now - caughtUp);
    return true;
}

bool IsPlay(const DueItem& e) {
    return e.type == kPlayOnce || e.type == kPlayRegular;
}
bool IsRecord(const DueItem& e) {
    return e.type == kRecordOnce || e.type == kRecordRegular;
}

// Marks the items of a second that do not act: those of a file deleted earlier in the second
// (doomed), and starts that a later start on the same channel replaces at once (replacedBy).
// Only what the channels would end with counts, so a start is left out only where nothing
// between it and its replacement depends on it: a play of a file recorded in between is kept
// (the record start looks at what plays), and so is a recording that another record start in
// between could run into (the one-channel-per-file rule).
void MarkPassedOver(const std::vector<DueItem>& items, SchedulerActions& actions,
                    std::vector<char>& doomed, std::vector<size_t>& replacedBy) {
    constexpr size_t kNone = size_t(-1);
    const size_t n = items.size();
    doomed.assign(n, 0);
    replacedBy.assign(n, kNone);
    std::set<std::string> deleted;
    for (size_t i = 0; i < n; ++i) {
        doomed[i] = !deleted.empty() && deleted.count(items[i].name);
        if (!doomed[i] && items[i].type == kScheduledDelete) deleted.insert(items[i].name);
    }
    if (n < 2) return;

    // Plays: the next play on the same channel replaces one.
    size_t nextPlay[4] = {kNone, kNone, kNone, kNone};
    for (size_t i = n; i-- > 0;) {
        if (doomed[i] || !IsPlay(items[i])) continue;
        const int c = actions.PlayChannelFor(items[i].channel);
        if (c < 0 || c > 3) continue;
        if (const size_t j = nextPlay[c]; j != kNone) {
            bool recorded = false;
            for (size_t k = i + 1; k < j && !recorded; ++k)
                recorded = IsRecord(items[k]) && SameFileName(items[k].name, items[i].name);
            if (!recorded) replacedBy[i] = j;
        }
        nextPlay[c] = i;
    }

    // Records: what each channel records as the second goes on, every start taken to succeed
    // (one that fails leaves fewer files recording, which only makes later starts surer).
    std::vector<int> channel(n, -1);
    std::vector<char> acts(n, 0);
    std::vector<std::string> before(n); // what the start's channel recorded just before it
    std::string recording[4];
    for (int c = 0; c < 4; ++c)
        recording[c] = actions.RecordingOn(c);
    for (size_t i = 0; i < n; ++i) {
        const DueItem& e = items[i];
        if (doomed[i]) continue;
        if (e.type == kScheduledDelete) {
            for (std::string& r : recording)
                if (SameFileName(r, e.name)) r.clear();
            continue;
        }
        if (!IsRecord(e) || e.duration <= 0) continue;
        const int c = actions.RecordChannelFor(e.channel);
        if (c < 0 || c > 3) continue;
        channel[i] = c;
        acts[i] = std::none_of(std::begin(recording), std::end(recording),
                               [&](const std::string& r) { return SameFileName(r, e.name); });
        before[i] = recording[c];
        if (acts[i]) recording[c] = e.name;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!acts[i]) continue;
        const int c = channel[i];
        size_t j = i + 1;
        while (j < n && !(acts[j] && channel[j] == c))
            ++j;
        if (j == n || SameFileName(items[j].name, before[i])) continue;
        bool depends = false;
        for (size_t k = i + 1; k < j && !depends; ++k)
            depends = channel[k] >= 0 && (SameFileName(items[k].name, items[i].name) ||
                                          SameFileName(items[k].name, before[i]));
        if (!depends) replacedBy[i] = j;
    }
}

} // namespace

bool SchedulerStepAt(const DueItemTable& table, SchedulerState& state, const SchedulerClock& clock,
                     SchedulerActions& actions) {
    if (!WalkFrom(state, clock, actions)) return false;

    std::vector<int> due;
    std::vector<DueItem> items;
    std::vector<char> doomed;
    std::vector<size_t> replacedBy;
    while (state.lastSecond < clock.now) {
        const LDateTime t = ++state.lastSecond;
        table.DueAt(t, due);
        // The actions may rebuild the table (a view refreshing the files): act on copies.
        items.clear();
        for (const int i : due)
            items.push_back(table[i]);
        MarkPassedOver(items, actions, doomed, replacedBy);
        bool acting = false;
        bool deleting = false;
        for (size_t i = 0; i < items.size(); ++i) {
            const DueItem& item = items[i];
            if (actions.StepInterrupted()) return true;
            if (doomed[i]) continue;
            if (replacedBy[i] != size_t(-1)) {
                actions.StartReplaced(item, items[replacedBy[i]]);
                continue;
            }
            if (!acting) {
                actions.ActingOn(t);
                acting = true;
            }
            switch (item.type) {
            case kPlayOnce:
            case kPlayRegular:
                actions.StartPlay(item.name, item.channel);
                break;
            case kRecordOnce:
            case kRecordRegular:
                actions.StartRecord(item.name, item.channel, item.duration);
                break;
            case kScheduledDelete:
                // One rebuild serves all the deletes of the second.
                actions.DeleteAudioFile(item.name);
                deleting = true;
                break;
            default:
                break;
            }
        }
        if (deleting) actions.RefreshFiles();
        actions.ShowSecond(t);
    }
    return true;
}

void PlaysDueAlone(const DueItemTable& table, LDateTime t, SchedulerActions& actions,
                   std::vector<std::pair<int, DueItem>>& out) {
    out.clear();
    std::vector<int> due;
    table.DueAt(t, due);
    std::vector<DueItem> items;
    for (const int i : due)
        items.push_back(table[i]);
    std::vector<char> doomed;
    std::vector<size_t> replacedBy;
    MarkPassedOver(items, actions, doomed, replacedBy);
    int starts[4] = {0, 0, 0, 0};
    std::vector<int> channel(items.size(), -1);
    for (size_t i = 0; i < items.size(); ++i) {
        if (doomed[i] || replacedBy[i] != size_t(-1) || !IsPlay(items[i])) continue;
        const int c = actions.PlayChannelFor(items[i].channel);
        if (c < 0 || c > 3) continue;
        channel[i] = c;
        ++starts[c];
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const int c = channel[i];
        if (c < 0 || starts[c] != 1) continue;
        const bool touched = std::any_of(items.begin(), items.end(), [&](const DueItem& e) {
            return (IsRecord(e) || e.type == kScheduledDelete) &&
                   SameFileName(e.name, items[i].name);
        });
        if (!touched) out.emplace_back(c, items[i]);
    }
}
