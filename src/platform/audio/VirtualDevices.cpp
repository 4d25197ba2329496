/*
 * Simulates sound cards in memory: a registry holds output and input entries, and opening one
 * wraps it in a device object that a shared stream drives. Frames written to an output go through
 * its device into the entry's record, while an input's device fills buffers from its own copy of a
 * feed. The registry's mutex guards the entries and is released before calling into a stream,
 * because the devices below take that same mutex. A second, global mutex guards which registry is
 * installed. An entry stays claimed from its open until its device object is destroyed, and that
 * destructor is what frees it.
 */
#include "platform/audio/VirtualDevices.h"

#include "platform/audio/Streams.h"
#include "platform/dispatch/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace platform::audio {

// --- InputFeed ------------------------------------------------------------------------------

InputFeed::InputFeed() = default;

InputFeed::InputFeed(Generator g) : gen_(std::move(g)) {}

// The samples sit behind a shared pointer because a feed is copied into the registry and again at
// each open; the copies then share one buffer. The generator keeps no position, so each reader can
// be at its own place.
InputFeed InputFeed::Samples(std::vector<int16_t> samples) {
    auto data = std::make_shared<const std::vector<int16_t>>(std::move(samples));
    return InputFeed([data](int16_t* out, int64_t at, int frames, PcmFormat fmt) {
        // Positions are in frames but the data is in samples: for stereo, 4 frames from frame 10
        // are samples 20 to 27. Indexes past the end give 0, which is the silence after the data.
        const int64_t first = at * fmt.channels;
        const int64_t count = static_cast<int64_t>(frames) * fmt.channels;
        const int64_t size = static_cast<int64_t>(data->size());
        for (int64_t i = 0; i < count; ++i) {
            int64_t k = first + i;
            out[i] = k >= 0 && k < size ? (*data)[k] : 0;
        }
    });
}

// Walks the file's chunks, noting from a "fmt " chunk whether the data is 16-bit PCM and copying
// the first "data" chunk that comes after such a one. Channel count and rate in the file are not
// read: the samples are handed out in whatever format the input is opened with.
InputFeed InputFeed::WaveBytes(const std::vector<char>& b) {
    // Little-endian, built from the highest byte down. The caller must have checked that four
    // bytes exist at this offset; the loop condition below does so for the size field.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<uint8_t>(b[at + i]);
        return v;
    };
    std::vector<int16_t> samples;
    bool pcm16 = false;
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
        std::memcmp(b.data() + 8, "WAVE", 4) == 0) {
        size_t at = 12;
        while (at + 8 <= b.size()) {
            uint32_t size = u32(at + 4);
            size_t body = at + 8;
            // A chunk may claim more than the file has, as in a truncated recording, so only the
            // bytes present are used.
            size_t avail = std::min<size_t>(size, b.size() - body);
            if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && avail >= 16) {
                uint16_t tag =
                    static_cast<uint8_t>(b[body]) | (static_cast<uint8_t>(b[body + 1]) << 8);
                uint16_t bits =
                    static_cast<uint8_t>(b[body + 14]) | (static_cast<uint8_t>(b[body + 15]) << 8);
                pcm16 = tag == 1 && bits == 16;
            } else if (std::memcmp(b.data() + at, "data", 4) == 0 && pcm16) {
                // An odd last byte is dropped: 7 bytes available give 3 samples and copy 6 bytes.
                samples.resize(avail / 2);
                std::memcpy(samples.data(), b.data() + body, samples.size() * 2);
                break;
            }
            // Chunks are padded to an even length and the padding is not in the size: a body at 20
            // with size 5 puts the next header at 26. A size beyond the end of the file ends the
            // loop.
            at = body + size + (size & 1);
        }
    }
    // Whatever was not recognised leaves the vector empty, and an empty feed reads as silence.
    return Samples(std::move(samples));
}

// The function is called frame by frame, channels in order, on the thread that reads the device.
// InDev::Read holds no registry lock while filling.
InputFeed InputFeed::Function(std::function<int16_t(int64_t frame, int channel)> value) {
    return InputFeed([value](int16_t* out, int64_t at, int frames, PcmFormat fmt) {
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < fmt.channels; ++c)
                *out++ = value(at + f, c);
    });
}

// A negative count means the input never goes away. Returns the feed itself so the call can be
// chained when building one.
InputFeed& InputFeed::GoneAfter(int64_t frames) {
    goneAfter = frames;
    return *this;
}

void InputFeed::Fill(int16_t* out, int64_t at, int frames, PcmFormat fmt) const {
    if (gen_)
        gen_(out, at, frames, fmt);
    else
        std::fill(out, out + static_cast<size_t>(frames) * fmt.channels, int16_t{0});
}

// --- the registry ---------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the device's clock reaches frames, unless interrupted: at a low rate that may be
// minutes, which no stop or close waits out.
void PaceTo(DeviceWait& wait, Clock::time_point start, int64_t frames, int rate) {
    // The target is worked out from the start and the total, not from the last buffer, so lateness
    // and rounding do not add up: 4800 frames at 48000 Hz are due 100000 microseconds after start.
    // A caller already behind does not wait and so catches up.
    const auto until = start + std::chrono::microseconds(frames * 1000000 / rate);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (left.count() > 0) wait.Sleep(left.count());
}

} // namespace

// Must be owned by a shared_ptr, since each open hands one to its device; that keeps the registry
// alive after another is installed. Entries are added but never removed, so an index stays valid,
// but adding may move them in memory: keep indexes, and use references only under the lock.
class Registry : public Backend, public std::enable_shared_from_this<Registry> {
public:
    // What one output is set to and what it has recorded. Delay and period are copied into the
    // device at open, while keep is looked at on every transfer. The stream pointer is borrowed:
    // null until an open succeeds, and null again once the device is destroyed.
    struct Output {
        std::string name;
        Pace pace;
        std::vector<int> rates;
        std::vector<int16_t> played;
        int64_t playedFrames = 0;
        bool keep = true;
        int delay = 0;  // frames it holds unplayed
        int period = 0; // frames it says it takes at once
        PcmFormat last;
        int opens = 0;
        bool open = false, unplugged = false;
        OutStream* stream = nullptr;
    };
    struct Input {
        std::string name;
        InputFeed feed;
        Pace pace;
        std::vector<int> rates;
        int opens = 0;
        bool open = false, unplugged = false;
        InStream* stream = nullptr;
    };

    mutable std::mutex lock;
    std::vector<Output> outs;
    std::vector<Input> ins;
    int defaultOut = 0, defaultIn = 0;

    // The default is range-checked like any other index, so with no devices, or a default set to a
    // missing one, the result is -1.
    int Resolve(int device, int fallback, size_t count) const {
        int d = device == kDefaultDevice ? fallback : device;
        return d >= 0 && static_cast<size_t>(d) < count ? d : -1;
    }

    // Takes a device for an open, under the lock: its index, or -1 with the reason in why.
    template <class Entry>
    int Claim(std::vector<Entry>& list, int fallback, int device, PcmFormat fmt, unsigned flags,
              int* rate, Result* why) {
        const int d = Resolve(device, fallback, list.size());
        if (d < 0 || list[d].unplugged) {
            *why = Result::BadDevice;
            return -1;
        }
        if (list[d].open) {
            *why = Result::Failed;
            return -1;
        }
        if (!PickRate(list[d].rates, fmt.rate, flags, rate)) {
            *why = Result::BadFormat;
            return -1;
        }
        // Set last, so a refused open leaves the device free, and under the same lock as the check
        // above, so two opens at once cannot both get it. From here on only the device object's
        // destructor clears it.
        list[d].open = true;
        return d;
    }

    // With rates 44100 and 22050, asking for 22050 gives 22050, and asking for 48000 gives 44100
    // if kMapped is set and a refusal if not. An empty list accepts whatever is asked.
    static bool PickRate(const std::vector<int>& rates, int want, unsigned flags, int* rate) {
        if (rates.empty() || std::find(rates.begin(), rates.end(), want) != rates.end()) {
            *rate = want;
            return true;
        }
        if (!(flags & kMapped)) return false;
        *rate = rates.front();
        return true;
    }

    int OutCount() override {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<int>(outs.size());
    }
    int InCount() override {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<int>(ins.size());
    }
    std::string OutName(int device) override {
        std::lock_guard<std::mutex> hold(lock);
        int d = Resolve(device, defaultOut, outs.size());
        return d < 0 ? std::string() : outs[d].name;
    }
    std::string InName(int device) override {
        std::lock_guard<std::mutex> hold(lock);
        int d = Resolve(device, defaultIn, ins.size());
        return d < 0 ? std::string() : ins[d].name;
    }

    // One open of an output. Write and TryWrite both record through Take; they differ in that
    // Write takes everything and then waits for the clock, while TryWrite takes only what fits and
    // returns at once.
    class OutDev : public OutDevice {
    public:
        OutDev(std::shared_ptr<Registry> r, int d, Pace p, PcmFormat f, int delay, int period)
            : reg_(std::move(r)), index_(d), pace_(p), fmt_(f), delay_(delay), period_(period) {}
        // Frees the entry for the next open and drops the borrowed stream pointer in one step, so
        // StepOutput and Unplug cannot pick up a stream whose device has gone. It takes the
        // registry lock, so a device must not be destroyed while that is held.
        ~OutDev() override {
            std::lock_guard<std::mutex> hold(reg_->lock);
            reg_->outs[index_].open = false;
            reg_->outs[index_].stream = nullptr;
        }
        // Start time and paced count are reset together, otherwise the time spent stopped would
        // count as frames due. written_ is left alone, because only Discard drops the frames held.
        bool Start() override {
            start_ = Clock::now();
            paced_ = 0;
            return true;
        }
        void Stop() override {}
        DeviceStatus Write(const int16_t* frames, int count) override {
            DeviceStatus st;
            if (!Take(frames, count)) {
                st.gone = true;
                return st;
            }
            // The frames are in the record before the wait, so an interrupted wait still reports
            // them all as taken; reporting fewer would have them written twice.
            st.frames = count;
            if (pace_ == Pace::RealTime) PaceTo(wait_, start_, paced_, fmt_.rate);
            wait_.Clear();
            return st;
        }
        void Interrupt() override { wait_.Interrupt(); }
        bool TellsDelay() const override { return true; }
        int64_t Granule() const override { return period_; }
        bool Delay(int64_t* frames) override {
            // How far the frames taken run ahead of the clock, plus the fixed delay. At 48000 Hz
            // with 9600 frames taken and 100 ms gone, 4800 are ahead; a delay of 480 makes 5280. A
            // device that is not real-time reports the fixed delay alone.
            int64_t ahead = 0;
            if (pace_ == Pace::RealTime) {
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_)
                        .count();
                ahead = std::max<int64_t>(0, paced_ - us * fmt_.rate / 1000000);
            }
            *frames = ahead + delay_;
            return true;
        }
        // Its last delay frames are held, to be played by the frames that follow; a device with
        // no delay plays everything at once.
        int64_t Held() override { return std::min<int64_t>(delay_, written_); }
        bool Clocked() const override { return false; }
        // What it held never played: the record loses it.
        void Discard() override {
            wait_.Clear();
            // Read before written_ is zeroed, since Held depends on it. With a delay of 480 and
            // only 200 frames written since the last discard, 200 are taken back.
            const int64_t held = Held();
            written_ = 0;
            if (held == 0) return;
            std::lock_guard<std::mutex> hold(reg_->lock);
            auto& o = reg_->outs[index_];
            o.playedFrames -= held;
            if (o.keep)
                o.played.resize(
                    o.played.size() -
                    std::min(o.played.size(), static_cast<size_t>(held) * fmt_.channels));
        }
        // A fast device takes everything at once; a real-time one holds a fifth of a second
        // ahead of its clock, as a device buffer would.
        int TryWrite(const int16_t* frames, int count) override {
            int room = count;
            if (pace_ == Pace::RealTime) {
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_)
                        .count();
                // At 48000 Hz, 100 ms after the start, 4800 frames have played and 9600 more may
                // wait, so 14400 are due; with 9600 already taken there is room for 4800, or for
                // count if that is less. A full device returns 0, which is not the -1 of an
                // unplugged one.
                const int64_t due = us * fmt_.rate / 1000000 + fmt_.rate / 5;
                room = static_cast<int>(std::clamp<int64_t>(due - paced_, 0, count));
            }
            if (room > 0 && !Take(frames, room)) return -1;
            return room;
        }

    private:
        // The unplugged check and the recording share one hold of the lock, so nothing is recorded
        // after Unplug has set the flag. False means no frame was taken and no counter moved.
        bool Take(const int16_t* frames, int count) {
            {
                std::lock_guard<std::mutex> hold(reg_->lock);
                auto& o = reg_->outs[index_];
                if (o.unplugged) return false;
                if (o.keep)
                    o.played.insert(o.played.end(), frames,
                                    frames + static_cast<size_t>(count) * fmt_.channels);
                o.playedFrames += count;
            }
            paced_ += count;
            written_ += count;
            return true;
        }

        std::shared_ptr<Registry> reg_;
        int index_;
        Pace pace_;
        PcmFormat fmt_;
        int delay_;
        int period_;
        int64_t written_ = 0; // since it last threw away what it held
        Clock::time_point start_;
        int64_t paced_ = 0;
        DeviceWait wait_;
    };

    // One open of an input, with its own copy of the feed; that is why a feed set later waits for
    // the next open.
    class InDev : public InDevice {
    public:
        InDev(std::shared_ptr<Registry> r, int d, Pace p, PcmFormat f, InputFeed feed)
            : reg_(std::move(r)), index_(d), pace_(p), fmt_(f), feed_(std::move(feed)) {}
        ~InDev() override {
            std::lock_guard<std::mutex> hold(reg_->lock);
            reg_->ins[index_].open = false;
            reg_->ins[index_].stream = nullptr;
        }
        // Restarts the pacing but not at_, so a stopped and restarted input goes on in the feed
        // where it left off.
        bool Start() override {
            start_ = Clock::now();
            paced_ = 0;
            return true;
        }
        void Stop() override {}
        DeviceStatus Read(int16_t* frames, int count) override {
            DeviceStatus st;
            {
                std::lock_guard<std::mutex> hold(reg_->lock);
                st.gone = reg_->ins[index_].unplugged;
            }
            if (st.gone) return st;
            int n = count;
            // With goneAfter 1000 and 960 frames fed, a read of 100 gives 40 frames and gone
            // together. Reaching the limit exactly gives a full buffer and gone. The entry is not
            // marked unplugged, so a new open begins the feed again at frame 0.
            if (feed_.goneAfter >= 0 && at_ + n >= feed_.goneAfter) {
                n = static_cast<int>(std::max<int64_t>(0, feed_.goneAfter - at_));
                st.gone = true;
            }
            if (n > 0) {
                feed_.Fill(frames, at_, n, fmt_);
                at_ += n;
                paced_ += n;
                // Waits until the time of the last frame filled, as a recording cannot be
                // delivered before it has happened.
                if (pace_ == Pace::RealTime) PaceTo(wait_, start_, paced_, fmt_.rate);
            }
            wait_.Clear();
            st.frames = n;
            return st;
        }
        void Interrupt() override { wait_.Interrupt(); }

    private:
        std::shared_ptr<Registry> reg_;
        int index_;
        Pace pace_;
        PcmFormat fmt_;
        InputFeed feed_;
        int64_t at_ = 0;
        Clock::time_point start_;
        int64_t paced_ = 0;
        DeviceWait wait_;
    };

    // Claims the entry under the lock, then builds and begins the stream without it, because the
    // device's transfers and destructor lock the same mutex. A failed Begin needs no release here:
    // destroying the stream's device does it.
    std::unique_ptr<WaveOut> OpenOut(int device, PcmFormat fmt, unsigned flags,
                                     Result* why) override {
        int d, rate, delay, period;
        Pace pace;
        {
            std::lock_guard<std::mutex> hold(lock);
            d = Claim(outs, defaultOut, device, fmt, flags, &rate, why);
            if (d < 0) return nullptr;
            pace = outs[d].pace;
            delay = outs[d].delay;
            period = outs[d].period;
            // Records the device's rate, which under kMapped may differ from the one asked for;
            // the stream is given both and converts between them. The count below includes opens
            // whose Begin then fails.
            outs[d].last = PcmFormat{fmt.channels, rate};
            ++outs[d].opens;
        }
        auto dev = std::make_unique<OutDev>(shared_from_this(), d, pace,
                                            PcmFormat{fmt.channels, rate}, delay, period);
        auto s = std::make_unique<OutStream>(
            std::move(dev), fmt, rate, pace == Pace::Stepped ? Drive::Stepped : Drive::Thread);
        if (!s->Begin()) {
            *why = Result::Failed;
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(lock);
        // Published only once the stream has begun. An Unplug that comes earlier finds no stream,
        // but its flag makes the next Take fail.
        outs[d].stream = s.get();
        return s;
    }

    // Follows the same order as OpenOut: claim under the lock, build and begin without it, then
    // publish the pointer.
    std::unique_ptr<WaveIn> OpenIn(int device, PcmFormat fmt, NotifyWindow& window,
                                   WaveIn::DataHandler onData, WaveIn::GoneHandler onGone,
                                   unsigned flags, Result* why) override {
        int d, rate;
        Pace pace;
        InputFeed feed;
        {
            std::lock_guard<std::mutex> hold(lock);
            d = Claim(ins, defaultIn, device, fmt, flags, &rate, why);
            if (d < 0) return nullptr;
            pace = ins[d].pace;
            feed = ins[d].feed;
            ++ins[d].opens;
        }
        auto dev = std::make_unique<InDev>(shared_from_this(), d, pace,
                                           PcmFormat{fmt.channels, rate}, std::move(feed));
        auto s = std::make_shared<InStream>(std::move(dev), fmt, rate,
                                            pace == Pace::Stepped ? Drive::Stepped : Drive::Thread);
        auto handle = std::make_unique<WaveInHandle>(s);
        // Done before Begin, which is what receives the handlers, so no report can come before the
        // stream knows its handle.
        s->SetHandle(handle.get());
        if (!s->Begin(window, std::move(onData), std::move(onGone))) {
            *why = Result::Failed;
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(lock);
        ins[d].stream = s.get();
        return handle;
    }
};

namespace {

// Guards both pointers below, which change together: the registry that opens go to, and the front
// object that callers of Install and Current refer to.
std::mutex installLock;
std::shared_ptr<Registry> installed;
std::unique_ptr<VirtualDevices> installedFront;

// KELVORA_AUDIO=virtual (real time) or virtual-fast: four outputs, four inputs; the inputs are
// silent unless KELVORA_AUDIO_INPUT names a wave file to feed them.
void InstallFromEnvironment() {
    // Unset or any other value installs nothing, and the backend stays PortAudio. This runs inside
    // the call_once of VirtualBackend, so it must not call VirtualBackend or Current, which would
    // enter that again.
    const char* mode = std::getenv("KELVORA_AUDIO");
    if (!mode) return;
    std::string m = mode;
    if (m != "virtual" && m != "virtual-fast") return;
    Pace pace = m == "virtual" ? Pace::RealTime : Pace::Fast;
    InputFeed feed;
    if (const char* path = std::getenv("KELVORA_AUDIO_INPUT")) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // A file that cannot be opened gives no bytes, and so silence rather than an error.
        feed = InputFeed::WaveBytes(bytes);
    }
    auto& v = VirtualDevices::Install();
    for (int i = 1; i <= 4; ++i) {
        // Names count from 1 while the returned indexes count from 0. All four inputs get the same
        // feed, but each open plays it from its own beginning.
        v.KeepPlayed(v.AddOutput("Virtual Output " + std::to_string(i), pace), false);
        v.AddInput("Virtual Input " + std::to_string(i), feed, pace);
    }
}

} // namespace

struct VirtualDevices::Impl {
    std::shared_ptr<Registry> reg = std::make_shared<Registry>();
};

VirtualDevices::VirtualDevices() : impl_(std::make_unique<Impl>()) {}
VirtualDevices::~VirtualDevices() = default;

// The environment is consulted once, on the first call, so an Uninstall is not undone by a later
// one. The call_once must come before the lock, since the installation takes installLock itself.
std::shared_ptr<Backend> VirtualBackend() {
    static std::once_flag fromEnvironment;
    std::call_once(fromEnvironment, InstallFromEnvironment);
    std::lock_guard<std::mutex> hold(installLock);
    return installed;
}

// Replaces both pointers under one lock. The returned reference holds until the next Install or
// Uninstall destroys the front.
VirtualDevices& VirtualDevices::Install() {
    auto front = std::unique_ptr<VirtualDevices>(new VirtualDevices());
    std::lock_guard<std::mutex> hold(installLock);
    installed = front->impl_->reg;
    // The old front goes; streams opened on its registry keep the registry alive.
    installedFront = std::move(front);
    return *installedFront;
}

void VirtualDevices::Uninstall() {
    std::lock_guard<std::mutex> hold(installLock);
    installed.reset();
    installedFront.reset();
}

VirtualDevices* VirtualDevices::Current() {
    // Called for its effect: it makes sure devices asked for by the environment are installed
    // before looking. The pointer returned is borrowed, and null when nothing is installed.
    VirtualBackend();
    std::lock_guard<std::mutex> hold(installLock);
    return installedFront.get();
}

int VirtualDevices::AddOutput(std::string name, Pace pace, std::vector<int> rates) {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    Registry::Output o;
    o.name = std::move(name);
    o.pace = pace;
    o.rates = std::move(rates);
    r.outs.push_back(std::move(o));
    return static_cast<int>(r.outs.size()) - 1;
}

int VirtualDevices::AddInput(std::string name, InputFeed feed, Pace pace, std::vector<int> rates) {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    Registry::Input i;
    i.name = std::move(name);
    i.feed = std::move(feed);
    i.pace = pace;
    i.rates = std::move(rates);
    r.ins.push_back(std::move(i));
    return static_cast<int>(r.ins.size()) - 1;
}

void VirtualDevices::SetInputFeed(int input, InputFeed feed) {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (input >= 0 && static_cast<size_t>(input) < r.ins.size())
        r.ins[input].feed = std::move(feed);
}

// Stored unchecked, so it may name an output not added yet; Resolve checks it at each use, and a
// default open fails with BadDevice while it is out of range.
void VirtualDevices::SetDefaultOutput(int output) {
    std::lock_guard<std::mutex> hold(impl_->reg->lock);
    impl_->reg->defaultOut = output;
}

void VirtualDevices::SetDefaultInput(int input) {
    std::lock_guard<std::mutex> hold(impl_->reg->lock);
    impl_->reg->defaultIn = input;
}

// A copy taken under the lock, so it stays steady while a stream goes on writing. Frames the
// device still holds under its delay are already in it, until a Discard takes them out.
std::vector<int16_t> VirtualDevices::Played(int output) const {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (output < 0 || static_cast<size_t>(output) >= r.outs.size()) return {};
    return r.outs[output].played;
}

// Counts frames even while KeepPlayed is off, when the sample record does not grow with it.
int64_t VirtualDevices::PlayedFrames(int output) const {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (output < 0 || static_cast<size_t>(output) >= r.outs.size()) return 0;
    return r.outs[output].playedFrames;
}

PcmFormat VirtualDevices::LastFormat(int output) const {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (output < 0 || static_cast<size_t>(output) >= r.outs.size()) return {};
    return r.outs[output].last;
}

void VirtualDevices::ClearPlayed(int output) {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (output >= 0 && static_cast<size_t>(output) < r.outs.size()) {
        r.outs[output].played.clear();
        r.outs[output].playedFrames = 0;
    }
}

// Negative values become 0. The open device keeps the value it copied.
void VirtualDevices::SetOutputDelay(int output, int frames) {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (output >= 0 && static_cast<size_t>(output) < r.outs.size())
        r.outs[output].delay = std::max(0, frames);
}

void VirtualDevices::SetOutputPeriod(int output, int frames) {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (output >= 0 && static_cast<size_t>(output) < r.outs.size())
        r.outs[output].period = std::max(0, frames);
}

void VirtualDevices::KeepPlayed(int output, bool keep) {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    if (output >= 0 && static_cast<size_t>(output) < r.outs.size()) r.outs[output].keep = keep;
}

bool VirtualDevices::OutputOpen(int output) const {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    return output >= 0 && static_cast<size_t>(output) < r.outs.size() && r.outs[output].open;
}

bool VirtualDevices::InputOpen(int input) const {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    return input >= 0 && static_cast<size_t>(input) < r.ins.size() && r.ins[input].open;
}

int VirtualDevices::OutputOpens(int output) const {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    return output >= 0 && static_cast<size_t>(output) < r.outs.size() ? r.outs[output].opens : 0;
}

int VirtualDevices::InputOpens(int input) const {
    auto& r = *impl_->reg;
    std::lock_guard<std::mutex> hold(r.lock);
    return input >= 0 && static_cast<size_t>(input) < r.ins.size() ? r.ins[input].opens : 0;
}

// Looks the stream up under the lock but steps it after release: Step writes through the device,
// whose Take locks the same mutex, and holding it here would deadlock. The pointer is borrowed, so
// the stream must not be closed on another thread during the call. Outputs that are not Stepped
// are driven by a thread of their own and give 0.
int VirtualDevices::StepOutput(int output, int n) {
    OutStream* s = nullptr;
    {
        auto& r = *impl_->reg;
        std::lock_guard<std::mutex> hold(r.lock);
        if (output < 0 || static_cast<size_t>(output) >= r.outs.size()) return 0;
        if (r.outs[output].pace != Pace::Stepped) return 0;
        s = r.outs[output].stream;
    }
    return s ? s->Step(n) : 0;
}

// Same rule as StepOutput: InDev::Read takes the registry lock, so the step runs after it is
// released.
int VirtualDevices::StepInput(int input, int n) {
    InStream* s = nullptr;
    {
        auto& r = *impl_->reg;
        std::lock_guard<std::mutex> hold(r.lock);
        if (input < 0 || static_cast<size_t>(input) >= r.ins.size()) return 0;
        if (r.ins[input].pace != Pace::Stepped) return 0;
        s = r.ins[input].stream;
    }
    return s ? s->Step(n) : 0;
}

// Sets the flag first, so transfers and opens from then on fail, and then tells the stream
// directly, outside the lock, instead of leaving it to find out at its next transfer. An index out
// of range does nothing, and no call here plugs a device back in.
void VirtualDevices::Unplug(bool isInput, int device) {
    auto& r = *impl_->reg;
    OutStream* out = nullptr;
    InStream* in = nullptr;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        if (isInput && device >= 0 && static_cast<size_t>(device) < r.ins.size()) {
            r.ins[device].unplugged = true;
            in = r.ins[device].stream;
        } else if (!isInput && device >= 0 && static_cast<size_t>(device) < r.outs.size()) {
            r.outs[device].unplugged = true;
            out = r.outs[device].stream;
        }
    }
    if (out) out->MarkGone();
    if (in) in->MarkGone();
}

} // namespace platform::audio
