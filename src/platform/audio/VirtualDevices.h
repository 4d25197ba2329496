// In-process sound devices for tests and for machines without a sound card: inputs fed from
// samples a test gives, outputs that keep what they were given. Installing a registry makes
// the whole process use it instead of PortAudio. KELVORA_AUDIO=virtual at start installs one
// with four outputs and four silent inputs paced in real time ("virtual-fast": as fast as
// possible).
#pragma once

#include "platform/audio/Audio.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

enum class Pace {
    RealTime, // one buffer's worth of audio per its duration
    Fast,     // as fast as buffers are queued
    Stepped,  // only when the test calls Step
};

// Samples for a virtual input, asked for in the format the input was opened with.
class InputFeed {
public:
    // Fills frames interleaved frames starting at frame `at` of the feed.
    using Generator = std::function<void(int16_t* out, int64_t at, int frames, PcmFormat fmt)>;

    InputFeed(); // silence
    explicit InputFeed(Generator g);
    // These samples, interleaved as opened, then silence.
    static InputFeed Samples(std::vector<int16_t> samples);
    // The 16-bit PCM data of a wave file's bytes, then silence; silence if it is not one.
    static InputFeed WaveBytes(const std::vector<char>& fileBytes);
    // value(frame, channel) for every sample.
    static InputFeed Function(std::function<int16_t(int64_t frame, int channel)> value);
    // When set, the input goes away (as a pulled device) once this many frames were fed.
    InputFeed& GoneAfter(int64_t frames);

    void Fill(int16_t* out, int64_t at, int frames, PcmFormat fmt) const;
    int64_t goneAfter = -1;

private:
    Generator gen_;
};

class VirtualDevices {
public:
    // Installs an empty registry as the process's audio backend, replacing any installed one,
    // and returns it. Devices opened before keep the backend they were opened on.
    static VirtualDevices& Install();
    static void Uninstall(); // back to PortAudio; every virtual device must be closed
    static VirtualDevices* Current();

    // rates: the rates the device can run (empty: any); an open at another rate fails unless
    // mapped, and then runs at the first listed rate.
    int AddOutput(std::string name, Pace pace = Pace::Fast, std::vector<int> rates = {});
    int AddInput(std::string name, InputFeed feed = {}, Pace pace = Pace::Fast,
                 std::vector<int> rates = {});
    void SetInputFeed(int input, InputFeed feed); // takes effect at the next open
    void SetDefaultOutput(int output);            // what -1 opens; 0 unless set
    void SetDefaultInput(int input);

    // An output's record: every sample it played since the last ClearPlayed, at the device's
    // rate, interleaved; and the format it was last opened with (rate: the device's).
    std::vector<int16_t> Played(int output) const;
    int64_t PlayedFrames(int output) const;
    PcmFormat LastFormat(int output) const;
    void ClearPlayed(int output);
    // Whether an output keeps its samples (it always counts them); on unless turned off, as
    // for the devices KELVORA_AUDIO installs, which may run for days.
    void KeepPlayed(int output, bool keep);
    // Frames an output holds unplayed, as a real device's buffer does (0 unless set; takes
    // effect at the next open): they are heard only once more frames follow, or when the
    // stream closes. What a Pause or a Reset takes back of them is left out of its record.
    void SetOutputDelay(int output, int frames);
    // Frames an output says it takes at once (its period, OutDevice::Granule; 0 unless set;
    // takes effect at the next open): a start at an instant keeps that much more silence ahead
    // and asks to come that much earlier. The frames still go as they come.
    void SetOutputPeriod(int output, int frames);
    bool OutputOpen(int output) const;
    bool InputOpen(int input) const;
    int OutputOpens(int output) const; // how many times it was opened
    int InputOpens(int input) const;

    // Stepped devices: play, or fill, up to n more queued buffers now on the calling thread
    // (the window thread for inputs; their reports still go through the window's queue).
    // Returns how many were done. A paused or stopped device does nothing.
    int StepOutput(int output, int n = 1);
    int StepInput(int input, int n = 1);
    // Pulls the device out: open streams end, later opens fail.
    void Unplug(bool isInput, int device);

    struct Impl;
    VirtualDevices();
    ~VirtualDevices();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio
