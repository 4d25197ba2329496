// An engine on virtual devices in a throw-away station folder, for the window layer's tests of
// the dialogs and commands that act on channels: four stepped outputs (positions move only when
// a test steps them) and four stepped inputs.
#pragma once

#include "../engine/StationFolder.h"
#include "config/Settings.h"
#include "engine/Engine.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class StationFixture : public ::testing::Test {
protected:
    // 1 frame is 1/10000 s: positions in frames read as the panel's times.
    static constexpr int32_t rate = 10000;

    void SetUp() override {
        platform::EnsureCoreApplication();
        devices = &platform::audio::VirtualDevices::Install();
        for (int i = 0; i < 4; ++i) {
            devices->AddOutput("out" + std::to_string(i), platform::audio::Pace::Stepped);
            devices->AddInput("in" + std::to_string(i), {}, platform::audio::Pace::Stepped);
        }
        LSoundPlayer::SetFeederTimingForTest(1, 1 << 30);
        settings.InitFromProgramPath(folder.root() + "/kelvo");
        engine = std::make_unique<Engine>(settings);
        engine->SetUp();
    }
    void TearDown() override {
        engine.reset();
        LSoundPlayer::SetFeederTimingForTest(0, 0);
        platform::audio::VirtualDevices::Uninstall();
    }

    // A file of the collection: its schedule file and, with frames > 0, a mono wave file.
    void AddFile(const std::string& name, int64_t frames = 0) {
        StationFolder::Write(folder.schedule(name), "[file]\n");
        if (frames > 0) {
            LSoundSink sink = LSNKCreatePCMFile(folder.wave(name), rate, 1, 16, 0);
            std::vector<int32_t> block(size_t(frames), 1000 << 4);
            sink->Write(block.data(), int(frames));
        }
    }
    void Refresh() { engine->RefreshFiles("", 0); }
    // Starts name on channel c and waits until the player runs.
    void StartPlay(const std::string& name, int c) {
        engine->StartPlay(name, c);
        ASSERT_NE(engine->player(c).StateFlags(), 0) << name;
    }
    // Steps output c until its player closes.
    bool PlayOut(int c) {
        return platform::PumpUntil([&] {
            devices->StepOutput(c, 1);
            return engine->player(c).StateFlags() == 0;
        });
    }

    StationFolder folder;
    Settings settings;
    platform::audio::VirtualDevices* devices = nullptr;
    std::unique_ptr<Engine> engine;
};
